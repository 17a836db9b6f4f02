// The secure link without a peer: state texts, the byte budgets, dispatch and sends outside the
// ready state, and a link whose flags ask for no handshake.

#include "LinkLogCapture.h"
#include "LinkTestSupport.h"

#include "BaseThread.h"
#include "KeepAlive.h"
#include "LinkParams.h"
#include "SslCommand.h"
#include "SslEncapsulatedMessage.h"
#include "SslSocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

using linktest::LinkLogCapture;

namespace {

// Holds one reference of a link that never runs and closes it at the end.
struct Held {
    // The extra reference keeps the link valid while a test reads its state after the link has
    // closed itself. Every test here that builds a link goes through this holder, and calls on the
    // link go through operator->.
    explicit Held(SslSocket* s) : link(s) { link->GetInstance(); }
    // Closing comes before the release: giving back the reference may end the link's life, so
    // nothing may touch the pointer afterwards.
    ~Held() {
        link->CloseSocket();
        BaseThread::ReleaseInstance(link, "");
    }
    SslSocket* operator->() const { return link; }
    SslSocket* link;
};

// The first name is the link's own, the third the one it expects of its peer; FreshLink checks
// both. Passing 0 for the flags gives a link that is neither client nor server.
SslSocket* NewLink(int flags = OsSslSocket::kFlagClient) {
    return new SslSocket(false, flags, LinkParams("dev.user1.reg.tcom", 7, "srv.user2.reg.tcom", nullptr));
}

// Resets the budgets around a test.
struct Budgets {
    // Both directions get the same limit and the same starting count, so a test can charge one and
    // use the other to show that it did not move.
    Budgets(uint32_t limit, uint32_t used) {
        SslSocket::mExportEncryptByteLimit = limit;
        SslSocket::mExportDecryptByteLimit = limit;
        SslSocket::mBytesEncrypted = used;
        SslSocket::mBytesDecrypted = used;
    }
    // The budgets are static and outlive the test. A limit of 0 switches the check off, so tests
    // that run later in the same process are not held back by a leftover limit.
    ~Budgets() {
        SslSocket::mExportEncryptByteLimit = 0;
        SslSocket::mExportDecryptByteLimit = 0;
        SslSocket::mBytesEncrypted = 0;
        SslSocket::mBytesDecrypted = 0;
    }
};

// The two lookups differ at the edges: GetStateStr reads the link's current state and has one text
// for 0 and for numbers outside the table, while GetSocketStateString takes the number itself and
// tells 0 (UNKNOWN) from -1, 10 and 100 (UNDEFINED).
TEST(SslSocketTest, StateTexts) {
    const struct {
        int state;
        const char* str;
        const char* socketStr;
    } cases[] = {
        {-1, "SSL_UNKNOWN", "UNDEFINED"},
        {0, "SSL_UNKNOWN", "UNKNOWN"},
        {1, "SSL_SERVER_DO_HANDSHAKE", "SERVER DO HANDSHAKE"},
        {2, "SSL_CLIENT_DO_HANDSHAKE", "CLIENT DO HANDSHAKE"},
        {3, "SSL_SOCKET_INIT", "SOCKET INIT"},
        {4, "SSL_SOCKET_CONNECTING", "SOCKET CONNECTING"},
        {5, "SSL_SOCKET_READY", "SOCKET READY"},
        {6, "SSL_CONNECT_FAILED", "SOCKET CONNECT FAILED"},
        {7, "SSL_ACCEPT_FAILED", "SOCKET ACCEPT FAILED"},
        {8, "SSL_CLOSE_SOCKET", "CLOSE SOCKET"},
        {9, "SSL_CLOSING_SOCKET", "CLOSING SOCKET"},
        {10, "SSL_UNKNOWN", "UNDEFINED"},
        {100, "SSL_UNKNOWN", "UNDEFINED"},
    };
    Held link(NewLink());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        link->SetState(c.state);
        EXPECT_EQ(link->GetStateStr(), c.str);
        EXPECT_EQ(SslSocket::GetSocketStateString(c.state), c.socketStr);
    }
}

