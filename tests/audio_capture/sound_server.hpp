#pragma once

// A private sound server for tests, set up as a laptop's is: PulseAudio (or PipeWire with its pulse
// server on a private session bus) with two outputs, "ci_sink" (the default) and "headset", and a
// microphone humming MIC_FREQUENCY as the default input. It is reached through PULSE_SERVER in this
// process's environment, so the capture source and every child (paplay, pactl, the program) use it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/program.hpp"
#include "support/temp_dir.hpp"

namespace zelvo::testing {

// The microphone's tone: it must never be heard in a capture of what the machine plays.
inline constexpr double MIC_FREQUENCY = 440;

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

    Kind kind() const { return kind_; }

    // Plays a stereo tone at 48000 Hz into `sink` (the default one if empty); returns once it has been played.
    void play_tone(double frequency, double amplitude, double seconds, const std::string& sink = {}) const;

    // What users do with their outputs: plug one in (a null sink), make one the default, unplug one.
    void add_sink(const std::string& name, int rate, int channels) const;
    void set_default_sink(const std::string& name) const;
    void remove_sink(const std::string& name) const;
    std::vector<std::string> sinks() const;

private:
    void start_pulseaudio();
    void start_pipewire();
    bool wait_until_answering(std::chrono::milliseconds timeout) const;

    Kind kind_;
    TempDir dir_;
    bool ready_ = false;
    int daemon_pid_ = -1;  // pulseaudio's own pid (it daemonises)
    int bus_pid_ = -1;
    std::vector<std::unique_ptr<ChildProcess>> children_;  // pipewire's processes, the microphone's feed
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

// The largest amplitude (1.0 = full scale) of `frequency` in any 100 ms of `samples` (Hann-windowed
// Goertzel filters, half-overlapping), so a short stretch of a tone is found as well as a long one.
double peak_level_at(const std::vector<std::int16_t>& samples, double sample_rate, double frequency);

// Measures the part of `samples` that is louder than silence (10 ms windows above -30 dBFS),
// leaving out its first and last 20 ms.
ToneMeasure measure_tone(const std::vector<std::int16_t>& samples, double sample_rate);

}  // namespace zelvo::testing
