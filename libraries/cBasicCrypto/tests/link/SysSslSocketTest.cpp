// The secure link between real processes and real TLS peers, in network namespaces of their own.
//
//   ns A (this process: client link, flags 0x1)        ns B (forked process: server link, 0x2)
//   198.18.30.1  --------------------- veth ---------------------  198.18.30.2:7601
//
// The openssl and nc peers run on the loopback of a namespace of their own.

#include "LinkTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

using namespace linktest;
using testsupport::NetNs;
using testsupport::Veth;
using testsupport::WaitFor;

namespace {

constexpr const char* kClientAddr = "198.18.30.1";
constexpr const char* kServerAddr = "198.18.30.2";
constexpr uint16_t kLinkPort = 7601;
constexpr uint16_t kLoopPort = 7602;
constexpr uint32_t kMessages = 10000;

tav::IPAddr Ip(const char* text) {
    tav::IPAddr a;
    EXPECT_TRUE(a.Put(text));
    return a;
}

// What the forked server and the test tell each other.
struct Exchange {
    std::atomic<bool> listening{false};
    std::atomic<bool> serverDone{false};
    std::atomic<int> pid{0};
    std::atomic<int> step{0};  // where the server stopped (for the failure message)
};

class SysSslLinkTest : public LinkTest {
protected:
    // The server process: one accepted link. With bulk, it sends kMessages numbers and waits for
    // the client's kMessages in order; then it waits until its link has closed.
    static int ServeOneLink(Exchange* ex, bool bulk) {
        ex->pid = static_cast<int>(::getpid());
        auto* listener = new LinkListener(kLinkPort, kServerName, kServerCertId);
        HeldListener held(listener);
        if (!listener->Listen(false)) return 10;
        ex->listening = true;
        ex->step = 1;
        if (!WaitFor([&] { return listener->First() != nullptr && listener->First()->GetState() == 5; }, 60000))
            return 11;
        TestLink* link = listener->First();
        // The accepting link takes the name of the client's certificate.
        if (link->GetRemoteName() != kClientName) return 12;
        ex->step = 2;
        if (bulk) {
            for (uint32_t i = 0; i < kMessages; ++i)
                if (!link->SendNumber(i)) return 13;
            ex->step = 3;
            if (!WaitFor([&] { return link->Numbers().size() >= kMessages; }, 300000)) return 14;
            if (!InOrder(link->Numbers(), kMessages)) return 15;
            ex->serverDone = true;
        }
        ex->step = 4;
        // Closed by the client's disconnect command (or, stopped, by its own time-out).
        if (!WaitFor([&] { return link->GetState() == SslSocket::SSL_CLOSING_SOCKET; }, 120000)) return 16;
        return 0;
    }

