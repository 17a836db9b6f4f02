#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <fstream>

#include "BaseOsUtils.h"
#include "IPAddr.h"
#include "LogCapture.h"
#include "NetworkAdapter.h"
#include "OsUtils.h"
#include "SilentAddress.h"
#include "TestSupport.h"

namespace {

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

tav::IPAddr Addr(const std::string& text) {
    tav::IPAddr a;
    EXPECT_TRUE(a.Put(text)) << text;
    return a;
}

// Host overrides in a settings hive of a temporary home, for the life of the object.
class Overrides {
public:
    explicit Overrides(const std::map<std::string, std::string>& values) {
        BaseOsUtils::SetDefaultHKey(mHome.Path() + "/.tavoria/HKCU_registry.ini");
        for (const auto& [name, value] : values)
            BaseOsUtils::SetRegistryString(BaseOsUtils::GetDefaultHKey(), BaseOsUtils::HostsSettingsKey, name, value);
    }
    ~Overrides() {
        BaseOsUtils::SetDefaultHKey("");
        NetworkAdapter::isIPv6Only = false;
    }

private:
    testsupport::TempHome mHome;
};

// A listening TCP socket on 127.0.0.1 and a port that nothing listens on.
struct LocalPorts {
    int listener = -1;
    unsigned short open = 0, closed = 0;
    LocalPorts() {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listener, 8);
        socklen_t l = sizeof a;
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &l);
        open = ntohs(a.sin_port);
        int probe = socket(AF_INET, SOCK_STREAM, 0);  // bound, never listening
        a.sin_port = 0;
        bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
        l = sizeof a;
        getsockname(probe, reinterpret_cast<sockaddr*>(&a), &l);
        closed = ntohs(a.sin_port);
        close(probe);
    }
    ~LocalPorts() { close(listener); }
};

sockaddr_in Loopback(unsigned short port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

}  // namespace

TEST(HostLookup, OverridesAreHonouredExceptOnIPv6OnlyDevices) {
    Overrides o(std::map<std::string, std::string>{{"registry.example", "198.18.0.7"},
                                                   {"127.0.0.1", "198.18.0.9"}});
    tav::IPAddr addr;
    EXPECT_EQ(BaseOsUtils::GetHostByName("registry.example", addr), 0);
    EXPECT_EQ(addr.GetStr(), "198.18.0.7");
    tav::IPAddr viaPut;
    EXPECT_TRUE(viaPut.Put("registry.example"));  // every name lookup of the system goes here
    EXPECT_EQ(viaPut.GetStr(), "198.18.0.7");
    tav::IPAddr found;
    EXPECT_TRUE(BaseOsUtils::CheckIniHosts("registry.example", found));
    EXPECT_FALSE(BaseOsUtils::CheckIniHosts("other.example", found));
    tav::IPAddr overridden;
    EXPECT_EQ(BaseOsUtils::GetHostByName("127.0.0.1", overridden), 0);  // even this name
    EXPECT_EQ(overridden.GetStr(), "198.18.0.9");
    NetworkAdapter::isIPv6Only = true;
    tav::IPAddr skipped = Addr("10.9.9.9");
    EXPECT_EQ(BaseOsUtils::GetHostByName("127.0.0.1", skipped), 0);
    EXPECT_EQ(skipped.GetStr(), "127.0.0.1");
}

TEST(HostLookup, ListFormLiteralsAndAppending) {
    Overrides hive(std::map<std::string, std::string>{});  // a hive of a temporary home
    std::vector<tav::IPAddr> list{Addr("127.0.0.1")};
    EXPECT_EQ(BaseOsUtils::GetHostByName("10.1.2.3", list), 0);
    EXPECT_EQ(BaseOsUtils::GetHostByName("::1", list), 0);
    EXPECT_EQ(BaseOsUtils::GetHostByName("localhost", list), 0);  // from /etc/hosts
    ASSERT_GE(list.size(), 4u);
    EXPECT_EQ(list[0].GetStr(), "127.0.0.1");  // the caller's entry stays
    EXPECT_EQ(list[1].GetStr(), "10.1.2.3");
    EXPECT_EQ(list[2].GetStr(), "::1");
    EXPECT_EQ(list[3].GetStr(), "127.0.0.1");  // the lookup's own duplicates are dropped
    for (size_t i = 4; i < list.size(); ++i) EXPECT_NE(list[i], list[3]);
    std::vector<tav::IPAddr> none;
    EXPECT_EQ(BaseOsUtils::GetHostByName("", none), -1);
    tav::IPAddr unchanged = Addr("10.9.9.9");
    EXPECT_EQ(BaseOsUtils::GetHostByName("", unchanged), -1);
    EXPECT_EQ(unchanged.GetStr(), "10.9.9.9");
}

