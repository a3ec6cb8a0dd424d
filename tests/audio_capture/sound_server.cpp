/*
 * Runs a private PulseAudio or PipeWire server for the tests, steers it with command-line tools,
 * and measures tones in captured samples. The constructor publishes the server's paths through
 * environment variables, which hold for the whole process and for the children it starts, so the
 * server built last is the one clients reach. The start routines use fatal assertions and set
 * ready_ as their last step, so a caller has to check it before going on. Calls that change the
 * outputs return once the server reports the new state, or fail the test. The measuring functions
 * at the end need no server and work on 16-bit mono samples.
 */
#include "sound_server.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/stat.h>

namespace zelvo::testing {

using namespace std::chrono_literals;

bool run_command(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    ChildProcess child(argv);
    const auto code = child.wait(timeout);
    // A wait that yields no exit code counts as a failure, just like a nonzero status.
    return code && *code == 0;
}

SoundServer::SoundServer(Kind kind) : kind_(kind) {
    // XDG_RUNTIME_DIR has to belong to its user alone, so group and other permissions are removed
    // before the directory is published under that name.
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    std::filesystem::create_directories(dir_ / "pulse");
    std::filesystem::create_directories(dir_ / "state");
    // These must be set before either server starts: the daemons inherit them to place their
    // sockets and state, and pactl, paplay and in-process clients find the server through them.
    setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    setenv("PULSE_STATE_PATH", (dir_ / "state").c_str(), 1);
    setenv("PULSE_SERVER", ("unix:" + (dir_ / "pulse" / "native").string()).c_str(), 1);
    // The startup steps live in void functions because gtest's ASSERT macros return from the
    // enclosing function and cannot be used in a constructor.
    if (kind == Kind::pulseaudio) start_pulseaudio();
    else start_pipewire();
}

SoundServer::~SoundServer() {
    kill_server();
    children_.clear();  // kills what is still running
    // The bus daemon forked itself away from the ChildProcess that launched it, so clearing
    // children_ does not reach it and it is killed by pid.
    if (bus_pid_ > 0) ::kill(bus_pid_, SIGKILL);
}

void SoundServer::start_pulseaudio() {
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before the daemon reads it. Within the script the sinks and the source are loaded
    // before the set-default lines name them.
    std::ofstream(dir_ / "ci.pa") << fmt::format(
        "load-module module-null-sink sink_name=ci_sink rate=48000 channels=2 norewinds=1\n"
        "load-module module-null-sink sink_name=headset rate=48000 channels=2 norewinds=1\n"
        "load-module module-sine-source source_name=mic frequency={} rate=48000\n"
        // What a desktop's PulseAudio loads: a stand-in output (auto_null) while there is none.
        "load-module module-always-sink\n"
        "load-module module-native-protocol-unix auth-anonymous=1 socket={}/pulse/native\n"
        "set-default-sink ci_sink\n"
        "set-default-source mic\n",
        MIC_FREQUENCY, dir_.path().string());
    ASSERT_TRUE(run_command({"pulseaudio", "-D", "-n", "-F", (dir_ / "ci.pa").string(), "--exit-idle-time=-1",
                             "--disallow-exit", "--log-target=file:" + (dir_ / "pa.log").string()}))
        << read_file(dir_ / "pa.log");
    ASSERT_TRUE(wait_until_answering(10s)) << read_file(dir_ / "pa.log");
    std::ifstream(dir_ / "pulse" / "pid") >> daemon_pid_;
    ready_ = true;
}

void SoundServer::start_pipewire() {
    const auto bus = "unix:path=" + (dir_ / "bus").string();
    {
        // With --fork the launched process exits once the daemon runs, which is why wait can
        // return here; --print-pid leaves the daemon's own pid on stdout.
        ChildProcess daemon({"dbus-daemon", "--session", "--address=" + bus, "--fork", "--print-pid"});
        ASSERT_EQ(daemon.wait(10s), 0) << daemon.stderr_text();
        bus_pid_ = std::atoi(daemon.stdout_text().c_str());
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    setenv("PIPEWIRE_RUNTIME_DIR", dir_.path().c_str(), 1);
    // Order matters: the session manager and the pulse server are both clients of pipewire, and
    // pipewire-pulse comes last so that children_.back() is the process that answers pactl.
    for (const char* program : {"pipewire", "wireplumber", "pipewire-pulse"}) {
        children_.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{program}));
        std::this_thread::sleep_for(300ms);
    }
    ASSERT_TRUE(wait_until_answering(15s)) << children_.back()->stderr_text();
    // Taken before sox joins children_ below; after that, back() would be the tone generator and
    // kill_server would hit the wrong process.
    daemon_pid_ = children_.back()->pid();
    // A fatal assertion inside a called function ends that function alone, so the wrapper is
    // needed to stop the startup here as well.
    ASSERT_NO_FATAL_FAILURE(add_sink("ci_sink", 48000, 2));
    ASSERT_NO_FATAL_FAILURE(add_sink("headset", 48000, 2));
    // Its pulse server has no sine source: a pipe source fed with the tone.
    const auto fifo = dir_ / "mic.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_TRUE(run_command({"pactl", "load-module", "module-pipe-source", "source_name=mic", "file=" + fifo.string(),
                             "format=s16le", "rate=48000", "channels=1"}));
    // Rate, channel count and sample format must match the pipe source loaded above, since raw
    // audio carries no header. The tone lasts 3600 s, and sox blocks whenever the pipe is full, so
    // the reader sets its pace.
    children_.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{
        "sox", "-n", "-r", "48000", "-c", "1", "-b", "16", "-e", "signed", "-t", "raw", fifo.string(), "synth", "3600",
        "sine", fmt::format("{}", MIC_FREQUENCY), "vol", "0.5"}));
    ASSERT_TRUE(run_command({"pactl", "set-default-source", "mic"}));
    ASSERT_NO_FATAL_FAILURE(set_default_sink("ci_sink"));
    ready_ = true;
}

