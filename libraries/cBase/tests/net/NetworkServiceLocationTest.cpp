// Network service locations: the list, its current position and reloading, comparison and copy,
// the text form, and the parallel reachability test against an open port, a closed port and
// addresses that drop every packet (inside network namespaces of the test's own).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "IpDestination.h"
#include "NetworkServiceLocation.h"
#include "ReleasableCondition.h"
#include "RunFunctionThread.h"
#include "SilentAddress.h"
#include "TestSupport.h"

namespace {

IpDestination Dest(const char* address, uint16_t port, const char* name = "") {
    tav::IPAddr a;
    a.Put(address);
    return IpDestination(a, port, 6, name);
}

// A location whose list comes from the test instead of the service lookup, as relay locations
// bring their own.
class TestLocation : public NetworkServiceLocation {
public:
    TestLocation() : NetworkServiceLocation("a.b.c", "tcs", 6) {}
    void UpdateList(bool wait) const override {
        ++updates;
        lastWait = wait;
        auto* self = const_cast<TestLocation*>(this);
        self->ClearAddresses();
        self->Add(Dest("198.18.40.1", 1));
        self->Add(Dest("198.18.40.2", 2));
    }
    mutable int updates = 0;
    mutable bool lastWait = false;
};

}  // namespace

TEST(NetworkServiceLocation, AddKeepsOneOfEachDestination) {
    NetworkServiceLocation location("a.b.c", "tcs", 6);
    location.Add(Dest("198.18.40.1", 1, "one"));
    location.Add(Dest("198.18.40.2", 2, "two"));
    EXPECT_EQ(location.GetCurrentIndex(), 1u);
    // The same address, port and protocol under another name changes nothing, not the index.
    location.Add(Dest("198.18.40.1", 1, "other"));
    EXPECT_EQ(location.GetAddresses().size(), 2u);
    EXPECT_EQ(location.GetCurrentIndex(), 1u);
    EXPECT_EQ(location.GetLocation(false).mHostName, "two");
    location.ClearAddresses();
    EXPECT_TRUE(location.GetAddresses().empty());
    EXPECT_EQ(location.GetCurrentIndex(), 0u);
}

TEST(NetworkServiceLocation, PassingTheEndReloadsTheList) {
    TestLocation location;
    location.Add(Dest("198.18.41.1", 1));
    location.Add(Dest("198.18.41.2", 2));
    location.Add(Dest("198.18.41.3", 3));  // index 2, the last
    std::ostringstream got;
    got << location.GetLocation(true);
    EXPECT_EQ(location.updates, 1);
    EXPECT_TRUE(location.lastWait);
    // The reloaded list's current entry (the test's reload makes its last one current).
    EXPECT_EQ(got.str(), "/198.18.40.2/2/6/");

    // An empty name never reloads.
    NetworkServiceLocation unnamed("", "tcs", 6);
    EXPECT_FALSE(unnamed.GetLocation(true).GetIp().IsValid());
}

TEST(NetworkServiceLocation, AdvanceWalksTheListInOrder) {
    TestLocation location;
    location.PutAddresses({Dest("198.18.42.1", 1), Dest("198.18.42.2", 2), Dest("198.18.42.3", 3)});
    EXPECT_EQ(location.GetCurrentIndex(), 0u);
    const auto list = location.GetAddresses();
    EXPECT_EQ(location.GetLocation(false), list[0]);
    EXPECT_EQ(location.GetLocation(true), list[1]);
    EXPECT_EQ(location.GetLocation(true), list[2]);
    EXPECT_EQ(location.updates, 0);
}

TEST(NetworkServiceLocation, PutAddressesShufflesAndKeepsTheIndex) {
    NetworkServiceLocation location("a.b.c", "tcs", 6);
    location.Add(Dest("198.18.43.1", 1));
    location.Add(Dest("198.18.43.2", 2));  // index 1
    std::vector<IpDestination> many;
    for (int i = 0; i < 12; ++i)
        many.push_back(Dest("198.18.43.100", static_cast<uint16_t>(100 + i)));
    std::set<std::vector<uint16_t>> orders;
    for (int round = 0; round < 5; ++round) {
        location.PutAddresses(many);
        std::vector<uint16_t> ports;
        for (const auto& d : location.GetAddresses())
            ports.push_back(d.mPort);
        EXPECT_EQ(std::set<uint16_t>(ports.begin(), ports.end()).size(), 12u);
        orders.insert(ports);
    }
    EXPECT_GT(orders.size(), 1u);  // 12! orders: five rounds do not all agree
    EXPECT_EQ(location.GetCurrentIndex(), 1u);
}

