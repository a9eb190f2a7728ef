#include "scanner/transport/LocalIPv4AddressService.h"
#include "scanner/transport/SerialDeviceDiscoveryService.h"

#include "support/FakeUsbBus.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// A sysfs tree laid out as Linux lays it out: class/tty/<name>/device links into the
// device hierarchy, the USB device (with idVendor, idProduct, serial) two or three levels
// above the tty.
class FakeSysfs {
public:
    FakeSysfs()
    {
        char pattern[] = "/tmp/quorvel-sysfs-XXXXXX";
        root = ::mkdtemp(pattern);
        fs::create_directories(root / "class" / "tty");
    }
    ~FakeSysfs() { fs::remove_all(root); }

    // A CDC-ACM tty: its device is the USB interface, whose parent is the USB device.
    void addAcm(const std::string& tty, const std::string& usbName, const std::string& vendor,
                const std::string& product, const std::optional<std::string>& serial)
    {
        const fs::path usb = root / "devices" / "pci0000:00" / "usb1" / usbName;
        writeUsbDevice(usb, vendor, product, serial);
        const fs::path interface = usb / (usbName + ":1.0");
        fs::create_directories(interface / "tty" / tty);
        link(tty, interface);
    }
    // A usb-serial tty: its device is the port, below the interface.
    void addUsbSerial(const std::string& tty, const std::string& usbName, const std::string& vendor,
                      const std::string& product, const std::optional<std::string>& serial)
    {
        const fs::path usb = root / "devices" / "pci0000:00" / "usb2" / usbName;
        writeUsbDevice(usb, vendor, product, serial);
        const fs::path port = usb / (usbName + ":1.0") / tty;
        fs::create_directories(port);
        link(tty, port);
    }
    // A tty that is not USB (a 16550 UART on the platform bus), or has no device at all.
    void addPlatformTty(const std::string& tty)
    {
        const fs::path device = root / "devices" / "platform" / "serial8250";
        fs::create_directories(device);
        link(tty, device);
    }
    void addVirtualTty(const std::string& tty) { fs::create_directories(root / "class" / "tty" / tty); }

    fs::path root;

private:
    static void write(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }
    void writeUsbDevice(const fs::path& usb, const std::string& vendor, const std::string& product,
                        const std::optional<std::string>& serial)
    {
        fs::create_directories(usb);
        write(usb / "idVendor", vendor + "\n");
        write(usb / "idProduct", product + "\n");
        if (serial) write(usb / "serial", *serial);
    }
    void link(const std::string& tty, const fs::path& device)
    {
        const fs::path dir = root / "class" / "tty" / tty;
        fs::create_directories(dir);
        fs::create_directory_symlink(fs::relative(device, dir), dir / "device");
    }
};

TEST(SerialDeviceDiscovery, FindsBothFamiliesAndSkipsEverythingElse)
{
    FakeSysfs sysfs;
    sysfs.addAcm("ttyACM2", "1-2", "1915", "1998", std::string("TM40SERIAL\n"));
    sysfs.addAcm("ttyACM10", "1-3", "1915", "1999", std::string("A1B2C3D4\n"));
    sysfs.addUsbSerial("ttyUSB0", "2-1", "1915", "1999", std::nullopt);  // no serial number
    sysfs.addAcm("ttyACM0", "1-4", "1915", "199a", std::string("X"));    // wrong product
    sysfs.addAcm("ttyACM1", "1-5", "0483", "1998", std::string("Y"));    // wrong vendor
    sysfs.addPlatformTty("ttyS0");
    sysfs.addVirtualTty("ttyACM7");  // no device link: not USB
    sysfs.addVirtualTty("tty1");

    const SerialDeviceDiscoveryService service(sysfs.root);
    const auto devices = service.scan(usbScannerProfiles);
    const std::vector<SerialScannerDevice> expected{
        {"/dev/ttyACM10", ScannerFamily::tm50, 0x1915, 0x1999, "A1B2C3D4"},  // text order: 10 before 2
        {"/dev/ttyACM2", ScannerFamily::tm40, 0x1915, 0x1998, "TM40SERIAL"},
        {"/dev/ttyUSB0", ScannerFamily::tm50, 0x1915, 0x1999, std::nullopt},
    };
    EXPECT_EQ(devices, expected);
}

