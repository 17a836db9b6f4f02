// The order of the initiator's start after InitiateOK on the NAT-traversal path: the link dials
// over TCP at once, and the handshake then hands it the NAT-mapped UDP socket and the peer's
// endpoint. The link's thread may finish the TCP dial first; its RequestConnect (and the choice
// of opening the relay's UDP path instead) must still see the NAT endpoint.
//
// The test host widens that window on purpose: its connect lets the link dial a listener of
// the test on 127.0.0.1 and then holds the handshake until the link has formed its connection
// (or 500 ms have passed), so the link's thread always gets there first.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "BaseOsUtils.h"
#include "BaseThread.h"
#include "HandshakeTestSupport.h"
#include "InitiateConnection.h"
#include "InitiateOK.h"
#include "LogCapture.h"
#include "NetworkAdapter.h"
#include "ProtocolDecoders.h"
#include "TestSupport.h"
#include "VpnHandshakeHandler.h"
#include "VpnNatResults.h"
#include "VpnSocket.h"

namespace {

const std::string kAlice = "laptop.alice.acme.tcom";
const std::string kBob = "laptop.bob.acme.tcom";

tav::IPAddr Ip(const std::string& text) {
    tav::IPAddr a;
    a.Put(text);
    return a;
}

// A descriptor closed when the test is done with it.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd != -1) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

std::uint16_t BoundPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

int BoundLoopback(int type) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd == -1 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    return fd;
}

bool Readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
}

// A NAT tester behind an endpoint-independent NAT whose mapping of a loopback UDP socket is
// the socket itself.
class LoopbackNat : public VpnNatResults {
public:
    std::uint32_t GetNatStatus() override { return NAT_ENDPOINT_INDEPENDENT; }
    Mapping GetMyMapping(const tav::IPAddr&, bool) override {
        Mapping m;
        m.fd = BoundLoopback(SOCK_DGRAM);
        m.ok = m.fd != -1;
        m.publicAddress = Ip("127.0.0.1");
        m.publicPort = m.fd != -1 ? BoundPort(m.fd) : 0;
        mappedFd = m.fd;
        return m;
    }
    int mappedFd = -1;
};

struct InstalledNat {
    explicit InstalledNat(VpnNatResults* n) { VpnNatResults::Set(n); }
    ~InstalledNat() { VpnNatResults::Set(nullptr); }
};

bool Logged(const LogCapture& log, const std::string& text) {
    for (const auto& line : log.Lines())
        if (line.second.find(text) != std::string::npos) return true;
    return false;
}

// Alice's handler with real links; its connect holds the handshake until the link has gone on
// from its TCP connection (ConnectionFormed logged) or 500 ms pass.
class OrderHandler : public handshaketest::TestHandler {
public:
    OrderHandler(int listener, const LogCapture& log) : mListener(listener), mLog(log) {}
    ~OrderHandler() override {
        if (link != nullptr) {
            link->CloseSocket();
            // The delayed check lets its reference go once it sees the close.
            testsupport::WaitFor([&] { return link->GetRefCount() == 1; }, 10000);
            // Given to the clean-up pass while still held: once the last reference goes, a pass may
            // delete it at any moment.
            BaseThread::RemoveThread(link);
            BaseThread::ReleaseInstance(link, "");
        }
        if (accepted != -1) ::close(accepted);
    }

    VpnSocket* link = nullptr;
    int accepted = -1;
    bool formedBeforeUdpPlaced = false;

protected:
    VpnSocket* NewVpnSocket(const VpnLinkParams& params, int mode, std::uint16_t port, bool tcpOnly,
                            std::uint32_t natMode) override {
        link = VpnHandshakeHandler::NewVpnSocket(params, mode, port, tcpOnly, natMode);
        link->GetInstance();
        return link;
    }
    bool ConnectVpnSocket(VpnSocket* socket, const tav::IPAddr& address, std::uint16_t port) override {
        if (!VpnHandshakeHandler::ConnectVpnSocket(socket, address, port)) return false;
        if (Readable(mListener, 2000)) accepted = ::accept4(mListener, nullptr, nullptr, SOCK_CLOEXEC);
        formedBeforeUdpPlaced = testsupport::WaitFor([&] { return Logged(mLog, kFormed); }, 500);
        return true;
    }

private:
    static constexpr const char* kFormed = "VpnSocket::ConnectionFormed: ";
    int mListener;
    const LogCapture& mLog;
};

