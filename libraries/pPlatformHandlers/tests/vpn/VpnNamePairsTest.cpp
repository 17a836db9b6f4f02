// One VPN link for every name pair of two devices: the requests and answers of a live link
// (NewVpnNamePair, NewVpnNamePairReply, NewVpnSource), their whole-second windows on an injected
// clock, the callers waiting for an answer, the tunnel table's part, the port filter and the
// signatures. The peer's messages are really signed (the test PKI's identities are this
// process's own and its peers) and decoded as the link's reader decodes them; what the link
// sends is recorded instead of sent.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "BaseOsUtils.h"
#include "BaseThread.h"
#include "Binary.h"
#include "CertStore.h"
#include "CertificateInfo.h"
#include "GatewayService.h"
#include "KeyFileStore.h"
#include "LogCapture.h"
#include "NewVpnNamePair.h"
#include "NewVpnNamePairReply.h"
#include "NewVpnSource.h"
#include "NewVpnSourceReply.h"
#include "ProtocolDecoders.h"
#include "ReleasableCondition.h"
#include "SecureNamePair.h"
#include "TestSupport.h"
#include "VpnClientServices.h"
#include "VpnLinkTestBed.h"
#include "VpnSocket.h"
#include "VpnTestSupport.h"
#include "VpnTunnelTable.h"

namespace {

using vpntest::kAlice;  // our first name
using vpntest::kBob;    // the peer's first name
const std::string kPhone = "phone.alice.acme.tcom";  // a further name (either side's, as a case needs)

std::string Key(const std::string& a, const std::string& b) { return a + "->" + b; }

// The tunnel table as the link sees it.
class PairTable : public VpnTunnelTable {
public:
    // No tunnel device here: nothing to batch.
    void BeginIngestBatch() override {}
    void EndIngestBatch() override {}
    void DeleteAllVpns(bool) override {}
    bool IsVpnAddress(const tav::IPAddr&) override { return false; }
    bool HasQuiescentTunnel(const tav::IPAddr&) override { return false; }
    bool AddNamePairToVpnLists(const SecureNamePair& pair, InterceptLink*) override {
        Note("pair " + Key(pair.first, pair.second));
        return true;
    }
    void AddPeer(const std::string& name) override { Note("add " + name); }
    void DeletePeer(const std::string& name) override { Note("delete " + name); }
    void UpdateServices() override { Note("services"); }
    void CheckCallBack(const std::string& peer, const tav::IPAddr& address, int code) override {
        Note("answer " + peer + " " + address.GetStr() + " " + std::to_string(code));
    }
    void Note(const std::string& s) {
        std::lock_guard<std::mutex> g(mutex);
        notes.push_back(s);
    }
    std::vector<std::string> Notes() {
        std::lock_guard<std::mutex> g(mutex);
        return notes;
    }
    std::mutex mutex;
    std::vector<std::string> notes;
};

// The gateway services a remote name may use through a local one, by pair.
class PairServices : public VpnClientServices {
public:
    void GetAuthorizedServices(const SecureName& local, const SecureName& remote,
                               std::map<std::string, GatewayService>& out) override {
        const auto it = byPair.find(Key(local, remote));
        if (it != byPair.end()) out = it->second;
    }
    void LoadGatewayServices() override {}
    std::map<std::string, std::map<std::string, GatewayService>> byPair;
};

// A link that is never connected: what it sends is recorded, and client services' answers are
// the test's.
class PairLink : public VpnSocket {
public:
    explicit PairLink(const VpnLinkParams& params)
        : VpnSocket(false, params, VPN_CLIENT, 0, false, NAT_NOT_SUPORTED) {}

    struct Sent {
        int type;
        TransportMode mode;
        std::string source, destination;
        bool accepted;
    };
    bool SendMessage(const BaseMessage& m, TransportMode mode) override {
        Sent s{static_cast<int>(m.GetType()), mode, "", "", false};
        if (const auto* p = dynamic_cast<const NewVpnNamePair*>(&m)) {
            s.source = p->mNewSource;
            s.destination = p->mNewDestination;
        } else if (const auto* r = dynamic_cast<const NewVpnNamePairReply*>(&m)) {
            s.source = r->mNewSource;
            s.destination = r->mNewDestination;
            s.accepted = r->mAcceptedFlg;
        } else if (const auto* v = dynamic_cast<const NewVpnSourceReply*>(&m)) {
            s.source = v->mNewSource;
            s.accepted = v->mAcceptedFlg;
        }
        std::lock_guard<std::mutex> g(mutex);
        sent.push_back(s);
        return true;
    }
    bool CheckTimeout(bool) override { return timedOut.load(); }
    std::vector<Sent> Sends() {
        std::lock_guard<std::mutex> g(mutex);
        return sent;
    }
    void ClearSends() {
        std::lock_guard<std::mutex> g(mutex);
        sent.clear();
    }

