// Resources of a server product turned into gateway services, and resource groups added and
// removed through a stand-in for the client services.

#include "GatewayServiceFixture.h"

#include "FakeResourceHost.h"

#include <cjson/cJSON.h>

#include <memory>

namespace {

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// Malformed text makes cJSON_Parse return null, and the pointer is then empty. The tree is freed
// when the pointer goes out of scope, so nothing may keep pointers into it.
JsonPtr Json(const std::string& text) { return JsonPtr(cJSON_Parse(text.c_str()), cJSON_Delete); }

// The identity the conversions run for. It becomes the owner of each converted service and the
// name in the reports.
const SecureName kServer("srv.alice.acme.tcom");

// A resource object as the registry writes it.
std::string Resource(const std::string& name, int id, const std::string& scheme, const std::string& ports,
                     const std::string& acl = "[]") {
    // ports and acl are inserted as raw JSON and must be complete arrays. name and scheme go
    // between quotes without escaping, so they must not contain quotes or backslashes.
    return R"({"id": )" + std::to_string(id) + R"(, "name": ")" + name + R"(", "scheme": ")" + scheme +
           R"(", "targetip": "10.0.0.5", "description": "d", "domain": "acme.tcom", "modified": "m1", "ports": )" +
           ports + R"(, "acl": )" + acl + R"(, "cnames": []})";
}

// One port of each protocol. The first maps 443 to a different port, 444; the second has neither
// mappedPort nor description, so it shows the defaults: mapped to 53 itself, with an empty
// description.
const std::string kWebPorts =
    R"([{"description": "https", "protocol": "tcp", "port": 443, "mappedPort": 444}, {"protocol": "udp", "port": 53}])";

class GatewayResources : public GatewayServiceFixture {
protected:
    void SetUp() override {
        // The base fixture is set up first and torn down last, so the resource host is installed
        // and removed while the registry fixture is in place.
        GatewayServiceFixture::SetUp();
        GatewayService::SetResourceGroupHost(&resources);
        resources.identities = {kServer};
    }
    void TearDown() override {
        // The registry holds a plain pointer to a member of this fixture, so it must be cleared
        // before the fixture is destroyed.
        GatewayService::SetResourceGroupHost(nullptr);
        GatewayServiceFixture::TearDown();
    }
    // Expects the conversion to succeed, so an array whose elements all fail to convert fails the
    // test here. The map is returned after the parsed tree is freed, so the services have to hold
    // their own copies of the text.
    static GatewayService::NamedServiceMap Named(const std::string& array) {
        JsonPtr json = Json(array);
        GatewayService::NamedServiceMap map;
        EXPECT_TRUE(GatewayService::ConvertAllResourcesAsNamedMap(kServer, json.get(), map)) << array;
        return map;
    }
    static GatewayService::ResourceGroupMap Groups(const std::string& array) {
        JsonPtr json = Json(array);
        GatewayService::ResourceGroupMap map;
        EXPECT_TRUE(GatewayService::ConvertAllResourcesAsResourceGroupMap(kServer, json.get(), map)) << array;
        return map;
    }
    // Registers every service of the resources for owner, as an earlier installation left them.
    static void Install(const std::string& array, const SecureName& owner) {
        // The binding is a copy, so the owner can be changed. Conversion has put kServer there,
        // and without replacing it a service installed for another owner would belong to both.
        for (auto [name, service] : Named(array)) {
            service.mOwners = {owner};
            ASSERT_TRUE(GatewayService::AddService(service, owner));
        }
    }

    FakeResourceHost resources;
};

PortPairList One(unsigned short p) { return {{p, p}}; }

}  // namespace

