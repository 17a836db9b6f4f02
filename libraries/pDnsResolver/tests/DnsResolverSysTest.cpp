// The stub resolver and the service lookup against a python3 DNS responder in a network
// namespace of the test's own (see DnsTestResponder.h). Nothing here asks the host's resolver:
// queries go to 127.0.0.1:53 inside the namespace, either named (RunOnThread) or found as the
// namespace's system DNS server (ForkIn, which mounts its resolv.conf).
//
//   namespace tavtN:  lo 127.0.0.1   python3 responder on 127.0.0.1:53
//                     /etc/resolv.conf -> nameserver 127.0.0.1

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BaseOsUtils.h"
#include "DnsResolver.h"
#include "DnsTestResponder.h"
#include "IpDestination.h"
#include "NetworkServiceLocation.h"
#include "TestSupport.h"
#include "tav_config.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A failed check inside a forked side: report it and end that side with a failure.
tav::IPAddr Loopback() {
    tav::IPAddr a;
    a.Put("127.0.0.1");
    return a;
}

std::string Text(const IpDestination& d) {
    std::ostringstream s;
    s << d;
    return s.str();
}

std::string Texts(const std::vector<IpDestination>& list) {
    std::string out;
    for (const auto& d : list)
        out += Text(d) + " ";
    return out;
}

// A namespace with the responder, a home with its own settings file, and a private services
// state for the DNS stand-ins.
class DnsHost {
public:
    DnsHost() : responder(ns) {
        settings = home.Path() + "/.tavoria/HKCU_registry.ini";
        // One network service (a veth end with an address and the default route) for the
        // system's DNS settings to belong to; nothing is reached through it.
        const std::string n = "ip -n " + ns.Name() + " ";
        testsupport::MustShell(n + "link add tveth0 type veth peer name tveth1");
        testsupport::MustShell(n + "addr add 198.18.29.2/24 dev tveth0");
        testsupport::MustShell(n + "link set tveth0 up");
        testsupport::MustShell(n + "link set tveth1 up");
        testsupport::MustShell(n + "route add default via 198.18.29.1 dev tveth0");
    }

    // Runs fn in the namespace as a process of its own, with the responder configured as the
    // DNS server of its network service (and so in its resolv.conf).
    int Run(const std::function<int()>& fn) const {
        const std::string state = dir.Path() + "/netservices.json";
        return ns.ForkIn(
            [&] {
                ::setenv("TAV_NETSERVICES_STATE", state.c_str(), 1);
                BaseOsUtils::SetDefaultHKey(settings);
                if (testsupport::Shell(std::string(TAV_TOOLS_DIR) + "/networksetup -setdnsservers tveth0 127.0.0.1").status != 0)
                    return 90;
                return fn();
            },
            true);
    }

    std::string Setting(const std::string& key, const std::string& name) const {
        BaseOsUtils::SetDefaultHKey(settings);
        if (!BaseOsUtils::CheckRegistryValExists(settings, key, name))
            return "(missing)";
        std::string value;
        BaseOsUtils::GetRegistryString(settings, key, name, value, "");
        return value;
    }
    unsigned int PortSetting(const std::string& key) const {
        BaseOsUtils::SetDefaultHKey(settings);
        unsigned int port = 0;
        BaseOsUtils::GetRegistryULong(settings, key, "Port", port, 0);
        return port;
    }

    testsupport::TempHome home;
    testsupport::TempDir dir;
    testsupport::NetNs ns;
    dnstest::Responder responder;
    std::string settings;
};

const std::string kEntryABC = "Software\\Tavoria\\Sorvane Connection\\DefaultSrvLocations\\a.b.c\\_tcs._tcp";

}  // namespace

TEST(SysDnsResolver, MixedRecordTypes) {
    if (!testsupport::CanUseNamespaces())
        GTEST_SKIP() << "needs root and network namespaces";
    DnsHost host;
    ASSERT_TRUE(host.responder.Ready());
    host.ns.RunOnThread([] {
        DnsResolver resolver(Loopback());
        DnsReply reply;
        ASSERT_EQ(resolver.ResQuery("_tcs._tcp.mixed.test", 1, 33, reply), 0);
        EXPECT_EQ(reply.GetAnswers().size(), 6u);
        std::vector<QueryAnswer> answers;
        ASSERT_TRUE(reply.GetAnswer("_tcs._tcp.mixed.test", answers));
        // MX, SRV, SRV, TXT: the A record and the other owner's SRV are not this name's.
        ASSERT_EQ(answers.size(), 4u);
        EXPECT_EQ(answers[0].mType, 15);
        EXPECT_EQ(answers[1].mServiceInfo.sTarget, "srv-a.mixed.test");
        EXPECT_EQ(answers[1].mServiceInfo.sPort, 5001);
        EXPECT_EQ(answers[1].mServiceInfo.sPriority, 10);
        EXPECT_EQ(answers[2].mServiceInfo.sTarget, "198.18.30.12");
        EXPECT_EQ(answers[2].mServiceInfo.sPort, 5002);
        EXPECT_EQ(answers[3].mType, 16);
        EXPECT_EQ(reply.GetAnswers()[2].mAInfo.sAddress, "198.18.30.11");

        // Other classes and types are refused before anything is sent.
        EXPECT_EQ(resolver.ResQuery("_tcs._tcp.mixed.test", 3, 33, reply), -1);
        EXPECT_EQ(resolver.ResQuery("_tcs._tcp.mixed.test", 1, 28, reply), -1);
        // No server: nothing is sent either.
        DnsResolver none{tav::IPAddr()};
        EXPECT_EQ(none.ResQuery("_tcs._tcp.mixed.test", 1, 33, reply), -1);
    });
    EXPECT_EQ(host.responder.Queries(), "33 _tcs._tcp.mixed.test\n");
}

