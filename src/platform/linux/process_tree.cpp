/*
 * Reads processes from /proc and works out which program each one belongs to. `program_of` climbs
 * the parent links through a lookup function, normally `read_process`, and returns the root as a
 * pid with its start time. That pair also travels as a text key, and `program_running` looks the
 * pid up again to see whether it is still the same process.
 */
#include "platform/linux/process_tree.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <unordered_set>
#include <vector>

namespace zelvo::platform {

std::optional<ProcessInfo> read_process(pid_t pid) {
    const auto dir = fmt::format("/proc/{}", pid);
    struct stat owner {};
    if (stat(dir.c_str(), &owner) != 0) return std::nullopt;
    std::ifstream stat_file(dir + "/stat");
    std::string line;
    if (!std::getline(stat_file, line)) return std::nullopt;
    // The command name sits in parentheses and may hold anything: fields follow the last ')'.
    const auto end_of_name = line.rfind(')');
    if (end_of_name == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(end_of_name + 1));
    // Index is field number minus 3, so the 20 values needed reach exactly to field 22.
    std::vector<std::string> values;  // from field 3 (state) on
    for (std::string value; values.size() < 20 && fields >> value;) values.push_back(value);
    if (values.size() < 20) return std::nullopt;
    ProcessInfo info;
    info.user = owner.st_uid;
    info.ended = values[0] == "Z" || values[0] == "X";       // field 3
    info.parent = static_cast<pid_t>(std::stol(values[1]));  // field 4
    info.start_time = std::stoull(values[19]);               // field 22
    char target[4096];
    // `readlink` writes no terminating null, hence the explicit length; on failure `binary` stays
    // empty.
    const auto length = readlink((dir + "/exe").c_str(), target, sizeof target);
    if (length > 0) info.binary.assign(target, static_cast<std::size_t>(length));
    return info;
}

std::string ProgramRoot::key() const { return fmt::format("{}:{}", pid, start_time); }

std::optional<ProgramRoot> ProgramRoot::from_key(const std::string& key) {
    ProgramRoot root;
    const auto colon = key.find(':');
    if (colon == std::string::npos) return std::nullopt;
    const char* begin = key.data();
    if (std::from_chars(begin, begin + colon, root.pid).ec != std::errc{}) return std::nullopt;
    if (std::from_chars(begin + colon + 1, begin + key.size(), root.start_time).ec != std::errc{}) return std::nullopt;
    return root;
}

std::optional<ProgramRoot> program_of(pid_t pid, pid_t self, uid_t user, const ProcessLookup& lookup) {
    auto info = lookup(pid);
    if (pid <= 0 || !info || info->ended || info->user != user) return std::nullopt;
    ProgramRoot root{pid, info->start_time};
    // With an unreadable binary there is nothing to match ancestors against, so the process is its
    // own root.
    bool climbing = !info->binary.empty();
    const std::string binary = info->binary;
    // Parents are read one by one while processes come and go, so a repeated pid must end the
    // walk.
    std::unordered_set<pid_t> seen;
    // Up to the first process: the root is the topmost of the unbroken line running the same binary.
    for (pid_t at = pid; at > 0 && seen.insert(at).second;) {
        // Checked on every ancestor, even after the climb has stopped: with 30 and 20 running one
        // binary under shell 10, the root is 20, but nothing is returned if `self` is 10.
        if (at == self) return std::nullopt;
        const auto current = at == pid ? info : lookup(at);
        if (!current) break;
        if (climbing && current->binary == binary && current->user == user) root = {at, current->start_time};
        else climbing = false;
        at = current->parent;
    }
    return root;
}

bool program_running(const ProgramRoot& root, const ProcessLookup& lookup) {
    const auto info = lookup(root.pid);
    return info && info->start_time == root.start_time && !info->ended;
}

}  // namespace zelvo::platform
