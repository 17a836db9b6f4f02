// The registry operations: adding with "-copy" names and merges, owners, access and look-ups.

#include "GatewayServiceFixture.h"

namespace {

// Both owners fall under "*.acme.tv", while "alice.acme.tv" is a separate pattern, so the tests
// can tell owners and access patterns apart.
const std::string kBob = "pc.bob.acme.tv";
const std::string kAmy = "mac.amy.acme.tv";

class GatewayServiceRegistry : public GatewayServiceFixture {};

}  // namespace

// The three services differ in their port alone, so none equals another. Each clash appends one
// more "-copy": 223 finds "ssh" taken, and 224 finds "ssh" and "ssh-copy" taken and ends as
// "ssh-copy-copy".
TEST_F(GatewayServiceRegistry, ClashingNamesGetCopySuffixes) {
    EXPECT_TRUE(GatewayService::AddService(Service("ssh", 222, kBob), SecureName(kBob)));
    EXPECT_TRUE(GatewayService::AddService(Service("ssh", 223, kBob), SecureName(kBob)));
    EXPECT_TRUE(GatewayService::AddService(Service("ssh", 224, kBob), SecureName(kBob)));
    EXPECT_EQ(Names(), (std::set<std::string>{"ssh", "ssh-copy", "ssh-copy-copy"}));
    // The stored service must carry its new name too, not just sit under the new key. Indexing the
    // map with an absent key would insert an empty service, which is why the names are compared
    // first.
    EXPECT_EQ(GatewayService::gGatewayServices["ssh-copy-copy"].mServiceName, "ssh-copy-copy");
    EXPECT_EQ(GatewayService::gGatewayServices["ssh-copy-copy"].mMappedTcpPorts, (PortPairList{{224, 224}}));
    for (const char* name : {"ssh", "ssh-copy", "ssh-copy-copy"})
        EXPECT_TRUE(Exists(FileOf(name))) << name;
    // The same service again joins the one it equals, wherever that is in the chain.
    EXPECT_TRUE(GatewayService::AddService(Service("ssh", 223, kAmy), SecureName(kAmy)));
    // Port 223 matches the entry under "ssh-copy", so kAmy becomes its second owner and no fourth
    // name appears.
    EXPECT_EQ(Names().size(), 3u);
    EXPECT_EQ(GatewayService::gGatewayServices["ssh-copy"].mOwners.size(), 2u);
}

// A different type and resource group do not make two services unequal. The merge unites owners
// and patterns, while type and group stay those of the service that was there first.
TEST_F(GatewayServiceRegistry, EqualServiceMergesOwnersAndPatterns) {
    GatewayService first = Service("ssh", 222, kBob, "*.acme.tv");
    first.mResourceGroup = "first";
    GatewayService second = Service("ssh", 222, kAmy, "alice.acme.tv");
    second.mServiceType = "other";
    second.mResourceGroup = "second";
    GatewayService::AddService(first, SecureName(kBob));
    GatewayService::AddService(second, SecureName(kAmy));
    // Stops the test here on a wrong set of names, since the look-up below would otherwise create
    // the entry it is meant to inspect.
    ASSERT_EQ(Names(), (std::set<std::string>{"ssh"}));
    const GatewayService& s = GatewayService::gGatewayServices["ssh"];
    EXPECT_EQ(s.mOwners, (std::set<SecureName>{SecureName(kBob), SecureName(kAmy)}));
    EXPECT_EQ(s.mDomains, (std::set<DomainName>{DomainName("*.acme.tv"), DomainName("alice.acme.tv")}));
    EXPECT_EQ(s.mServiceType, "ssh");
    EXPECT_EQ(s.mResourceGroup, "first");
}

TEST_F(GatewayServiceRegistry, RemovingTheSoleOwnerDeletesServiceAndFile) {
    GatewayService::AddService(Service("ssh", 222, kBob), SecureName(kBob));
    ASSERT_TRUE(Exists(FileOf("ssh")));
    GatewayService out;
    // A refused removal must leave the service in place, because the successful call two lines
    // below still needs it.
    EXPECT_FALSE(GatewayService::RemoveService("ssh", SecureName(kAmy), out));  // not an owner
    EXPECT_FALSE(GatewayService::RemoveService("nothing", SecureName(kBob), out));
    EXPECT_TRUE(GatewayService::RemoveService("ssh", SecureName(kBob), out));
    EXPECT_EQ(out.mServiceName, "ssh");
    EXPECT_EQ(out.mMappedTcpPorts, (PortPairList{{222, 222}}));
    EXPECT_TRUE(Names().empty());
    EXPECT_FALSE(Exists(FileOf("ssh")));
    // With a single owner the service is deleted directly, and the host is not asked to withdraw
    // anything.
    EXPECT_TRUE(host.withdrawals.empty());
}

// With a second owner left, RemoveService returns false even though kBob does go: the withdrawal
// passes through the host, and the service and its file stay for kAmy. A false result therefore
// does not mean that nothing changed.
TEST_F(GatewayServiceRegistry, RemovingOneOfTwoOwnersGoesThroughClientServices) {
    GatewayService::AddService(Service("ssh", 222, kBob, "*.acme.tv"), SecureName(kBob));
    GatewayService::AddService(Service("ssh", 222, kAmy), SecureName(kAmy));
    GatewayService out;
    EXPECT_FALSE(GatewayService::RemoveService("ssh", SecureName(kBob), out));
    ASSERT_EQ(host.withdrawals.size(), 1u);
    EXPECT_EQ(host.withdrawals[0].first, "ssh");
    const GatewayService& s = GatewayService::gGatewayServices["ssh"];
    EXPECT_EQ(s.mOwners, (std::set<SecureName>{SecureName(kAmy)}));
    EXPECT_TRUE(s.mDomains.empty());  // every grant must be made again
    EXPECT_TRUE(Exists(FileOf("ssh")));
}

