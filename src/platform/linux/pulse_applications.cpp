// The programs of this user that have a sink input open, one entry per program by the tree rule, and
// a capture of one of them. The ids live in one process-wide table, so they hold across pages.

#include <pulse/pulseaudio.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "audio_capture/capture_loop.hpp"
#include "platform/application_access.hpp"
#include "platform/linux/process_tree.hpp"
#include "platform/linux/pulse_application_source.hpp"
#include "platform/linux/pulse_connection.hpp"
#include "platform/shared/application_table.hpp"
#include "platform/thread_name.hpp"

namespace zelvo::platform {

namespace {

struct SinkInput {
    pid_t pid = 0;
    std::string name;
    bool playing = false;
};

// Asks the sound server for its sink inputs and blocks until the whole list has arrived. The
// entries come one by one through `on_info` into `query`, which lives on this stack frame, so no
// path may return while the operation could still call back.
Result<std::vector<SinkInput>> sink_inputs() {
    auto connection = PulseConnection::acquire();
    if (!connection) return std::unexpected(connection.error());
    auto& server = **connection;
    struct Query {
        PulseLoop& loop;
        std::vector<SinkInput> found;
        bool done = false;
    } query{server.loop(), {}};
    auto on_info = [](pa_context*, const pa_sink_input_info* info, int eol, void* data) {
        auto* q = static_cast<Query*>(data);
        // A nonzero `eol` comes without an entry, after the last one or on an error, and ends the
        // wait below.
        if (eol || !info) {
            q->done = true;
            q->loop.signal();
            return;
        }
        const char* pid_text = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
        if (!pid_text) return;
        char* end = nullptr;
        const long pid = std::strtol(pid_text, &end, 10);
        // The whole text must be a positive number: "12a", "" and "0" are all skipped.
        if (end == pid_text || *end != '\0' || pid <= 0) return;
        SinkInput input{static_cast<pid_t>(pid), {}, info->corked == 0};
        if (const char* name = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_NAME)) input.name = name;
        else if (const char* binary = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY))
            input.name = binary;
        q->found.push_back(std::move(input));
    };
    // Held from the request to the return, since the callback fills `query` from the mainloop
    // thread.
    PulseConnection::Lock lock(server);
    if (!server.good()) return server.server_error();
    pa_operation* op = pa_context_get_sink_input_info_list(server.context(), on_info, &query);
    if (!op) return server.server_error();
    // A lost connection also ends the wait, so `answered` can be true with `done` still false; the
    // check after the unref tells the two apart.
    const bool answered = server.wait_locked([&] { return query.done || !server.good(); });
    if (!answered) {
        // The callback may still come: it must find nothing of this frame.
        pa_operation_cancel(op);
        pa_operation_unref(op);
        return fail(pulse_timeout_text("list the playing streams"));
    }
    pa_operation_unref(op);
    if (!query.done) return server.server_error();
    // A member of a local is not moved implicitly; without `std::move` the vector would be copied.
    return std::move(query.found);
}

// A key that does not parse counts as ended.
bool program_ended(const std::string& key) {
    const auto root = ProgramRoot::from_key(key);
    return !root || !program_running(*root, read_process);
}

Result<std::vector<audio_capture::Application>> list_applications() {
    auto inputs = sink_inputs();
    if (!inputs) return std::unexpected(inputs.error());
    std::vector<ProgramStream> streams;
    for (const auto& input : *inputs) {
        const auto root = program_of(input.pid, getpid(), getuid(), read_process);
        if (!root) continue;  // another user's, this program's own, or gone
        // Inputs of one program share a key: processes 30 and 31 under root 20, started at tick
        // 500, both give "20:500".
        streams.push_back({root->key(), input.name, input.playing});
    }
    return list_programs(streams, program_ended);
}

Result<audio_capture::CaptureRoutine> capture_application(std::string_view id) {
    const auto key = listed_program(id);
    if (!key) return fail("no application has this id");
    const auto root = ProgramRoot::from_key(*key);
    // The program may have ended since it was listed, and its pid may have been reused, so the
    // start time in the key is compared again.
    if (!root || !program_running(*root, read_process)) return fail("the application has ended");
    // The root is copied into the lambda because the routine outlives this call; the source is
    // created only when the routine invokes it.
    return audio_capture::make_capture_routine([program = *root] {
        set_current_thread_name(audio_capture::CAPTURE_THREAD_NAME);
        return make_application_capture_source(program);
    });
}

}  // namespace

audio_capture::ApplicationAccess make_application_access() { return {list_applications, capture_application}; }

}  // namespace zelvo::platform
