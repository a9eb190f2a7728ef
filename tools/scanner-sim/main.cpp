// scanner-sim: a TM-40 or TM-50 scanner on a pseudo-terminal (and, for a TM-40, on
// loopback TCP), for trying the application without hardware and for tests.
#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include "ScannerSimulator.h"

using namespace quorvel::sim;

namespace {

// Set only by the SIGINT and SIGTERM handlers. The command loop tests it before every wait of at
// most 100 ms, so a signal ends the program within about that time.
std::atomic<bool> interrupted{false};

void usage()
{
    std::cout <<
        R"(usage: scanner-sim [options]
  --family tm40|tm50       scanner family (default tm40)
  --pty                    serve on a pseudo-terminal (the default unless only --tcp is given)
  --tcp PORT               TM-40: also listen on 127.0.0.1:PORT (0 picks a free port)
  --rate ID                stream rate 0..4 = 50, 100, 250, 500, 1000 Hz (default 1)
  --stream usb|tcp         start streaming at once
  --fast                   stream as fast as the host reads instead of in real time
  --readings N             stop streaming after N readings
  --clock-start MS         first device clock value (4294967000 shows the wrap at 2^32)
  --uid HEX24              the 12-byte unique ID
  --serial HEX8            the serial number the scanner reports: the last 4 bytes of its
                           unique ID (default: this process's id, so simulators running
                           side by side are told apart)
  --firmware MAJOR.MINOR   firmware version (default 1.12)
  --model N                model byte (TM-40 1 or 2, TM-50 0 or 255)
flow (a five-hole probe on the sphere model, constant values, or each reading's time):
  --yaw DEG --pitch DEG --speed M/S --density KG/M3 --static PA --cone DEG
  --ports C,T,B,L,R        channels (0..7) of the central, top, bottom, left, right port
  --constant P1,...,P8     eight constant pressures in Pa instead of a probe
  --sample-time            every channel reads the reading's sample time (ms after the clock
                           start), so a log shows which instant each cell holds
  --noise PA               standard deviation of added noise
  --seed N
faults:
  --split BYTES            write in slices of at most BYTES
  --merge N                write N stream frames at once
  --junk-every N           junk bytes before every Nth frame
  --bad-crc-every N        every Nth frame with a wrong CRC
  --false-header-every N   a false frame start before every Nth frame
  --drop-ack-every N       drop every Nth acknowledgement (1: all)
  --ack-delay MS           acknowledgements MS late
  --save-delay MS          the save acknowledgement MS late
  --nan-every N            NaN on P1 in every Nth reading
  --status-streaming-link usb|tcp|any
                           TM-40: the status says streaming only for a stream over this
                           link (default any)
  --stop-reading           never read what the host sends
  --close-after-frames N   close the link abruptly after N frames
  --stamp-jitter MS        stamp each reading up to MS ms after its sample time, at random
  --clock-step-at SECONDS  the clock that stamps the readings steps once, by MS (negative:
  --clock-step-by MS       back), at the reading sampled SECONDS after the start; the sample
                           time runs on
  --clock-restart-at SECONDS
                           the same, but the stamp clock starts again from 0
Commands on standard input: unplug, replug, close-tcp, reset-tcp, stream usb|tcp|stop,
  clock +MS|-MS|restart (the stamp clock steps from the next reading on), status, quit
)";
}

// Exit status 2 is kept for a bad command line. main returns 1 when the pseudo-terminal or the TCP
// listener cannot be opened.
[[noreturn]] void refuse(const std::string& message)
{
    std::cerr << "scanner-sim: " << message << "\n";
    std::exit(2);
}

// The whole text as an integer from `low` to `high` (a sign allowed); nothing otherwise.
std::optional<long long> integerText(const std::string& text, long long low, long long high)
{
    // strtoll sets errno only on failure, so it is cleared first; a value left over from an
    // earlier call would otherwise refuse good text.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // strtoll itself skips leading spaces, so a space in front is refused here. `end` must reach
    // the terminator, so "12x" is refused, while "+5" and "-5" pass. Empty text leaves `end` at
    // the start and is refused by the first test.
    const bool whole =
        !text.empty() && !std::isspace(static_cast<unsigned char>(text[0])) && *end == '\0' && errno == 0;
    // A value too large for long long comes back clamped with ERANGE and is refused through errno,
    // not through the range.
    if (!whole || value < low || value > high) return std::nullopt;
    return value;
}