// scripts/fake-usb-bus.sh, which the README gives for trying the program without hardware,
// run with `args`; its exit status, or -1.
int runFakeBusScript(std::vector<std::string> args)
{
    args.insert(args.begin(), {"bash", FAKE_USB_BUS_SCRIPT});
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "bash", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The fake bus script: a plug shows the device, an unplug takes it and its link away as the
// kernel does, and a plug after the simulator's replug points the link at the new
// pseudo-terminal.
TEST(SerialDeviceDiscovery, TheFakeBusScriptPlugsUnplugsAndPlugsBackIn)
{
    FakeSysfs dir;
    const fs::path bus = dir.root / "bus";
    const fs::path link = bus / "dev" / "ttyACM0";
    const auto run = runFakeBusScript;
    const auto plug = [&](const fs::path& pty) {
        return run({bus.string(), "ttyACM0", "tm50", "SIM0001", pty.string()});
    };
    const auto scan = [&] {
        return SerialDeviceDiscoveryService(bus / "sys", (bus / "dev").string()).scan(usbScannerProfiles);
    };
    const fs::path first = dir.root / "pts-first", second = dir.root / "pts-second";
    std::ofstream(first).put('\n');
    std::ofstream(second).put('\n');
    const std::vector<SerialScannerDevice> plugged{{link.string(), ScannerFamily::tm50, 0x1915, 0x1999, "SIM0001"}};

    ASSERT_EQ(plug(first), 0);
    EXPECT_EQ(scan(), plugged);
    EXPECT_EQ(fs::read_symlink(link), first);

    ASSERT_EQ(run({"--unplug", bus.string(), "ttyACM0"}), 0);
    EXPECT_TRUE(scan().empty());
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));

    ASSERT_EQ(plug(second), 0);
    EXPECT_EQ(scan(), plugged);
    EXPECT_EQ(fs::read_symlink(link), second);
    ASSERT_EQ(plug(first), 0);  // plugged back in without an unplug in between
    EXPECT_EQ(fs::read_symlink(link), first);

    EXPECT_EQ(run({"--unplug", bus.string(), "ttyS0"}), 2);  // names only USB serial ttys
    EXPECT_EQ(run({"--unplug", bus.string()}), 2);
}

// A program scans the bus while a scanner is plugged in: a scan that lists the device finds
// its link in place and the plugged IDs, with the script and with the tests' own bus alike.
TEST(SerialDeviceDiscovery, APluggedDeviceIsListedOnlyWhole)
{
    FakeSysfs dir;
    const fs::path bus = dir.root / "bus";
    const fs::path link = bus / "dev" / "ttyACM0";
    const fs::path pty = dir.root / "pts";
    std::ofstream(pty).put('\n');
    testing::FakeUsbBus fakeBus(bus);
    const std::vector<SerialScannerDevice> plugged{{link.string(), ScannerFamily::tm50, 0x1915, 0x1999, "SIM0001"}};

    // Rounds enough for a scan to fall between two steps of a plug, each taking microseconds
    // in the test bus and a process each in the script.
    struct Plugger {
        const char* name;
        int rounds;
        std::function<void()> plug;
        std::function<void()> unplug;
    };
    const Plugger pluggers[] = {
        {"scripts/fake-usb-bus.sh", 5,
         [&] {
             ASSERT_EQ(runFakeBusScript({bus.string(), "ttyACM0", "tm50", "SIM0001", pty.string()}), 0);
         },
         [&] {
             ASSERT_EQ(runFakeBusScript({"--unplug", bus.string(), "ttyACM0"}), 0);
         }},
        {"FakeUsbBus", 200, [&] { fakeBus.plug("ttyACM0", "1999", "SIM0001", pty.string()); },
         [&] { fakeBus.unplug("ttyACM0"); }},
    };
    // One scanner scans from the start of each plug until it lists the device, then waits
    // for the next plug: the unplug never runs under a check of the link.
    std::atomic<int> plugging = 0, listed = 0;
    std::atomic<bool> done = false;
    std::vector<std::string> problems;  // one per plug, written before `listed` moves on
    struct Stop {
        std::atomic<bool>& done;
        std::thread& thread;
        ~Stop()
        {
            done = true;
            thread.join();
        }
    };
    std::thread scanner([&] {
        for (int seen = 0; !done;) {
            const int current = plugging;
            if (current == seen) {
                std::this_thread::yield();
                continue;
            }
            const auto devices =
                SerialDeviceDiscoveryService(bus / "sys", (bus / "dev").string()).scan(usbScannerProfiles);
            if (devices.empty()) continue;
            if (!fs::is_symlink(fs::symlink_status(link)))
                problems.push_back("listed before its link");
            else if (devices != plugged)
                problems.push_back("listed with other IDs or serial number");
            else
                problems.push_back({});
            seen = current;
            listed = current;
        }
    });
    const Stop stop{done, scanner};
    for (const Plugger& plugger : pluggers) {
        for (int round = 0; round < plugger.rounds; ++round) {
            SCOPED_TRACE(std::string(plugger.name) + ", plug " + std::to_string(round + 1));
            const int number = plugging + 1;
            plugging = number;
            plugger.plug();
            ASSERT_TRUE(testing::spinUntil([&] { return listed == number; }));
            EXPECT_EQ(problems.back(), "");
            plugger.unplug();
        }
    }
}

