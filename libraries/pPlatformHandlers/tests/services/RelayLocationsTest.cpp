// Relay locations: the per-registrar cache file (round trip, older and hostile files, names that
// cannot name a file), the relay handed out next and the preferred relay, the measurement of a
// new list against real listeners on loopback, the table's references, and the rate limit of the
// NAT check under an injected clock.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <atomic>
#include <memory>
#include <mutex>
#include <tuple>
#include <set>
#include <string>
#include <vector>

#include "BaseOsUtils.h"
#include "DropRelayMsg.h"
#include "IdentityConnectHost.h"
#include "RelayListMsg.h"
#include "VpnClientServices.h"
#include "mtype.h"
#include "Binary.h"
#include "LogCapture.h"
#include "NatTester.h"
#include "RelayServiceLocation.h"
#include "TestSupport.h"
#include "pClientServices.h"

namespace {

// Exercises RelayServiceLocation from its cache format through relay choice, measurement and the
// shared table to the hand-over of a received list and the reload after a failed link. Location()
// builds inputs by packing a location and unpacking it again, while the measuring tests open
// Listener sockets and close some of them to get relays that do not answer. Several tests replace
// process-wide hooks (the STUN task starter, the clock, the account link, the list callback, the
// retry pause) and put them back before they end, because later tests share the same hooks.
const char* const kKey = "Software\\Tavoria\\Sorvane Connection\\T-Sorvane Service";

tav::IPAddr Ip(const std::string& text) {
    tav::IPAddr a;
    a.Put(text);
    return a;
}

IpDestination Relay(const std::string& address, uint16_t port, const std::string& name) {
    return IpDestination(Ip(address), port, IpDestination::kProtocolTcp, name);
}

// A location with relays r1..rN on 198.18.0.N, each with STUN ports.
std::unique_ptr<RelayServiceLocation> Location(int n, bool stun = true) {
    RelayServiceLocation built(SecureName("laptop.alice.acme.tcom"));
    for (int i = 1; i <= n; ++i) {
        const std::string name = "r" + std::to_string(i) + ".acme.tcom";
        built.Add(Relay("198.18.0." + std::to_string(i), 443, name));
        // With stun false both STUN ports are 0; two equal ports do not count as enabled, so such
        // a relay cannot serve the NAT check.
        built.mStunServices[name] = RelayServiceLocation::StunSrvcParams(
            Ip("198.18.0." + std::to_string(i)), 443, stun ? 3478 : 0, stun ? 3479 : 0);
    }
    // Through the cache form, so that the list starts at index 0 as a new list does.
    Binary block;
    built.PackCache(block);
    block.SetReadPos(Binary::kHeaderSize);
    auto loc = std::make_unique<RelayServiceLocation>(SecureName("laptop.alice.acme.tcom"));
    bool hasFlag = false, flag = false;
    loc->UnPackCache(block, hasFlag, flag);
    return loc;
}

TEST(RelayCache, RoundTripOlderAndHostileFiles) {
    testsupport::TempHome home;
    auto written = Location(2);
    Binary block;
    written->PackCache(block);
    {
        Binary read(block);
        read.SetReadPos(Binary::kHeaderSize);
        RelayServiceLocation loc(SecureName("laptop.alice.acme.tcom"));
        // Both flags start opposite to what is expected, so the checks below fail if UnPackCache
        // leaves either one unwritten.
        bool hasFlag = false, flag = true;
        ASSERT_TRUE(loc.UnPackCache(read, hasFlag, flag));
        EXPECT_TRUE(hasFlag);
        EXPECT_FALSE(flag);
        EXPECT_EQ(loc.GetAddresses(), written->GetAddresses());
        EXPECT_EQ(loc.mStunServices, written->mStunServices);
    }
    // Without the STUN section and the flag: the addresses, no STUN entries.
    {
        Binary older;
        // The block holds a count of one and that address, then ends. Data that stops right after
        // the address list is a valid older file, not a truncated one.
        older.WriteUShort(1);
        Relay("198.18.0.1", 443, "r1.acme.tcom").Pack(older);
        older.SetReadPos(Binary::kHeaderSize);
        RelayServiceLocation loc(SecureName("x.y.acme.tcom"));
        bool hasFlag = true, flag = false;
        ASSERT_TRUE(loc.UnPackCache(older, hasFlag, flag));
        EXPECT_FALSE(hasFlag);
        EXPECT_EQ(loc.GetAddresses().size(), 1u);
        EXPECT_TRUE(loc.mStunServices.empty());
    }
    // An entry that says enabled with equal ports, and one without its TCP port.
    {
        Binary b;
        // No addresses and two STUN entries. Each entry is a name, an address, two STUN ports and
        // a byte; after a 1 the TCP port follows, after a 0 nothing does.
        b.WriteUShort(0);
        b.WriteUShort(2);
        b.WriteString("a.acme.tcom");
        Ip("198.18.0.1").Pack(b);
        b.WriteUShort(3478);
        b.WriteUShort(3478);
        b.WriteByte(1);
        b.WriteUShort(443);
        b.WriteString("b.acme.tcom");
        Ip("198.18.0.2").Pack(b);
        b.WriteUShort(3478);
        b.WriteUShort(3479);
        b.WriteByte(0);
        b.SetReadPos(Binary::kHeaderSize);
        RelayServiceLocation loc(SecureName("x.y.acme.tcom"));
        bool hasFlag = false, flag = false;
        ASSERT_TRUE(loc.UnPackCache(b, hasFlag, flag));
        // 3478 and 3478 are the same port, which leaves this entry disabled; 3478 and 3479 differ
        // and enable the other one although its byte is 0.
        EXPECT_FALSE(loc.mStunServices["a.acme.tcom"].stunEnabled);
        EXPECT_TRUE(loc.mStunServices["b.acme.tcom"].stunEnabled);
        EXPECT_EQ(loc.mStunServices["b.acme.tcom"].tcpPort, 0);
    }
    // Every cut of the full file inside its records, a count far beyond the bytes, and garbage:
    // refused, and the location keeps nothing of them.
    std::vector<std::vector<unsigned char>> hostile = {{0xff, 0xff}, {0x01, 0x00, 0x77, 1, 2}, {0x05}};
    // Cuts begin behind the two-byte address count. One that lands exactly between the address
    // list and the STUN section looks like an older file and may be accepted, so the loop counts
    // refusals and checks emptiness on those instead of demanding that each input fails.
    for (unsigned cut = 3; cut + 1 < block.GetDataSize(); ++cut)
        hostile.emplace_back(block.GetData() + Binary::kHeaderSize, block.GetData() + Binary::kHeaderSize + cut);
    int refused = 0;
    for (const auto& bytes : hostile) {
        Binary b(bytes.data(), static_cast<unsigned>(bytes.size()));
        RelayServiceLocation loc(SecureName("x.y.acme.tcom"));
        bool hasFlag = false, flag = false;
        if (!loc.UnPackCache(b, hasFlag, flag)) {
            ++refused;
            EXPECT_TRUE(loc.GetAddresses().empty());
            EXPECT_TRUE(loc.mStunServices.empty());
        }
    }
    EXPECT_GE(refused, 3);
}

// The second load uses a fresh object and is refused although the file is still there, so the
// limit on repeated loads is not kept in the object. File names come out in lower case, which lets
// ACME.tcom and acme.tcom share one cache file. Names with a slash, a leading dot, a space or no
// characters give an empty path.
TEST(RelayCache, SavedLoadedOnceWithinFourSecondsAndNamesChecked) {
    testsupport::TempHome home;
    auto written = Location(3);
    written->SaveToCache("ACME.tcom");
    EXPECT_TRUE(std::filesystem::exists(home.Path() + "/.tavoria/cache/RelayLocations/acme.tcom"));
    RelayServiceLocation first(SecureName("laptop.alice.acme.tcom"));
    ASSERT_TRUE(first.LoadFromCache("acme.tcom"));
    EXPECT_EQ(first.GetAddresses().size(), 3u);
    RelayServiceLocation second(SecureName("laptop.alice.acme.tcom"));
    EXPECT_FALSE(second.LoadFromCache("acme.tcom"));
    for (const char* bad : {"../acme.tcom", "a/b", ".acme", "", "a b"})
        EXPECT_EQ(RelayServiceLocation::CachePath(bad), "") << bad;
}

TEST(RelayChoice, CyclesFromTheSecondAndThePreferredRelayWins) {
    testsupport::TempHome home;
    auto loc = Location(3);
    std::vector<std::string> names;
    // GetLocation(true) steps on first and returns afterwards, so a list that starts at index 0
    // gives r2, r3, r1, r2.
    for (int i = 0; i < 4; ++i) names.push_back(loc->GetLocation(true).mHostName);
    EXPECT_EQ(names, (std::vector<std::string>{"r2.acme.tcom", "r3.acme.tcom", "r1.acme.tcom", "r2.acme.tcom"}));

    BaseOsUtils::SetRegistryString(BaseOsUtils::GetDefaultHKey(), kKey, "PreferredRelay", "198.18.9.9@7789");
    loc->CheckPreferredRelay();
    EXPECT_EQ(loc->GetLocation(true), Relay("198.18.9.9", 7789, "198.18.9.9"));
    EXPECT_EQ(loc->GetLocation(false), Relay("198.18.9.9", 7789, "198.18.9.9"));

    LogCapture log;
    BaseOsUtils::SetRegistryString(BaseOsUtils::GetDefaultHKey(), kKey, "PreferredRelay", "198.18.9.9:7789");
    loc->CheckPreferredRelay();
    EXPECT_EQ(log.Count(Log::ERR, ".*Invalid Syntax: \"198.18.9.9:7789\" - should be relay-name@relay-port"), 1);
    // The four calls above left the cycle at r2 and the calls under the preference did not move
    // it, so the next relay is r3. A value with wrong syntax therefore also withdraws the
    // preference set before.
    EXPECT_EQ(loc->GetLocation(true).mHostName, "r3.acme.tcom");
}

// A TCP listener on loopback.
class Listener {
public:
    // sa starts zeroed, so bind gets port 0 and the system picks a free one, which getsockname
    // reads back. No accept is needed: the kernel completes connections into the backlog, and that
    // is enough for a relay to count as answering.
    explicit Listener(const std::string& address) {
        mFd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
        bind(mFd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
        listen(mFd, 16);
        socklen_t n = sizeof(sa);
        getsockname(mFd, reinterpret_cast<sockaddr*>(&sa), &n);
        mPort = ntohs(sa.sin_port);
    }
    ~Listener() { close(mFd); }
    uint16_t Port() const { return mPort; }

private:
    int mFd;
    uint16_t mPort;
};

TEST(RelayMeasure, AnsweringRelaysListedDroppedOnesReported) {
    testsupport::TempHome home;
    // The starter owns the copy it is given, so this replacement deletes it; no STUN test runs.
    RelayServiceLocation::gStunTaskStarterForTest = [](RelayServiceLocation* copy) { delete copy; };
    Listener a("127.0.0.1"), b("127.0.0.2");
    uint16_t closedPort = 0;
    {
        // Opened and closed at once to get a port on which nothing listens, so that a connection
        // to r3 fails.
        Listener gone("127.0.0.3");
        closedPort = gone.Port();
    }
    std::map<IpDestination, RelayData> relays;
    for (const auto& [address, port, name] :
         std::vector<std::tuple<std::string, uint16_t, std::string>>{
             {"127.0.0.1", a.Port(), "r1.acme.tcom"}, {"127.0.0.2", b.Port(), "r2.acme.tcom"},
             {"127.0.0.3", closedPort, "r3.acme.tcom"}}) {
        RelayData d;
        d.destination = Relay(address, port, name);
        d.stunPorts = {3478, 3479};
        relays[d.destination] = d;
    }
    LogCapture log;
    RelayServiceLocation loc(SecureName("laptop.alice.acme.tcom"));
    std::set<IpDestination> removed;
    loc.PutRelays(relays, removed);
    std::set<std::string> listed;
    for (const auto& d : loc.GetAddresses()) listed.insert(d.mHostName);
    EXPECT_EQ(listed, (std::set<std::string>{"r1.acme.tcom", "r2.acme.tcom"}));
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed.begin()->mHostName, "r3.acme.tcom");
    EXPECT_EQ(log.Count(Log::EVENT, ".* Confirmed r[12]\\.acme\\.tcom @ [0-9]+ us"), 2);
    EXPECT_EQ(log.Count(Log::EVENT, ".* Dropping r3\\.acme\\.tcom"), 1);
    EXPECT_EQ(loc.mStunServices.size(), 2u);
    EXPECT_TRUE(loc.StunIsEnabled());
    RelayServiceLocation::gStunTaskStarterForTest = nullptr;
}

TEST(RelayTable, ReferencesKeepALocationAliveUntilTheLastRelease) {
    auto* loc = new RelayServiceLocation(SecureName("laptop.alice.acme.tcom"));
    RelayServiceLocation::AddRelayServiceLocation("acme.tcom", loc);
    RelayServiceLocation::AddRelayServiceLocation("acme.tcom", loc);  // already there: no change
    RelayServiceLocation* held = RelayServiceLocation::GetRelayServiceLocation("ACME.tcom");
    ASSERT_EQ(held, loc);
    // One reference each for the creator, the table and held; the second add took none. The
    // creator's Release brings the count to 2 and the removal from the table to 1, so the last
    // Release below ends the object and loc must not be used after it.
    EXPECT_EQ(loc->mRefCount, 3);
    RelayServiceLocation::Release(loc);  // the creator's
    RelayServiceLocation::RemoveRelayServiceLocation("acme.tcom");
    EXPECT_EQ(held->mRefCount, 1);
    EXPECT_EQ(RelayServiceLocation::GetRelayServiceLocation("acme.tcom"), nullptr);
    RelayServiceLocation::Release(held);
}

// --- The NAT check's rate limit ---

long long gOffset = 0;
TimeClass Clock() { return TimeClass(gOffset); }

// Runs start at offsets 0, 10 and 20, and the call at 30 is refused. The loop leaves gOffset at
// 40, where the reset call starts a fourth run in spite of the limit; at 941 the window has passed
// and an ordinary call starts the fifth. The two cases after that start nothing, even though they
// pass true.
TEST(NatCheck, ThreeRunsInNineHundredSecondsThenNoneResetForcesOne) {
    testsupport::TempHome home;
    static int started = 0;
    started = 0;
    RelayServiceLocation::ResetNatCheckForTest();
    RelayServiceLocation::gStunTaskStarterForTest = [](RelayServiceLocation* copy) {
        ++started;
        delete copy;
    };
    gOffset = 0;
    pClientServices::SetClock(&Clock);
    // The tester is a singleton, so a result settled earlier in the process could suppress the
    // runs counted here.
    NatTester::GetSingleton()->mAnalysisComplete = false;
    auto loc = Location(2);
    for (int i = 0; i < 4; ++i) {
        loc->CheckNatStatus(false);
        gOffset += 10;
    }
    EXPECT_EQ(started, 3);
    loc->CheckNatStatus(true);
    EXPECT_EQ(started, 4);
    gOffset += 901;
    loc->CheckNatStatus(false);
    EXPECT_EQ(started, 5);
    // Without two STUN-enabled relays: no test.
    auto plain = Location(2, false);
    gOffset += 1000;
    plain->CheckNatStatus(true);
    EXPECT_EQ(started, 5);
    // A settled endpoint-independent NAT needs no further test.
    NatTester* tester = NatTester::GetSingleton();
    tester->mNatStatus = NatTester::NAT_ENDPOINT_INDEPENDENT;
    tester->mAnalysisComplete = true;
    loc->CheckNatStatus(true);
    EXPECT_EQ(started, 5);
    pClientServices::SetClock(nullptr);
    RelayServiceLocation::gStunTaskStarterForTest = nullptr;
}

}  // namespace