TEST_F(GatewayServiceRegistry, LastOwnerWithdrawnTakesTheFileWithIt) {
    GatewayService::AddService(Service("ssh", 222, kBob), SecureName(kBob));
    // Unlike RemoveService, this returns true when the owner is taken off. The repeated call finds
    // no service and returns false.
    EXPECT_TRUE(GatewayService::RemoveServiceOwner("ssh", SecureName(kBob)));
    EXPECT_TRUE(Names().empty());
    EXPECT_FALSE(Exists(FileOf("ssh")));
    EXPECT_FALSE(GatewayService::RemoveServiceOwner("ssh", SecureName(kBob)));
}

TEST_F(GatewayServiceRegistry, OwnersAndAccessOnAbsentAndPresentServices) {
    EXPECT_FALSE(GatewayService::AddServiceOwner("ssh", SecureName(kAmy)));
    EXPECT_FALSE(GatewayService::AddServiceAccess("ssh", DomainName("*.acme.tv")));
    EXPECT_FALSE(GatewayService::RemoveServiceAccess("ssh", DomainName("*.acme.tv")));
    EXPECT_FALSE(GatewayService::IsResource("ssh"));
    // The four calls on an absent service must not leave an empty entry behind, as a look-up with
    // operator[] would.
    EXPECT_TRUE(Names().empty());

    GatewayService resource = Service("ssh", 222, kBob);
    resource.mIsResouce = true;
    GatewayService::AddService(resource, SecureName(kBob));
    EXPECT_TRUE(GatewayService::IsResource("ssh"));
    EXPECT_TRUE(GatewayService::AddServiceOwner("ssh", SecureName(kAmy)));
    EXPECT_TRUE(GatewayService::AddServiceAccess("ssh", DomainName("*.acme.tv")));
    EXPECT_TRUE(GatewayService::gGatewayServices["ssh"].IsAllowed(SecureName("x.y.acme.tv")));
    // The pattern was granted as "*.acme.tv", so withdrawing it has to ignore case. The owners are
    // untouched by this, hence still two at the end.
    EXPECT_TRUE(GatewayService::RemoveServiceAccess("ssh", DomainName("*.ACME.tv")));
    EXPECT_FALSE(GatewayService::gGatewayServices["ssh"].IsAllowed(SecureName("x.y.acme.tv")));
    EXPECT_EQ(GatewayService::gGatewayServices["ssh"].mOwners.size(), 2u);
}

// The ranges of "a" and "b" overlap on 1500 to 1600. Port 1500 must give "a" although "b" is added
// first, so the name decides and not the order of adding.
TEST_F(GatewayServiceRegistry, GetServiceByPort) {
    GatewayService b = Service("b", 0, kBob);
    b.mMappedTcpPorts = {{1000, 2000}};
    GatewayService a = Service("a", 0, kBob);
    a.mMappedTcpPorts = {{1500, 1600}};
    GatewayService u = Service("u", 0, kBob);
    u.mMappedTcpPorts.clear();
    u.mMappedUdpPorts = {{53, 53}};
    for (const GatewayService* s : {&b, &a, &u})
        GatewayService::AddService(*s, SecureName(kBob));
    struct Case {
        unsigned short port;
        bool udp;
        const char* name;
    };
    // Both ends of a range belong to it: 1000 and 2000 give "b", 2001 gives nothing. TCP and UDP
    // are looked up separately, so 53 is found for UDP alone and 1500 for TCP alone.
    const Case cases[] = {
        {0, false, ""},      {1500, false, "a"}, {1000, false, "b"}, {2000, false, "b"},
        {2001, false, ""},   {53, true, "u"},    {53, false, ""},    {1500, true, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GatewayService::GetService(c.port, c.udp), c.name) << c.port << " udp " << c.udp;
}

TEST_F(GatewayServiceRegistry, SnapshotsAndTheParsedTargetAddress) {
    GatewayService::AddService(Service("ssh", 222, kBob), SecureName(kBob));
    std::map<std::string, GatewayService> snapshot;
    GatewayService::GetAllServices(snapshot);
    ASSERT_EQ(snapshot.size(), 1u);
    // The address is cleared here and in the snapshot, so that GetTargetIPAddr has to work it out
    // again from the target text.
    GatewayService::gGatewayServices["ssh"].mTargetIPAddr = tav::IPAddr();
    // An owner added after the snapshot stays when the snapshot learns its address.
    GatewayService::AddServiceOwner("ssh", SecureName(kAmy));
    snapshot["ssh"].mTargetIPAddr = tav::IPAddr();
    EXPECT_EQ(snapshot["ssh"].GetTargetIPAddr().GetStr(), "192.168.1.9");
    // The address learned through the snapshot is also written to the registry entry of the same
    // name. Writing the whole snapshot back would leave one owner instead of two.
    EXPECT_EQ(GatewayService::gGatewayServices["ssh"].mTargetIPAddr.GetStr(), "192.168.1.9");
    EXPECT_EQ(GatewayService::gGatewayServices["ssh"].mOwners.size(), 2u);
}