TEST(NetworkServiceLocation, EqualityCopyAndText) {
    NetworkServiceLocation a("a.b.c", "tcs", 6);
    a.Add(Dest("198.18.44.1", 1, "one"));
    a.Add(Dest("198.18.44.2", 2, "two"));
    NetworkServiceLocation b("a.b.c", "tcs", 6);
    b.Add(Dest("198.18.44.2", 2));
    b.Add(Dest("198.18.44.1", 1));
    EXPECT_TRUE(a == b);  // order, names and index do not matter
    NetworkServiceLocation c("a.b.c", "trl", 6);
    c.Add(Dest("198.18.44.1", 1));
    c.Add(Dest("198.18.44.2", 2));
    EXPECT_FALSE(a == c);
    b.Add(Dest("198.18.44.3", 3));
    EXPECT_FALSE(a == b);

    NetworkServiceLocation copy(a);
    EXPECT_TRUE(copy == a);
    EXPECT_EQ(copy.GetCurrentIndex(), 1u);
    c = a;
    EXPECT_TRUE(c == a);
    EXPECT_EQ(c.mService, "tcs");

    // Two threads comparing and copying the same pair in opposite directions finish.
    std::thread t1([&] {
        for (int i = 0; i < 2000; ++i) {
            (void)(a == b);
            a = copy;
        }
    });
    std::thread t2([&] {
        for (int i = 0; i < 2000; ++i) {
            (void)(b == a);
            copy = a;
        }
    });
    t1.join();
    t2.join();

    std::ostringstream text;
    NetworkServiceLocation one("a.b.c", "tcs", 6);
    one.Add(Dest("198.18.44.1", 1, "one"));
    one.DebugPrint(text, "# ");
    EXPECT_EQ(text.str(),
              "# NetworkServiceLocation: \n"
              "# addreses:               1\n"
              "#   Class IpDestination:\n"
              "#   ip:       198.18.44.1\n"
              "#   port:     1\n"
              "#   protocol: 6\n"
              "#   hostName: one\n"
              "# currentAddress:        0\n"
              "# mName:                 a.b.c\n"
              "# mService               tcs\n"
              "# mProtocol              6\n");
}

TEST(NetworkServiceLocation, ValidateAddressWithoutDataDoesNothing) {
    NetworkServiceLocation::ValidateAddress(nullptr);
    // A work item holds one reference of its condition while it lives.
    ReleasableCondition* condition = ReleasableCondition::Create();
    {
        NetworkServiceLocation::CheckAddressData item(condition, Dest("198.18.45.1", 1));
        NetworkServiceLocation::CheckAddressData copy(item);
        (void)copy;
    }
    ReleasableCondition::ReleaseInstance(condition);  // the last one: deleted (ASan checks)
}

namespace {

// A listening TCP socket on the address; its port.
int Listen(const char* address, uint16_t& port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0)
        return -1;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

}  // namespace

TEST(SysNetworkServiceLocation, ParallelValidateAddress) {
    if (!testsupport::CanUseNamespaces())
        GTEST_SKIP() << "needs root and network namespaces";
    SilentAddress far;
    // A process of its own in the near namespace, so that the pooled workers live there too.
    const int r = far.Near().ForkIn([] {
        uint16_t openPort = 0, closedPort = 0;
        const int open = Listen("198.18.9.1", openPort);
        const int closed = Listen("198.18.9.1", closedPort);
        SIDE_CHECK(open >= 0 && closed >= 0);
        ::close(closed);  // its port now refuses
        const std::vector<IpDestination> targets = {
            Dest("198.18.9.1", openPort), Dest("198.18.9.1", closedPort),
            Dest(SilentAddress::kSilentAddress, 443), Dest(SilentAddress::kSilentAddress, 444)};
        std::vector<ReleasableCondition*> conditions;
        const auto start = std::chrono::steady_clock::now();
        for (const auto& target : targets) {
            ReleasableCondition* condition = ReleasableCondition::Create();
            conditions.push_back(condition);
            auto* item = new NetworkServiceLocation::CheckAddressData(condition, target);
            (new RunFunctionThread(&NetworkServiceLocation::ValidateAddress, reinterpret_cast<char*>(item),
                                   "NetworkServiceLocation::ValidateAddress"))
                ->Start(nullptr);
        }
        std::vector<uint32_t> words;
        for (auto* condition : conditions) {
            words.push_back(condition->Wait(5000, 0));
            ReleasableCondition::ReleaseInstance(condition);
        }
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::fprintf(stderr, "words %u %u %u %u after %.2f s\n", words[0], words[1], words[2], words[3], took);
        // The open port: its connect time in µs, well inside the budget.
        SIDE_CHECK(words[0] != 0 && words[0] != NetworkServiceLocation::kValidateFailed);
        SIDE_CHECK(words[0] < 1500000);
        // The closed port and the silent address: all bits set.
        SIDE_CHECK(words[1] == NetworkServiceLocation::kValidateFailed);
        SIDE_CHECK(words[2] == NetworkServiceLocation::kValidateFailed);
        SIDE_CHECK(words[3] == NetworkServiceLocation::kValidateFailed);
        // Both silent tests ran at once, each to its 1.5-s limit.
        SIDE_CHECK(took >= 1.4 && took < 2.9);
        ::close(open);
        return 0;
    });
    EXPECT_EQ(r, 0);
}