TEST(SysDnsResolver, ForgedRepliesAreIgnoredAndAFailureCodeFails) {
    if (!testsupport::CanUseNamespaces())
        GTEST_SKIP() << "needs root and network namespaces";
    DnsHost host;
    ASSERT_TRUE(host.responder.Ready());
    host.ns.RunOnThread([] {
        DnsResolver resolver(Loopback());
        DnsReply reply;
        // Other id, other question, no response flag: dropped; the true reply is taken.
        ASSERT_EQ(resolver.ResQuery("_tcs._tcp.spoof.test", 1, 33, reply), 0);
        ASSERT_EQ(reply.GetAnswers().size(), 1u);
        EXPECT_EQ(reply.GetAnswers()[0].mServiceInfo.sTarget, "198.18.30.21");
        EXPECT_EQ(reply.GetAnswers()[0].mServiceInfo.sPort, 6001);

        // SERVFAIL: the query fails at once, its answer unused.
        DnsReply failed;
        const auto start = Clock::now();
        EXPECT_EQ(resolver.ResQuery("_tcs._tcp.fail.test", 1, 33, failed), -1);
        EXPECT_LT(SecondsSince(start), 2.0);
        EXPECT_TRUE(failed.GetAnswers().empty());
    });
}

TEST(SysDnsResolver, NoTrueReplyFailsAfterTheTimeOut) {
    if (!testsupport::CanUseNamespaces())
        GTEST_SKIP() << "needs root and network namespaces";
    DnsHost host;
    ASSERT_TRUE(host.responder.Ready());
    host.ns.RunOnThread([] {
        DnsResolver resolver(Loopback());
        DnsReply reply;
        const auto start = Clock::now();
        // One forged reply (other id) comes, then nothing: the wait runs to its end.
        EXPECT_EQ(resolver.ResQuery("_tcs._tcp.silent.test", 1, 33, reply), -1);
        const double took = SecondsSince(start);
        EXPECT_GE(took, 2.9);
        EXPECT_LT(took, 6.0);
        EXPECT_TRUE(reply.GetAnswers().empty());
    });
}

TEST(SysServiceLookup, SettingsEntryThenSrvAnswers) {
    if (!testsupport::CanUseNamespaces())
        GTEST_SKIP() << "needs root and network namespaces";
    DnsHost host;
    ASSERT_TRUE(host.responder.Ready());
    const int r = host.Run([] {
        // The system's DNS server of the namespace is the responder.
        DnsResolver resolver;
        SIDE_CHECK(resolver.GetServer().GetStr() == "127.0.0.1");

        // Empty settings: connect.a.b.c is derived, saved and listed first, then the SRV answers.
        std::vector<IpDestination> out;
        IpDestination::Lookup(out, "a.b.c", "tcs", 6, false);
        std::fprintf(stderr, "first: %s\n", Texts(out).c_str());
        SIDE_CHECK(Texts(out) == "/198.18.30.10/443/6/connect.a.b.c /198.18.30.11/5001/6/srv-a.a.b.c "
                                 "/198.18.30.12/5002/6/198.18.30.12 ");
        // Afterwards the entry holds the first SRV answer, and comes first.
        IpDestination::Lookup(out, "a.b.c", "tcs", 6, false);
        std::fprintf(stderr, "second: %s\n", Texts(out).c_str());
        SIDE_CHECK(Texts(out) == "/198.18.30.11/5001/6/srv-a.a.b.c /198.18.30.11/5001/6/srv-a.a.b.c "
                                 "/198.18.30.12/5002/6/198.18.30.12 ");
        return 0;
    });
    EXPECT_EQ(r, 0);
    // Written into the settings file under DefaultSrvLocations.
    EXPECT_EQ(host.Setting(kEntryABC, "Name"), "srv-a.a.b.c");
    EXPECT_EQ(host.PortSetting(kEntryABC), 5001u);
    std::ifstream in(host.settings);
    std::stringstream file;
    file << in.rdbuf();
    EXPECT_NE(file.str().find("DefaultSrvLocations"), std::string::npos) << file.str();
    EXPECT_NE(file.str().find("srv-a.a.b.c"), std::string::npos) << file.str();
}

