// Gateway services as client services handle them without touching the packet filter: which
// services a peer may reach, the checks a service must pass before it is published, registry
// changes through the registered host (resource groups with their roll-back, an owner's
// withdrawal, the drop of services no identity owns), and the reports of published resources.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ClientGatewayHost.h"
#include "ClientServicesHost.h"
#include "GatewayService.h"
#include "LogCapture.h"
#include "MutexLocker.h"
#include "ServicesTestSupport.h"
#include "UpdateClientCache.h"
#include "UpdateGateway.h"
#include "mtype.h"
#include "pClientServices.h"
#include "pIdentityInfo.h"

namespace {

constexpr const char* kLaptop = "laptop.alice.acme.tcom";
constexpr const char* kPhone = "phone.alice.acme.tcom";
constexpr const char* kBob = "laptop.bob.acme.tcom";
constexpr const char* kCarol = "laptop.carol.acme.tcom";

GatewayService Service(const std::string& name, const std::string& target, PortPairList mapped, PortPairList ports,
                       const std::string& owner) {
    GatewayService s;
    s.mServiceName = name;
    s.mTargetIp = target;
    s.mMappedTcpPorts = std::move(mapped);
    s.mTargetTcpPorts = std::move(ports);
    s.mServiceType = "web";
    s.mOwners.insert(SecureName(owner));
    return s;
}

// A service of a published resource (group) of the domain acme.tcom.
GatewayService Resource(const std::string& name, const std::string& group, unsigned short port,
                        const std::string& type = "web") {
    GatewayService s = Service(name, "127.0.0.1", {{port, port}}, {{port, port}}, kLaptop);
    s.mIsResouce = true;
    s.mResourceGroup = group;
    s.mResourceDomain = DomainName("acme.tcom");
    s.mServiceType = type;
    return s;
}

// A TCP listener on a loopback port of the kernel's choice, for as long as it lives.
struct Listener {
    int fd = -1;
    unsigned short port = 0;
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 4) != 0) return;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    void Close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    ~Listener() { Close(); }
};

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// A loopback port nothing listens on.
unsigned short FreePort() {
    Listener l;
    return l.port;
}

class ClientGateway : public servicestest::IdentityTest {
protected:
    void SetUp() override {
        IdentityTest::SetUp();
        IdentityConnectHost::Set(&mSockets);
        GatewayService::gGatewayServices.clear();
        ClientGatewayHost::Install();
        pClientServices::ResetGatewayReports();
        pClientServices::SetClock(&FakeNow);
        gNow = TimeClass(0);
        AddIdentity(kLaptop);
    }
    void TearDown() override {
        pClientServices* services = pClientServices::GetSingleton();
        services->mIdentitiesLock.WriteLock();
        std::map<SecureName, pIdentityInfo*> identities;
        identities.swap(services->mIdentities);
        services->mIdentitiesLock.WriteUnlock();
        for (auto& [name, identity] : identities) delete identity;
        {
            MutexLocker lock(&services->mIdentityNamesMutex);
            services->mIdentityNames.clear();
        }
        pClientServices::SetClock(nullptr);
        ClientGatewayHost::Uninstall();
        GatewayService::gGatewayServices.clear();
        IdentityTest::TearDown();
    }
    static void AddIdentity(const std::string& name) {
        pClientServices* services = pClientServices::GetSingleton();
        services->mIdentitiesLock.WriteLock();
        services->mIdentities[SecureName(name)] = new pIdentityInfo(name);
        services->mIdentitiesLock.WriteUnlock();
        MutexLocker lock(&services->mIdentityNamesMutex);
        services->mIdentityNames.insert(SecureName(name));
    }
    static TimeClass FakeNow() { return gNow; }
    static void Advance(long long seconds) { gNow.mSeconds += seconds; }