TEST(HostLookup, ReverseLookupOfLoopback) {
    std::string name;
    std::vector<std::string> aliases;
    EXPECT_EQ(BaseOsUtils::GetHostByAddr(Addr("127.0.0.1"), name, aliases), 0);
    EXPECT_EQ(name, "localhost");
    EXPECT_TRUE(OsUtils::GetHostName(Addr("127.0.0.1"), name));
    EXPECT_EQ(name, "localhost");
}

TEST(HostLookup, AddressInfoForAPort) {
    sockaddr_in6 out{};
    auto* sa = reinterpret_cast<sockaddr*>(&out);
    EXPECT_EQ(BaseOsUtils::GetAddressInfo("127.0.0.1", sa, 8080, true, false), 0);
    EXPECT_EQ(sa->sa_family, AF_INET);
    EXPECT_EQ(BaseOsUtils::GetSockaddrPort(*sa), 8080);
    EXPECT_EQ(BaseOsUtils::GetSockaddrLen(*sa), 16u);
    EXPECT_EQ(BaseOsUtils::GetAddressInfoUdpHint(Addr("::1"), sa, 53), 0);
    EXPECT_EQ(sa->sa_family, AF_INET6);
    EXPECT_EQ(BaseOsUtils::GetSockaddrLen(*sa), 28u);
    EXPECT_EQ(BaseOsUtils::GetSockaddrPort(*sa), 53);
    BaseOsUtils::PutSockaddrPort(*sa, 5353);
    EXPECT_EQ(ntohs(out.sin6_port), 5353);
}

TEST(SocketHelpers, SockaddrAccessorsIgnoreOtherFamilies) {
    sockaddr_un unixAddr{};
    unixAddr.sun_family = AF_UNIX;
    std::strcpy(unixAddr.sun_path, "/tmp/x");
    sockaddr_un copy = unixAddr;
    auto& sa = reinterpret_cast<sockaddr&>(copy);
    EXPECT_EQ(BaseOsUtils::GetSockaddrLen(sa), 0u);
    EXPECT_EQ(BaseOsUtils::GetSockaddrPort(sa), 0);
    BaseOsUtils::PutSockaddrPort(sa, 99);
    EXPECT_EQ(std::memcmp(&copy, &unixAddr, sizeof copy), 0);
}

TEST(SocketHelpers, GetSocketNeverGivesDescriptorZero) {
    int saved = dup(0);
    close(0);
    int fd = BaseOsUtils::GetSocket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_GT(fd, 0);
    EXPECT_EQ(fcntl(0, F_GETFD), -1);  // descriptor 0 was given back
    dup2(saved, 0);
    close(saved);
    close(fd);
}

TEST(SocketHelpers, ConnectKeepsBlockingModeAndReportsClosedPorts) {
    LocalPorts ports;
    int fd = BaseOsUtils::GetSocket(AF_INET, SOCK_STREAM, 0);
    auto open = Loopback(ports.open);
    EXPECT_EQ(BaseOsUtils::Connect(fd, reinterpret_cast<sockaddr*>(&open), sizeof open, {1, 0}), 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);  // blocking again
    tav::IPAddr local;
    unsigned short port = 0;
    EXPECT_TRUE(BaseOsUtils::GetSockInfo(fd, local, port));
    EXPECT_EQ(local.GetStr(), "127.0.0.1");
    EXPECT_NE(port, 0);
    close(fd);
    fd = BaseOsUtils::GetSocket(AF_INET, SOCK_STREAM, 0);
    auto closed = Loopback(ports.closed);
    EXPECT_EQ(BaseOsUtils::Connect(fd, reinterpret_cast<sockaddr*>(&closed), sizeof closed, {1, 0}), -1);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    close(fd);
    EXPECT_EQ(BaseOsUtils::Connect(-1, reinterpret_cast<sockaddr*>(&open), sizeof open, {1, 0}), -1);
    EXPECT_FALSE(BaseOsUtils::GetSockInfo(-1, local, port));
    EXPECT_TRUE(BaseOsUtils::CheckAccess(Addr("127.0.0.1"), {}, 100));
    EXPECT_TRUE(BaseOsUtils::CheckAccess(Addr("127.0.0.1"), {{ports.open, ports.open}, {5, 4}}, 1000));
    EXPECT_FALSE(BaseOsUtils::CheckAccess(Addr("127.0.0.1"), {{ports.open, ports.open}, {ports.closed, ports.closed}}, 1000));
    EXPECT_TRUE(BaseOsUtils::CheckPortService({{1, 2}}, "any"));
}