class VpnInitiateOkOrder : public ::testing::Test {
protected:
    void SetUp() override {
        BaseOsUtils::SetDefaultHKey(mHome.Path() + "/settings.ini");
        RegisterProtocolDecoders();
        NetworkAdapter first;  // the force-relay setting is read now
        mOldForceRelay = NetworkAdapter::forceRelay;
        NetworkAdapter::forceRelay = false;
    }
    void TearDown() override {
        NetworkAdapter::forceRelay = mOldForceRelay;
        BaseOsUtils::SetDefaultHKey("");
    }

    testsupport::TempHome mHome;
    handshaketest::FakeClock mClock;
    handshaketest::LinkSocket mCsLink;
    bool mOldForceRelay = false;
};

TEST_F(VpnInitiateOkOrder, TheRequestConnectWaitsForTheNatMappedUdpSide) {
    Fd listener(BoundLoopback(SOCK_STREAM));
    ASSERT_NE(listener.fd, -1);
    ASSERT_EQ(::listen(listener.fd, 4), 0);
    Fd peerUdp(BoundLoopback(SOCK_DGRAM));  // bob's NAT-mapped endpoint
    ASSERT_NE(peerUdp.fd, -1);
    LoopbackNat nat;
    InstalledNat installed(&nat);
    LogCapture log;

    OrderHandler alice(listener.fd, log);
    alice.myBlocks = {AddressBlock(Ip("100.72.0.7"), 16)};
    alice.primary = Ip("127.0.0.1");
    handshaketest::TestHandler bob;
    bob.myBlocks = {AddressBlock(Ip("100.72.0.3"), 16)};
    bob.primary = Ip("198.18.0.2");

    alice.SendInitiateConnection(nullptr, kAlice, kBob, {}, tav::IPAddr(), true);
    auto request = alice.Take<InitiateConnection>(mtype::InitiateConnection);
    ASSERT_NE(request, nullptr);
    ASSERT_NE(nat.mappedFd, -1);
    request->isValidSignature = true;
    bob.HandleInitiateConnection(*request, &mCsLink, Ip("198.18.0.1"), true);
    auto ok = bob.Take<InitiateOK>(mtype::InitiateOK);
    ASSERT_NE(ok, nullptr);
    // NAT traversal beside the relay's TCP path, with a new UDP relay port on offer.
    ok->connectAtTcpAddress = Ip("127.0.0.1");
    ok->connectAtTcpPort = BoundPort(listener.fd);
    ok->connectAtUdpAddress = Ip("127.0.0.1");
    ok->connectAtUdpPort = BoundPort(peerUdp.fd);
    ok->mNatTraversalMode = VpnSocket::NAT_BOTH_SIDES;
    ok->mSupportNewUdpRelaySocket = true;

    alice.HandleInitiateOK(*ok, &mCsLink, true);
    ASSERT_NE(alice.link, nullptr);
    ASSERT_NE(alice.accepted, -1) << "the link never dialled";
    EXPECT_FALSE(alice.formedBeforeUdpPlaced) << "the link went on before its UDP side was placed";

    // The link goes on once the handshake is done with it: its RequestConnect is built with the
    // NAT endpoint in place, and the relay's UDP path is not opened.
    ASSERT_TRUE(testsupport::WaitFor([&] { return Logged(log, "VpnSocket::StartConnect: Sent RequestConnect"); }, 3000));
    EXPECT_EQ(alice.link->GetNatInfo().mode, VpnSocket::NAT_BOTH_SIDES);
    EXPECT_EQ(alice.link->GetNatInfo().port, BoundPort(peerUdp.fd));
    EXPECT_EQ(alice.link->GetUdpDestination().mPort, BoundPort(peerUdp.fd));
    int formed = 0, relayOpened = 0;
    for (const auto& [level, text] : log.Lines()) {
        if (text.find("VpnSocket::ConnectionFormed: ") != std::string::npos) {
            ++formed;
            EXPECT_NE(text.find("NatMode: NAT supported"), std::string::npos) << text;
        }
        if (text.find("SendOpenUdpRelay") != std::string::npos) ++relayOpened;
    }
    EXPECT_EQ(formed, 1);
    EXPECT_EQ(relayOpened, 0);
    EXPECT_EQ(alice.link->GetUdpState(), VpnSocket::CreatedSocket);
}

}  // namespace