    std::set<std::string> identities{kAlice, kPhone};
    std::set<std::string> allowed{Key(kAlice, kBob), Key(kPhone, kBob), Key(kAlice, kPhone)};
    std::atomic<bool> timedOut{false};

protected:
    bool IsAnIdentity(const SecureName& name) override { return identities.count(name) != 0; }
    bool ConnectionAllowed(const SecureName& local, const SecureName& remote, bool) override {
        return allowed.count(Key(local, remote)) != 0;
    }
    bool IsMyPeer(const SecureName& local, const SecureName& remote) override {
        return allowed.count(Key(local, remote)) != 0;
    }
    void UpdateGui() override {}

private:
    std::mutex mutex;
    std::vector<Sent> sent;
};

// The message as the peer's link packs it (signed by the name its class signs with) and as this
// link's reader decodes it; null when the decoder refuses it.
template <class M>
std::unique_ptr<M> FromPeer(const M& m) {
    Binary packed;
    m.Pack(packed);
    Binary block(packed.GetData() + Binary::kHeaderSize, packed.GetDataSize());
    block.SetVersion(packed.GetVersion());
    std::unique_ptr<BaseMessage> decoded(BaseMessage::CreateAndUnPack(block));
    return std::unique_ptr<M>(dynamic_cast<M*>(decoded.release()));
}

class VpnNamePairs : public ::testing::Test {
protected:
    void SetUp() override {
        BaseOsUtils::SetDefaultHKey(mHome.Path() + "/settings.ini");
        platform::KeyFileStore::SetDirectory(mHome.Path() + "/keystore");
        std::string error;
        const std::string pki = testsupport::TestPki();
        ASSERT_TRUE(vpntest::InstallBothIdentities(pki, error)) << error;
        ASSERT_TRUE(vpntest::AddCertificate(pki, "id-alice-phone", CertStore::kMyStore, kPhone));
        ASSERT_TRUE(vpntest::AddCertificate(pki, "id-alice-phone", CertStore::kPeersStore));
        RegisterProtocolDecoders();
        VpnTunnelTable::Set(&mTable);
        VpnClientServices::Set(&mServices);
        vpntest::gFakeSeconds = 1'800'000'000;
        VpnSocket::SetClock(vpntest::FakeNow);
        mLink = new PairLink(vpntest::AliceLink());
        mHeld = std::make_unique<vpntest::HeldLink>(mLink);
        mLink->SetState(SslSocket::SSL_SOCKET_READY);
    }
    void TearDown() override {
        mHeld.reset();
        VpnSocket::SetClock(nullptr);
        VpnClientServices::Set(nullptr);
        VpnTunnelTable::Set(nullptr);
        platform::KeyFileStore::SetDirectory("");
        BaseOsUtils::SetDefaultHKey("");
    }
    static void Advance(long long seconds) { vpntest::gFakeSeconds += seconds; }
    // The peer's answer to our request for (ours, theirs), signed by theirs, as decoded.
    static std::unique_ptr<NewVpnNamePairReply> Reply(const std::string& ours, const std::string& theirs,
                                                      bool accepted) {
        return FromPeer(NewVpnNamePairReply(SecureName(ours), SecureName(theirs), accepted));
    }
    int Count(int type) {
        int n = 0;
        for (const auto& s : mLink->Sends()) n += s.type == type ? 1 : 0;
        return n;
    }
    bool Noted(const std::string& note) {
        for (const auto& n : mTable.Notes())
            if (n == note) return true;
        return false;
    }

