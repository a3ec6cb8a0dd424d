#include "platform/windows/wasapi_application_logic.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cwctype>
#include <set>

#include "platform/windows/win_text.hpp"

namespace zelvo::platform::wasapi {

std::string ProgramRoot::key() const { return fmt::format("{}:{}", pid, created); }

std::optional<ProgramRoot> ProgramRoot::from_key(const std::string& key) {
    ProgramRoot root;
    const auto colon = key.find(':');
    if (colon == std::string::npos) return std::nullopt;
    const char* begin = key.data();
    const char* end = begin + key.size();
    auto read = std::from_chars(begin, begin + colon, root.pid);
    if (read.ec != std::errc{} || read.ptr != begin + colon) return std::nullopt;
    read = std::from_chars(begin + colon + 1, end, root.created);
    if (read.ec != std::errc{} || read.ptr != end) return std::nullopt;
    return root;
}

bool same_binary(std::wstring_view a, std::wstring_view b) {
    return std::ranges::equal(a, b, [](wchar_t x, wchar_t y) { return std::towlower(x) == std::towlower(y); });
}

std::optional<ProgramRoot> program_of(DWORD pid, DWORD self, const ProcessLookup& lookup) {
    if (pid == 0) return std::nullopt;
    auto current = lookup(pid);
    if (!current || !current->this_user) return std::nullopt;
    ProgramRoot root{pid, current->created};
    const std::wstring binary = current->binary;
    bool climbing = !binary.empty();
    std::set<DWORD> seen{pid};
    // Up to the first process: the root is the topmost of the unbroken line running the same binary.
    for (DWORD at = pid;;) {
        if (at == self) return std::nullopt;
        const DWORD parent = current->parent;
        if (parent == 0 || !seen.insert(parent).second) break;
        auto up = lookup(parent);
        // A parent that started later is another process under the id of one that has ended.
        if (!up || up->created > current->created) break;
        if (climbing && up->this_user && same_binary(up->binary, binary)) root = {parent, up->created};
        else climbing = false;
        at = parent;
        current = std::move(up);
    }
    return root;
}

std::vector<ProgramStream> program_streams(const std::vector<AudioSession>& sessions, DWORD self,
                                           const ProcessLookup& lookup,
                                           const std::function<std::string(const std::wstring& binary)>& name_of) {
    std::vector<ProgramStream> streams;
    for (const auto& session : sessions) {
        if (session.system_sounds || session.several_processes) continue;
        const auto root = program_of(session.pid, self, lookup);
        if (!root) continue;
        const auto entry = lookup(root->pid);
        if (!entry) continue;  // ended since
        streams.push_back({root->key(), name_of(entry->binary), session.active});
    }
    return streams;
}

std::string program_name(std::wstring_view description, std::wstring_view binary) {
    const auto blank = [](wchar_t c) { return std::iswspace(c) != 0; };
    while (!description.empty() && blank(description.back())) description.remove_suffix(1);
    while (!description.empty() && blank(description.front())) description.remove_prefix(1);
    if (!description.empty()) return win::to_utf8(description);
    const auto slash = binary.find_last_of(L"\\/");
    return win::to_utf8(slash == std::wstring_view::npos ? binary : binary.substr(slash + 1));
}

}  // namespace zelvo::platform::wasapi
