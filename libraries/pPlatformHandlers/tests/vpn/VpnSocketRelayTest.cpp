// The relayed UDP path of a VPN link: OpenUdpRelay to the relay's UDP port, the relay's
// UdpRelayReady (asking for UdpRelayReadyAck, or confirming), and what the link does when the
// relay never answers or never confirms.
//
// The system tests bring a real link up over the loopback of a namespace of their own: alice
// dials bob's listener over TCP (the relay's TCP forwarding is transparent to the link), while
// her UDP side is connected to a stand-in relay, a plain UDP socket of the test that decodes
// what arrives with the project's decoders and answers as relay1.acme.tcom of the test PKI.
//
//   alice (VPN_CLIENT) --TCP--> 127.0.0.1:kPort   listener -> bob (VPN_ACCEPTED)
//   alice udp kAliceUdpPort --> 127.0.0.1:kRelayUdpPort  (the test's relay)

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "AuditMessage.h"
#include "BaseOsUtils.h"
#include "BaseThread.h"
#include "Binary.h"
#include "CertStore.h"
#include "EncapsulatedBinary.h"
#include "InitiateOK.h"
#include "KeepAlive.h"
#include "KeyFileStore.h"
#include "Log.h"
#include "LogCapture.h"
#include "OpenUdpRelay.h"
#include "PkiStores.h"
#include "ProtocolDecoders.h"
#include "RelayAt.h"
#include "Socket.h"
#include "TestSupport.h"
#include "UdpEnabledListener.h"
#include "UdpRelayReady.h"
#include "UdpRelayReadyAck.h"
#include "VpnHandshakeLinks.h"
#include "VpnLinkTestBed.h"
#include "VpnSocket.h"
#include "VpnTestSupport.h"

namespace {

using testsupport::NetNs;
using testsupport::WaitFor;
using vpntest::AliceLink;
using vpntest::BobLink;
using vpntest::kAlice;
using vpntest::kAliceCookie;
using vpntest::kBob;
using vpntest::kBobCookie;

constexpr uint16_t kPort = 17770;
constexpr uint16_t kAliceUdpPort = 17790;
constexpr uint16_t kRelayUdpPort = 17800;
constexpr uint16_t kForgerPort = 17801;
const std::string kRelayName = "relay1.acme.tcom";
constexpr uint32_t kRelayCertId = 0x02000001;

std::vector<std::string> Texts(const std::vector<AuditMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) {
        std::ostringstream s;
        s << m;
        const std::string line = s.str();
        const auto at = line.rfind("  ");
        out.push_back(at == std::string::npos ? line : line.substr(at + 2));
    }
    return out;
}

bool Contains(const std::vector<std::string>& texts, const std::string& text) {
    for (const auto& t : texts)
        if (t == text) return true;
    return false;
}

int CountLines(const LogCapture& log, Log::LOG_LEVEL level, const std::string& part) {
    int n = 0;
    for (const auto& [l, text] : log.Lines())
        if (l == level && text.find(part) != std::string::npos) ++n;
    return n;
}

// A UdpRelayReady of the relay's identity.
UdpRelayReady Ready(int32_t size, bool requestAck) {
    UdpRelayReady ready;
    ready.myCommonName = kRelayName;
    ready.myCertId = kRelayCertId;
    ready.mMaxUdpSendSize = size;
    ready.mRequestAck = requestAck;
    return ready;
}

// --- Without a network: the dispatch of UdpRelayReady by link state, set-up state and transport

// A link whose set-up state the test puts in place.
class StagedVpn : public VpnSocket {
public:
    StagedVpn() : VpnSocket(false, AliceLink(), VPN_CLIENT, 0, false, NAT_NOT_SUPORTED) {}
    void PutUdpState(UdpState state) { mUdpState = state; }
};

// The test's reference of a link that never connects: closed and let go at the end.
class HeldStaged {
public:
    HeldStaged() : socket(new StagedVpn()) { socket->GetInstance(); }
    ~HeldStaged() {
        socket->CloseSocket();
        testsupport::WaitFor([&] { return socket->GetRefCount() == 1; }, 10000);
        // Given to the clean-up pass while still held: once the last reference goes, a pass may
        // delete it at any moment.
        BaseThread::RemoveThread(socket);
        BaseThread::ReleaseInstance(socket, "");
    }
    StagedVpn* operator->() const { return socket; }
    StagedVpn* socket;
};