    // What the report sent last: "group=STATUS ..." (empty: nothing since the last call).
    std::string Sent() {
        std::string text;
        if (mSockets.mSent.size() > mSeen) {
            const UpdateGateway& m = *mSockets.mSent.back();
            for (size_t i = 0; i < m.resources.size(); ++i)
                text += (i ? " " : "") + m.resources[i] + "=" + UpdateGateway::StatusToString(m.status[i]);
        }
        mSeen = mSockets.mSent.size();
        return text;
    }
    bool Report(UpdateGateway::StatusEnum status, const std::string& group = "") {
        return pClientServices::GetSingleton()->SendUpdateGatewayMsg(SecureName(kLaptop), status, group);
    }

    servicestest::TokenSocketHost<UpdateGateway> mSockets;
    size_t mSeen = 0;
    static inline TimeClass gNow{0};
};

TEST_F(ClientGateway, APeerReachesAServiceWhenItsAccessListAllowsItOrItIsTheOwnersOwnUser) {
    GatewayService open = Service("open", "192.168.1.9", {{8080, 8080}}, {{80, 80}}, kLaptop);
    open.mDomains.insert(DomainName("bob.acme.tcom"));  // every device of bob
    GatewayService closed = Service("closed", "192.168.1.9", {{2222, 2222}}, {{22, 22}}, kLaptop);
    GatewayService others = Service("others", "192.168.1.9", {{9000, 9000}}, {{90, 90}}, kCarol);
    for (const GatewayService& s : {open, closed, others}) GatewayService::gGatewayServices[s.mServiceName] = s;

    struct Case {
        const char* local;
        const char* peer;
        std::set<std::string> expected;
    } cases[] = {
        // The owner's own user reaches every service of that identity, whatever the list says.
        {kLaptop, kPhone, {"open", "closed"}},
        // Anyone else only what the access lists grant.
        {kLaptop, kBob, {"open"}},
        {kLaptop, "laptop.dave.acme.tcom", {}},
        // Through an identity that owns none of them, the lists decide.
        {kPhone, kBob, {"open"}},
    };
    for (const Case& c : cases) {
        std::map<std::string, GatewayService> out;
        pClientServices::GetAuthorizedServices(SecureName(c.local), SecureName(c.peer), out);
        std::set<std::string> names;
        for (const auto& [name, service] : out) names.insert(name);
        EXPECT_EQ(names, c.expected) << c.local << " <- " << c.peer;
    }
    // The links' road reaches the same answer.
    std::map<std::string, GatewayService> out;
    VpnClientServices::Get()->GetAuthorizedServices(SecureName(kLaptop), SecureName(kPhone), out);
    EXPECT_EQ(out.size(), 2u);
}

TEST_F(ClientGateway, OnlyAnAddressAndPortsWithinRangeArePublished) {
    struct Case {
        const char* target;
        PortPairList mapped, ports;
        bool sound;
    } cases[] = {
        {"192.168.1.9", {{8080, 8080}}, {{80, 80}}, true},
        {"10.0.0.1", {{1, 65535}}, {{1, 65535}}, true},
        {"lan-host.example", {{8080, 8080}}, {{80, 80}}, false},   // a name: resolved where?
        {"0.0.0.0", {{8080, 8080}}, {{80, 80}}, false},
        {"192.168.1.9 ; flush ruleset", {{8080, 8080}}, {{80, 80}}, false},
        {"192.168.1.300", {{8080, 8080}}, {{80, 80}}, false},
        {"", {{8080, 8080}}, {{80, 80}}, false},
        {"192.168.1.9", {{0, 10}}, {{80, 90}}, false},
        {"192.168.1.9", {{8080, 8080}}, {{90, 80}}, false},      // reversed range
    };
    for (const Case& c : cases) {
        GatewayService s = Service("svc", c.target, c.mapped, c.ports, kLaptop);
        EXPECT_EQ(pClientServices::ForwardIsSound(s), c.sound) << c.target;
        // An unsound service is refused before it reaches the registry.
        if (!c.sound) {
            EXPECT_FALSE(pClientServices::AddGatewayService(s, SecureName(kLaptop))) << c.target;
            EXPECT_TRUE(GatewayService::gGatewayServices.empty());
        }
    }
}