// --- A received list, and the reload after a failed relay ---

namespace {

// The account link reduced to what the relay-list hand-over sends on it.
class RecordingLink : public IdentityConnectHost {
public:
    void RemoveSocket(const SecureName&) override {}
    bool IsConnected(const SecureName&) override { return true; }
    // A non-null token: the fake's own methods ignore the socket pointer, and it must not be
    // dereferenced as a pCSSocket.
    pCSSocket* GetSocket(const SecureName&) override { return reinterpret_cast<pCSSocket*>(this); }
    void ReleaseSocket(pCSSocket*) override {}
    bool SendMessage(pCSSocket*, const BaseMessage& message) override {
        std::lock_guard<std::mutex> g(mMutex);
        mTypes.push_back(message.GetType());
        if (message.GetType() == mtype::DropRelayMsg)
            mDropped = static_cast<const DropRelayMsg&>(message).relayNames;
        return true;
    }
    bool IsLoggedIn(pCSSocket*) override { return true; }
    void SendUpdateClientCache(pCSSocket*, const SecureName&, bool) override {}
    std::vector<int> Types() {
        std::lock_guard<std::mutex> g(mMutex);
        return mTypes;
    }
    std::mutex mMutex;
    std::vector<int> mTypes;
    std::vector<std::string> mDropped;
};

RelayListMsg ListOf(const std::vector<IpDestination>& relays) {
    std::vector<RelayListMsg::PortPair> ports(relays.size(), {3478, 3479});
    return RelayListMsg("connect.acme.tcom", 0x04000001, relays, ports);
}

}  // namespace