class VpnSocketRelay : public ::testing::Test {
protected:
    void SetUp() override {
        BaseOsUtils::SetDefaultHKey(mHome.Path() + "/settings.ini");
        RegisterProtocolDecoders();
        mLevel = logger.GetLogLevel();
        logger.SetLogLevel(Log::DEBUG1, false);
    }
    void TearDown() override {
        logger.SetLogLevel(mLevel, false);
        BaseOsUtils::SetDefaultHKey("");
    }
    testsupport::TempHome mHome;
    Log::LOG_LEVEL mLevel = Log::ERR;
};

// The opening's sizes: a known size and 200 less; with none known on either side 1450, 1250
// and 1050.
TEST(VpnSocketRelayProbe, SizesTriedForTheKnownMaxima) {
    struct Case {
        int32_t own, peer;
        std::vector<int32_t> sizes;
    };
    const Case cases[] = {
        {1450, 1450, {1450, 1250}},
        {1450, 1300, {1300, 1100}},
        {1450, 0, {1450, 1250, 1050}},
        {0, 0, {1450, 1250, 1050}},
    };
    for (const Case& c : cases) {
        const VpnSocket::ProbePlan plan = VpnSocket::PlanRelayProbe(c.own, c.peer);
        std::vector<int32_t> sizes;
        for (int pass = 0, size = plan.start; pass < plan.passes; ++pass, size += plan.step) sizes.push_back(size);
        EXPECT_EQ(sizes, c.sizes) << c.own << "/" << c.peer;
    }
}