    testsupport::TempHome mHome;
    PairTable mTable;
    PairServices mServices;
    PairLink* mLink = nullptr;
    std::unique_ptr<vpntest::HeldLink> mHeld;
};

// A request goes three times over UDP once the UDP path is ready, else once over TCP; an answer
// goes the way its request came: once over TCP, or three times over UDP.
TEST_F(VpnNamePairs, RequestsAndRepliesGoOnceOverTcpOrThriceOverUdp) {
    mLink->RequestNamePairChange(SecureName(kPhone), SecureName(kBob), nullptr);
    auto sends = mLink->Sends();
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].type, mtype::NewVpnNamePair);
    EXPECT_EQ(sends[0].mode, Socket::TRANSPORT_TCP);
    EXPECT_EQ(sends[0].source, kPhone);
    EXPECT_EQ(sends[0].destination, kBob);

    mLink->ClearSends();
    mLink->SetUdpFullyReady(true);
    ASSERT_EQ(mLink->GetUdpState(), VpnSocket::UdpReady);
    Advance(8);
    mLink->RequestNamePairChange(SecureName(kPhone), SecureName(kBob), nullptr);
    sends = mLink->Sends();
    ASSERT_EQ(sends.size(), 3u);
    for (const auto& s : sends) EXPECT_EQ(s.mode, Socket::TRANSPORT_UDP);

    // The peer asks for a pair of its own: (its kPhone, our kAlice), answered accepted.
    for (const bool overTcp : {true, false}) {
        mLink->ClearSends();
        auto request = FromPeer(NewVpnNamePair(SecureName(kPhone), SecureName(kAlice)));
        ASSERT_NE(request, nullptr);
        mLink->HandleNewVpnNamePair(request.get(), overTcp);
        sends = mLink->Sends();
        ASSERT_EQ(sends.size(), overTcp ? 1u : 3u);
        for (const auto& s : sends) {
            EXPECT_EQ(s.type, mtype::NewVpnNamePairReply);
            EXPECT_EQ(s.mode, overTcp ? Socket::TRANSPORT_TCP : Socket::TRANSPORT_UDP);
            EXPECT_EQ(s.source, kPhone);
            EXPECT_EQ(s.destination, kAlice);
            EXPECT_TRUE(s.accepted);
        }
    }
}

// The whole-second windows, elapsed counts on the link's clock: a repeated request, the peer's
// NewVpnSource for a pair this side asked for, and the reply.
TEST_F(VpnNamePairs, TheWindowsCountWholeSeconds) {
    struct Case {
        const char* what;
        long long elapsed;
        bool expect;  // sent again / accepted / taken
    };
    const Case cases[] = {
        {"request again", 7, false}, {"request again", 8, true},   //
        {"new source", 5, false},    {"new source", 8, false},     {"new source", 9, true},  //
        {"reply", 7, true},          {"reply", 8, true},           {"reply", 9, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " after " + std::to_string(c.elapsed) + " s");
        mTable.notes.clear();
        // A pair of its own per case: (ours, theirs) asked for now.
        const std::string what = c.what;
        const std::string ours = what == "new source" ? kAlice : kPhone;
        const std::string theirs = what == "new source" ? kPhone : kBob;
        mLink->allowed.insert(Key(ours, theirs));
        mLink->RequestNamePairChange(SecureName(ours), SecureName(theirs), nullptr);
        ASSERT_EQ(Count(mtype::NewVpnNamePair), 1);
        mLink->ClearSends();
        Advance(c.elapsed);
        if (what == "request again") {
            ReleasableCondition* caller = ReleasableCondition::Create();
            mLink->RequestNamePairChange(SecureName(ours), SecureName(theirs), caller);
            EXPECT_EQ(Count(mtype::NewVpnNamePair), c.expect ? 1 : 0);
            // Not sent: the caller is let go at once; sent: it waits for the answer.
            EXPECT_EQ(caller->Wait(0, VpnSocket::kNamePairAnsweredBit), c.expect ? 0u : 1u);
            TimeClass t;
            ASSERT_TRUE(mLink->GetNamePairTime(SecureNamePair(SecureName(ours), SecureName(theirs)), t));
            EXPECT_EQ(t.mSeconds, vpntest::gFakeSeconds.load() - (c.expect ? 0 : c.elapsed));
            mLink->HandleNewVpnNamePairReply(Reply(ours, theirs, false).get(), true);
            EXPECT_EQ(caller->Wait(0, VpnSocket::kNamePairAnsweredBit), c.expect ? 1u : 0u);
            ReleasableCondition::ReleaseInstance(caller);
        } else if (what == "new source") {
            auto source = FromPeer(NewVpnSource(SecureName(theirs)));
            ASSERT_NE(source, nullptr);
            mLink->HandleNewVpnSource(source.get(), true);
            const auto sends = mLink->Sends();
            ASSERT_EQ(sends.size(), 1u);
            EXPECT_EQ(sends[0].type, mtype::NewVpnSourceReply);
            EXPECT_EQ(sends[0].source, theirs);
            EXPECT_EQ(sends[0].accepted, c.expect);
            EXPECT_EQ(mLink->GetRemoteName() == theirs, c.expect);
            EXPECT_EQ(Noted("pair " + Key(ours, theirs)), c.expect);
            mLink->HandleNewVpnNamePairReply(Reply(ours, theirs, false).get(), true);
        } else {
            mLink->HandleNewVpnNamePairReply(Reply(ours, theirs, true).get(), true);
            EXPECT_EQ(Noted("pair " + Key(ours, theirs)), c.expect);
            EXPECT_EQ(Noted("answer " + theirs + " 100.72.0.2 0"), c.expect);
            EXPECT_EQ(Noted("answer " + theirs + " 0.0.0.0 0"), !c.expect);
            if (c.expect) {
                EXPECT_EQ(mLink->GetLocalName(), ours);
                EXPECT_EQ(mLink->GetRemoteName(), theirs);
            }
        }
        // Either way the request is over.
        TimeClass t;
        EXPECT_FALSE(mLink->GetNamePairTime(SecureNamePair(SecureName(ours), SecureName(theirs)), t));
        mLink->ClearSends();
        mLink->allowed.erase(Key(ours, theirs));
        mLink->allowed.insert(Key(kAlice, kBob));
        Advance(100);
    }
}

