// The sleep signal from logind: the D-Bus message reader on hand-built bytes, and a whole
// round on a private bus where a python3 client owns the login manager's name.

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "LogindSleepSignal.h"
#include "TestSupport.h"

using platform::LogindSleepSignal;

namespace {

using Bytes = std::vector<unsigned char>;

void Put(Bytes& b, std::initializer_list<unsigned char> bytes) { b.insert(b.end(), bytes); }
void PutText(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); b.push_back(0); }
void PadTo(Bytes& b, size_t n) { while (b.size() % n != 0) b.push_back(0); }

// A little-endian PrepareForSleep(value) signal as logind broadcasts it; with destination, a
// unicast copy addressed to ":1.5".
Bytes SleepSignal(unsigned char value, bool destination = false)
{
    Bytes b;
    Put(b, {'l', 4, 0, 1});              // little-endian, signal, no flags, version 1
    Put(b, {4, 0, 0, 0});                // body length 4
    Put(b, {7, 0, 0, 0});                // serial 7
    Put(b, {0, 0, 0, 0});                // header field array length, set below
    Put(b, {1, 1, 'o', 0});              // field PATH, signature "o"
    Put(b, {23, 0, 0, 0});               // path length
    PutText(b, "/org/freedesktop/login1");
    PadTo(b, 8);
    Put(b, {2, 1, 's', 0});              // field INTERFACE, signature "s"
    Put(b, {30, 0, 0, 0});
    PutText(b, "org.freedesktop.login1.Manager");
    PadTo(b, 8);
    Put(b, {3, 1, 's', 0});              // field MEMBER
    Put(b, {15, 0, 0, 0});
    PutText(b, "PrepareForSleep");
    if (destination) {
        PadTo(b, 8);
        Put(b, {6, 1, 's', 0});          // field DESTINATION
        Put(b, {4, 0, 0, 0});
        PutText(b, ":1.5");
    }
    PadTo(b, 8);
    Put(b, {8, 1, 'g', 0});              // field SIGNATURE, signature "g"
    Put(b, {1, 'b', 0});                 // body signature "b"
    const size_t fields = b.size() - 16;
    b[12] = static_cast<unsigned char>(fields);
    PadTo(b, 8);                         // the body starts 8-aligned
    Put(b, {value, 0, 0, 0});            // the boolean, as a 32-bit value
    return b;
}

}  // namespace

TEST(LogindSleepSignalParse, BroadcastSleepSignal)
{
    for (unsigned char v : {1, 0}) {
        const Bytes b = SleepSignal(v);
        ASSERT_EQ(b.size(), 124u);  // 16 fixed, 103 of fields, 1 of padding, 4 of body
        size_t used = 0;
        LogindSleepSignal::Message m;
        ASSERT_TRUE(LogindSleepSignal::ParseMessage(b, used, m));
        EXPECT_EQ(used, b.size());
        EXPECT_EQ(m.type, 4);
        EXPECT_TRUE(m.isSleepSignal);
        EXPECT_EQ(m.sleeping, v == 1);
    }
}

TEST(LogindSleepSignalParse, TruncatedMessagesWaitForMoreBytes)
{
    const Bytes b = SleepSignal(1);
    for (size_t n = 0; n < b.size(); ++n) {
        size_t used = 99;
        LogindSleepSignal::Message m;
        ASSERT_TRUE(LogindSleepSignal::ParseMessage(std::span(b.data(), n), used, m)) << n;
        EXPECT_EQ(used, 0u) << n;
        EXPECT_FALSE(m.isSleepSignal);
    }
}

TEST(LogindSleepSignalParse, OthersAreNotSleepSignals)
{
    size_t used = 0;
    LogindSleepSignal::Message m;
    const Bytes unicast = SleepSignal(1, true);
    ASSERT_TRUE(LogindSleepSignal::ParseMessage(unicast, used, m));
    EXPECT_EQ(used, unicast.size());
    EXPECT_FALSE(m.isSleepSignal);  // addressed to one connection: not logind's broadcast

    Bytes notBool = SleepSignal(1);
    notBool.back() = 0;
    notBool[notBool.size() - 4] = 2;  // a boolean must be 0 or 1
    ASSERT_TRUE(LogindSleepSignal::ParseMessage(notBool, used, m));
    EXPECT_FALSE(m.isSleepSignal);

    Bytes call = SleepSignal(1);
    call[1] = 1;  // a method call, not a signal
    ASSERT_TRUE(LogindSleepSignal::ParseMessage(call, used, m));
    EXPECT_FALSE(m.isSleepSignal);
}