// The whole text as an integer from `low` to `high`; anything else ends the program.
long long integerIn(const std::string& option, const std::string& text, long long low, long long high)
{
    const std::optional<long long> value = integerText(text, low, high);
    if (!value) {
        // A range that runs to int's maximum or beyond reads as "0 or more", as in "--split takes
        // 0 or more, not -1". A narrow one reads "--rate takes 0 to 4, not 9".
        const std::string range = low >= 0 && high >= std::numeric_limits<int>::max()
                                      ? std::to_string(low) + " or more"
                                      : std::to_string(low) + " to " + std::to_string(high);
        refuse(option + " takes " + range + ", not " + text);
    }
    return *value;
}

// The whole text as a finite number; anything else ends the program.
double realNumber(const std::string& option, const std::string& text)
{
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // errno is not consulted: an overflowing value comes back as infinity and isfinite refuses it,
    // as it does "nan" and "inf". A trailing character such as "1.5x" leaves `end` short of the
    // terminator.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])) || *end != '\0' || !std::isfinite(value))
        refuse(option + " takes a number, not " + text);
    return value;
}

std::vector<std::string> commaSeparated(const std::string& text)
{
    std::vector<std::string> parts;
    std::stringstream in(text);
    std::string part;
    // getline drops one trailing empty field: "1,2," gives two parts. ",1" gives an empty first
    // part, which the number parsers then refuse.
    while (std::getline(in, part, ','))
        parts.push_back(part);
    return parts;
}

// Hex digits, two per byte, into `bytes`; false, changing nothing, unless the text has
// exactly as many digits as the bytes need.
template <std::size_t N>
bool parseHexBytes(const std::string& text, std::array<std::uint8_t, N>& bytes)
{
    // 24 digits for the 12-byte ID, 8 for a serial number. The digits are all checked before any
    // byte is written.
    if (text.size() != 2 * N) return false;
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    for (std::size_t i = 0; i < N; ++i)
        bytes[i] = static_cast<std::uint8_t>(std::stoi(text.substr(2 * i, 2), nullptr, 16));
    return true;
}

// The scanner reports the last 4 bytes of its unique ID as its serial number.
constexpr std::size_t serialOffset = 8;

// A step of the 32-bit stamp clock reaches every value within half its circle either way.
constexpr long long clockStepLimitMs = std::numeric_limits<std::int32_t>::max();
// The sample time the clock steps at: on the same 32-bit circle, from the clock start.
constexpr double clockStepLatestSeconds = 4294967.0;

}  // namespace