// The packet interceptor as client services reach it: counts the policy updates asked for.
class PolicyHost : public ClientServicesHost {
public:
    void OpenConnection(const SecureName&) override {}
    void RevokeSecureNames(const std::set<SecureName>&) override {}
    void SetPolicyUpdate() override { ++updates; }
    int updates = 0;
};

TEST_F(ClientGateway, EveryAcceptedRegistryChangeAndNoRefusedOneAsksForAPolicyUpdate) {
    PolicyHost policy;
    ClientServicesHost::Set(&policy);
    GatewayService proxy = Service("proxy", "", {}, {}, kLaptop);
    proxy.mServiceType = "proxy";
    const SecureName laptop(kLaptop);
    const DomainName bob("bob.acme.tcom");
    struct Step {
        const char* what;
        std::function<bool()> change;
        bool accepted;
    } steps[] = {
        {"add", [&] { return pClientServices::AddGatewayService(proxy, laptop); }, true},
        {"add an unsound one", [&] { return pClientServices::AddGatewayService(Service("x", "h.example", {{1, 1}}, {{1, 1}}, kLaptop), laptop); }, false},
        {"grant", [&] { return pClientServices::AddGatewayServiceAccess("proxy", bob); }, true},
        {"grant on no service", [&] { return pClientServices::AddGatewayServiceAccess("none", bob); }, false},
        {"revoke the grant", [&] { return pClientServices::RemoveGatewayServiceAccess("proxy", bob); }, true},
        {"remove by a non-owner", [&] { return pClientServices::RemoveGatewayService("proxy", SecureName(kBob)); }, false},
        {"remove", [&] { return pClientServices::RemoveGatewayService("proxy", laptop); }, true},
        {"withdraw from no service", [&] { return pClientServices::RemoveGatewayServiceOwner("proxy", laptop); }, false},
    };
    for (const Step& step : steps) {
        const int before = policy.updates;
        EXPECT_EQ(step.change(), step.accepted) << step.what;
        EXPECT_EQ(policy.updates - before, step.accepted ? 1 : 0) << step.what;
    }
    ClientServicesHost::Set(nullptr);
}

TEST_F(ClientGateway, AResourceGroupIsPublishedAndReportedOrRolledBackWhole) {
    Listener up;
    // Two proxy services (nothing to forward) of one group: both registered, the group reported.
    std::set<GatewayService> group = {Resource("files-a", "files", up.port, "proxy"),
                                      Resource("files-b", "files", up.port, "proxy")};
    ASSERT_TRUE(GatewayService::AddResourceGroup(group, "files", SecureName(kLaptop)));
    EXPECT_EQ(GatewayService::gGatewayServices.count("files-a"), 1u);
    EXPECT_EQ(GatewayService::gGatewayServices.count("files-b"), 1u);
    EXPECT_EQ(Sent(), "files=UP");

    // A group with one service that cannot be published: the service before it goes again.
    GatewayService bad = Resource("mail-b", "mail", up.port);
    bad.mTargetIp = "mail.example";
    std::set<GatewayService> broken = {Resource("mail-a", "mail", up.port, "proxy"), bad};
    EXPECT_FALSE(GatewayService::AddResourceGroup(broken, "mail", SecureName(kLaptop)));
    EXPECT_EQ(GatewayService::gGatewayServices.count("mail-a"), 0u);
    EXPECT_EQ(GatewayService::gGatewayServices.count("mail-b"), 0u);
    EXPECT_EQ(Sent(), "");

    // Removing the group reports it removed and takes its services away.
    EXPECT_TRUE(GatewayService::RemoveResourceGroup("files", SecureName(kLaptop), false));
    EXPECT_EQ(Sent(), "files=REMOVE");
    EXPECT_TRUE(GatewayService::gGatewayServices.empty());
}