// Two callers asking for one pair: both are let go by the one answer, accepted or refused; a
// refusal answers the waiting lookups empty and changes no name.
TEST_F(VpnNamePairs, TwoCallersOfOnePairBothReturnOnTheAnswer) {
    for (const bool accepted : {true, false}) {
        SCOPED_TRACE(accepted ? "accepted" : "refused");
        mTable.notes.clear();
        std::atomic<int> released{0};
        std::vector<std::thread> callers;
        for (int i = 0; i < 2; ++i)
            callers.emplace_back([&] {
                ReleasableCondition* c = ReleasableCondition::Create();
                mLink->RequestNamePairChange(SecureName(kPhone), SecureName(kBob), c);
                if (c->Wait(10000, VpnSocket::kNamePairAnsweredBit) == VpnSocket::kNamePairAnsweredBit) ++released;
                ReleasableCondition::ReleaseInstance(c);
            });
        ASSERT_TRUE(testsupport::WaitFor([&] { return mLink->NamePairWaiters() == 2; }, 5000));
        EXPECT_EQ(Count(mtype::NewVpnNamePair), 1);  // asked once
        mLink->HandleNewVpnNamePairReply(Reply(kPhone, kBob, accepted).get(), true);
        for (auto& t : callers) t.join();
        EXPECT_EQ(released.load(), 2);
        EXPECT_EQ(mLink->NamePairWaiters(), 0u);
        EXPECT_EQ(mLink->GetLocalName(), accepted ? kPhone : kAlice);
        EXPECT_EQ(Noted("pair " + Key(kPhone, kBob)), accepted);
        EXPECT_EQ(Noted(accepted ? "answer " + kBob + " 100.72.0.2 0" : "answer " + kBob + " 0.0.0.0 0"), true);
        // Back to the first pair for the next round.
        mLink->HandleNewVpnNamePair(FromPeer(NewVpnNamePair(SecureName(kBob), SecureName(kAlice))).get(), true);
        mLink->ClearSends();
        Advance(100);
    }
}