    // Starts the server process on a thread; returns once it listens.
    std::thread StartServer(NetNs& ns, Exchange* ex, bool bulk, int& rc) {
        std::thread t([&ns, ex, bulk, &rc] { rc = ns.ForkIn([ex, bulk] { return ServeOneLink(ex, bulk); }); });
        EXPECT_TRUE(WaitFor([&] { return ex->listening.load(); }, 30000));
        return t;
    }
};

TEST_F(SysSslLinkTest, MutualTlsCarriesTenThousandMessagesEachWayInOrder) {
    NetNs a, b;
    Veth veth(a, kClientAddr, b, kServerAddr);
    SharedBlock<Exchange> ex;
    int serverRc = -1;
    std::thread server = StartServer(b, ex.get(), true, serverRc);
    a.RunOnThread([&] {
        HeldLink link(new TestLink(OsSslSocket::kFlagClient, LinkParams(kClientName, kClientCertId, kServerName, nullptr)));
        ASSERT_TRUE(link->Connect(Ip(kServerAddr), kLinkPort));
        ASSERT_TRUE(WaitFor([&] { return link->GetState() == SslSocket::SSL_SOCKET_READY; }, 30000))
            << link->GetStateStr();
        EXPECT_EQ(link->GetRemoteName(), kServerName);
        EXPECT_EQ(link->GetPeerPort(), kLinkPort);
        EXPECT_EQ(link->GetPeerAddress().GetStr(), kServerAddr);
        const std::string protocol = link->GetProtocolVersion();
        EXPECT_EQ(protocol, "TLSv1.3");
        for (uint32_t i = 0; i < kMessages; ++i) ASSERT_TRUE(link->SendNumber(i)) << i;
        ASSERT_TRUE(WaitFor([&] { return link->Numbers().size() >= kMessages; }, 300000)) << link->Numbers().size();
        EXPECT_TRUE(InOrder(link->Numbers(), kMessages));
        ASSERT_TRUE(WaitFor([&] { return ex->serverDone.load(); }, 300000)) << "server step " << ex->step.load();
        // SslCommand(1): the server closes its link; this end sees the connection end.
        link->SendDisconnect();
        EXPECT_TRUE(WaitFor([&] { return link->GetState() == SslSocket::SSL_CLOSING_SOCKET; }, 30000));
    });
    server.join();
    EXPECT_EQ(serverRc, 0) << "server step " << ex->step.load();
    // Each end saved the other's verified certificate.
    EXPECT_FALSE(PeerStore().empty());
}

// A ClientHello made ahead belongs to the session it was made on: a client whose context (and
// session) is built again before its handshake makes a new ClientHello, and the handshake
// completes on it; nothing made ahead is sent. A server end makes none.
class HelloAheadThenRebuiltLink : public TestLink {
public:
    using TestLink::TestLink;
    bool ClientConnectionFormed() override {
        made = SslInitContext(kClientName, kClientCertId) && PrepareClientHello();
        return TestLink::ClientConnectionFormed();  // builds the context again, then connects
    }
    std::atomic<bool> made{false};
};

TEST_F(SysSslLinkTest, AClientHelloMadeAheadGoesWithItsSessionAndAServerMakesNone) {
    NetNs ns;
    ns.RunOnThread([&] {
        HeldListener listener(new LinkListener(kLoopPort, kServerName, kServerCertId));
        ASSERT_TRUE(listener->Listen(true));
        const unsigned long before = OsSslSocket::HellosSentAhead();
        auto* client = new HelloAheadThenRebuiltLink(OsSslSocket::kFlagClient,
                                                     LinkParams(kClientName, kClientCertId, kServerName, nullptr));
        HeldLink link(client);
        ASSERT_TRUE(link->Connect(Loopback(), kLoopPort));
        ASSERT_TRUE(Up(link.link)) << link->GetStateStr();
        EXPECT_TRUE(client->made.load());
        EXPECT_EQ(OsSslSocket::HellosSentAhead(), before);
        EXPECT_EQ(link->GetRemoteName(), kServerName);
        ASSERT_TRUE(WaitFor([&] { return listener->First() != nullptr && listener->First()->GetState() == 5; }, 30000));
        TestLink* server = listener->First();
        EXPECT_FALSE(server->PrepareClientHello());
        // The link works both ways after the handshake.
        ASSERT_TRUE(link->SendNumber(7));
        ASSERT_TRUE(WaitFor([&] { return server->Numbers().size() == 1; }, 30000));
        EXPECT_EQ(server->Numbers()[0], 7u);
    });
}

TEST_F(SysSslLinkTest, KeepAliveAfterSevenQuietSecondsAndTimeOutOfAStoppedPeer) {
    NetNs a, b;
    Veth veth(a, kClientAddr, b, kServerAddr);
    SharedBlock<Exchange> ex;
    int serverRc = -1;
    std::thread server = StartServer(b, ex.get(), false, serverRc);
    a.RunOnThread([&] {
        HeldLink link(new TestLink(OsSslSocket::kFlagClient, LinkParams(kClientName, kClientCertId, kServerName, nullptr)));
        ASSERT_TRUE(link->Connect(Ip(kServerAddr), kLinkPort));
        ASSERT_TRUE(WaitFor([&] { return link->GetState() == SslSocket::SSL_SOCKET_READY; }, 30000));
        ASSERT_TRUE(link->SendNumber(1));
        ASSERT_TRUE(WaitFor([&] { return link->firstKeepAliveMs.load() != 0; }, 30000));
        // Nothing but keep-alives has left for the idle period before the first one.
        EXPECT_GE(link->firstKeepAliveMs.load() - link->sendBeforeKeepAliveMs.load(), 7000);
        // The peer answers: the answer counts as a receipt.
        ASSERT_TRUE(WaitFor([&] { return link->GetLastRoundTripMs() >= 0 && link->lastReceiptMs.load() > link->firstKeepAliveMs.load(); }, 30000));

        // The peer stops answering: the link closes once its time-out has passed since the last
        // receipt, however many keep-alives it sends meanwhile.
        ASSERT_GT(ex->pid.load(), 0);
        ASSERT_EQ(::kill(ex->pid.load(), SIGSTOP), 0);
        const bool closed = WaitFor([&] { return link->GetState() == SslSocket::SSL_CLOSING_SOCKET; }, 60000);
        ::kill(ex->pid.load(), SIGCONT);
        ASSERT_TRUE(closed);
        EXPECT_GE(link->closedMs.load() - link->lastReceiptMs.load(), SslSocket::kLinkTimeoutSecs * 1000);
    });
    server.join();
    EXPECT_EQ(serverRc, 0) << "server step " << ex->step.load();
}

TEST_F(SysSslLinkTest, ByteBudgetPacesABulkTransferThatArrivesIntact) {
    NetNs ns;
    constexpr uint32_t kLimit = 1 << 20;
    constexpr unsigned kBlock = SslMessage::kMaxLength;
    constexpr uint64_t kTotal = 50ull << 20;
    const uint32_t blocks = static_cast<uint32_t>((kTotal + kBlock - 1) / kBlock);
    ns.RunOnThread([&] {
        HeldListener listener(new LinkListener(kLinkPort, kServerName, kServerCertId));
        ASSERT_TRUE(listener->Listen(true));
        HeldLink link(new TestLink(OsSslSocket::kFlagClient, LinkParams(kClientName, kClientCertId, kServerName, nullptr)));
        ASSERT_TRUE(link->Connect(Ip("127.0.0.1"), kLinkPort));
        ASSERT_TRUE(WaitFor([&] { return link->GetState() == SslSocket::SSL_SOCKET_READY; }, 30000));
        ASSERT_TRUE(WaitFor([&] { return listener->First() && listener->First()->GetState() == 5; }, 30000));
        TestLink* peer = listener->First();

        // The service host's tick, twice a second: what each period used, then a fresh period.
        std::atomic<bool> stop{false};
        std::atomic<uint32_t> maxEncrypted{0}, maxDecrypted{0}, ticks{0};
        SslSocket::mBytesEncrypted = 0;
        SslSocket::mBytesDecrypted = 0;
        SslSocket::mExportEncryptByteLimit = kLimit;
        SslSocket::mExportDecryptByteLimit = kLimit;
        std::thread tick([&] {
            while (!stop) {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                const uint32_t e = SslSocket::mBytesEncrypted.exchange(0);
                const uint32_t d = SslSocket::mBytesDecrypted.exchange(0);
                maxEncrypted = std::max(maxEncrypted.load(), e);
                maxDecrypted = std::max(maxDecrypted.load(), d);
                ++ticks;
            }
        });
        std::vector<unsigned char> bytes(kBlock);
        bool sent = true;
        for (uint32_t n = 0; n < blocks && sent; ++n) {
            for (size_t i = 0; i < kBlock; ++i) bytes[i] = PatternByte(n, i);
            sent = link->Send(SslMessage(bytes), Socket::TRANSPORT_TCP) == SslSocket::kSendOk;
        }
        EXPECT_TRUE(sent);
        const bool all = WaitFor([&] { return peer->bulkBlocks.load() >= blocks; }, 180000);
        stop = true;
        tick.join();
        SslSocket::mExportEncryptByteLimit = 0;
        SslSocket::mExportDecryptByteLimit = 0;
        ASSERT_TRUE(all) << peer->bulkBlocks.load() << " of " << blocks;
        EXPECT_EQ(peer->bulkDamaged.load(), 0u);
        EXPECT_EQ(peer->bulkBytes.load(), static_cast<uint64_t>(blocks) * kBlock);
        // No period went past the budget, so the transfer took at least one period per budget.
        EXPECT_LE(maxEncrypted.load(), kLimit);
        EXPECT_LE(maxDecrypted.load(), kLimit);
        EXPECT_GE(ticks.load(), kTotal / kLimit - 1);
    });
}

// Client links against programs that are not links of ours, on the loopback of a namespace.
class SysSslPeerTest : public SysSslLinkTest {
protected:
    // Runs a client link that expects `expected` against 127.0.0.1:kLoopPort; returns it failed.
    void ExpectClientFails(const NetNs& ns, const std::string& expected, long long* tookMs = nullptr) {
        ns.RunOnThread([&] {
            HeldLink link(new TestLink(OsSslSocket::kFlagClient, LinkParams(kClientName, kClientCertId, expected, nullptr)));
            const long long start = NowMs();
            ASSERT_TRUE(link->Connect(Ip("127.0.0.1"), kLoopPort));
            ASSERT_TRUE(WaitFor([&] { return link->failedState.load() != -1; }, 30000));
            if (tookMs != nullptr) *tookMs = NowMs() - start;
            EXPECT_EQ(link->failedState.load(), SslSocket::SSL_CONNECT_FAILED);
            EXPECT_EQ(link->GetProtocolVersion(), "NOT-CONNECTED");
            EXPECT_TRUE(WaitFor([&] { return link->GetState() == SslSocket::SSL_CLOSING_SOCKET; }, 10000));
        });
    }
    void WaitListening(const std::string& out) {
        ASSERT_TRUE(WaitFor([&] { return ReadAll(out).find("ACCEPT") != std::string::npos; }, 20000)) << ReadAll(out);
    }
};

TEST_F(SysSslPeerTest, ServerWhoseNameIsNotTheExpectedOneIsRefusedAndNotSaved) {
    NetNs ns;
    const std::string out = W("s_server.out");
    Spawned server(ns, "openssl s_server -www -accept " + std::to_string(kLoopPort) + " -cert " + tp.Pem("srv") + " -key " +
                           tp.KeyPath("srv"),
                   out);
    WaitListening(out);
    {
        LinkLogCapture log;
        ExpectClientFails(ns, "other.user3.reg.tcom");
        EXPECT_EQ(log.Count(Log::ERR, "SslConnect: SSL_connect failed"), 0) << ReadAll(out);
    }
    EXPECT_TRUE(PeerStore().empty());
}

TEST_F(SysSslPeerTest, ServerOfAnUnknownAuthorityIsRefused) {
    tp.Make("evilroot", "evil.test", 16, 0x99, "", true);
    tp.Make("evilsrv", kServerName, 1, kServerCertId, "evilroot", false);
    NetNs ns;
    const std::string out = W("s_server.out");
    Spawned server(ns, "openssl s_server -www -accept " + std::to_string(kLoopPort) + " -cert " + tp.Pem("evilsrv") +
                           " -key " + tp.KeyPath("evilsrv"),
                   out);
    WaitListening(out);
    LinkLogCapture log;
    ExpectClientFails(ns, kServerName);
    EXPECT_EQ(log.Count(Log::ERR, "SslConnect: SSL_connect failed, error: SSL library error."), 1);
    EXPECT_TRUE(PeerStore().empty());
}

// A second PKI of the same names (root, registrar, signer, server), its root put into the root
// file beside the real one (the device's own identity must still stand, so its registrar files
// stay): the handshake refuses its server, as only the root the trust file pins is an anchor.
TEST_F(SysSslPeerTest, ServerOfASecondPkiOfTheSameNamesPutIntoTheRootFileIsRefused) {
    tp.Make("root2", trusttest::kRoot, 16, 0x11, "", true);
    tp.Make("regroot2", "reg.tcom", 32, 0x21, "root2", true);
    tp.Make("signer2", "signer.reg.tcom", 64, 0x41, "regroot2", true);
    tp.Make("srv2", kServerName, 1, kServerCertId, "signer2", false);
    InstallRoots({"root2", "root"});
    const std::string chain = W("chain2.pem");
    cryptotest::WriteText(chain, cryptotest::ReadText(tp.Pem("signer2")) + cryptotest::ReadText(tp.Pem("regroot2")));
    NetNs ns;
    const std::string out = W("s_server.out");
    Spawned server(ns, "openssl s_server -www -accept " + std::to_string(kLoopPort) + " -cert " + tp.Pem("srv2") +
                           " -key " + tp.KeyPath("srv2") + " -cert_chain " + chain,
                   out);
    WaitListening(out);
    LinkLogCapture log;
    ExpectClientFails(ns, kServerName);
    EXPECT_GE(log.Count(Log::ERR, "is not a pinned root, not trusted"), 1) << log.All();
    EXPECT_TRUE(PeerStore().empty());
}

TEST_F(SysSslPeerTest, PeerThatNeverAnswersFailsAfterTheHandshakeWait) {
    NetNs ns;
    const std::string out = W("nc.out");
    Spawned silent(ns, "nc -l -k 127.0.0.1 " + std::to_string(kLoopPort), out);
    ASSERT_TRUE(WaitFor([&] { return ns.Exec("ss -ltn | grep -q ':" + std::to_string(kLoopPort) + "'").status == 0; }, 20000));
    LinkLogCapture log;
    long long took = 0;
    ExpectClientFails(ns, kServerName, &took);
    EXPECT_GE(took, static_cast<long long>(OsSslSocket::kSslWaitMs));
    EXPECT_EQ(log.Count(Log::ERR, "OsSslSocket::SslConnect wanting more data, waiting 3000 msec: [Wait timed out]"), 1);
}

TEST_F(SysSslPeerTest, OwnIdentityThatIsNotValidStopsTheLinkBeforeTheHandshake) {
    NetNs ns;
    const std::string out = W("s_server.out");
    Spawned server(ns, "openssl s_server -www -accept " + std::to_string(kLoopPort) + " -cert " + tp.Pem("srv") +
                           " -key " + tp.KeyPath("srv"),
                   out);
    WaitListening(out);
    LinkLogCapture log;
    ns.RunOnThread([&] {
        HeldLink link(new TestLink(OsSslSocket::kFlagClient, LinkParams("nobody.user9.reg.tcom", 5, kServerName, nullptr)));
        ASSERT_TRUE(link->Connect(Ip("127.0.0.1"), kLoopPort));
        ASSERT_TRUE(WaitFor([&] { return link->failedState.load() != -1; }, 30000));
        // No handshake was started: the link was still connecting.
        EXPECT_EQ(link->failedState.load(), SslSocket::SSL_SOCKET_CONNECTING);
    });
    EXPECT_EQ(log.Count(Log::ERR, " SslInitContext nobody.user9.reg.tcom not a valid Cert"), 1);
    EXPECT_EQ(log.Count(Log::ERR, "Failed to initialize SSL context for nobody.user9.reg.tcom"), 1);
    EXPECT_EQ(log.Count(Log::EVENT, "initiating ssl handshake"), 0);
}

TEST_F(SysSslPeerTest, OpensslClientWithTheClientIdentityIsAcceptedAndNamed) {
    NetNs ns;
    ns.RunOnThread([&] {
        HeldListener listener(new LinkListener(kLoopPort, kServerName, kServerCertId));
        ASSERT_TRUE(listener->Listen(true));
        // The client's chain up to the registrar root, as a device presents it.
        const std::string chain = W("chain.pem");
        cryptotest::WriteText(chain, cryptotest::ReadText(tp.Pem("signer")) + cryptotest::ReadText(tp.Pem("regroot")));
        const auto r = testsupport::Shell("echo | timeout 20 openssl s_client -connect 127.0.0.1:" +
                                          std::to_string(kLoopPort) + " -cert " + tp.Pem("id") + " -key " +
                                          tp.KeyPath("id") + " -CAfile " + tp.Pem("root") + " -cert_chain " + chain +
                                          " -verify_return_error 2>&1");
        EXPECT_NE(r.output.find("Verify return code: 0 (ok)"), std::string::npos) << r.output;
        ASSERT_TRUE(WaitFor([&] { return listener->First() != nullptr && !listener->First()->GetRemoteName().empty(); }, 20000));
        EXPECT_EQ(listener->First()->GetRemoteName(), kClientName);
    });
}

TEST_F(SysSslPeerTest, OpensslClientWithoutACertificateIsRefused) {
    NetNs ns;
    ns.RunOnThread([&] {
        HeldListener listener(new LinkListener(kLoopPort, kServerName, kServerCertId));
        ASSERT_TRUE(listener->Listen(true));
        LinkLogCapture log;
        testsupport::Shell("echo | timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(kLoopPort) +
                           " 2>&1");
        ASSERT_TRUE(WaitFor([&] { return listener->First() != nullptr && listener->First()->failedState.load() != -1; }, 20000));
        EXPECT_EQ(listener->First()->failedState.load(), SslSocket::SSL_ACCEPT_FAILED);
        EXPECT_EQ(log.Count(Log::ERR, "SSL accept failed"), 1);
    });
}

// The TLS suites of a secure link, against openssl in both directions: with an RSA identity,
// TLS 1.2 suites without forward secrecy, with CBC or with a SHA-1 MAC are refused, and so are
// TLS 1.0 and 1.1; ECDHE with AES-GCM (an ECDSA or an RSA identity) and TLS 1.3 are accepted.
TEST_F(SysSslPeerTest, OnlyForwardSecretAeadSuitesInEitherDirection) {
    const std::string rsaName = "rsa.user4.reg.tcom";
    constexpr uint32_t kRsaCertId = 0x4f;
    tp.Make("rsasrv", rsaName, 1, kRsaCertId, "signer", false, -3600, 30 * 86400, true);
    InstallOwn("rsasrv", rsaName, kRsaCertId);
    const struct {
        const char* version;  // the openssl option
        const char* cipher;   // TLS 1.2 suite ("" for TLS 1.3)
        bool rsa;             // the link's identity is the RSA one (else ECDSA)
        bool accepted;
    } cases[] = {
        {"-tls1_2", "AES128-SHA", true, false},
        {"-tls1_2", "AES128-SHA256", true, false},
        {"-tls1_2", "AES256-SHA", true, false},
        {"-tls1_2", "AES128-GCM-SHA256", true, false},
        {"-tls1_2", "ECDHE-RSA-AES128-SHA", true, false},
        {"-tls1_1", "ECDHE-RSA-AES128-SHA", true, false},
        {"-tls1_2", "ECDHE-RSA-AES128-GCM-SHA256", true, true},
        {"-tls1_2", "ECDHE-ECDSA-AES256-GCM-SHA384", false, true},
        {"-tls1_3", "", false, true},
    };
    const std::string chain = W("chain.pem");
    cryptotest::WriteText(chain, cryptotest::ReadText(tp.Pem("signer")) + cryptotest::ReadText(tp.Pem("regroot")));
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " " + c.cipher + (c.rsa ? " RSA" : " ECDSA"));
        const std::string serverName = c.rsa ? rsaName : kServerName;
        const std::string file = c.rsa ? "rsasrv" : "srv";
        // A suite the library's security level would not even offer is offered all the same.
        const std::string cipher = *c.cipher ? std::string(" -cipher '") + c.cipher + ":@SECLEVEL=0'" : "";
        // openssl s_client (with the client identity) against a server link.
        NetNs serverSide;
        serverSide.RunOnThread([&] {
            HeldListener listener(new LinkListener(kLoopPort, serverName, c.rsa ? kRsaCertId : kServerCertId));
            ASSERT_TRUE(listener->Listen(true));
            const auto r = testsupport::Shell("echo | timeout 20 openssl s_client -connect 127.0.0.1:" +
                                              std::to_string(kLoopPort) + " " + c.version + cipher + " -cert " +
                                              tp.Pem("id") + " -key " + tp.KeyPath("id") + " -cert_chain " + chain +
                                              " -CAfile " + tp.Pem("root") + " 2>&1");
            const bool negotiated = r.output.find("Cipher is (NONE)") == std::string::npos &&
                                    r.output.find(", Cipher is ") != std::string::npos;
            EXPECT_EQ(negotiated, c.accepted) << r.output;
            if (c.accepted && *c.cipher) {
                EXPECT_NE(r.output.find(std::string("Cipher is ") + c.cipher), std::string::npos) << r.output;
            }
        });