TEST(SerialDeviceDiscovery, EmptyProfilesOrMissingTreeGiveNothing)
{
    FakeSysfs sysfs;
    sysfs.addAcm("ttyACM0", "1-2", "1915", "1998", std::nullopt);
    EXPECT_TRUE(SerialDeviceDiscoveryService(sysfs.root).scan({}).empty());
    EXPECT_TRUE(SerialDeviceDiscoveryService(sysfs.root / "nothing-here").scan(usbScannerProfiles).empty());
    // This machine's own tree: whatever it holds, a scan neither throws nor lists non-USB ttys.
    for (const auto& device : SerialDeviceDiscoveryService().scan(usbScannerProfiles))
        EXPECT_TRUE(device.calloutPath.rfind("/dev/ttyACM", 0) == 0 || device.calloutPath.rfind("/dev/ttyUSB", 0) == 0);
}

TEST(SerialDeviceDiscovery, OnlyTheGivenProfilesMatch)
{
    FakeSysfs sysfs;
    sysfs.addAcm("ttyACM0", "1-2", "1915", "1998", std::nullopt);
    sysfs.addAcm("ttyACM1", "1-3", "1915", "1999", std::nullopt);
    const USBScannerProfile tm50Only[] = {usbScannerProfiles[1]};
    const auto devices = SerialDeviceDiscoveryService(sysfs.root).scan(tm50Only);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].calloutPath, "/dev/ttyACM1");
}

TEST(SerialDeviceDiscovery, LinksLeavingTheRootAreNotFollowedUpwards)
{
    // The tree's USB device sits above the injected root: it must not be found.
    FakeSysfs sysfs;
    sysfs.addAcm("ttyACM0", "1-2", "1915", "1998", std::nullopt);
    const fs::path inner = sysfs.root / "devices" / "pci0000:00" / "usb1" / "1-2" / "1-2:1.0" / "root";
    fs::create_directories(inner / "class" / "tty" / "ttyACM5");
    fs::create_directory_symlink("../../../..", inner / "class" / "tty" / "ttyACM5" / "device");
    EXPECT_TRUE(SerialDeviceDiscoveryService(inner).scan(usbScannerProfiles).empty());
}

TEST(SerialDeviceDiscovery, SysfsIDsAreHexadecimal)
{
    struct Case {
        const char* text;
        std::optional<int> value;
    };
    const Case cases[] = {
        {"1915", 0x1915},    {"1915\n", 0x1915},       {" 1a2B ", 0x1A2B},      {"0", 0},
        {"", std::nullopt},  {"0x1915", std::nullopt}, {"12345", std::nullopt}, {"19g5", std::nullopt},
        {"-1", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(SerialDeviceDiscoveryService::parseSysfsID(c.text), c.value);
    }
}

TEST(SerialDeviceDiscovery, SerialNumbersAreKeptOnlyAsBoundedPrintableText)
{
    struct Case {
        std::string raw;
        std::optional<std::string> kept;
    };
    const std::vector<Case> cases{
        {"ABC123\n", "ABC123"},
        {"  SN 42 \n", "SN 42"},
        {"\n", std::nullopt},
        {std::string("AB\0CD", 5), std::nullopt},
        {"AB\x1b[2JCD", std::nullopt},   // a terminal escape
        {"caf\xc3\xa9", std::nullopt},   // not ASCII
        {"line1\nline2", std::nullopt},  // a line break inside
        {std::string(64, 'A'), std::string(64, 'A')},
        {std::string(65, 'A'), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(SerialDeviceDiscoveryService::sanitizeSerialNumber(c.raw), c.kept);
    }
    FakeSysfs sysfs;
    sysfs.addAcm("ttyACM0", "1-2", "1915", "1998", std::string("BAD\x07SERIAL"));
    const auto devices = SerialDeviceDiscoveryService(sysfs.root).scan(usbScannerProfiles);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].usbSerialNumber, std::nullopt);
}