TEST(SocketHelpers, ReadinessWaits) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_EQ(BaseOsUtils::OkToRead(sv[0], 20), 0);
    EXPECT_EQ(BaseOsUtils::OkToWrite(sv[0], 20), 1);
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    EXPECT_EQ(BaseOsUtils::OkToRead(sv[0], 1000), 1);
    close(sv[1]);
    EXPECT_EQ(BaseOsUtils::OkToRead(sv[0], 1000), -1);  // hung up, even though readable
    close(sv[0]);
}

// Inside a network namespace: a silent address (packets to it vanish) makes Connect give up
// after its time-out; a closed port fails at once; lookups that find nothing leave the address
// alone; names from a hosts file of the namespace's own pick IPv4 when there is one.
TEST(SysSocketHelpers, ConnectTimeoutsAndLookupsInANamespace) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and namespaces";
    testsupport::NetNs ns;
    // Packets for 198.18.5.0/24 leave through lo and are dropped on the way back in.
    ns.MustExec("ip route add 198.18.5.0/24 dev lo");
    testsupport::TempDir dir;
    const std::string hosts = dir.Path() + "/hosts";
    std::ofstream(hosts) << "127.0.0.1 localhost\n198.18.7.1 mixed.test\n::2 mixed.test\n::3 v6only.test\n";
    int rc = ns.ForkIn([&] {
        Overrides none(std::map<std::string, std::string>{});  // a hive of a temporary home
        int fd = BaseOsUtils::GetSocket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in silent{};
        silent.sin_family = AF_INET;
        silent.sin_port = htons(80);
        inet_pton(AF_INET, "198.18.5.5", &silent.sin_addr);
        auto start = std::chrono::steady_clock::now();
        int r = BaseOsUtils::Connect(fd, reinterpret_cast<sockaddr*>(&silent), sizeof silent, {0, 500000});
        double took = SecondsSince(start);
        close(fd);
        if (r != -1) return 1;
        if (took < 0.45 || took > 5.0) {
            fprintf(stderr, "silent connect took %f s\n", took);
            return 2;
        }
        fd = BaseOsUtils::GetSocket(AF_INET, SOCK_STREAM, 0);
        auto closed = Loopback(9);
        start = std::chrono::steady_clock::now();
        r = BaseOsUtils::Connect(fd, reinterpret_cast<sockaddr*>(&closed), sizeof closed, {5, 0});
        took = SecondsSince(start);
        close(fd);
        if (r != -1 || took > 4.0) return 3;
        if (BaseOsUtils::CheckAccess(Addr("198.18.5.5"), {{80, 80}}, 300)) return 4;

        // The resolver points at 127.0.0.1, where nothing answers.
        tav::IPAddr kept = Addr("10.9.9.9");
        if (BaseOsUtils::GetHostByName("no-such-host.invalid", kept) == 0) return 5;
        if (kept.GetStr() != "10.9.9.9") return 6;
        unsigned char answer[512];
        if (OsUtils::ResQuery("no-such-host.invalid", 1, 1, answer, sizeof answer) >= 12) return 7;
        {
            // An override that names itself ends: the override is consulted once, then the
            // resolver finds nothing.
            Overrides o(std::map<std::string, std::string>{{"self.example", "self.example"}});
            tav::IPAddr self;
            if (!BaseOsUtils::CheckIniHosts("self.example", self) || self.IsValid()) return 11;
        }

        if (mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) return 8;
        tav::IPAddr picked;
        if (BaseOsUtils::GetHostByName("mixed.test", picked) != 0 || picked.GetStr() != "198.18.7.1") return 9;
        if (BaseOsUtils::GetHostByName("v6only.test", picked) != 0 || picked.GetStr() != "::3") return 10;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// A TCP listener on 127.0.0.1 and a given port of the current network namespace that counts
// the connections made to it.
class CountingListener {
public:
    explicit CountingListener(unsigned short port) : mFd(socket(AF_INET, SOCK_STREAM, 0)) {
        int one = 1;
        setsockopt(mFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        auto address = Loopback(port);
        mListening = bind(mFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(mFd, 16) == 0;
        fcntl(mFd, F_SETFL, fcntl(mFd, F_GETFL) | O_NONBLOCK);
    }
    ~CountingListener() { close(mFd); }
    CountingListener(const CountingListener&) = delete;
    CountingListener& operator=(const CountingListener&) = delete;
    bool Listening() const { return mListening; }
    // Connections accepted so far. A connection is queued once its handshake is done, which is
    // before the connecting side's connect returns.
    int Accepted() {
        for (int c; (c = accept(mFd, nullptr, nullptr)) >= 0; ++mCount) close(c);
        return mCount;
    }

private:
    int mFd;
    bool mListening = false;
    int mCount = 0;
};

// In a namespace of its own (so the fixed ports are free): every port of the ranges is tried
// once, in order, by a TCP connection through GenericTcp; the first port that cannot be
// reached ends the test; a range that ends at 65535 stops there; a reversed pair holds none.
TEST(SysSocketHelpers, CheckAccessTriesEachPortOnceInOrder) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and namespaces";
    testsupport::NetNs ns;
    ns.RunOnThread([] {
        CountingListener high(65534), last(65535), later(2001);
        ASSERT_TRUE(high.Listening() && last.Listening() && later.Listening());
        const tav::IPAddr lo = Addr("127.0.0.1");
        LogCapture log;
        EXPECT_TRUE(BaseOsUtils::CheckAccess(lo, {{65534, 65535}}, 2000));
        EXPECT_EQ(high.Accepted(), 1);
        EXPECT_EQ(last.Accepted(), 1);
        EXPECT_TRUE(BaseOsUtils::CheckAccess(lo, {{65535, 65534}}, 2000));
        EXPECT_EQ(last.Accepted(), 1);
        // Port 2000 is closed: 2001 is never tried.
        EXPECT_FALSE(BaseOsUtils::CheckAccess(lo, {{65535, 65535}, {2000, 2000}, {2001, 2001}}, 2000));
        EXPECT_EQ(last.Accepted(), 2);
        EXPECT_EQ(later.Accepted(), 0);
        EXPECT_EQ(log.Count(Log::ERR, "GenericTcp::Connect connect failed [0-9]+, 2000"), 1);
    });
}

// A port at an address that never answers counts as unreachable once the given time is over
// (not the 5 s default, which applies to 0 ms only).
TEST(SysSocketHelpers, CheckAccessGivesUpOnASilentAddressAtItsTimeOut) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and namespaces";
    SilentAddress silent;
    silent.Near().RunOnThread([] {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(BaseOsUtils::CheckAccess(Addr(SilentAddress::kSilentAddress), {{443, 443}}, 500));
        const double took = SecondsSince(start);
        EXPECT_GE(took, 0.45);
        EXPECT_LT(took, 4.0);
    });
}

// The disconnected-device notice follows the primary address: raised once while there is none
// (a namespace with only loopback), rescinded once when an address with a gateway appears.
TEST(SysSocketHelpers, DisconnectedNoticeFollowsThePrimaryAddress) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and namespaces";
    testsupport::NetNs ns;
    int rc = ns.ForkIn([] {
        const std::string notice =
            "Device appears to be disconnected from network.\nPlease check your network connection.";
        auto count = [&](const BaseOsUtils::AppNotificationList& list) {
            return std::count_if(list.begin(), list.end(), [&](const auto& e) {
                return e.first == Log::FATAL && e.second == notice;
            });
        };
        if (NetworkAdapter::GetPrimaryIPAddress(true).IsValid()) return 1;
        BaseOsUtils::CheckDeviceOnNetwork();
        BaseOsUtils::CheckDeviceOnNetwork();
        if (count(BaseOsUtils::mAppNotifications) != 1) return 2;
        auto made = testsupport::Shell("ip link add tavd0 type veth peer name tavd1 && ip link set tavd1 up && ip addr add 198.18.9.2/24 dev tavd0 && "
                                       "ip link set tavd0 up && ip route add default via 198.18.9.1");
        if (made.status != 0) {
            fprintf(stderr, "%s\n", made.output.c_str());
            return 6;
        }
        NetworkAdapter::CheckAdaptersCurrent(true);
        if (!NetworkAdapter::GetPrimaryIPAddress(false).IsValid()) return 3;
        BaseOsUtils::CheckDeviceOnNetwork();
        BaseOsUtils::CheckDeviceOnNetwork();
        if (count(BaseOsUtils::mAppNotifications) != 0) return 4;
        if (count(BaseOsUtils::mAppRescindNotifications) != 1) return 5;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}