// Reads every option into the config and the run options, and only then checks the options that
// depend on each other. It opens the pseudo-terminal and TCP listener, optionally starts
// streaming, and then takes line commands from standard input. It stops at quit, on a signal, or
// once the device has entered update mode.
int main(int argc, char** argv)
{
    SimConfig config;
    ScannerSimulator::Options options;
    bool wantPty = false;
    std::optional<int> tcpPort;
    std::optional<Route> streamAtStart;
    std::optional<std::string> modelText;
    bool uidGiven = false;
    std::optional<std::array<std::uint8_t, 4>> serial;
    std::optional<double> clockStepAt;
    std::optional<long long> clockStepBy;
    std::optional<double> clockRestartAt;

    // Options may come in any order, and a later option of the same name overrides an earlier one.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // value() moves `i` past the option's argument so the loop does not read it as an option;
        // a missing argument ends the program.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) refuse(arg + " needs a value");
            return argv[++i];
        };
        // Counts and times of the fault switches: 0 is off.
        const auto count = [&] {
            // The upper bound is int's maximum, so the cast to int loses nothing.
            return static_cast<int>(integerIn(arg, value(), 0, std::numeric_limits<int>::max()));
        };
        const auto real = [&] { return realNumber(arg, value()); };
        auto& f = config.faults;
        if (arg == "--help" || arg == "-h") {
            usage();
            return 0;
        } else if (arg == "--family") {
            const auto family = value();
            if (family != "tm40" && family != "tm50") refuse("--family takes tm40 or tm50, not " + family);
            // The family is checked as text, so only these two spellings are taken.
            config.family = family == "tm50" ? Family::tm50 : Family::tm40;
        } else if (arg == "--pty")
            wantPty = true;
        else if (arg == "--tcp")
            tcpPort = static_cast<int>(integerIn(arg, value(), 0, 65535));
        else if (arg == "--rate")
            config.settings.rateID = static_cast<std::uint8_t>(integerIn(arg, value(), 0, 4));
        else if (arg == "--stream") {
            const auto route = value();
            if (route != "usb" && route != "tcp") refuse("--stream takes usb or tcp, not " + route);
            // The route is only remembered here; streaming starts after the links are open.
            streamAtStart = route == "tcp" ? Route::tcp : Route::usb;
        } else if (arg == "--fast")
            options.realTime = false;
        else if (arg == "--readings")
            config.readingLimit =
                static_cast<std::uint64_t>(integerIn(arg, value(), 0, std::numeric_limits<long long>::max()));
        else if (arg == "--clock-start")
            config.clockStartMs = static_cast<std::uint32_t>(integerIn(arg, value(), 0, 0xFFFFFFFF));
        else if (arg == "--uid") {
            if (!parseHexBytes(value(), config.uniqueID)) refuse("--uid takes 24 hex digits");
            uidGiven = true;
        } else if (arg == "--serial") {
            const std::string text = value();
            std::array<std::uint8_t, 4> bytes{};
            if (!parseHexBytes(text, bytes)) refuse("--serial takes 8 hex digits, not " + text);
            serial = bytes;
        } else if (arg == "--firmware") {
            const std::string text = value();
            const auto dot = text.find('.');  // "2" is 2.0
            // Without a dot, substr(0, npos) is the whole text, so "2" is major 2 and minor 0.
            // "1.12" gives 1 and 12, while "1." is refused for an empty minor.
            config.firmwareMajor =
                static_cast<std::uint8_t>(integerIn("--firmware MAJOR", text.substr(0, dot), 0, 255));
            config.firmwareMinor = static_cast<std::uint8_t>(
                dot == std::string::npos ? 0 : integerIn("--firmware MINOR", text.substr(dot + 1), 0, 255));
        } else if (arg == "--model")
            modelText = value();  // its range depends on the family
        else if (arg == "--yaw")
            config.flow.yawDeg = real();
        else if (arg == "--pitch")
            config.flow.pitchDeg = real();
        else if (arg == "--speed")
            config.flow.speedMps = real();
        else if (arg == "--density")
            config.flow.airDensity = real();
        else if (arg == "--static")
            config.flow.staticPa = real();
        else if (arg == "--cone")
            config.flow.coneDeg = real();
        else if (arg == "--ports") {
            const auto parts = commaSeparated(value());
            if (parts.size() != 5) refuse("--ports takes five channels");
            for (std::size_t k = 0; k < 5; ++k)
                config.flow.portChannels[k] = static_cast<int>(integerIn(arg, parts[k], 0, 7));
        } else if (arg == "--constant") {
            const auto parts = commaSeparated(value());
            if (parts.size() != 8) refuse("--constant takes eight values");
            // Selecting constant values sets the kind, so whichever of --constant and
            // --sample-time comes last decides the flow.
            config.flow.kind = FlowModel::Kind::constant;
            for (std::size_t k = 0; k < 8; ++k)
                config.flow.constant[k] = static_cast<float>(realNumber(arg, parts[k]));
        } else if (arg == "--sample-time")
            config.flow.kind = FlowModel::Kind::sampleTime;
        else if (arg == "--noise")
            config.flow.noisePa = real();
        else if (arg == "--seed")
            config.seed = static_cast<std::uint32_t>(integerIn(arg, value(), 0, 0xFFFFFFFF));
        else if (arg == "--split")
            f.splitBytes = count();
        else if (arg == "--merge")
            f.mergeFrames = count();
        else if (arg == "--junk-every")
            f.junkEvery = count();
        else if (arg == "--bad-crc-every")
            f.badCrcEvery = count();
        else if (arg == "--false-header-every")
            f.falseHeaderEvery = count();
        else if (arg == "--drop-ack-every")
            f.dropAckEvery = count();
        else if (arg == "--ack-delay")
            f.ackDelayMs = count();
        else if (arg == "--save-delay")
            f.saveDelayMs = count();
        else if (arg == "--nan-every")
            f.nanEvery = count();
        else if (arg == "--status-streaming-link") {
            const auto link = value();
            if (link != "usb" && link != "tcp" && link != "any")
                refuse("--status-streaming-link takes usb, tcp or any, not " + link);
            // "any" leaves the switch unset, and the status then says streaming for a stream over
            // either link.
            f.statusStreamingLink = link == "any"   ? std::nullopt
                                    : link == "tcp" ? std::optional(Route::tcp)
                                                    : std::optional(Route::usb);
        } else if (arg == "--stop-reading")
            f.stopReading = true;
        else if (arg == "--close-after-frames")
            f.closeAfterFrames = count();
        else if (arg == "--stamp-jitter")
            f.stampJitterMs = count();
        else if (arg == "--clock-step-at")
            clockStepAt = real();
        else if (arg == "--clock-step-by")
            clockStepBy = integerIn(arg, value(), -clockStepLimitMs, clockStepLimitMs);
        else if (arg == "--clock-restart-at")
            clockRestartAt = real();
        else
            refuse("unknown option " + arg + " (try --help)");
    }
    // A model byte the family does not send would only show how the host refuses it.
    const bool tm50 = config.family == Family::tm50;
    if (modelText) {
        const auto& text = *modelText;
        // Compared as text, so "00" or "+1" are refused; stoi on one of these four strings cannot
        // fail.
        const bool known = tm50 ? text == "0" || text == "255" : text == "1" || text == "2";
        if (!known)
            refuse(std::string("--model of a ") + (tm50 ? "TM-50 is 0 or 255" : "TM-40 is 1 or 2") + ", not " + text);
        config.model = static_cast<std::uint8_t>(std::stoi(text));
    } else if (tm50) {
        // The config's default model 1 is a TM-40 value, so a TM-50 without --model gets 0.
        config.model = 0;
    }
    // Streaming over TCP at start is refused for a TM-50 as well as a listening port.
    if (tm50 && (tcpPort || streamAtStart == Route::tcp)) refuse("a TM-50 has no TCP link");
    // A step needs both its time and its size. --clock-restart-at stands alone and leaves the step
    // size unset, which restarts the stamp clock from 0.
    if (clockStepAt.has_value() != clockStepBy.has_value()) refuse("--clock-step-at and --clock-step-by go together");
    if (clockStepAt && clockRestartAt) refuse("the clock steps once: --clock-step-at or --clock-restart-at");
    if (const std::optional<double> at = clockStepAt ? clockStepAt : clockRestartAt) {
        // The latest time, 4294967 s, is 4294967000 ms, still below 2^32 ms. llround turns 1.5 s
        // into 1500 ms.
        if (*at < 0 || *at > clockStepLatestSeconds) refuse("the clock steps at 0 to 4294967 seconds");
        config.faults.clockStepAtMs = std::llround(*at * 1000.0);
        config.faults.clockStepByMs = clockStepBy;
    }
    // Without a serial number or a unique ID of its own, each simulator takes its process id
    // as its serial number: simulators started side by side are then different scanners to
    // the application, as real ones are.
    if (!serial && !uidGiven) {
        // The pid goes in most significant byte first: pid 0x00012345 puts 00 01 23 45 in
        // unique-ID bytes 8 to 11.
        const auto pid = static_cast<std::uint32_t>(::getpid());
        serial = std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(pid >> 24), static_cast<std::uint8_t>(pid >> 16),
                                             static_cast<std::uint8_t>(pid >> 8), static_cast<std::uint8_t>(pid)};
    }
    // An explicit --serial overwrites the last four bytes even of an ID given with --uid.
    if (serial) std::copy(serial->begin(), serial->end(), config.uniqueID.begin() + serialOffset);
    // The pseudo-terminal is served unless only --tcp was asked for; --tcp together with --pty
    // serves both.
    if (!tcpPort) wantPty = true;

    // The handlers only set the flag; the loop below acts on it.
    std::signal(SIGINT, [](int) { interrupted = true; });
    std::signal(SIGTERM, [](int) { interrupted = true; });
    // With SIGPIPE ignored, a write to a closed pseudo-terminal or socket fails with an error
    // instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    ScannerSimulator simulator(config, options);
    // Events go to standard error, so standard output carries only the "pty:", "tcp:", status and
    // update-mode lines.
    simulator.setEventHandler([](const std::string& text) { std::cerr << "[sim] " << text << std::endl; });
    // Plugged in before "pty: " goes out, so the event line never lands inside it.
    const auto plugIn = [&] {
        const std::string path = simulator.plugIn();
        std::cout << "pty: " << path << std::endl;
    };
    // Opening either link may throw; the message goes to standard error and the program ends with
    // status 1.
    try {
        if (wantPty) plugIn();
        if (tcpPort)
            std::cout << "tcp: 127.0.0.1:" << simulator.listenTcp(static_cast<std::uint16_t>(*tcpPort)) << std::endl;
    } catch (const std::exception& error) {
        std::cerr << "scanner-sim: " << error.what() << "\n";
        return 1;
    }
    // Streaming starts only after the links are open.
    if (streamAtStart) simulator.startStreaming(*streamAtStart);

    // Cleared at end of input or a read error. The loop then only sleeps and checks for a signal
    // or update mode, so the simulator keeps running without standard input.
    bool inputOpen = true;
    std::string pending;
    while (!interrupted) {
        // Checked on every pass, so update mode is noticed within about 100 ms of the device
        // entering it.
        if (simulator.snapshot().enteredDfu) {
            std::cout << "left for update mode" << std::endl;
            return 0;
        }
        pollfd wait{STDIN_FILENO, POLLIN, 0};
        // The 100 ms timeout bounds how long a signal or update mode goes unseen. A poll error,
        // such as the interruption a signal causes, also just goes round again to test the flag.
        if (!inputOpen || ::poll(&wait, 1, 100) <= 0) {
            // With input closed there is nothing to poll, so an empty poll serves as a 100 ms
            // sleep.
            if (!inputOpen) ::poll(nullptr, 0, 100);
            continue;
        }
        char buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        // A read of 0 is end of input; it and an error both stop further reading.
        if (n <= 0) {
            inputOpen = false;
            continue;
        }
        // Input is collected across reads, and only whole lines are run; text after the last
        // newline waits for the rest of its line.
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            // quit returns at once; any lines after it in the same read are never run.
            if (line == "quit") return 0;
            if (line == "unplug")
                simulator.unplug();
            else if (line == "replug")
                plugIn();
            else if (line == "close-tcp")
                simulator.closeTcpClient(false);
            else if (line == "reset-tcp")
                simulator.closeTcpClient(true);
            else if (line == "stream usb")
                simulator.startStreaming(Route::usb);
            else if (line == "stream tcp")
                simulator.startStreaming(Route::tcp);
            else if (line == "stream stop")
                simulator.stopStreaming();
            else if (line.rfind("clock ", 0) == 0) {
                const std::string step = line.substr(6);
                // The text is parsed before "restart" is tested; "restart" simply yields nothing
                // here.
                const std::optional<long long> by = integerText(step, -clockStepLimitMs, clockStepLimitMs);
                // A step must carry its sign: "clock +500" steps 500 ms on, while "clock 500" is
                // refused even though it parses.
                if (step == "restart")
                    simulator.stepClock(std::nullopt);
                else if (by && (step[0] == '+' || step[0] == '-'))
                    simulator.stepClock(*by);
                else
                    std::cerr << "scanner-sim: clock takes +MS, -MS or restart, not " << step << "\n";
            } else if (line == "status") {
                // One snapshot supplies every field, so the printed values belong together.
                const auto s = simulator.snapshot();
                std::cout << "plugged " << (s.plugged ? s.ptyPath : std::string("no")) << ", tcp client "
                          << (s.tcpClientConnected ? "yes" : "no") << ", streaming "
                          << (s.streamRoute ? (*s.streamRoute == Route::usb ? "usb" : "tcp") : "no") << ", rate id "
                          << int(s.settings.rateID) << ", readings " << s.readingsProduced << ", clock " << s.clockMs
                          << " ms, saves " << s.settings.saves << std::endl;
            } else if (!line.empty())
                std::cerr << "scanner-sim: unknown command " << line << "\n";
        }
    }
    // Reached only after SIGINT or SIGTERM has set the flag.
    return 0;
}