TEST(RelayListHandOver, MeasuredReportedCachedAndAnEqualListChangesNothing) {
    testsupport::TempHome home;
    RelayServiceLocation::gStunTaskStarterForTest = [](RelayServiceLocation* copy) { delete copy; };
    RecordingLink link;
    IdentityConnectHost* old = IdentityConnectHost::Get();
    IdentityConnectHost::Set(&link);
    auto a = std::make_unique<Listener>("127.0.0.1");
    uint16_t closedPort = 0;
    {
        Listener gone("127.0.0.4");
        closedPort = gone.Port();
    }
    const SecureName laptop("laptop.alice.acme.tcom");
    RelayListMsg list = ListOf({Relay("127.0.0.1", a->Port(), "r1.acme.tcom"), Relay("127.0.0.4", closedPort, "r4.acme.tcom")});
    RelayServiceLocation::TakeRelayList(laptop, "acme.tcom", list);
    RelayServiceLocation* current = RelayServiceLocation::GetRelayServiceLocation("acme.tcom");
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(current->GetAddresses().size(), 1u);
    RelayServiceLocation::Release(current);
    EXPECT_EQ(link.Types(), std::vector<int>{mtype::DropRelayMsg});
    EXPECT_EQ(link.mDropped, std::vector<std::string>{"r4.acme.tcom"});
    EXPECT_TRUE(std::filesystem::exists(home.Path() + "/.tavoria/cache/RelayLocations/acme.tcom"));

    // The same list again: equal to the current location, nothing sent.
    RelayListMsg again = ListOf({Relay("127.0.0.1", a->Port(), "r1.acme.tcom")});
    // The current location holds r1 alone, because r4 was dropped in the measurement. The
    // comparison is made against that result and not against the list first received, so r1 alone
    // counts as the same.
    RelayServiceLocation::TakeRelayList(laptop, "acme.tcom", again);
    EXPECT_EQ(link.Types(), std::vector<int>{mtype::DropRelayMsg});

    // A list none of whose relays answers: asked again (after the pause), the location stays.
    RelayServiceLocation::gNoRelayRetryMs = 10;
    a.reset();
    RelayListMsg dead = ListOf({Relay("127.0.0.4", closedPort, "r4.acme.tcom")});
    // The reference held across the call keeps this object's memory from being reused, so equal
    // pointers really mean the same object.
    RelayServiceLocation* before = RelayServiceLocation::GetRelayServiceLocation("acme.tcom");
    RelayServiceLocation::TakeRelayList(laptop, "acme.tcom", dead);
    RelayServiceLocation* after = RelayServiceLocation::GetRelayServiceLocation("acme.tcom");
    EXPECT_EQ(before, after);
    // The dead list adds two messages: the report of r4, then the request for another list, sent
    // after a pause of 10 ms instead of 5000.
    EXPECT_EQ(link.Types(), (std::vector<int>{mtype::DropRelayMsg, mtype::DropRelayMsg, mtype::FindRelayMsg}));
    RelayServiceLocation::Release(before);
    RelayServiceLocation::Release(after);
    RelayServiceLocation::RemoveRelayServiceLocation("acme.tcom");
    IdentityConnectHost::Set(old);
    RelayServiceLocation::gNoRelayRetryMs = 5000;
    RelayServiceLocation::gStunTaskStarterForTest = nullptr;
}