TEST_F(ClientGateway, AWithdrawnOwnerAndAServiceNoIdentityOwnsGo) {
    GatewayService shared = Service("shared", "192.168.1.9", {{8080, 8080}}, {{80, 80}}, kLaptop);
    shared.mServiceType = "proxy";
    shared.mOwners.insert(SecureName(kPhone));
    GatewayService stale = shared;
    stale.mServiceName = "stale";
    stale.mOwners = {SecureName(kCarol)};
    ASSERT_TRUE(pClientServices::AddGatewayService(shared, SecureName(kLaptop)));
    ASSERT_TRUE(pClientServices::AddGatewayService(stale, SecureName(kCarol)));

    // The laptop withdraws: the phone still publishes it (the registry's host road).
    EXPECT_FALSE(pClientServices::RemoveGatewayService("shared", SecureName(kLaptop)));
    ASSERT_EQ(GatewayService::gGatewayServices.count("shared"), 1u);
    EXPECT_EQ(GatewayService::gGatewayServices["shared"].mOwners, std::set<SecureName>{SecureName(kPhone)});
    // The last owner withdraws: it is gone.
    EXPECT_TRUE(pClientServices::RemoveGatewayService("shared", SecureName(kPhone)));
    EXPECT_EQ(GatewayService::gGatewayServices.count("shared"), 0u);

    // Carol is no identity of this device: the next verification drops her service and its file.
    EXPECT_TRUE(Exists(GatewayService::ConfigFolder() + "/stale"));
    GatewayService::VerifyAllConfig();
    EXPECT_TRUE(GatewayService::gGatewayServices.empty());
    EXPECT_FALSE(Exists(GatewayService::ConfigFolder() + "/stale"));
}

TEST_F(ClientGateway, ReportsSendWhatChangedPerResource) {
    Listener web, mail;
    const unsigned short closed = FreePort();
    auto put = [](const GatewayService& s) { GatewayService::gGatewayServices[s.mServiceName] = s; };
    put(Resource("web-1", "web", web.port));
    put(Resource("mail-1", "mail", mail.port));
    put(Resource("mail-2", "mail", closed));

    // First report: web UP; mail has one port up and one down.
    ASSERT_TRUE(Report(UpdateGateway::VERIFY));
    EXPECT_EQ(Sent(), "mail=PARTIALLY_UP web=UP");
    EXPECT_EQ(mSockets.mSentTypes.back(), mtype::UpdateClientCache);
    // The same state again: nothing goes out.
    ASSERT_TRUE(Report(UpdateGateway::VERIFY));
    EXPECT_EQ(Sent(), "");
    // Web's server stops: DOWN.
    web.Close();
    ASSERT_TRUE(Report(UpdateGateway::VERIFY));
    EXPECT_EQ(Sent(), "mail=PARTIALLY_UP web=DOWN");

    // A send that fails is not taken as reported: the same state goes out next time.
    mail.Close();
    mSockets.mHasSocket = false;
    EXPECT_FALSE(Report(UpdateGateway::VERIFY));
    EXPECT_EQ(Sent(), "");
    mSockets.mHasSocket = true;
    ASSERT_TRUE(Report(UpdateGateway::VERIFY));
    EXPECT_EQ(Sent(), "mail=DOWN web=DOWN");

    // After 601 s a full report goes out even when nothing changed.
    ASSERT_TRUE(Report(UpdateGateway::VERIFY));
    EXPECT_EQ(Sent(), "");
    Advance(601);
    ASSERT_TRUE(Report(UpdateGateway::VERIFY));
    EXPECT_EQ(Sent(), "mail=DOWN web=DOWN");
}

TEST_F(ClientGateway, AnIdentityWithoutResourcesSendsNothing) {
    LogCapture log;
    GatewayService::gGatewayServices["plain"] = Service("plain", "192.168.1.9", {{80, 80}}, {{80, 80}}, kLaptop);
    ASSERT_TRUE(Report(UpdateGateway::VERIFY));
    EXPECT_TRUE(mSockets.mSentTypes.empty());
    EXPECT_EQ(log.Count(Log::INFO, ".*\\[laptop.alice.acme.tcom\\] - No updates to send to ConnectServer \\(no resources\\)"),
              1);
}

}  // namespace