// A service is named resource-id-port, and each port gives one service. A missing or zero
// mappedPort falls back to the port itself. The ssh and rdp schemes give services that are not VPN
// only; vnc, http and proxy give VPN-only ones. A proxy ignores its port list and becomes a single
// service ending in "-proxy" with no ports.
TEST_F(GatewayResources, ConversionTable) {
    struct Case {
        std::string resource;
        std::string service;
        PortPairList mappedTcp, targetTcp, mappedUdp, targetUdp;
        bool vpnOnly;
        std::string portDescription;
    } cases[] = {
        {Resource("web", 7, "vnc", kWebPorts), "web-7-443", One(444), One(443), {}, {}, true, "https"},
        {Resource("web", 7, "vnc", kWebPorts), "web-7-53", {}, {}, One(53), One(53), true, ""},
        {Resource("shell", 8, "ssh", R"([{"protocol": "tcp", "port": 2222}])"), "shell-8-2222", One(2222), One(2222), {},
         {}, false, ""},
        {Resource("box", 9, "rdp", R"([{"protocol": "tcp", "port": 22}])"), "box-9-22", One(22), One(22), {}, {}, false,
         ""},
        // Any protocol other than exactly "tcp" is UDP, a missing one included.
        {Resource("odd", 10, "http", R"([{"protocol": "TCP", "port": 80, "mappedPort": 0}, {"port": 81}])"), "odd-10-80",
         {}, {}, One(80), One(80), true, ""},
        {Resource("odd", 10, "http", R"([{"protocol": "TCP", "port": 80}, {"port": 81}])"), "odd-10-81", {}, {}, One(81),
         One(81), true, ""},
        {Resource("out", 65535, "proxy", kWebPorts), "out-65535-proxy", {}, {}, {}, {}, true, "proxy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.service);
        const GatewayService::NamedServiceMap map = Named("[" + c.resource + "]");
        const auto it = map.find(c.service);
        // Ends the test on a missing name, as the iterator is dereferenced next.
        ASSERT_NE(it, map.end());
        const GatewayService& s = it->second;
        EXPECT_EQ(s.mServiceName, c.service);
        EXPECT_EQ(s.mMappedTcpPorts, c.mappedTcp);
        EXPECT_EQ(s.mTargetTcpPorts, c.targetTcp);
        EXPECT_EQ(s.mMappedUdpPorts, c.mappedUdp);
        EXPECT_EQ(s.mTargetUdpPorts, c.targetUdp);
        EXPECT_EQ(s.mVpnOnly, c.vpnOnly);
        EXPECT_EQ(s.mPortDescription, c.portDescription);
        EXPECT_EQ(s.mTargetIp, "10.0.0.5");
        tav::IPAddr target;
        ASSERT_TRUE(target.Put("10.0.0.5"));
        EXPECT_TRUE(s.mTargetIPAddr == target);
        EXPECT_TRUE(s.mIsResouce);
        EXPECT_FALSE(s.mAllowAll);
        // The group is the resource's name, which here is the part before the first dash:
        // "web-7-443" belongs to "web". This holds because no resource name in the table contains
        // a dash.
        EXPECT_EQ(s.mResourceGroup, c.service.substr(0, c.service.find('-')));
        EXPECT_EQ(s.mResourceDescription, "d");
        EXPECT_EQ(s.mResourceModified, "m1");
        EXPECT_STREQ(s.mResourceDomain.c_str(), "acme.tcom");
        EXPECT_EQ(s.mOwners, std::set<SecureName>{kServer});
    }
    // The look-ups above would not notice surplus services, so the counts are checked as well: two
    // ports give two services, while a proxy with the same two ports gives one.
    EXPECT_EQ(Named("[" + Resource("web", 7, "vnc", kWebPorts) + "]").size(), 2u);
    EXPECT_EQ(Named("[" + Resource("out", 1, "proxy", kWebPorts) + "]").size(), 1u);
}

// The number of labels decides the pattern. One label gets "*.*." in front, two get "*.", three
// stay as they are, four lose the first, and five give an empty pattern. The four entries here
// leave three patterns, since "laptop.alice.acme.tv" and "alice.acme.tv" end up the same.
TEST_F(GatewayResources, AccessListEntriesBecomePatternsByTheirLabels) {
    const auto map = Named("[" + Resource("web", 7, "vnc", kWebPorts,
                                          R"(["tv", "acme.tv", "alice.acme.tv", "laptop.alice.acme.tv"])") + "]");
    const std::set<DomainName> expected{DomainName("*.*.tv"), DomainName("*.acme.tv"), DomainName("alice.acme.tv")};
    // The access list belongs to the resource, so both of its services carry all three patterns.
    for (const auto& [name, service] : map)
        EXPECT_EQ(service.mDomains, expected) << name;
    struct Case {
        const char* entry;
        const char* pattern;
    } cases[] = {
        {"tv", "*.*.tv"}, {"acme.tv", "*.acme.tv"}, {"alice.acme.tv", "alice.acme.tv"},
        {"laptop.alice.acme.tv", "alice.acme.tv"}, {"a.b.c.d.e", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(std::string(GatewayService::AccessPattern(c.entry)), c.pattern) << c.entry;
}

TEST_F(GatewayResources, NamesAreCutAndPortsThatAreNoPortsLeftOut) {
    const std::string longName(600, 'n');
    // Of the four ports, 8080 alone fits 16 bits throughout: 70000 and -1 are out of range, and
    // the entry for 80 has a mappedPort of 65536, one above the highest port.
    const auto map = Named("[" + Resource(longName, 3, "vnc",
                                          R"([{"protocol": "tcp", "port": 70000}, {"protocol": "tcp", "port": -1},
                                              {"protocol": "tcp", "port": 80, "mappedPort": 65536},
                                              {"protocol": "tcp", "port": 8080}])") + "]");
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.begin()->first.size(), 511u);
    // The full name would be 600 letters plus "-3-8080", 607 characters. The cut at 511 applies to
    // the whole name, not to the resource's part, so the id and port fall away here.
    EXPECT_EQ(map.begin()->first, (longName + "-3-8080").substr(0, 511));
}

TEST_F(GatewayResources, ArraysByGroupAndByName) {
    const std::string shell = Resource("shell", 8, "ssh", R"([{"protocol": "tcp", "port": 22}])");
    const std::string shellAgain = Resource("shell", 9, "ssh", R"([{"protocol": "tcp", "port": 23}])");
    const std::string empty = Resource("empty", 4, "vnc", "[]");
    // The number 5 and the object without lists are passed over, and the call still succeeds
    // because other elements convert.
    const auto groups = Groups("[" + shell + ", " + shellAgain + ", " + empty + R"(, 5, {"name": "no lists"}])");
    ASSERT_EQ(groups.size(), 2u);
    ASSERT_EQ(groups.at("shell").size(), 1u);  // the first resource of a name keeps the group
    EXPECT_EQ(groups.at("shell").begin()->mServiceName, "shell-8-22");
    // A resource with no ports still gets its group, with no services in it.
    EXPECT_TRUE(groups.at("empty").empty());

    const std::string webV1 = Resource("web", 7, "vnc", R"([{"protocol": "tcp", "port": 443}])");
    std::string webV2 = Resource("web", 7, "vnc", R"([{"protocol": "tcp", "port": 443, "mappedPort": 8443}])");
    const auto named = Named("[" + webV1 + ", " + webV2 + "]");
    ASSERT_EQ(named.size(), 1u);
    EXPECT_EQ(named.at("web-7-443").mMappedTcpPorts, One(8443));  // the later one wins

    struct Case {
        const char* json;
        // An empty array succeeds with an empty map, but an array that has elements of which none
        // converts fails, and so does anything that is not an array. The text "null" parses to a
        // JSON null value, so the null pointer needs its own check below.
        bool result;
    } cases[] = {
        {"[]", true}, {"{}", false}, {"[1, \"x\"]", false}, {R"([{"name": "no lists"}])", false}, {"null", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        JsonPtr json = Json(c.json);
        GatewayService::ResourceGroupMap g;
        GatewayService::NamedServiceMap n;
        EXPECT_EQ(GatewayService::ConvertAllResourcesAsResourceGroupMap(kServer, json.get(), g), c.result);
        EXPECT_EQ(GatewayService::ConvertAllResourcesAsNamedMap(kServer, json.get(), n), c.result);
    }
    GatewayService::NamedServiceMap n;
    EXPECT_FALSE(GatewayService::ConvertAllResourcesAsNamedMap(kServer, nullptr, n));
}

// Each service is added and given its access patterns before the next one starts, and the group is
// reported once, after the last. The order of calls is compared exactly, so "web-7-443" comes
// before "web-7-53".
TEST_F(GatewayResources, AGroupIsAddedWholeGrantedAndReported) {
    const auto groups = Groups("[" + Resource("web", 7, "vnc", kWebPorts, R"(["acme.tcom"])") + "]");
    ASSERT_TRUE(GatewayService::AddResourceGroup(groups.at("web"), "web", kServer));
    EXPECT_EQ(Names(), (std::set<std::string>{"web-7-443", "web-7-53"}));
    EXPECT_EQ(resources.calls, (std::vector<std::string>{"add web-7-443", "grant web-7-443 *.acme.tcom", "add web-7-53",
                                                         "grant web-7-53 *.acme.tcom"}));
    EXPECT_EQ(resources.reports, (std::vector<std::string>{"srv.alice.acme.tcom VERIFY web"}));

    // The report failing fails the add, with the services in place.
    resources.reportsGoThrough = false;
    EXPECT_FALSE(GatewayService::AddResourceGroup(groups.at("web"), "web", kServer));
}

// When "web-7-53" fails, the service added before it is removed again in the name of kServer. The
// failed one needs no removal, and nothing is reported.
TEST_F(GatewayResources, AFailedServiceRollsTheGroupBack) {
    const auto groups = Groups("[" + Resource("web", 7, "vnc", kWebPorts) + ", " +
                               Resource("box", 2, "vnc", R"([{"protocol": "tcp", "port": 80}])") + "]");
    resources.failOn = {"web-7-53"};
    EXPECT_FALSE(GatewayService::AddResourceGroup(groups.at("web"), "web", kServer));
    EXPECT_TRUE(Names().empty());
    EXPECT_EQ(resources.calls, (std::vector<std::string>{"add web-7-443", "add web-7-53",
                                                         "remove web-7-443 srv.alice.acme.tcom"}));
    EXPECT_TRUE(resources.reports.empty());

    // The fake keeps adding to its list of calls, so it is emptied before the next group. Here the
    // first service already fails, which leaves nothing to undo and a single call.
    resources.calls.clear();
    resources.failOn = {"box-2-80"};
    EXPECT_FALSE(GatewayService::AddResourceGroup(groups.at("box"), "box", kServer));
    EXPECT_EQ(resources.calls, (std::vector<std::string>{"add box-2-80"}));
    EXPECT_TRUE(resources.reports.empty());

    // Without a host the group cannot be added, and the call returns false instead of using the
    // null pointer.
    GatewayService::SetResourceGroupHost(nullptr);
    EXPECT_FALSE(GatewayService::AddResourceGroup(groups.at("box"), "box", kServer));
}

TEST_F(GatewayResources, RemovingAGroupOfTheIdentityReportsItOnce) {
    Install("[" + Resource("web", 7, "vnc", kWebPorts) + ", " + Resource("box", 2, "vnc", R"([{"port": 80}])") + "]",
            kServer);
    // The group "web" has two services but is reported once. "box" has the same owner and stays,
    // so the group name decides what goes, not the owner alone.
    EXPECT_TRUE(GatewayService::RemoveResourceGroup("web", kServer, false));
    EXPECT_EQ(Names(), std::set<std::string>{"box-2-80"});
    EXPECT_EQ(resources.reports, (std::vector<std::string>{"srv.alice.acme.tcom REMOVE web"}));

    // A failed report stops before the identity's services go.
    resources.reportsGoThrough = false;
    EXPECT_FALSE(GatewayService::RemoveResourceGroup("box", kServer, true));
    // The report comes before the removal. Its failure must leave the service registered, or the
    // server would still list a resource that is gone here.
    EXPECT_EQ(Names(), std::set<std::string>{"box-2-80"});
}

// The owner is not among the host's identities, which still hold kServer alone. The services are
// removed through the host in the old owner's name, and the call returns false because nothing of
// kServer's was removed.
TEST_F(GatewayResources, ServicesOfAnOldIdentityGoWithoutAReport) {
    const SecureName old("old.alice.acme.tcom");
    Install("[" + Resource("web", 7, "vnc", kWebPorts) + "]", old);
    EXPECT_FALSE(GatewayService::RemoveResourceGroup("web", kServer, false));
    EXPECT_TRUE(Names().empty());
    EXPECT_TRUE(resources.reports.empty());
    EXPECT_EQ(resources.calls, (std::vector<std::string>{"remove web-7-443 old.alice.acme.tcom",
                                                         "remove web-7-53 old.alice.acme.tcom"}));
}

// Here the other owner is one of the host's identities, so its services must stay. The result is
// false as it is for an old identity, so the names and the calls are what tell the two cases
// apart.
TEST_F(GatewayResources, AGroupOfAnotherIdentityOfTheDeviceStays) {
    const SecureName other("phone.alice.acme.tcom");
    resources.identities.insert(other);
    Install("[" + Resource("web", 7, "vnc", kWebPorts) + "]", other);
    EXPECT_FALSE(GatewayService::RemoveResourceGroup("web", kServer, false));
    EXPECT_EQ(Names().size(), 2u);
    EXPECT_TRUE(resources.reports.empty());
    EXPECT_TRUE(resources.calls.empty());
    // An empty registry: nothing to do.
    GatewayService::gGatewayServices.clear();
    EXPECT_FALSE(GatewayService::RemoveResourceGroup("web", kServer, false));
}

// An identity matches when its last two labels equal the domain, whatever the case: "OTHER.tcom"
// finds "srv.bob.other.tcom". Comparing the end of the name would not do, since "alice.acme.tcom"
// ends the first identity and still must not match.
TEST_F(GatewayResources, TheIdentityForAResourceDomain) {
    resources.identities = {SecureName("srv.alice.acme.tcom"), SecureName("srv.bob.other.tcom")};
    SecureName found;
    EXPECT_TRUE(GatewayService::GetIdentityForService(DomainName("OTHER.tcom"), found));
    EXPECT_STREQ(found.c_str(), "srv.bob.other.tcom");
    EXPECT_FALSE(GatewayService::GetIdentityForService(DomainName("third.tcom"), found));
    EXPECT_FALSE(GatewayService::GetIdentityForService(DomainName("alice.acme.tcom"), found));
}