        // A client link against openssl s_server that offers only this suite.
        NetNs ns;
        const std::string out = W("s_server" + std::to_string(&c - cases) + ".out");
        Spawned server(ns, "openssl s_server -www -accept " + std::to_string(kLoopPort) + " " + c.version + cipher +
                               " -cert " + tp.Pem(file) + " -key " + tp.KeyPath(file),
                       out);
        WaitListening(out);
        if (!c.accepted) {
            ExpectClientFails(ns, serverName);
            // Refused for the suite or the version, not for anything else.
            const std::string said = ReadAll(out);
            EXPECT_TRUE(said.find("no shared cipher") != std::string::npos ||
                        said.find("unsupported protocol") != std::string::npos)
                << said;
            continue;
        }
        ns.RunOnThread([&] {
            HeldLink link(new TestLink(OsSslSocket::kFlagClient, LinkParams(kClientName, kClientCertId, serverName, nullptr)));
            ASSERT_TRUE(link->Connect(Ip("127.0.0.1"), kLoopPort));
            ASSERT_TRUE(WaitFor([&] { return link->GetState() == SslSocket::SSL_SOCKET_READY || link->failedState.load() != -1; },
                                30000));
            EXPECT_EQ(link->GetState(), SslSocket::SSL_SOCKET_READY) << ReadAll(out);
            EXPECT_EQ(link->GetProtocolVersion(), std::string(c.version) == "-tls1_3" ? "TLSv1.3" : "TLSv1.2");
        });
    }
}

}  // namespace
