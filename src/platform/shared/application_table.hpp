#pragma once

// The ids a page sees for programs: random for each run of this program, the same for one program
// while both run, never derived from a process id. Plain logic, shared by both systems.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio_capture/application.hpp"

namespace zelvo::platform {

// One audio stream open now, by the program it belongs to.
struct ProgramStream {
    std::string program;  // the system's key for the program (its root process and start time)
    std::string name;
    bool playing = false;
};

class ApplicationTable {
public:
    using IdSource = std::function<std::string()>;
    explicit ApplicationTable(IdSource new_id = random_application_id);

    // One entry per program, in the order the streams name them first; `playing` if any of its
    // streams plays. Programs `ended` reports gone lose their ids.
    std::vector<audio_capture::Application> list(const std::vector<ProgramStream>& streams,
                                                 const std::function<bool(const std::string&)>& ended);

    // The program key behind `id`, if it was listed and has not been forgotten.
    std::optional<std::string> program_of(std::string_view id) const;

    // 128 random bits in hex.
    static std::string random_application_id();

private:
    IdSource new_id_;
    std::map<std::string, std::string> ids_;                    // by program key
    std::map<std::string, std::string, std::less<>> programs_;  // by id
};

// The process's one table, safe from any thread: the lookups that list programs and the streams that
// ask for one by id.
std::vector<audio_capture::Application> list_programs(const std::vector<ProgramStream>& streams,
                                                      const std::function<bool(const std::string&)>& ended);
std::optional<std::string> listed_program(std::string_view id);

}  // namespace zelvo::platform