namespace {
// Atomic so that polling it in WaitFor stays valid even when the callback runs on another thread.
std::atomic<int> gListRequests{0};

class LinkFailures : public VpnClientServices {
public:
    void GetAuthorizedServices(const SecureName&, const SecureName&, std::map<std::string, GatewayService>&) override {}
    void LoadGatewayServices() override {}
};
}  // namespace

TEST(RelayReload, AFailedRelayOfTheFirstRegistrarAsksForANewList) {
    RelayServiceLocation::SetRelayListCallback(
        [](const SecureName&, const std::string&, uint8_t, RelayServiceLocation*) { ++gListRequests; });
    auto loc = Location(2);
    // The table takes its own reference next to the one loc was built with. Removing the entry
    // below drops the table's only, so the unique_ptr still deletes the object, and the removal
    // must come first.
    RelayServiceLocation::AddRelayServiceLocation("acme.tcom", loc.get());
    LinkFailures services;
    // A link that dialled some other address: no reload.
    services.ReloadRelays(Relay("198.18.5.5", 443, ""));
    // An accepted link (nothing dialled): no reload.
    services.ReloadRelays(IpDestination());
    // One wait covers both calls above; the full 500 ms pass when nothing is requested, which
    // gives a late request time to show up.
    EXPECT_FALSE(testsupport::WaitFor([] { return gListRequests.load() > 0; }, 500));
    services.ReloadRelays(Relay("198.18.0.2", 443, "r2.acme.tcom"));
    EXPECT_TRUE(testsupport::WaitFor([] { return gListRequests.load() == 1; }, 5000));
    RelayServiceLocation::RemoveRelayServiceLocation("acme.tcom");
    RelayServiceLocation::SetRelayListCallback(nullptr);
}