// A caller of a name that is not ours, or of a pair that is not allowed, or of a link that has
// timed out, is let go at once and nothing is sent; a link that ends lets its waiters' conditions
// go without signalling them.
TEST_F(VpnNamePairs, RequestsThatCannotBeMadeReleaseTheCallerAtOnce) {
    struct Case {
        const char* what;
        std::string local, remote;
        bool timedOut;
    };
    const Case cases[] = {
        {"not our name", kBob, kAlice, false},
        {"not allowed", kPhone, "tablet.carol.acme.tcom", false},
        {"timed out", kPhone, kBob, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mLink->timedOut = c.timedOut;
        ReleasableCondition* caller = ReleasableCondition::Create();
        mLink->RequestNamePairChange(SecureName(c.local), SecureName(c.remote), caller);
        EXPECT_EQ(caller->Wait(0, VpnSocket::kNamePairAnsweredBit), 1u);
        EXPECT_TRUE(mLink->Sends().empty());
        EXPECT_EQ(mLink->NamePairWaiters(), 0u);
        ReleasableCondition::ReleaseInstance(caller);
    }
    mLink->timedOut = false;
}

// After a pair change the link's port filter also lets in what the new pair's services allow,
// and keeps what the first pair's allow; a pair that is no peer adds nothing.
TEST_F(VpnNamePairs, ThePortFilterFollowsTheNewPairsServices) {
    GatewayService ssh;
    ssh.mTargetIp = "127.0.0.1";
    ssh.mTargetTcpPorts = {{22, 22}};
    GatewayService web;
    web.mTargetIp = "127.0.0.1";
    web.mTargetTcpPorts = {{8443, 8443}};
    mServices.byPair[Key(kAlice, kBob)]["ssh"] = ssh;
    mServices.byPair[Key(kPhone, kBob)]["web"] = web;
    mLink->UpdateVpnPortAccess(SecureName(kAlice), SecureName(kBob));
    VpnLinkParams& params = mLink->LinkParamsOfVpn();
    ASSERT_TRUE(params.TcpPortAllowed(22));
    ASSERT_FALSE(params.TcpPortAllowed(8443));

    mLink->RequestNamePairChange(SecureName(kPhone), SecureName(kBob), nullptr);
    EXPECT_FALSE(params.TcpPortAllowed(8443));  // not before the answer
    mLink->HandleNewVpnNamePairReply(Reply(kPhone, kBob, true).get(), true);
    EXPECT_TRUE(params.TcpPortAllowed(8443));
    EXPECT_TRUE(params.TcpPortAllowed(22));

    // The peer's own further pair that is no peer of ours: refused, nothing added.
    mServices.byPair[Key(kAlice, kPhone)]["rdp"] = web;
    mServices.byPair[Key(kAlice, kPhone)]["rdp"].mTargetTcpPorts = {{3389, 3389}};
    mLink->allowed.erase(Key(kAlice, kPhone));
    mLink->ClearSends();
    mLink->HandleNewVpnNamePair(FromPeer(NewVpnNamePair(SecureName(kPhone), SecureName(kAlice))).get(), true);
    const auto sends = mLink->Sends();
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_FALSE(sends[0].accepted);
    EXPECT_FALSE(params.TcpPortAllowed(3389));
    EXPECT_EQ(mLink->GetRemoteName(), kBob);
}

// Only the holder of a name's key moves the peer's end of the link to it: a request signed by
// another key does not decode, and one whose names are not those its verified signature is for
// changes nothing and is not answered. An answer nobody waits for (the second and third copies
// over UDP) changes nothing either.
TEST_F(VpnNamePairs, ANamePairSignedByAnotherKeyChangesNothing) {
    const NewVpnNamePair forged{SecureName(kPhone), SecureName(kAlice)};
    Binary packed;
    forged.PackMessage(packed);
    ASSERT_TRUE(forged.SignedMessage::Sign(packed, {CertificateInfo(kBob, 0, CertStore::kMyStore)}));
    Binary block(packed.GetData() + Binary::kHeaderSize, packed.GetDataSize());
    block.SetVersion(packed.GetVersion());
    EXPECT_EQ(BaseMessage::CreateAndUnPack(block), nullptr);

    for (const std::string& claimed : {kPhone, std::string("tablet.carol.acme.tcom")}) {
        auto verified = FromPeer(NewVpnNamePair(SecureName(kBob), SecureName(kAlice)));
        ASSERT_NE(verified, nullptr);
        verified->mNewSource = SecureName(claimed);  // a name the signature is not for
        mLink->HandleNewVpnNamePair(verified.get(), true);
    }
    auto source = FromPeer(NewVpnSource(SecureName(kBob)));
    source->mNewSource = SecureName(kPhone);
    mLink->HandleNewVpnSource(source.get(), true);
    const auto sends = mLink->Sends();
    ASSERT_EQ(sends.size(), 1u);  // the source change is refused, the pairs get nothing
    EXPECT_EQ(sends[0].type, mtype::NewVpnSourceReply);
    EXPECT_FALSE(sends[0].accepted);
    EXPECT_EQ(mLink->GetRemoteName(), kBob);
    EXPECT_EQ(mLink->GetLocalName(), kAlice);
    EXPECT_TRUE(mTable.Notes().empty());

    // An answer nobody waits for.
    mLink->HandleNewVpnNamePairReply(Reply(kPhone, kBob, false).get(), false);
    mLink->HandleNewVpnNamePairReply(Reply(kPhone, kBob, true).get(), false);
    EXPECT_TRUE(mTable.Notes().empty());
    EXPECT_EQ(mLink->GetLocalName(), kAlice);
}

}  // namespace
