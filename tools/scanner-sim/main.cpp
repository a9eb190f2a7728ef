// scanner-sim: a TM-40 or TM-50 scanner on a pseudo-terminal (and, for a TM-40, on
// loopback TCP), for trying the application without hardware and for tests.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include "ScannerSimulator.h"

using namespace quorvel::sim;

namespace {

std::atomic<bool> interrupted{false};

void usage() {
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
  --firmware MAJOR.MINOR   firmware version (default 1.12)
  --model N                model byte (TM-40 1 or 2, TM-50 0 or 255)
flow (a five-hole probe on the sphere model, or constant values):
  --yaw DEG --pitch DEG --speed M/S --density KG/M3 --static PA --cone DEG
  --ports C,T,B,L,R        channels (0..7) of the central, top, bottom, left, right port
  --constant P1,...,P8     eight constant pressures in Pa instead of a probe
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
  --stop-reading           never read what the host sends
  --close-after-frames N   close the link abruptly after N frames
Commands on standard input: unplug, replug, close-tcp, reset-tcp, stream usb|tcp|stop, status, quit
)";
}

std::vector<double> numbers(const std::string& text) {
    std::vector<double> values;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, ',')) values.push_back(std::strtod(part.c_str(), nullptr));
    return values;
}

bool parseUid(const std::string& text, std::array<std::uint8_t, 12>& uid) {
    if (text.size() != 24) return false;
    for (std::size_t i = 0; i < 12; ++i) {
        char* end = nullptr;
        const std::string byte = text.substr(2 * i, 2);
        const long value = std::strtol(byte.c_str(), &end, 16);
        if (*end != '\0') return false;
        uid[i] = static_cast<std::uint8_t>(value);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    SimConfig config;
    ScannerSimulator::Options options;
    bool wantPty = false;
    std::optional<int> tcpPort;
    std::optional<Route> streamAtStart;
    bool modelGiven = false;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "scanner-sim: " << arg << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        const auto integer = [&] { return std::atoll(value().c_str()); };
        auto& f = config.faults;
        if (arg == "--help" || arg == "-h") { usage(); return 0; }
        else if (arg == "--family") {
            const auto family = value();
            if (family != "tm40" && family != "tm50") { std::cerr << "scanner-sim: family is tm40 or tm50\n"; return 2; }
            config.family = family == "tm50" ? Family::tm50 : Family::tm40;
        }
        else if (arg == "--pty") wantPty = true;
        else if (arg == "--tcp") tcpPort = static_cast<int>(integer());
        else if (arg == "--rate") config.settings.rateID = static_cast<std::uint8_t>(std::min<long long>(4, integer()));
        else if (arg == "--stream") streamAtStart = value() == "tcp" ? Route::tcp : Route::usb;
        else if (arg == "--fast") options.realTime = false;
        else if (arg == "--readings") config.readingLimit = static_cast<std::uint64_t>(integer());
        else if (arg == "--clock-start") config.clockStartMs = static_cast<std::uint32_t>(std::strtoull(value().c_str(), nullptr, 10));
        else if (arg == "--uid") { if (!parseUid(value(), config.uniqueID)) { std::cerr << "scanner-sim: --uid takes 24 hex digits\n"; return 2; } }
        else if (arg == "--firmware") {
            const std::string text = value();
            const auto dot = text.find('.');
            config.firmwareMajor = static_cast<std::uint8_t>(std::atoi(text.c_str()));
            config.firmwareMinor = static_cast<std::uint8_t>(dot == std::string::npos ? 0 : std::atoi(text.c_str() + dot + 1));
        }
        else if (arg == "--model") { config.model = static_cast<std::uint8_t>(integer()); modelGiven = true; }
        else if (arg == "--yaw") config.flow.yawDeg = std::atof(value().c_str());
        else if (arg == "--pitch") config.flow.pitchDeg = std::atof(value().c_str());
        else if (arg == "--speed") config.flow.speedMps = std::atof(value().c_str());
        else if (arg == "--density") config.flow.airDensity = std::atof(value().c_str());
        else if (arg == "--static") config.flow.staticPa = std::atof(value().c_str());
        else if (arg == "--cone") config.flow.coneDeg = std::atof(value().c_str());
        else if (arg == "--ports") {
            const auto v = numbers(value());
            if (v.size() != 5) { std::cerr << "scanner-sim: --ports takes five channels\n"; return 2; }
            for (std::size_t k = 0; k < 5; ++k) config.flow.portChannels[k] = static_cast<int>(v[k]);
        }
        else if (arg == "--constant") {
            const auto v = numbers(value());
            if (v.size() != 8) { std::cerr << "scanner-sim: --constant takes eight values\n"; return 2; }
            config.flow.kind = FlowModel::Kind::constant;
            for (std::size_t k = 0; k < 8; ++k) config.flow.constant[k] = static_cast<float>(v[k]);
        }
        else if (arg == "--noise") config.flow.noisePa = std::atof(value().c_str());
        else if (arg == "--seed") config.seed = static_cast<std::uint32_t>(integer());
        else if (arg == "--split") f.splitBytes = static_cast<int>(integer());
        else if (arg == "--merge") f.mergeFrames = static_cast<int>(integer());
        else if (arg == "--junk-every") f.junkEvery = static_cast<int>(integer());
        else if (arg == "--bad-crc-every") f.badCrcEvery = static_cast<int>(integer());
        else if (arg == "--false-header-every") f.falseHeaderEvery = static_cast<int>(integer());
        else if (arg == "--drop-ack-every") f.dropAckEvery = static_cast<int>(integer());
        else if (arg == "--ack-delay") f.ackDelayMs = static_cast<int>(integer());
        else if (arg == "--save-delay") f.saveDelayMs = static_cast<int>(integer());
        else if (arg == "--nan-every") f.nanEvery = static_cast<int>(integer());
        else if (arg == "--stop-reading") f.stopReading = true;
        else if (arg == "--close-after-frames") f.closeAfterFrames = static_cast<int>(integer());
        else { std::cerr << "scanner-sim: unknown option " << arg << " (try --help)\n"; return 2; }
    }
    if (config.family == Family::tm50 && !modelGiven) config.model = 0;
    if (config.family == Family::tm50 && tcpPort) { std::cerr << "scanner-sim: a TM-50 has no TCP link\n"; return 2; }
    if (tcpPort && (*tcpPort < 0 || *tcpPort > 65535)) { std::cerr << "scanner-sim: bad port\n"; return 2; }
    if (!tcpPort) wantPty = true;

    std::signal(SIGINT, [](int) { interrupted = true; });
    std::signal(SIGTERM, [](int) { interrupted = true; });
    std::signal(SIGPIPE, SIG_IGN);

    ScannerSimulator simulator(config, options);
    simulator.setEventHandler([](const std::string& text) { std::cerr << "[sim] " << text << std::endl; });
    try {
        if (wantPty) std::cout << "pty: " << simulator.plugIn() << std::endl;
        if (tcpPort) std::cout << "tcp: 127.0.0.1:" << simulator.listenTcp(static_cast<std::uint16_t>(*tcpPort)) << std::endl;
    } catch (const std::exception& error) {
        std::cerr << "scanner-sim: " << error.what() << "\n";
        return 1;
    }
    if (streamAtStart) simulator.startStreaming(*streamAtStart);

    bool inputOpen = true;
    std::string pending;
    while (!interrupted) {
        if (simulator.snapshot().enteredDfu) {
            std::cout << "left for update mode" << std::endl;
            return 0;
        }
        pollfd wait{STDIN_FILENO, POLLIN, 0};
        if (!inputOpen || ::poll(&wait, 1, 100) <= 0) {
            if (!inputOpen) ::poll(nullptr, 0, 100);
            continue;
        }
        char buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) { inputOpen = false; continue; }
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (line == "quit") return 0;
            if (line == "unplug") simulator.unplug();
            else if (line == "replug") std::cout << "pty: " << simulator.plugIn() << std::endl;
            else if (line == "close-tcp") simulator.closeTcpClient(false);
            else if (line == "reset-tcp") simulator.closeTcpClient(true);
            else if (line == "stream usb") simulator.startStreaming(Route::usb);
            else if (line == "stream tcp") simulator.startStreaming(Route::tcp);
            else if (line == "stream stop") simulator.stopStreaming();
            else if (line == "status") {
                const auto s = simulator.snapshot();
                std::cout << "plugged " << (s.plugged ? s.ptyPath : std::string("no")) << ", tcp client "
                          << (s.tcpClientConnected ? "yes" : "no") << ", streaming "
                          << (s.streamRoute ? (*s.streamRoute == Route::usb ? "usb" : "tcp") : "no") << ", rate id "
                          << int(s.settings.rateID) << ", readings " << s.readingsProduced << ", clock " << s.clockMs
                          << " ms, saves " << s.settings.saves << std::endl;
            } else if (!line.empty()) std::cerr << "scanner-sim: unknown command " << line << "\n";
        }
    }
    return 0;
}