// Each case hands one UdpRelayReady of 1250 bytes to a link in the given link and set-up states.
// Over UDP it is taken in every waiting state but the wait for RelayAt, in the ready state and
// in the others: asking for an acknowledgement it moves an opening relay path on (and is
// acknowledged), elsewhere it only re-arms the deadlines ("called #3"); not asking, it confirms
// the path ("called #2"), once. Over TCP, or inside an encrypted envelope, it changes nothing.
TEST_F(VpnSocketRelay, AReadyCountsByStateAndOnlyOverUdp) {
    enum How { kUdp, kTcp, kEnvelope };
    struct Case {
        const char* name;
        int linkState;
        VpnSocket::UdpState before;
        bool requestAck;
        How how;
        VpnSocket::UdpState after;
        bool confirmed;
        const char* line;  // the first DEBUG1 line, null for none
        bool acknowledged;  // then also the line of the acknowledgement
    };
    using V = VpnSocket;
    const Case cases[] = {
        {"opening, asks", V::VPN_AWAITING_CONNECT_OK, V::SentOpenUdpRelay, true, kUdp, V::ReceivedUdpRelayReady, false,
         "HandleUdpRelayReady: called #1 mUdpState=2", true},
        {"asked again", V::SSL_SOCKET_READY, V::ReceivedUdpRelayReady, true, kUdp, V::ReceivedUdpRelayReady, false,
         "HandleUdpRelayReady: called #1 mUdpState=3", true},
        {"not opening, asks", V::VPN_AWAITING_CONNECT_OK, V::CreatedSocket, true, kUdp, V::CreatedSocket, false,
         "HandleUdpRelayReady: called #3 mUdpState=1", false},
        {"failed, asks", V::SSL_SOCKET_READY, V::UdpFailed, true, kUdp, V::UdpFailed, false,
         "HandleUdpRelayReady: called #3 mUdpState=5", false},
        {"confirms", V::VPN_AWAITING_REQUEST_CONNECT, V::ReceivedUdpRelayReady, false, kUdp, V::UdpReady, true,
         "HandleUdpRelayReady: called #2 mUdpState=3 Max UDP Send Size=1250", false},
        {"confirms when ready", V::SSL_SOCKET_READY, V::SentOpenUdpRelay, false, kUdp, V::UdpReady, true,
         "HandleUdpRelayReady: called #2 mUdpState=2 Max UDP Send Size=1250", false},
        {"confirms in TLS", SslSocket::SSL_CLIENT_DO_HANDSHAKE, V::SentOpenUdpRelay, false, kUdp, V::UdpReady, true,
         "HandleUdpRelayReady: called #2 mUdpState=2 Max UDP Send Size=1250", false},
        {"confirmed before", V::SSL_SOCKET_READY, V::UdpReady, false, kUdp, V::UdpReady, false,
         "HandleUdpRelayReady: called #3 mUdpState=4", false},
        {"awaiting RelayAt", V::VPN_AWAITING_RELAY_AT, V::SentOpenUdpRelay, false, kUdp, V::SentOpenUdpRelay, false,
         nullptr, false},
        {"over TCP before TLS", V::VPN_AWAITING_CONNECT_OK, V::SentOpenUdpRelay, false, kTcp, V::SentOpenUdpRelay,
         false, nullptr, false},
        {"inside TLS", V::SSL_SOCKET_READY, V::SentOpenUdpRelay, false, kTcp, V::SentOpenUdpRelay, false, nullptr,
         false},
        {"over TCP, asks", V::SSL_SOCKET_READY, V::SentOpenUdpRelay, true, kTcp, V::SentOpenUdpRelay, false, nullptr,
         false},
        {"in an envelope", V::SSL_SOCKET_READY, V::SentOpenUdpRelay, false, kEnvelope, V::SentOpenUdpRelay, false,
         nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeldStaged s;
        s->SetState(c.linkState);
        s->PutUdpState(c.before);
        LogCapture log;
        auto* ready = new UdpRelayReady(Ready(1250, c.requestAck));
        if (c.how == kEnvelope)
            s->HandleDecryptedMessage(ready, false);
        else
            s->HandleMessage(ready, c.how == kTcp);
        EXPECT_EQ(s->GetUdpState(), c.after);
        EXPECT_EQ(s->UdpConfirmed(), c.confirmed);
        EXPECT_EQ(CountLines(log, Log::DEBUG1, "HandleUdpRelayReady: called"),
                  (c.line != nullptr ? 1 : 0) + (c.acknowledged ? 1 : 0));
        if (c.line != nullptr) {
            EXPECT_EQ(log.Count(Log::DEBUG1, c.line), 1);
        }
        if (c.acknowledged) {
            EXPECT_EQ(log.Count(Log::DEBUG1, "HandleUdpRelayReady: called #1 mUdpState=3 - Sending UdpRelayReadyAck "
                                             "using their maxUdpSendSize of 1250 vs ours of 1450"),
                      1);
        }
        if (c.how == kTcp) {
            EXPECT_EQ(CountLines(log, Log::ERR, "HandleUdpRelayReady: from relay1.acme.tcom over TCP"), 1);
        }
        const auto steps = Texts(s->GetConnectMessages());
        EXPECT_EQ(Contains(steps, "Sent UdpRelayReadyAck SendSize: 1250"), c.acknowledged);
        if (c.confirmed) {
            // The relay's size becomes both sides' maximum: none was known before.
            EXPECT_EQ(s->mPeerUdpSize.load(), 1250);
            EXPECT_EQ(s->mMaxUdpPayload.load(), 1250);
            EXPECT_EQ(s->GetSocketUsage() & (Socket::UDP_ACTIVE | Socket::UDP_PEER),
                      Socket::UDP_ACTIVE | Socket::UDP_PEER);
        } else {
            EXPECT_EQ(s->mPeerUdpSize.load(), 0);
        }
    }
}

// A confirming ready with a smaller size than the one known keeps the known one.
TEST_F(VpnSocketRelay, AConfirmingReadyNeverLowersTheKnownSize) {
    HeldStaged s;
    s->SetState(SslSocket::SSL_SOCKET_READY);
    s->PutUdpState(VpnSocket::ReceivedUdpRelayReady);
    s->mPeerUdpSize = 1350;
    s->mMaxUdpPayload = 1350;
    s->HandleMessage(new UdpRelayReady(Ready(1050, false)), false);
    EXPECT_EQ(s->GetUdpState(), VpnSocket::UdpReady);
    EXPECT_EQ(s->mPeerUdpSize.load(), 1350);
    EXPECT_EQ(s->mMaxUdpPayload.load(), 1350);
}

// The UDP side as the opening logs it.
TEST_F(VpnSocketRelay, TheUdpSideIsLoggedWithItsLocalPortOrAsNotValid) {
    HeldStaged s;
    {
        LogCapture log;
        s->LogUdpSocketAddress(Log::EVENT, "SendOpenUdpRelay: ");
        EXPECT_EQ(log.Count(Log::EVENT, "SendOpenUdpRelay:  - UDP socket not valid"), 1);
    }
    const int relay = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(relay, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(relay, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t length = sizeof a;
    ASSERT_EQ(::getsockname(relay, reinterpret_cast<sockaddr*>(&a), &length), 0);
    const uint16_t relayPort = ntohs(a.sin_port);
    uint16_t local = 0;
    const tav::IPAddr loopback = vpntest::Ip("127.0.0.1");
    ASSERT_TRUE(s->OpenUdpSocket(local, &loopback, relayPort, true));
    ASSERT_NE(local, 0);
    {
        LogCapture log;
        s->LogUdpSocketAddress(Log::EVENT, "SendOpenUdpRelay: ");
        EXPECT_EQ(log.Count(Log::EVENT, "SendOpenUdpRelay:  " + std::to_string(local) + " -> 127\\.0\\.0\\.1 @ " +
                                            std::to_string(relayPort)),
                  1);
    }
    s->CloseUdpSocket();
    ::close(relay);
}

// --- Over loopback: the link and the stand-in relay

// A UDP socket on 127.0.0.1:port that plays the relay: it decodes every datagram (framed blocks
// as the link sends them) and keeps the OpenUdpRelay and UdpRelayReadyAck it receives; it
// answers from its own port to the last sender.
class RelayDouble {
public:
    struct Open {
        uint32_t size;
        std::size_t datagram;
        std::string pad;  // its first three bytes
        std::string from, to;
        uint32_t fromCookie, toCookie;
        bool willAck;
    };

    explicit RelayDouble(uint16_t port) {
        mFd = Bound(port);
        mReader = std::thread([this] { Read(); });
    }
    ~RelayDouble() {
        mStop = true;
        mReader.join();
        ::close(mFd);
    }

    // Sends `message` to the last sender, from the relay's port or, when forged, from another.
    void Answer(const BaseMessage& message, bool forged = false) {
        Binary packed;
        message.Pack(packed);
        EncapsulatedBinary frame(packed);
        sockaddr_in to{};
        {
            std::lock_guard<std::mutex> g(mMutex);
            to = mLastSender;
        }
        int fd = mFd;
        if (forged) fd = Bound(kForgerPort);
        ::sendto(fd, frame.GetData() + Binary::kHeaderSize, frame.GetDataSize(), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to);
        if (forged) ::close(fd);
    }

    std::vector<Open> Opens() {
        std::lock_guard<std::mutex> g(mMutex);
        return mOpens;
    }
    std::vector<uint32_t> OpenSizes() {
        std::vector<uint32_t> sizes;
        for (const Open& o : Opens()) sizes.push_back(o.size);
        return sizes;
    }
    std::vector<UdpRelayReadyAck> Acks() {
        std::lock_guard<std::mutex> g(mMutex);
        return mAcks;
    }
    uint16_t LastSenderPort() {
        std::lock_guard<std::mutex> g(mMutex);
        return ntohs(mLastSender.sin_port);
    }

private:
    static int Bound(uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "bind " << port;
        timeval t{0, 100000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
        return fd;
    }

    void Read() {
        unsigned char buf[4096];
        while (!mStop.load()) {
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n = ::recvfrom(mFd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n <= 0) continue;
            EncapsulatedBinary in;
            in.WriteBytes(buf, static_cast<unsigned int>(n), false);
            if (in.HasCypherData() || !in.HasFullBinary(UdpEnabledListener::kMaxUdpBlock)) continue;
            Binary block;
            in.ExtractBinary(block);
            std::unique_ptr<BaseMessage> m(block.GetError() ? nullptr : BaseMessage::CreateAndUnPack(block));
            if (!m) continue;
            std::lock_guard<std::mutex> g(mMutex);
            if (m->GetType() == mtype::OpenUdpRelay) {
                mLastSender = from;
                const auto* o = static_cast<OpenUdpRelay*>(m.get());
                mOpens.push_back({o->mMaxUdpSendSize, static_cast<std::size_t>(n),
                                  std::string(o->mPadBytes.begin(), o->mPadBytes.begin() + std::min<std::size_t>(3, o->mPadBytes.size())),
                                  o->myCommonName, o->yourCommonName, o->myCookie, o->yourCookie,
                                  o->mWillAckUdpRelayReady});
            } else if (m->GetType() == mtype::UdpRelayReadyAck) {
                mAcks.push_back(*static_cast<UdpRelayReadyAck*>(m.get()));
            }
        }
    }

    int mFd = -1;
    std::atomic<bool> mStop{false};
    std::thread mReader;
    std::mutex mMutex;
    sockaddr_in mLastSender{};
    std::vector<Open> mOpens;
    std::vector<UdpRelayReadyAck> mAcks;
};

std::atomic<long long> gClockShift{0};
TimeClass ShiftedNow() {
    TimeClass now;
    now.SetCurrentTime();
    now.mSeconds += gClockShift.load();
    return now;
}

class SysVpnRelay : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
        BaseOsUtils::SetDefaultHKey(mHome.Path() + "/settings.ini");
        mOldLevel = logger.GetLogLevel();
        logger.SetLogLevel(Log::INFO, false);
        platform::KeyFileStore::SetDirectory(mHome.Path() + "/keystore");
        std::string error;
        const std::string& pki = testsupport::TestPki();
        ASSERT_TRUE(vpntest::InstallBothIdentities(pki, error)) << error;
        // The relay signs its answers; the link checks them against the peer store.
        ASSERT_TRUE(testbedpki::AddOwnCertificate(pki, "relay", kRelayName, kRelayCertId, error)) << error;
        ASSERT_TRUE(vpntest::AddCertificate(pki, "relay", CertStore::kPeersStore));
        RegisterProtocolDecoders();
        VpnHandshakeLinks::Set(&mHandshake);
        gClockShift = 0;
        VpnSocket::SetClock(&ShiftedNow);
    }
    void TearDown() override {
        VpnSocket::SetClock(nullptr);
        Socket::WaitOnCloseAllSockets(10000);
        VpnHandshakeLinks::Set(nullptr);
        platform::KeyFileStore::SetDirectory("");
        BaseOsUtils::SetDefaultHKey("");
        logger.SetLogLevel(mOldLevel, false);
    }

    // Alice dials bob over TCP with her UDP side at the relay, as a link through a relay's new
    // UDP port; the test's body runs once both are ready.
    void RelayedLink(const std::function<void(VpnSocket* alice, VpnSocket* bob, RelayDouble& relay)>& body) {
        NetNs ns;
        mHandshake.Pending(BobLink());
        ns.RunOnThread([&] {
            RelayDouble relay(kRelayUdpPort);
            vpntest::HeldListener listener(new vpntest::TestVpnListener(kPort));
            ASSERT_TRUE(listener->Listen(true));
            VpnLinkParams link = AliceLink();
            link.usingRelay = true;
            mCreatedSec = ShiftedNow().mSeconds;
            vpntest::HeldLink alice(vpntest::Dialler(link));
            alice->mNewUdpRelaySocket = true;
            ASSERT_TRUE(alice->Connect(vpntest::Ip("127.0.0.1"), kPort, kAliceUdpPort, kRelayUdpPort));
            ASSERT_TRUE(WaitFor([&] { return alice->GetState() == SslSocket::SSL_SOCKET_READY; }, 30000));
            ASSERT_TRUE(WaitFor([&] { return listener->First() && listener->First()->GetState() == 5; }, 30000));
            body(alice.socket, listener->First(), relay);
        });
    }

    // A clock shift that makes the link's age at most `seconds` (its creation may fall in the
    // second after mCreatedSec), or at least `seconds` - 1 when the second turns meanwhile.
    long long ShiftForAge(long long seconds) const {
        TimeClass now;
        now.SetCurrentTime();
        return mCreatedSec + seconds - now.mSeconds;
    }

    long long mCreatedSec = 0;
    testsupport::TempHome mHome;
    vpntest::FakeHandshake mHandshake;
    Log::LOG_LEVEL mOldLevel = Log::ERR;
};

// Knowing no size, the link offers 1450, 1250 and 1050 bytes, each twice, padded "ABC..." to
// the size less 25 bytes of block, signed by its own name. The relay's ready asking for an
// acknowledgement (a copy from another port first, which is not the relay's endpoint) moves it
// to ReceivedUdpRelayReady and brings a UdpRelayReadyAck signed by alice with the size the
// relay reported; the ready without the request confirms the path.
TEST_F(SysVpnRelay, TheRelayPathIsOpenedAcknowledgedAndConfirmedOnlyByTheRelaysEndpoint) {
    RelayedLink([&](VpnSocket* alice, VpnSocket*, RelayDouble& relay) {
        ASSERT_TRUE(WaitFor([&] { return relay.Opens().size() >= 6; }, 15000));
        EXPECT_EQ(relay.OpenSizes(), (std::vector<uint32_t>{1450, 1450, 1250, 1250, 1050, 1050}));
        EXPECT_EQ(alice->GetUdpState(), VpnSocket::SentOpenUdpRelay);
        EXPECT_EQ(relay.LastSenderPort(), kAliceUdpPort);
        for (const RelayDouble::Open& o : relay.Opens()) {
            SCOPED_TRACE(o.size);
            // The framed block is the size less 25 bytes and the datagram adds the 8-byte sync
            // mark; the padding is measured on one signing and sent with another, whose ECDSA
            // signature may differ from it by a byte or two.
            EXPECT_NEAR(static_cast<double>(o.datagram), static_cast<double>(o.size - 25 + 8), 2.0);
            EXPECT_EQ(o.pad, "ABC");
            EXPECT_EQ(o.from, kAlice);
            EXPECT_EQ(o.to, kBob);
            EXPECT_EQ(o.fromCookie, kAliceCookie);
            EXPECT_EQ(o.toCookie, kBobCookie);
            EXPECT_TRUE(o.willAck);
        }
        const auto steps = Texts(alice->GetConnectMessages());
        EXPECT_TRUE(Contains(steps, "Sent 1st OpenUdpRelay SendSize: 1450"));
        EXPECT_TRUE(Contains(steps, "Sent 2nd OpenUdpRelay SendSize: 1250"));
        EXPECT_TRUE(Contains(steps, "Sent 3rd OpenUdpRelay SendSize: 1050"));

        // Signed by the relay but from another port: dropped unread, it confirms nothing.
        relay.Answer(Ready(1250, false), true);
        relay.Answer(Ready(1250, true));
        ASSERT_TRUE(WaitFor([&] { return !relay.Acks().empty(); }, 10000));
        EXPECT_EQ(alice->GetUdpState(), VpnSocket::ReceivedUdpRelayReady);
        EXPECT_FALSE(alice->UdpConfirmed());
        const UdpRelayReadyAck ack = relay.Acks().front();
        EXPECT_EQ(ack.myCommonName, kAlice);
        EXPECT_EQ(ack.mMaxUdpSendSize, 1250);
        EXPECT_TRUE(WaitFor([&] { return Contains(Texts(alice->GetConnectMessages()), "Sent UdpRelayReadyAck SendSize: 1250"); },
                            5000));
        EXPECT_TRUE(Contains(Texts(alice->GetConnectMessages()), "Received UdpRelayReady SendSize: 1250"));

        relay.Answer(Ready(1250, false));
        ASSERT_TRUE(WaitFor([&] { return alice->GetUdpState() == VpnSocket::UdpReady; }, 10000));
        EXPECT_TRUE(alice->UdpConfirmed());
        EXPECT_EQ(alice->mPeerUdpSize.load(), 1250);
        EXPECT_NE(alice->udpSockfd.load(), -1);
        EXPECT_EQ(relay.Opens().size(), 6u);
        EXPECT_EQ(relay.Acks().size(), 1u);
    });
}

// A relay that never answers: after the three sizes and the wait the UDP side closes, the path
// is marked failed and the link goes on over TCP.
TEST_F(SysVpnRelay, ARelayThatNeverAnswersLeavesTheLinkOnTcp) {
    LogCapture log;
    RelayedLink([&](VpnSocket* alice, VpnSocket* bob, RelayDouble& relay) {
        // The path is marked failed first and its socket closed right after, on the link's thread.
        ASSERT_TRUE(WaitFor([&] { return alice->GetUdpState() == VpnSocket::UdpFailed && alice->udpSockfd.load() == -1; },
                            20000));
        EXPECT_EQ(relay.OpenSizes(), (std::vector<uint32_t>{1450, 1450, 1250, 1250, 1050, 1050}));
        EXPECT_TRUE(relay.Acks().empty());
        EXPECT_EQ(CountLines(log, Log::ERR, "SendOpenUdpRelay - UdpRelay handshake timed out."), 1);
        // One line says why the link's data stays on TLS.
        EXPECT_EQ(CountLines(log, Log::WARNING, "carries its data over TLS (TCP), not UDP: "
                                                "the relay never answered OpenUdpRelay with UdpRelayReady"),
                  1);
        EXPECT_EQ(CountLines(log, Log::WARNING, "carries its data over TLS (TCP), not UDP"), 1);
        EXPECT_EQ(CountLines(log, Log::INFO, "SendOpenUdpRelay - Waiting for  mUdpState of ReceivedUdpRelayReady or UdpReady"),
                  VpnSocket::kRelayWaitSteps);
        EXPECT_EQ(alice->GetState(), SslSocket::SSL_SOCKET_READY);
        EXPECT_FALSE(alice->Closed());
        EXPECT_TRUE(alice->TcpIsValid());
        // TLS still carries the link's messages both ways.
        const uint64_t bobRead = bob->mTcpBytesRead.load();
        EXPECT_TRUE(alice->SendMessage(KeepAlive(0), Socket::TRANSPORT_UDP));
        EXPECT_TRUE(WaitFor([&] { return bob->mTcpBytesRead.load() > bobRead; }, 10000));
    });
}

// A relay path whose ready was acknowledged but never confirmed: the check before 21 s leaves
// it, the first one from 21 s on closes its UDP side and keeps the link on TCP only.
TEST_F(SysVpnRelay, AnAcknowledgedRelayPathLeftUnconfirmedFallsBackToTcpAtTwentyOneSeconds) {
    LogCapture log;
    RelayedLink([&](VpnSocket* alice, VpnSocket*, RelayDouble& relay) {
        ASSERT_TRUE(WaitFor([&] { return !relay.Opens().empty(); }, 15000));
        relay.Answer(Ready(1450, true));
        ASSERT_TRUE(WaitFor([&] { return !relay.Acks().empty(); }, 10000));
        EXPECT_EQ(relay.Acks().front().mMaxUdpSendSize, 1450);
        EXPECT_EQ(alice->GetUdpState(), VpnSocket::ReceivedUdpRelayReady);
        // The keys went inside TLS: the UDP path is valid, though not confirmed.
        ASSERT_TRUE(WaitFor([&] { return alice->UdpIsValid(); }, 30000));
        EXPECT_FALSE(alice->UdpConfirmed());

        gClockShift = ShiftForAge(19);
        alice->CheckTimeout(true);
        EXPECT_NE(alice->udpSockfd.load(), -1);
        EXPECT_FALSE(alice->TcpOnly());

        gClockShift = ShiftForAge(22);
        alice->CheckTimeout(true);
        EXPECT_EQ(alice->udpSockfd.load(), -1);
        EXPECT_TRUE(alice->TcpOnly());
        EXPECT_TRUE(alice->TcpIsValid());
        EXPECT_EQ(alice->GetState(), SslSocket::SSL_SOCKET_READY);
        EXPECT_FALSE(alice->Closed());
        EXPECT_EQ(CountLines(log, Log::EVENT, "VpnSocket::CheckTimeout UDP (Relay) Not Confirmed - Use TCP (Relay) Only"), 1);
    });
}

// A relay-role link at RelayAt: with NAT mode 0 it opens the relay's new UDP port, offers it to
// the initiator and takes the relay's ready while it waits for RequestConnect; with NAT mode 3
// it offers no UDP endpoint and sends nothing to the relay.
TEST_F(SysVpnRelay, TheRelayRoleOpensTheNewUdpRelayPortUnlessItsNatModeIsThree) {
    struct Case {
        VpnSocket::NatMode mode;
        uint16_t offered;
        bool opens;
    };
    const Case cases[] = {{VpnSocket::NAT_NOT_SUPORTED, kRelayUdpPort, true},
                          {VpnSocket::NAT_RESPONDER_SIDE_ONLY, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(VpnSocket::NatModeToString(c.mode));
        NetNs ns;
        ns.RunOnThread([&] {
            RelayDouble relay(kRelayUdpPort);
            const int listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
            ASSERT_GE(listenFd, 0);
            int one = 1;
            ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(kPort);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(::bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            ASSERT_EQ(::listen(listenFd, 1), 0);
            RelayAt at;
            at.requesterCommonName = kBob;
            at.requesterCookie = kBobCookie;
            at.remoteCommonName = kAlice;
            at.remoteCookie = kAliceCookie;
            at.relayCookie = 77;
            at.relayAddress = vpntest::Ip("127.0.0.1");
            at.relayTcpPort = kPort;
            at.relayUdpPort = 17811;
            at.newUdpRelayPort = kRelayUdpPort;
            Binary packedAt;
            at.Pack(packedAt);
            std::thread tcpRelay([&] {
                const int fd = ::accept(listenFd, nullptr, nullptr);
                if (fd < 0) return;
                unsigned char buf[4096];
                (void)::recv(fd, buf, sizeof buf, 0);  // RequestRelay
                (void)::send(fd, packedAt.GetData(), packedAt.GetTotalSize(), MSG_NOSIGNAL);
                (void)::recv(fd, buf, sizeof buf, 0);  // until the relay-role socket closes
                ::close(fd);
            });
            {
                vpntest::HeldLink connectServer(new VpnSocket(false));
                VpnLinkParams relayed = BobLink();
                relayed.usingRelay = true;
                vpntest::HeldLink bob(new VpnSocket(false, relayed, VpnSocket::VPN_RELAY, 0, false, c.mode));
                VpnSocket::NatInfo nat;
                nat.mode = c.mode;
                bob->PutNatInfo(nat);
                bob->mNewUdpRelaySocket = true;
                bob->PutConnectionSocket(connectServer.socket);
                ASSERT_TRUE(bob->Connect(vpntest::Ip("127.0.0.1"), kPort));
                ASSERT_TRUE(WaitFor([&] { return bob->GetState() == VpnSocket::VPN_AWAITING_REQUEST_CONNECT; }, 30000));
                std::unique_ptr<InitiateOK> ok = mHandshake.TakeInitiateOK();
                ASSERT_NE(ok, nullptr);
                EXPECT_EQ(ok->connectAtUdpPort, c.offered);
                if (c.opens) {
                    EXPECT_TRUE(ok->mSupportNewUdpRelaySocket);
                    ASSERT_TRUE(WaitFor([&] { return !relay.Opens().empty(); }, 10000));
                    EXPECT_EQ(relay.Opens().front().size, 1450u);
                    EXPECT_EQ(relay.Opens().front().from, kBob);
                    // Before TLS the relay's confirmation is taken all the same.
                    relay.Answer(Ready(1450, false));
                    ASSERT_TRUE(WaitFor([&] { return bob->GetUdpState() == VpnSocket::UdpReady; }, 10000));
                    EXPECT_EQ(bob->GetState(), VpnSocket::VPN_AWAITING_REQUEST_CONNECT);
                    EXPECT_TRUE(bob->UdpConfirmed());
                } else {
                    EXPECT_EQ(bob->udpSockfd.load(), -1);
                    EXPECT_FALSE(WaitFor([&] { return !relay.Opens().empty(); }, 2000));
                    EXPECT_EQ(bob->GetUdpState(), VpnSocket::CreatedSocket);
                }
            }
            tcpRelay.join();
            ::close(listenFd);
        });
    }
}

}  // namespace