// The numbers are OpenSSL's SSL_get_error results, such as 2 for SSL_ERROR_WANT_READ and 6 for
// SSL_ERROR_ZERO_RETURN. Values without a text of their own, here 9 and -1, share the fallback.
TEST(SslSocketTest, TlsErrorTexts) {
    EXPECT_EQ(OsSslSocket::GetSslError(0), "Error none");
    EXPECT_EQ(OsSslSocket::GetSslError(2), "Want read, read more data needed.");
    EXPECT_EQ(OsSslSocket::GetSslError(6), "Connection closed.");
    EXPECT_EQ(OsSslSocket::GetSslError(8), "Accept did not complete, call accept again.");
    EXPECT_EQ(OsSslSocket::GetSslError(9), "Unknown error.");
    EXPECT_EQ(OsSslSocket::GetSslError(-1), "Unknown error.");
}

TEST(SslSocketTest, BudgetMustStayBelowItsLimit) {
    {
        // Limit 0 means unlimited: a block of 1 GiB passes although 12345 bytes are already
        // counted.
        Budgets b(0, 12345);
        EXPECT_TRUE(SslSocket::OkToEncrypt(1u << 30, false));
        EXPECT_TRUE(SslSocket::OkToDecrypt(1u << 30, false));
    }
    {
        Budgets b(100, 60);
        LinkLogCapture log;
        // 60 + 40 reaches 100 exactly, and reaching the limit already counts as exceeding it. The
        // log line gives the block size, the bytes used and the limit, in that order.
        EXPECT_FALSE(SslSocket::OkToEncrypt(40, false));
        EXPECT_EQ(log.Count(Log::ERR, "OkToEncrypt failed: 40 60 100"), 1);
        EXPECT_FALSE(SslSocket::OkToDecrypt(40, false));
        EXPECT_EQ(log.Count(Log::ERR, "OkToDecrypt failed: 40 60 100"), 1);
        // 60 + 39 = 99 still fits. This also shows that the refused 40 was not charged, since 100
        // + 39 would have failed. The decrypt count stays at 60 because its one request was
        // refused and encryption has its own counter.
        EXPECT_TRUE(SslSocket::OkToEncrypt(39, false));
        EXPECT_EQ(SslSocket::mBytesEncrypted.load(), 99u);
        EXPECT_EQ(SslSocket::mBytesDecrypted.load(), 60u);
    }
    {
        // A block larger than the whole budget goes at the start of a period rather than never.
        Budgets b(100, 0);
        EXPECT_TRUE(SslSocket::OkToEncrypt(500, false));
        // The 500 bytes were charged in full, so even a single byte is refused until the count is
        // cleared.
        EXPECT_FALSE(SslSocket::OkToEncrypt(1, false));
    }
}

TEST(SslSocketTest, WaitingBudgetGoesOnOnceThePeriodIsCleared) {
    Budgets b(100, 99);
    // Plays the part of the periodic reset. 99 + 50 is over the limit of 100, so the request below
    // can pass only after this thread has zeroed the counter.
    std::thread tick([] {
        BaseThread::ThreadSleep(200);
        SslSocket::mBytesEncrypted = 0;
    });
    // With true the call waits for room where false would return at once. A failure here must not
    // leave the test early, since the thread still has to be joined.
    EXPECT_TRUE(SslSocket::OkToEncrypt(50, true));
    tick.join();
    // 50 and not 149: the block is charged once, to the new period.
    EXPECT_EQ(SslSocket::mBytesEncrypted.load(), 50u);
}

