// The chain check of a link's handshake answered again for a peer that presents the same chain,
// against real peers on the loopback of a namespace of their own: links of ours on both ends, and
// an openssl s_server. What a link decides must stay what a check of its own would decide: a
// change of the trust anchors, a renewed peer certificate and a certificate that has expired meanwhile
// are each checked by the library again, and refused when they fail.

#include "LinkTestSupport.h"
#include "PeerChainVerdicts.h"
#include "SslContextCache.h"

#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <ctime>
#include <fstream>
#include <sstream>

#include <unistd.h>

using namespace linktest;
using testsupport::NetNs;
using testsupport::WaitFor;

namespace {

constexpr uint16_t kLinkPort = 7631;
constexpr uint16_t kPeerPort = 7632;

class SysPeerChainVerdictsTest : public LinkTest {
protected:
    void SetUp() override {
        LinkTest::SetUp();
        SslContextCache::Clear();
        PeerChainVerdicts::Clear();
    }
    void TearDown() override {
        PeerChainVerdicts::Clear();
        SslContextCache::Clear();
        LinkTest::TearDown();
    }
    TestLink* NewClient(const std::string& expected = kServerName) {
        return new TestLink(OsSslSocket::kFlagClient, LinkParams(kClientName, kClientCertId, expected, nullptr));
    }
    // One link from a client of ours to the listener; true when both ends came up.
    bool LinkUp(LinkListener* listener, size_t nth) {
        HeldLink link(NewClient());
        if (!link->Connect(Loopback(), kLinkPort)) return false;
        if (!Up(link.link)) return false;
        return WaitFor([&] { return listener->Links().size() == nth && listener->Links()[nth - 1]->GetState() == 5; },
                       30000);
    }
};

// Links one after the other between the same two identities: each end has the library check the
// peer's chain at the first link only; every link still comes up with the right peer.
TEST_F(SysPeerChainVerdictsTest, TheSameChainIsCheckedOncePerEnd) {
    NetNs ns;
    ns.RunOnThread([&] {
        HeldListener listener(new LinkListener(kLinkPort, kServerName, kServerCertId));
        ASSERT_TRUE(listener->Listen(true));
        const unsigned long checked = PeerChainVerdicts::Checked();
        const unsigned long reused = PeerChainVerdicts::Reused();
        for (size_t i = 1; i <= 3; ++i) {
            SCOPED_TRACE(i);
            HeldLink link(NewClient());
            ASSERT_TRUE(link->Connect(Loopback(), kLinkPort));
            ASSERT_TRUE(Up(link.link)) << link->GetStateStr();
            ASSERT_TRUE(WaitFor([&] { return listener->Links().size() == i && listener->Links()[i - 1]->GetState() == 5; }, 30000));
            EXPECT_TRUE(PeerIs(link.link, "srv"));
            EXPECT_TRUE(PeerIs(listener->Links()[i - 1], "id"));
        }
        EXPECT_EQ(PeerChainVerdicts::Checked() - checked, 2u);
        EXPECT_EQ(PeerChainVerdicts::Reused() - reused, 4u);
    });
}

// The anchors' files written again with the same bytes: the next link has both chains checked
// again (and accepted).
TEST_F(SysPeerChainVerdictsTest, ARewrittenAnchorFileHasTheNextChainsCheckedAgain) {
    NetNs ns;
    ns.RunOnThread([&] {
        HeldListener listener(new LinkListener(kLinkPort, kServerName, kServerCertId));
        ASSERT_TRUE(listener->Listen(true));
        ASSERT_TRUE(LinkUp(listener.listener, 1));
        const unsigned long checked = PeerChainVerdicts::Checked();
        const std::string rootFile = StoreDir("root") + "/root-certs.pem";
        cryptotest::WriteText(rootFile, cryptotest::ReadText(rootFile));
        ASSERT_TRUE(LinkUp(listener.listener, 2));
        EXPECT_EQ(PeerChainVerdicts::Checked() - checked, 2u);
    });
}

// A server of a second trusted root (an openssl s_server): its chain is checked once, then reused;
// once that root is gone from the root file, the next link's handshake checks the same chain
// again and refuses it.
TEST_F(SysPeerChainVerdictsTest, ARemovedRootHasTheSameChainCheckedAgainAndRefused) {
    tp.Make("root2", "tavoria2.test", 16, 0x12, "", true);
    tp.Make("regroot2", "reg2.tcom", 32, 0x22, "root2", true);
    tp.Make("signer2", "signer.reg2.tcom", 64, 0x42, "regroot2", true);
    const std::string server2 = "srv.user2.reg2.tcom";
    tp.Make("srv2", server2, 1, 0x2e, "signer2", false);
    WriteTrust(trusttest::kRoot + " " + tp.Sha256("root") + "\n" + "tavoria2.test " + tp.Sha256("root2") + "\n");
    InstallRoots({"root", "root2"});
    InstallRegistrar({"regroot2", "signer2"});
    const std::string chain = W("chain2.pem");
    cryptotest::WriteText(chain, cryptotest::ReadText(tp.Pem("signer2")) + cryptotest::ReadText(tp.Pem("regroot2")));
    NetNs ns;
    const std::string out = W("s_server.out");
    Spawned server(ns, "openssl s_server -www -accept " + std::to_string(kPeerPort) + " -cert " + tp.Pem("srv2") +
                           " -key " + tp.KeyPath("srv2") + " -cert_chain " + chain,
                   out);
    ASSERT_TRUE(WaitFor([&] { return ReadAll(out).find("ACCEPT") != std::string::npos; }, 20000)) << ReadAll(out);
    ns.RunOnThread([&] {
        const unsigned long checked = PeerChainVerdicts::Checked();
        const unsigned long reused = PeerChainVerdicts::Reused();
        for (int i = 0; i < 2; ++i) {
            HeldLink link(NewClient(server2));
            ASSERT_TRUE(link->Connect(Loopback(), kPeerPort));
            ASSERT_TRUE(Up(link.link)) << ReadAll(out);
        }
        EXPECT_EQ(PeerChainVerdicts::Checked() - checked, 1u);
        EXPECT_EQ(PeerChainVerdicts::Reused() - reused, 1u);
        InstallRoots({"root"});
        LinkLogCapture log;
        HeldLink link(NewClient(server2));
        ASSERT_TRUE(link->Connect(Loopback(), kPeerPort));
        EXPECT_FALSE(Up(link.link));
        EXPECT_EQ(link->failedState.load(), SslSocket::SSL_CONNECT_FAILED);
        EXPECT_GE(log.Count(Log::ERR, "VerifyCertCallback: Cert"), 1) << log.All();
        EXPECT_EQ(PeerChainVerdicts::Checked() - checked, 2u);
        EXPECT_EQ(PeerChainVerdicts::Reused() - reused, 1u);
    });
}

// The server's certificate renewed (same name and id, new key): the client has the library check
// the new chain, and the link presents the new certificate.
TEST_F(SysPeerChainVerdictsTest, ARenewedPeerCertificateIsCheckedAgain) {
    NetNs ns;
    ns.RunOnThread([&] {
        HeldListener listener(new LinkListener(kLinkPort, kServerName, kServerCertId));
        ASSERT_TRUE(listener->Listen(true));
        ASSERT_TRUE(LinkUp(listener.listener, 1));
        tp.Make("srvnew", kServerName, 1, kServerCertId, "signer", false);
        InstallOwn("srvnew", kServerName, kServerCertId);
        CertStore::UnloadPrivateKey(CertStore::kMyStore, CompositeCertName(kServerName, kServerCertId));
        CertificateInfo::gCachedCerts.clear();
        const unsigned long checked = PeerChainVerdicts::Checked();
        const unsigned long reused = PeerChainVerdicts::Reused();
        HeldLink link(NewClient());
        ASSERT_TRUE(link->Connect(Loopback(), kLinkPort));
        ASSERT_TRUE(Up(link.link)) << link->GetStateStr();
        EXPECT_TRUE(PeerIs(link.link, "srvnew"));
        // The client checked the new chain; the server's check of the unchanged client was reused.
        EXPECT_EQ(PeerChainVerdicts::Checked() - checked, 1u);
        EXPECT_EQ(PeerChainVerdicts::Reused() - reused, 1u);
    });
}

// A server (openssl s_server) whose certificate expires a few seconds after the first link: the
// next link before its end reuses the check; the first one after it is checked again and refused.
TEST_F(SysPeerChainVerdictsTest, ACertificateThatHasExpiredMeanwhileIsCheckedAgainAndRefused) {
    const long long soon = static_cast<long long>(std::time(nullptr) - tp.MadeAt()) + 10;
    tp.Make("short", kServerName, 1, 0x2e, "signer", false, -3600, soon);
    const std::string chain = W("chain.pem");
    cryptotest::WriteText(chain, cryptotest::ReadText(tp.Pem("signer")) + cryptotest::ReadText(tp.Pem("regroot")));
    NetNs ns;
    const std::string out = W("s_server.out");
    Spawned server(ns, "openssl s_server -www -accept " + std::to_string(kPeerPort) + " -cert " + tp.Pem("short") +
                           " -key " + tp.KeyPath("short") + " -cert_chain " + chain,
                   out);
    ASSERT_TRUE(WaitFor([&] { return ReadAll(out).find("ACCEPT") != std::string::npos; }, 20000)) << ReadAll(out);
    X509* shortCert = keytest::Pki::LoadCert(tp.Pem("short"));
    ASSERT_NE(shortCert, nullptr);
    ns.RunOnThread([&] {
        const unsigned long checked = PeerChainVerdicts::Checked();
        for (int i = 0; i < 2; ++i) {
            HeldLink link(NewClient());
            ASSERT_TRUE(link->Connect(Loopback(), kPeerPort));
            ASSERT_TRUE(Up(link.link)) << ReadAll(out);
        }
        if (X509_cmp_current_time(X509_get0_notAfter(shortCert)) <= 0) {
            GTEST_SKIP() << "the certificate expired before the links were up";
        }
        EXPECT_EQ(PeerChainVerdicts::Checked() - checked, 1u);
        while (X509_cmp_current_time(X509_get0_notAfter(shortCert)) >= 0)
            ::usleep(100 * 1000);
        const unsigned long reused = PeerChainVerdicts::Reused();
        LinkLogCapture log;
        HeldLink link(NewClient());
        ASSERT_TRUE(link->Connect(Loopback(), kPeerPort));
        EXPECT_FALSE(Up(link.link));
        EXPECT_EQ(link->failedState.load(), SslSocket::SSL_CONNECT_FAILED);
        EXPECT_GE(log.Count(Log::ERR, "certificate has expired"), 1) << log.All();
        EXPECT_EQ(PeerChainVerdicts::Checked() - checked, 2u);
        EXPECT_EQ(PeerChainVerdicts::Reused(), reused);
    });
    X509_free(shortCert);
}

}  // namespace