TEST(LogindSleepSignalParse, HostileBytesAreRefused)
{
    size_t used = 0;
    LogindSleepSignal::Message m;
    Bytes b = SleepSignal(1);
    b[0] = 'x';  // no such byte order
    EXPECT_FALSE(LogindSleepSignal::ParseMessage(b, used, m));

    b = SleepSignal(1);
    b[3] = 2;  // protocol version
    EXPECT_FALSE(LogindSleepSignal::ParseMessage(b, used, m));

    b = SleepSignal(1);
    b[12] = b[13] = b[14] = 0xff;  // header fields far beyond any message size
    b[15] = 0x7f;
    EXPECT_FALSE(LogindSleepSignal::ParseMessage(b, used, m));

    b = SleepSignal(1);
    b[17] = 2;  // the PATH field's signature claims two types
    EXPECT_FALSE(LogindSleepSignal::ParseMessage(b, used, m));

    b = SleepSignal(1);
    b[18] = 'v';  // a variant: no header field has this type
    EXPECT_FALSE(LogindSleepSignal::ParseMessage(b, used, m));

    b = SleepSignal(1);
    b[20] = 200;  // the path's length runs past the header fields
    EXPECT_FALSE(LogindSleepSignal::ParseMessage(b, used, m));

    b = SleepSignal(1);
    b[20 + 4 + 23] = '!';  // the path's NUL is missing
    EXPECT_FALSE(LogindSleepSignal::ParseMessage(b, used, m));
}

TEST(LogindSleepSignalParse, BusAddresses)
{
    EXPECT_EQ(LogindSleepSignal::SocketPathOf("unix:path=/run/dbus/system_bus_socket"), "/run/dbus/system_bus_socket");
    EXPECT_EQ(LogindSleepSignal::SocketPathOf("unix:path=/tmp/b,guid=1234"), "/tmp/b");
    EXPECT_EQ(LogindSleepSignal::SocketPathOf("tcp:host=x,port=1;unix:path=/tmp/c"), "/tmp/c");
    EXPECT_EQ(LogindSleepSignal::SocketPathOf("unix:abstract=/tmp/d"), "");
    EXPECT_EQ(LogindSleepSignal::SocketPathOf("unix:xpath=/e"), "");
}

// A private bus in a temporary folder; a python3 client takes the login manager's name and
// broadcasts sleep then wake; a second client without the name broadcasts a fake sleep first,
// which the bus must not deliver.
TEST(LogindSleepSignalBus, SleepThenWakeFromTheNameOwner)
{
    if (testsupport::Shell("command -v dbus-daemon && /usr/bin/python3 -c 'import dbus'").status != 0)
        GTEST_SKIP() << "needs dbus-daemon and python3-dbus";
    testsupport::TempDir dir;
    const std::string address = "unix:path=" + dir.Path() + "/bus";
    const std::string pid = testsupport::MustShell("dbus-daemon --session --fork --print-pid=1 --address=" + address);
    struct Stop {
        std::string pid;
        ~Stop() { testsupport::Shell("kill " + pid); }
    } stop{pid};

    const char* old = ::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    const std::string saved = old ? old : "";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    LogindSleepSignal s;
    const bool connected = s.Connect();
    if (old) ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1); else ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    ASSERT_TRUE(connected);

    const std::string script =
        "import dbus, dbus.lowlevel, sys\n"
        "def send(bus, v):\n"
        "    m = dbus.lowlevel.SignalMessage('/org/freedesktop/login1', 'org.freedesktop.login1.Manager', 'PrepareForSleep')\n"
        "    m.append(v, signature='b')\n"
        "    bus.send_message(m); bus.flush()\n"
        "other = dbus.bus.BusConnection(sys.argv[1])\n"
        "send(other, True)\n"
        "owner = dbus.bus.BusConnection(sys.argv[1])\n"
        "owner.request_name('org.freedesktop.login1')\n"
        "send(owner, True); send(owner, False)\n";
    const std::string scriptPath = dir.Path() + "/login1.py";
    FILE* f = std::fopen(scriptPath.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(script.c_str(), f);
    std::fclose(f);
    // Debian's own python3, which has the D-Bus bindings.
    testsupport::MustShell("/usr/bin/python3 " + scriptPath + " " + address);

    std::vector<bool> got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got.size() < 2 && std::chrono::steady_clock::now() < end) {
        pollfd p{s.Fd(), POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            ASSERT_TRUE(s.Read(got));
        }
    }
    EXPECT_EQ(got, (std::vector<bool>{true, false}));
}