// An interface list built by hand, in the shape getifaddrs returns.
class FakeInterfaces {
public:
    void addIPv4(const char* name, const char* address, unsigned flags = IFF_UP)
    {
        auto& e = m_entries.emplace_back(std::make_unique<Entry>());
        e->name = name;
        e->in.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &e->in.sin_addr);
        e->ifa.ifa_name = e->name.data();
        e->ifa.ifa_flags = flags;
        e->ifa.ifa_addr = reinterpret_cast<sockaddr*>(&e->in);
    }
    void addIPv6(const char* name)
    {
        auto& e = m_entries.emplace_back(std::make_unique<Entry>());
        e->name = name;
        e->in6.sin6_family = AF_INET6;
        e->ifa.ifa_name = e->name.data();
        e->ifa.ifa_flags = IFF_UP;
        e->ifa.ifa_addr = reinterpret_cast<sockaddr*>(&e->in6);
    }
    const ifaddrs* list()
    {
        for (std::size_t i = 0; i < m_entries.size(); ++i)
            m_entries[i]->ifa.ifa_next = i + 1 < m_entries.size() ? &m_entries[i + 1]->ifa : nullptr;
        return m_entries.empty() ? nullptr : &m_entries[0]->ifa;
    }

private:
    struct Entry {
        ifaddrs ifa{};
        std::string name;
        sockaddr_in in{};
        sockaddr_in6 in6{};
    };
    std::vector<std::unique_ptr<Entry>> m_entries;
};

TEST(LocalIPv4AddressService, ListsUpEthernetAndWirelessAddressesSortedWithoutDuplicates)
{
    FakeInterfaces interfaces;
    interfaces.addIPv4("lo", "127.0.0.1", IFF_UP | IFF_LOOPBACK);
    interfaces.addIPv4("en2", "10.1.2.3");
    interfaces.addIPv4("enp3s0", "192.168.1.20");
    interfaces.addIPv4("en10", "172.16.0.9");
    interfaces.addIPv4("eth0", "192.168.7.2");
    interfaces.addIPv4("eth0", "192.168.7.2");  // listed twice: one entry
    interfaces.addIPv4("eth0", "192.168.8.2");  // a second address: its own entry
    interfaces.addIPv4("wlan0", "192.168.9.5");
    interfaces.addIPv4("eth1", "192.168.10.1", 0);  // down
    interfaces.addIPv4("docker0", "172.17.0.1");
    interfaces.addIPv4("tun0", "10.8.0.2");
    interfaces.addIPv6("eth0");
    const std::vector<std::string> expected{"en10: 172.16.0.9",  "en2: 10.1.2.3",     "enp3s0: 192.168.1.20",
                                            "eth0: 192.168.7.2", "eth0: 192.168.8.2", "wlan0: 192.168.9.5"};
    EXPECT_EQ(LocalIPv4AddressService::addressesFrom(interfaces.list()), expected);
}

TEST(LocalIPv4AddressService, SaysWhyTheListIsEmpty)
{
    FakeInterfaces onlyLoopbackAndIPv6;
    onlyLoopbackAndIPv6.addIPv4("lo", "127.0.0.1", IFF_UP | IFF_LOOPBACK);
    onlyLoopbackAndIPv6.addIPv6("eth0");
    EXPECT_EQ(LocalIPv4AddressService::addressesFrom(onlyLoopbackAndIPv6.list()),
              std::vector<std::string>{"No active network adapters found."});
    EXPECT_EQ(LocalIPv4AddressService::addressesFrom(nullptr),
              std::vector<std::string>{"Error retrieving IP addresses."});
    // The machine's own list: never empty, whatever interfaces it has.
    EXPECT_FALSE(LocalIPv4AddressService().currentAddresses().empty());
}

}  // namespace
}  // namespace quorvel