TEST(SysServiceLookup, MixedAnswersSaveTheFirstSrvRecord) {
    if (!testsupport::CanUseNamespaces())
        GTEST_SKIP() << "needs root and network namespaces";
    DnsHost host;
    ASSERT_TRUE(host.responder.Ready());
    const int r = host.Run([] {
        std::vector<IpDestination> out;
        // "mixed.test" has one dot: nothing is derived, only DNS answers.
        IpDestination::_Lookup(out, "mixed.test", "tcs", 6);
        std::fprintf(stderr, "mixed: %s\n", Texts(out).c_str());
        SIDE_CHECK(Texts(out) == "/198.18.30.11/5001/6/srv-a.mixed.test /198.18.30.12/5002/6/198.18.30.12 ");
        IpDestination::_LookupAlt(out, "mixed.test", "tcs", 6);
        SIDE_CHECK(Texts(out) == "/198.18.30.11/5001/6/srv-a.mixed.test ");
        return 0;
    });
    EXPECT_EQ(r, 0);
    const std::string key = "Software\\Tavoria\\Sorvane Connection\\DefaultSrvLocations\\mixed.test\\_tcs._tcp";
    EXPECT_EQ(host.Setting(key, "Name"), "srv-a.mixed.test");
    EXPECT_EQ(host.PortSetting(key), 5001u);
}

TEST(SysServiceLookup, DerivedNamesPortsAndDisabledEntries) {
    if (!testsupport::CanUseNamespaces())
        GTEST_SKIP() << "needs root and network namespaces";
    DnsHost host;
    ASSERT_TRUE(host.responder.Ready());
    const int r = host.Run([] {
        std::vector<IpDestination> out;
        // signer. + three labels, relays: connect.x.y.z at 7789 (the SRV name has no records).
        IpDestination::Lookup(out, "signer.x.y.z", "trl", 6, false);
        SIDE_CHECK(Texts(out) == "/198.18.30.14/7789/6/connect.x.y.z ");
        // A final dot is not counted.
        IpDestination::_LookupAlt(out, "a.b.c.", "tcs", 6);
        SIDE_CHECK(out.size() == 1 && out[0].mHostName == "connect.a.b.c.");
        // Four labels without signer., one dot, or another service: nothing derived.
        IpDestination::_LookupAlt(out, "a.b.c.d", "tcs", 6);
        SIDE_CHECK(out.empty());
        IpDestination::_LookupAlt(out, "b.c", "trl", 6);
        SIDE_CHECK(out.empty());
        IpDestination::_LookupAlt(out, "a.b.c", "xyz", 6);
        SIDE_CHECK(out.empty());
        // A stored port of 0 switches the entry off.
        IpDestination::SaveServiceLookup("connect.a.b.c", 0, "a.b.c", "tcs", 6);
        IpDestination::_LookupAlt(out, "a.b.c", "tcs", 6);
        SIDE_CHECK(out.empty());
        // Another protocol is refused.
        IpDestination::Lookup(out, "a.b.c", "tcs", 1, false);
        SIDE_CHECK(out.empty());
        return 0;
    });
    EXPECT_EQ(r, 0);
    const std::string base = "Software\\Tavoria\\Sorvane Connection\\DefaultSrvLocations\\";
    EXPECT_EQ(host.Setting(base + "signer.x.y.z\\_trl._tcp", "Name"), "connect.x.y.z");
    EXPECT_EQ(host.PortSetting(base + "signer.x.y.z\\_trl._tcp"), 7789u);
    EXPECT_EQ(host.Setting(base + "a.b.c.d\\_tcs._tcp", "Name"), "");  // read, so written empty
    EXPECT_EQ(host.Setting(base + "a.b.c\\_xyz._tcp", "Name"), "");
    EXPECT_EQ(host.PortSetting(base + "a.b.c\\_tcs._tcp"), 0u);
}

TEST(SysServiceLookup, WaitingLookupRetriesTheDnsPart) {
    if (!testsupport::CanUseNamespaces())
        GTEST_SKIP() << "needs root and network namespaces";
    DnsHost host;
    ASSERT_TRUE(host.responder.Ready());
    const int r = host.Run([] {
        // No entry (one dot) and no records at first: the second DNS attempt, 1 s later, finds it.
        NetworkServiceLocation location("late.test", "tcs", 6);
        const auto start = Clock::now();
        const IpDestination got = location.GetLocation(false);
        const double took = SecondsSince(start);
        std::fprintf(stderr, "late: %s after %.2f s\n", Text(got).c_str(), took);
        SIDE_CHECK(Text(got) == "/198.18.30.31/7001/6/198.18.30.31");
        // At least the pause before the second attempt; that there were exactly two attempts is
        // checked from the responder's query list (a busy machine stretches the wall time).
        SIDE_CHECK(took >= 0.9);
        return 0;
    });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(host.responder.Queries(), "33 _tcs._tcp.late.test\n33 _tcs._tcp.late.test\n");
}
