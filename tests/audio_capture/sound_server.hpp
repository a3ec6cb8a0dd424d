#pragma once

// A private sound server for tests: PulseAudio (or PipeWire with its pulse server on a private
// session bus) with one null sink as the default, reached through PULSE_SERVER in this process's
// environment, so the capture source and every child (paplay, the program) use it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/program.hpp"
#include "support/temp_dir.hpp"

namespace zelvo::testing {

class SoundServer {
public:
    enum class Kind { pulseaudio, pipewire };

    // Starts the server and points this process at it; fails the current test if it does not come up.
    explicit SoundServer(Kind kind = Kind::pulseaudio);
    ~SoundServer();
    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;

    bool ready() const { return ready_; }
    const std::filesystem::path& runtime_dir() const { return dir_.path(); }

    // Ends the (pulse) server at once, as a crash would.
    void kill_server();

    // Plays a stereo tone at 48000 Hz into the default sink; returns once it has been played.
    void play_tone(double frequency, double amplitude, double seconds) const;

private:
    void start_pulseaudio();
    void start_pipewire();
    bool wait_until_answering(std::chrono::milliseconds timeout) const;

    Kind kind_;
    TempDir dir_;
    bool ready_ = false;
    int daemon_pid_ = -1;  // pulseaudio's own pid (it daemonises)
    int bus_pid_ = -1;
    std::vector<std::unique_ptr<ChildProcess>> children_;  // pipewire's processes
};

// Runs a command to its end with the current environment; true if it exited with 0.
bool run_command(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Mono s16le bytes as samples.
std::vector<std::int16_t> samples_of(const std::vector<std::uint8_t>& bytes);

struct ToneMeasure {
    double frequency = 0;  // Hz, from the zero crossings of the loud part, gaps left out
    double rms = 0;        // in full-scale units (1.0 = 32768), of the loud windows, gaps left out
    std::size_t samples = 0;
};

// Measures the part of `samples` that is louder than silence (10 ms windows above -30 dBFS),
// leaving out its first and last 20 ms.
ToneMeasure measure_tone(const std::vector<std::int16_t>& samples, double sample_rate);

}  // namespace zelvo::testing
