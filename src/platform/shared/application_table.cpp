/*
 * Gives each program an id through two maps that mirror each other, program key to id and id to
 * key. Listing first forgets ended programs in both, then folds the streams into one entry per
 * program; a lookup by id goes the other way. The class takes no lock itself: the free functions
 * at the end share one instance behind a mutex.
 */
#include "platform/shared/application_table.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <random>

namespace zelvo::platform {

ApplicationTable::ApplicationTable(IdSource new_id) : new_id_(std::move(new_id)) {}

std::string ApplicationTable::random_application_id() {
    std::random_device device;
    std::string id;
    // Padding each draw to eight digits keeps leading zeros: 0x1f becomes 0000001f.
    for (int i = 0; i < 4; ++i) id += fmt::format("{:08x}", device());
    return id;
}

std::vector<audio_capture::Application> ApplicationTable::list(const std::vector<ProgramStream>& streams,
                                                               const std::function<bool(const std::string&)>& ended) {
    std::erase_if(ids_, [&](const auto& entry) {
        if (!ended(entry.first)) return false;
        programs_.erase(entry.second);
        return true;
    });
    std::vector<audio_capture::Application> applications;
    std::vector<std::string> keys;  // of `applications`, in step
    for (const auto& stream : streams) {
        const auto known = std::find(keys.begin(), keys.end(), stream.program);
        if (known != keys.end()) {
            // Streams A silent, B, A playing give two entries: A first, now playing, under its
            // first stream's name.
            applications[static_cast<std::size_t>(known - keys.begin())].playing |= stream.playing;
            continue;
        }
        auto [entry, added] = ids_.try_emplace(stream.program);
        if (added) {
            // Drawn again while taken: the emplace below would keep the older program, leaving two
            // programs with one id.
            do entry->second = new_id_();
            while (programs_.contains(entry->second));
            programs_.emplace(entry->second, stream.program);
        }
        keys.push_back(stream.program);
        applications.push_back({entry->second, stream.name, stream.playing});
    }
    return applications;
}

std::optional<std::string> ApplicationTable::program_of(std::string_view id) const {
    const auto found = programs_.find(id);
    if (found == programs_.end()) return std::nullopt;
    return found->second;
}

namespace {

std::mutex table_mutex;
ApplicationTable& table() {
    static ApplicationTable instance;
    return instance;
}

}  // namespace

std::vector<audio_capture::Application> list_programs(const std::vector<ProgramStream>& streams,
                                                      const std::function<bool(const std::string&)>& ended) {
    // Held while `ended` runs, so that callback must not call list_programs or listed_program: the
    // mutex is not recursive.
    std::lock_guard guard(table_mutex);
    return table().list(streams, ended);
}

std::optional<std::string> listed_program(std::string_view id) {
    std::lock_guard guard(table_mutex);
    return table().program_of(id);
}

}  // namespace zelvo::platform
