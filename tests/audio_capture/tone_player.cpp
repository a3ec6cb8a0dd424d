// A program that plays: a stereo sine tone at 48000 Hz into the default output, named as asked.
//   tone_player <name> <frequency> <seconds> [--gap <ms>] [--second <frequency>]
// --gap: halfway through, closes its stream, waits, and plays the rest on a new one (as a browser
// after a pause). --second: also starts a copy of itself (the same program) playing another tone.

#include <pulse/simple.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr int RATE = 48000;

pa_simple* open_stream(const char* name) {
    const pa_sample_spec spec{PA_SAMPLE_S16LE, RATE, 2};
    return pa_simple_new(nullptr, name, PA_STREAM_PLAYBACK, nullptr, "tone", &spec, nullptr, nullptr, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const char* name = argv[1];
    const double frequency = std::atof(argv[2]);
    const double seconds = std::atof(argv[3]);
    int gap_ms = 0;
    for (int i = 4; i < argc; ++i) {
        if (std::strcmp(argv[i], "--gap") == 0 && i + 1 < argc) gap_ms = std::atoi(argv[++i]);
        if (std::strcmp(argv[i], "--second") == 0 && i + 1 < argc && fork() == 0) {
            execl("/proc/self/exe", argv[0], name, argv[i + 1], argv[3], static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    pa_simple* stream = open_stream(name);
    if (!stream) return 1;
    const long total = static_cast<long>(seconds * RATE);
    std::vector<std::int16_t> block(2 * RATE / 50);  // 20 ms
    for (long frame = 0; frame < total;) {
        if (gap_ms > 0 && frame >= total / 2) {
            pa_simple_drain(stream, nullptr);
            pa_simple_free(stream);
            usleep(static_cast<useconds_t>(gap_ms) * 1000);
            gap_ms = 0;
            stream = open_stream(name);
            if (!stream) return 1;
        }
        for (std::size_t i = 0; i < block.size() / 2; ++i, ++frame) {
            const double phase = 2 * std::numbers::pi * frequency * static_cast<double>(frame) / RATE;
            const auto sample = static_cast<std::int16_t>(std::lrint(0.5 * 32767 * std::sin(phase)));
            block[2 * i] = block[2 * i + 1] = sample;
        }
        if (pa_simple_write(stream, block.data(), block.size() * sizeof(std::int16_t), nullptr) < 0) return 1;
    }
    pa_simple_drain(stream, nullptr);
    pa_simple_free(stream);
    return 0;
}