TEST(SslSocketTest, FreshLink) {
    Held link(NewLink());
    EXPECT_EQ(link->GetState(), SslSocket::SSL_SOCKET_INIT);
    EXPECT_EQ(link->GetMyClassName(), "SslSocket");
    EXPECT_EQ(link->GetLocalName(), "dev.user1.reg.tcom");
    std::string mine;
    EXPECT_TRUE(link->GetMyName(mine));
    EXPECT_EQ(mine, "dev.user1.reg.tcom");
    EXPECT_TRUE(link->ValidateCommonName("srv.user2.reg.tcom"));
    EXPECT_FALSE(link->ValidateCommonName("srv.user3.reg.tcom"));
    // Makes the link accept the very name it refused just above.
    EXPECT_TRUE(link->PutRemoteCommonName("srv.user3.reg.tcom"));
    EXPECT_TRUE(link->ValidateCommonName("srv.user3.reg.tcom"));
    EXPECT_GE(link->GetUptime(), 0);
    link->ConnectionLost();
    EXPECT_EQ(link->GetUptime(), 0);
    EXPECT_FALSE(link->GetSocketConnectTimeout());
    EXPECT_EQ(link->GetProtocolVersion(), "NOT-CONNECTED");
    // Moves the state from SOCKET_INIT to SOCKET_CONNECTING without any socket; later tests use it
    // for the same purpose.
    link->SetConnectAt();
    EXPECT_EQ(link->GetState(), SslSocket::SSL_SOCKET_CONNECTING);
    EXPECT_EQ(link->tcpTimeoutSecs.load(), 15u);
    EXPECT_EQ(link->udpTimeoutSecs.load(), 15u);
    EXPECT_EQ(link->mRawMode, 1u);
}

TEST(SslSocketTest, SendsOutsideTheReadyStateFail) {
    Held link(NewLink());
    LinkLogCapture log;
    EXPECT_FALSE(link->SendMessage(KeepAlive(0), Socket::TRANSPORT_TCP));
    // Counted before the other attempts, so that their log lines cannot change the result.
    EXPECT_EQ(log.Count(Log::ERR, "SslSocket::SendMessage KeepAlive on socket SslSocket not ready, state: SSL_SOCKET_INIT"), 1);
    Binary b;
    KeepAlive(0).Pack(b);
    EXPECT_FALSE(link->SendMessage(b, Socket::TRANSPORT_TCP));
    EXPECT_FALSE(link->ForwardMessage(KeepAlive(0), true));
    EXPECT_EQ(link->Send(KeepAlive(0), Socket::TRANSPORT_TCP), SslSocket::kSendFailed);
    EXPECT_EQ(log.Count(Log::ERR, "SslSocket::SendMessage failed."), 1);
    EXPECT_EQ(link->GetState(), SslSocket::SSL_CLOSING_SOCKET);
}

TEST(SslSocketTest, ReadyLinkWithoutTcpCannotSend) {
    Held link(NewLink());
    // Set by hand, with no handshake behind it, so the sends get past the state check and run into
    // the missing connection instead.
    link->SetState(SslSocket::SSL_SOCKET_READY);
    Binary b;
    KeepAlive(0).Pack(b);
    // Encapsulated over the missing TCP side: -6, so false.
    EXPECT_FALSE(link->SendMessage(b, Socket::TRANSPORT_TCP));
    EXPECT_EQ(link->SendEncryptedData(std::string("x"), Socket::TRANSPORT_TCP, true), SslSocket::kEncryptedSendFailed);
    LinkLogCapture log;
    // No TLS object exists yet. Write and read each notice that, log it and report failure in
    // their own way: false for the write, -1 for the read.
    EXPECT_FALSE(link->SslWrite(reinterpret_cast<const unsigned char*>("x"), 1));
    EXPECT_EQ(log.Count(Log::INFO, "Error: SslWrite attempted to write with ssl == NULL"), 1);
    unsigned char buf[8];
    EXPECT_EQ(link->SslRead(buf, sizeof buf), -1);
    EXPECT_EQ(log.Count(Log::INFO, "Error: SslRead attempted to read with ssl == NULL"), 1);
}