bool SoundServer::wait_until_answering(std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The deadline is checked between attempts, so the last one may overrun it: with a 10 s
    // timeout, a pactl started just before the end can stretch the wait to about 15 s.
    while (std::chrono::steady_clock::now() < deadline) {
        if (run_command({"pactl", "info"}, 5s)) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

void SoundServer::kill_server() {
    // Also makes a second call harmless, as the destructor calls this after a test may have done
    // so. A pid of 0 or -1 must not reach kill, which would signal a process group or every
    // process it may.
    if (daemon_pid_ <= 0) return;
    ::kill(daemon_pid_, SIGKILL);
    // The PipeWire daemon is a direct child and stays a zombie until reaped, for which signal 0
    // still succeeds, so it is waited for. The PulseAudio daemon detached itself, so its pid is
    // polled, for about 2 s at most.
    if (kind_ == Kind::pipewire) {
        for (auto& child : children_)
            if (child->pid() == daemon_pid_) child->wait(5s);
    } else {
        for (int i = 0; i < 100 && ::kill(daemon_pid_, 0) == 0; ++i) std::this_thread::sleep_for(20ms);
    }
    daemon_pid_ = -1;
}

// Blocks until paplay has finished, so the tone has to fit within the 30 s limit. An empty sink
// name plays to the server's default output.
void SoundServer::play_tone(double frequency, double amplitude, double seconds, const std::string& sink) const {
    const auto file = dir_ / fmt::format("tone-{}-{}-{}.wav", frequency, amplitude, seconds);
    // The file name carries all three parameters, so a repeated tone reuses its file and starts
    // without the delay of generating it.
    if (!std::filesystem::exists(file)) {
        ASSERT_TRUE(run_command({"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", file.string(), "synth",
                                 fmt::format("{}", seconds), "sine", fmt::format("{}", frequency), "vol",
                                 fmt::format("{}", amplitude)}));
    }
    std::vector<std::string> play{"paplay"};
    if (!sink.empty()) play.push_back("--device=" + sink);
    play.push_back(file.string());
    ASSERT_TRUE(run_command(play, 30s));
}

std::vector<std::string> SoundServer::sinks() const {
    ChildProcess pactl({"pactl", "list", "short", "sinks"});
    EXPECT_EQ(pactl.wait(10s), 0);
    std::vector<std::string> names;
    std::istringstream lines(pactl.stdout_text());
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string index, name;
        // The short listing gives index and name as its first two fields; a line without both is
        // skipped.
        if (fields >> index >> name) names.push_back(name);
    }
    return names;
}

namespace {

// Waits until the server shows `sinks` as `wanted` (PipeWire's session manager does its part later).
template <typename Wanted>
bool wait_for_sinks(const SoundServer& server, Wanted wanted) {
    // Up to 100 tries 50 ms apart give about 5 s, plus the time the pactl calls take.
    for (int i = 0; i < 100; ++i) {
        if (wanted(server.sinks())) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

std::string default_sink() {
    ChildProcess pactl({"pactl", "get-default-sink"});
    EXPECT_EQ(pactl.wait(10s), 0);
    // The output ends in a newline, which has to go or the comparison with a sink name would fail.
    auto name = pactl.stdout_text();
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.pop_back();
    return name;
}

}  // namespace

void SoundServer::add_sink(const std::string& name, int rate, int channels) const {
    std::vector<std::string> load{"pactl",
                                  "load-module",
                                  "module-null-sink",
                                  "sink_name=" + name,
                                  fmt::format("rate={}", rate),
                                  fmt::format("channels={}", channels)};
    if (kind_ == Kind::pulseaudio) load.push_back("norewinds=1");
    ASSERT_TRUE(run_command(load));
    ASSERT_TRUE(wait_for_sinks(*this, [&](const auto& names) { return std::ranges::count(names, name) == 1; }))
        << name << " did not appear";
}

void SoundServer::set_default_sink(const std::string& name) const {
    ASSERT_TRUE(run_command({"pactl", "set-default-sink", name}));
    // Polls for about 2 s plus the pactl calls; the assertion below then asks once more, so a
    // failure shows which sink is the default instead.
    for (int i = 0; i < 100 && default_sink() != name; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(default_sink(), name);
}

void SoundServer::remove_sink(const std::string& name) const {
    ChildProcess pactl({"pactl", "list", "short", "modules"});
    ASSERT_EQ(pactl.wait(10s), 0);
    std::istringstream lines(pactl.stdout_text());
    std::string module;
    // Unloading needs the module's index, so the sink is traced back to the module that made it.
    // The space after the name keeps "headset" from matching "sink_name=headset_hfp", and it
    // requires another argument to follow sink_name, as the startup script and add_sink both
    // provide.
    for (std::string line; std::getline(lines, line);)
        if (line.find("module-null-sink") != std::string::npos &&
            line.find("sink_name=" + name + " ") != std::string::npos)
            module = line.substr(0, line.find_first_of(" \t"));
    ASSERT_FALSE(module.empty()) << "no module for " << name << " in\n" << pactl.stdout_text();
    ASSERT_TRUE(run_command({"pactl", "unload-module", module}));
    ASSERT_TRUE(wait_for_sinks(*this, [&](const auto& names) { return std::ranges::count(names, name) == 0; }))
        << name << " did not go";
}

// Returns the highest amplitude, relative to full scale, that the frequency reaches in any 100 ms
// window, using the Goertzel recurrence. Windows overlap by half, so a short sound cut by one
// window's edge lies nearer the middle of the next. Input shorter than one window gives 0.
double peak_level_at(const std::vector<std::int16_t>& samples, double sample_rate, double frequency) {
    const auto window = static_cast<std::size_t>(sample_rate / 10);
    const double pi = std::acos(-1.0);
    const double coefficient = 2 * std::cos(2 * pi * frequency / sample_rate);
    double peak = 0;
    for (std::size_t start = 0; window > 0 && start + window <= samples.size(); start += window / 2) {
        double s1 = 0, s2 = 0, gain = 0;
        for (std::size_t i = 0; i < window; ++i) {
            const double hann = 0.5 - 0.5 * std::cos(2 * pi * static_cast<double>(i) / static_cast<double>(window));
            const double s = samples[start + i] / 32768.0 * hann + coefficient * s1 - s2;
            s2 = s1;
            s1 = s;
            gain += hann;
        }
        const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
        // Dividing by the sum of the Hann weights undoes their attenuation. At 16000 Hz a window
        // has 1600 samples and gain is 800; a sine of amplitude 0.5 yields a magnitude near 200,
        // and 2 * 200 / 800 is 0.5 again. The inner max keeps rounding from handing sqrt a
        // negative number.
        peak = std::max(peak, 2 * std::sqrt(std::max(power, 0.0)) / gain);
    }
    return peak;
}

std::vector<std::int16_t> samples_of(const std::vector<std::uint8_t>& bytes) {
    // Bytes are paired low byte first, so 0x00 0x80 becomes -32768; an odd byte at the end is
    // dropped.
    std::vector<std::int16_t> samples(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return samples;
}

// Finds the span from the first to the last loud 10 ms window, trims its ends, and measures level
// and frequency inside it. The reported sample count covers the whole trimmed span, quiet gaps
// included.
ToneMeasure measure_tone(const std::vector<std::int16_t>& samples, double sample_rate) {
    const auto window = static_cast<std::size_t>(sample_rate / 100);
    // -30 dB of full scale, an RMS of about 0.032.
    const double loud = std::pow(10.0, -30.0 / 20.0);
    const auto is_loud = [&](double power) { return std::sqrt(power / static_cast<double>(window)) > loud; };
    std::vector<double> powers;  // of each whole window, in order
    // Starting values that leave first >= last when no window is loud, which the check below turns
    // into an empty result.
    std::size_t first = samples.size(), last = 0;
    for (std::size_t start = 0; window > 0 && start + window <= samples.size(); start += window) {
        double sum = 0;
        for (std::size_t i = start; i < start + window; ++i) sum += std::pow(samples[i] / 32768.0, 2);
        powers.push_back(sum);
        if (is_loud(sum)) {
            first = std::min(first, start);
            last = std::max(last, start + window);
        }
    }
    ToneMeasure m;
    // Two windows go from each end, as the outermost ones may be partly silence. At 48000 Hz that
    // is 960 samples per side, so a span of 1920 or less yields no measurement. Both ends stay
    // multiples of the window, so dividing them by it gives valid indexes into powers.
    const auto edge = 2 * window;
    if (first >= last || last - first <= 2 * edge) return m;
    first += edge;
    last -= edge;

    // The level of the loud windows only: a player that falls behind on a loaded machine leaves a gap
    // in the tone, which says nothing about the level of what was captured.
    double sum = 0;
    std::size_t loud_samples = 0;
    for (std::size_t w = first / window; w < last / window; ++w)
        if (is_loud(powers[w])) sum += powers[w], loud_samples += window;
    // Interpolation places a crossing between samples: from -100 to 300 it lies -100 / -400 = 0.25
    // of a sample after the first.
    std::vector<double> crossings;  // rising zero crossings, interpolated
    for (std::size_t i = first + 1; i < last; ++i)
        if (samples[i - 1] < 0 && samples[i] >= 0)
            crossings.push_back(static_cast<double>(i - 1) +
                                samples[i - 1] / static_cast<double>(samples[i - 1] - samples[i]));
    m.samples = last - first;
    if (loud_samples > 0) m.rms = std::sqrt(sum / static_cast<double>(loud_samples));
    // Three crossings give two periods, the least this accepts for a frequency; with fewer, the
    // level and sample count are still returned.
    if (crossings.size() < 3) return m;
    // The mean period, leaving out periods far from the median: a player that falls behind on a
    // loaded machine leaves a gap in the tone, which says nothing about the rate of what was captured.
    std::vector<double> periods;
    for (std::size_t i = 1; i < crossings.size(); ++i) periods.push_back(crossings[i] - crossings[i - 1]);
    auto sorted = periods;
    // nth_element reorders its input, so it works on a copy; only the middle element is needed.
    // For 1000 Hz at 48000 Hz the median is about 48 samples, and periods between 36 and 60 are
    // kept.
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    const double median = sorted[sorted.size() / 2];
    double total = 0;
    std::size_t counted = 0;
    for (const double p : periods)
        if (std::abs(p - median) < 0.25 * median) total += p, ++counted;
    if (counted > 0) m.frequency = static_cast<double>(counted) * sample_rate / total;
    return m;
}

}  // namespace zelvo::testing