TEST(SslSocketTest, DispatchByState) {
    {
        // Not ready: the message is freed without effect.
        Held link(NewLink());
        // HandleMessage takes over the message, so each one is created with new and not used again
        // by the test.
        link->HandleMessage(new SslCommand(SslCommand::Disconnect, nullptr, 0), true);
        EXPECT_EQ(link->GetState(), SslSocket::SSL_SOCKET_INIT);
        link->SetConnectAt();
        link->HandleMessage(new KeepAlive(0), true);
        EXPECT_EQ(link->GetState(), SslSocket::SSL_SOCKET_CONNECTING);
    }
    {
        // Close requested: the next message closes the link.
        Held link(NewLink());
        link->SetState(SslSocket::SSL_CLOSE_SOCKET);
        link->HandleMessage(new KeepAlive(0), true);
        EXPECT_EQ(link->GetState(), SslSocket::SSL_CLOSING_SOCKET);
    }
    {
        // Ready: the disconnect command closes the link; other codes are ignored.
        Held link(NewLink());
        link->SetState(SslSocket::SSL_SOCKET_READY);
        // The cast makes a command code other than Disconnect. The link must stay ready, because
        // the same link then receives the real Disconnect.
        link->HandleMessage(new SslCommand(static_cast<SslCommand::Command>(2), nullptr, 0), true);
        EXPECT_EQ(link->GetState(), SslSocket::SSL_SOCKET_READY);
        LinkLogCapture log;
        link->HandleMessage(new SslCommand(SslCommand::Disconnect, nullptr, 0), true);
        EXPECT_EQ(link->GetState(), SslSocket::SSL_CLOSING_SOCKET);
        EXPECT_EQ(log.Count(Log::EVENT, "SslSocket::HandleSslCommand Disconnect SslSocket"), 1);
    }
    {
        // Raw data in the close-requested state closes too.
        Held link(NewLink());
        link->SetState(SslSocket::SSL_CLOSE_SOCKET);
        link->HandleRaw("x", 1, true);
        EXPECT_EQ(link->GetState(), SslSocket::SSL_CLOSING_SOCKET);
    }
}

TEST(SslSocketTest, EncapsulatedDisconnectIsUnwrapped) {
    linktest::RegisterLinkMessages();
    Held link(NewLink());
    link->SetState(SslSocket::SSL_SOCKET_READY);
    SslCommand c(SslCommand::Disconnect, nullptr, 0);
    Binary b;
    c.Pack(b);
    // A message nested in an encapsulated one is never taken.
    SslEncapsulatedMessage nested(b);
    Binary nb;
    nested.Pack(nb);
    // Two layers deep: the packed command sits in one wrapper, whose packed bytes sit in a second.
    // This goes first, while the link is still ready, so a wrongly accepted command would show as
    // a state change.
    link->HandleMessage(new SslEncapsulatedMessage(nb), true);
    EXPECT_EQ(link->GetState(), SslSocket::SSL_SOCKET_READY);
    // The same command bytes in a single wrapper do close the link, so it was the nesting that
    // stopped them before.
    link->HandleMessage(new SslEncapsulatedMessage(b), true);
    EXPECT_EQ(link->GetState(), SslSocket::SSL_CLOSING_SOCKET);
}

TEST(SslSocketTest, NoHandshakeWithoutClientOrServerFlag) {
    Held link(NewLink(0));
    // The socket is never connected; the link is only handed the descriptor together with a peer
    // address, so no peer has to exist.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(9);
    inet_pton(AF_INET, "198.18.0.1", &peer.sin_addr);
    ASSERT_TRUE(link->SetTcpSocket(fd, reinterpret_cast<const sockaddr*>(&peer)));
    link->SetConnectAt();
    // Reports success, yet the state stays at SOCKET_CONNECTING and enters neither handshake
    // state.
    EXPECT_TRUE(link->ConnectionFormed());
    EXPECT_EQ(link->GetState(), SslSocket::SSL_SOCKET_CONNECTING);
    // The port was stored in network byte order through htons and comes back in host order.
    EXPECT_EQ(link->GetPeerPort(), 9);
    EXPECT_EQ(link->GetPeerAddress().GetStr(), "198.18.0.1");
}

}  // namespace
