// Links that share their TLS contexts, against real peers on the loopback of a namespace of
// their own: links of ours on both ends, and openssl s_client and s_server with certificates of
// the test PKI. A shared context must not change what any link decides: each one sees the own
// identity and the trust anchors as they are when it starts, and refuses what it would refuse
// with a context of its own.

#include "LinkTestSupport.h"
#include "MutexLocker.h"
#include "SslContextCache.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace linktest;
using testsupport::NetNs;
using testsupport::WaitFor;

namespace {

constexpr uint16_t kLinkPort = 7621;
constexpr uint16_t kPeerPort = 7622;

// A client link that can tell what its session holds.
class ProbeLink : public TestLink {
public:
    using TestLink::TestLink;
    // Whether the peer gave this session a ticket to resume it with.
    bool HasTicket() {
        MutexLocker lock(&mSslMutex);
        SSL_SESSION* s = mSsl != nullptr ? SSL_get_session(mSsl) : nullptr;
        return s != nullptr && SSL_SESSION_has_ticket(s) == 1;
    }
};

struct HeldProbe {
    explicit HeldProbe(ProbeLink* l) : link(l) { link->GetInstance(); }
    ~HeldProbe() {
        link->CloseSocket();
        BaseThread::ReleaseInstance(link, "");
    }
    ProbeLink* operator->() const { return link; }
    ProbeLink* link;
};

class SysSslContextReuseTest : public LinkTest {
protected:
    void SetUp() override {
        LinkTest::SetUp();
        SslContextCache::Clear();
    }
    void TearDown() override {
        SslContextCache::Clear();
        LinkTest::TearDown();
    }

    ProbeLink* NewClient(const std::string& expected = kServerName) {
        return new ProbeLink(OsSslSocket::kFlagClient, LinkParams(kClientName, kClientCertId, expected, nullptr));
    }
    // The chain of the file's issuers up to the registrar root, as a device presents it.
    std::string Chain(const std::string& signer, const std::string& regroot) {
        const std::string path = W("chain-" + signer + ".pem");
        cryptotest::WriteText(path, cryptotest::ReadText(tp.Pem(signer)) + cryptotest::ReadText(tp.Pem(regroot)));
        return path;
    }
    void WaitListening(const std::string& out) {
        ASSERT_TRUE(WaitFor([&] { return ReadAll(out).find("ACCEPT") != std::string::npos; }, 20000)) << ReadAll(out);
    }
};

// Links one after the other: each end makes its context once, and no session is ever offered
// for resumption.
TEST_F(SysSslContextReuseTest, OneContextPerEndServesEveryLinkAndNoTicketIsIssued) {
    NetNs ns;
    ns.RunOnThread([&] {
        HeldListener listener(new LinkListener(kLinkPort, kServerName, kServerCertId));
        ASSERT_TRUE(listener->Listen(true));
        const unsigned long made = SslContextCache::Made();
        for (uint32_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            HeldProbe link(NewClient());
            ASSERT_TRUE(link->Connect(Loopback(), kLinkPort));
            ASSERT_TRUE(Up(link.link)) << link->GetStateStr();
            ASSERT_TRUE(WaitFor([&] { return listener->Links().size() == i + 1 && listener->Links()[i]->GetState() == 5; }, 30000));
            TestLink* server = listener->Links()[i];
            EXPECT_EQ(server->GetRemoteName(), kClientName);
            EXPECT_TRUE(PeerIs(link.link, "srv"));
            EXPECT_TRUE(PeerIs(server, "id"));
            // Whatever the server sends after its handshake has been read by the client first.
            ASSERT_TRUE(server->SendNumber(i));
            ASSERT_TRUE(WaitFor([&] { return link->Numbers().size() == 1; }, 30000));
            EXPECT_FALSE(link->HasTicket());
        }
        EXPECT_EQ(SslContextCache::Made() - made, 2u);
    });
}

// The own certificate and key replaced between two links (as a renewal does): the next link
// presents the new ones, on both ends.
TEST_F(SysSslContextReuseTest, ReplacedOwnCertificateAndKeyArePresentedAtTheNextLink) {
    NetNs ns;
    ns.RunOnThread([&] {
        HeldListener listener(new LinkListener(kLinkPort, kServerName, kServerCertId));
        ASSERT_TRUE(listener->Listen(true));
        {
            HeldProbe link(NewClient());
            ASSERT_TRUE(link->Connect(Loopback(), kLinkPort));
            ASSERT_TRUE(Up(link.link));
            EXPECT_TRUE(PeerIs(link.link, "srv"));
        }
        // Same names and ids, new keys.
        tp.Make("srvnew", kServerName, 1, kServerCertId, "signer", false);
        tp.Make("idnew", kClientName, 1, kClientCertId, "signer", false);
        InstallOwn("srvnew", kServerName, kServerCertId);
        InstallOwn("idnew", kClientName, kClientCertId);
        // The store's memory of the old ones goes with them.
        CertStore::UnloadPrivateKey(CertStore::kMyStore, CompositeCertName(kServerName, kServerCertId));
        CertStore::UnloadPrivateKey(CertStore::kMyStore, CompositeCertName(kClientName, kClientCertId));
        CertificateInfo::gCachedCerts.clear();
        HeldProbe link(NewClient());
        ASSERT_TRUE(link->Connect(Loopback(), kLinkPort));
        ASSERT_TRUE(Up(link.link)) << link->GetStateStr();
        EXPECT_TRUE(PeerIs(link.link, "srvnew"));
        EXPECT_FALSE(PeerIs(link.link, "srv"));
        ASSERT_TRUE(WaitFor([&] { return listener->Links().size() == 2 && listener->Links()[1]->GetState() == 5; }, 30000));
        EXPECT_TRUE(PeerIs(listener->Links()[1], "idnew"));
    });
}

// A second trusted root, whose server (an openssl s_server) a client link accepts; once that root
// is gone from the root file, the next link's handshake itself refuses the same server, with the
// client's context kept all along (its own identity comes from the first root).
TEST_F(SysSslContextReuseTest, RemovedTrustedRootRefusesTheNextHandshake) {
    tp.Make("root2", "tavoria2.test", 16, 0x12, "", true);
    tp.Make("regroot2", "reg2.tcom", 32, 0x22, "root2", true);
    tp.Make("signer2", "signer.reg2.tcom", 64, 0x42, "regroot2", true);
    const std::string server2 = "srv.user2.reg2.tcom";
    tp.Make("srv2", server2, 1, 0x2e, "signer2", false);
    WriteTrust(trusttest::kRoot + " " + tp.Sha256("root") + "\n" + "tavoria2.test " + tp.Sha256("root2") + "\n");
    InstallRoots({"root", "root2"});
    InstallRegistrar({"regroot2", "signer2"});
    NetNs ns;
    const std::string out = W("s_server.out");
    Spawned server(ns, "openssl s_server -www -accept " + std::to_string(kPeerPort) + " -cert " + tp.Pem("srv2") +
                           " -key " + tp.KeyPath("srv2") + " -cert_chain " + Chain("signer2", "regroot2"),
                   out);
    WaitListening(out);
    ns.RunOnThread([&] {
        {
            HeldProbe link(NewClient(server2));
            ASSERT_TRUE(link->Connect(Loopback(), kPeerPort));
            ASSERT_TRUE(Up(link.link)) << ReadAll(out);
            EXPECT_TRUE(PeerIs(link.link, "srv2"));
        }
        const unsigned long made = SslContextCache::Made();
        InstallRoots({"root"});
        LinkLogCapture log;
        HeldProbe link(NewClient(server2));
        ASSERT_TRUE(link->Connect(Loopback(), kPeerPort));
        EXPECT_FALSE(Up(link.link));
        EXPECT_EQ(link->failedState.load(), SslSocket::SSL_CONNECT_FAILED);
        // Refused by the handshake's chain check, not after it.
        EXPECT_GE(log.Count(Log::ERR, "VerifyCertCallback: Cert"), 1) << log.All();
        EXPECT_EQ(log.Count(Log::ERR, "SslConnect: SSL_connect failed, error: SSL library error."), 1) << log.All();
        EXPECT_EQ(SslContextCache::Made(), made);
    });
}

// Two links at once on each shared context, one with a trusted peer and one with a peer of an
// unknown authority: each keeps its own verdict. Server end: a client link of ours and an
// openssl s_client; client end: a link to a server link of ours and one to an openssl s_server.
TEST_F(SysSslContextReuseTest, TwoLinksAtOnceWithDifferentPeersKeepTheirOwnVerdicts) {
    tp.Make("evilroot", "evil.test", 16, 0x99, "", true);
    tp.Make("evilid", "dev.user3.reg.tcom", 1, 0x3f, "evilroot", false);
    tp.Make("evilsrv", kServerName, 1, kServerCertId, "evilroot", false);
    NetNs ns;
    const std::string out = W("s_server.out");
    Spawned evilServer(ns, "openssl s_server -www -accept " + std::to_string(kPeerPort) + " -cert " + tp.Pem("evilsrv") +
                               " -key " + tp.KeyPath("evilsrv"),
                       out);
    WaitListening(out);
    ns.RunOnThread([&] {
        HeldListener listener(new LinkListener(kLinkPort, kServerName, kServerCertId));
        ASSERT_TRUE(listener->Listen(true));
        // Both contexts made and kept by a first link.
        {
            HeldProbe first(NewClient());
            ASSERT_TRUE(first->Connect(Loopback(), kLinkPort));
            ASSERT_TRUE(Up(first.link));
        }
        const unsigned long made = SslContextCache::Made();
        const std::string said = W("s_client.out");
        Spawned evilClient(ns, "sh -c 'sleep 1 | openssl s_client -connect 127.0.0.1:" + std::to_string(kLinkPort) +
                                   " -cert " + tp.Pem("evilid") + " -key " + tp.KeyPath("evilid") + "'",
                           said);
        HeldProbe good(NewClient());
        HeldProbe bad(NewClient());
        ASSERT_TRUE(good->Connect(Loopback(), kLinkPort));
        ASSERT_TRUE(bad->Connect(Loopback(), kPeerPort));
        EXPECT_TRUE(Up(good.link)) << good->GetStateStr();
        EXPECT_FALSE(Up(bad.link));
        EXPECT_EQ(bad->failedState.load(), SslSocket::SSL_CONNECT_FAILED);
        EXPECT_TRUE(PeerIs(good.link, "srv"));
        // The server end: the link of ours up and named, openssl's refused.
        ASSERT_TRUE(WaitFor(
            [&] {
                int settled = 0;
                for (TestLink* l : listener->Links())
                    settled += l->GetState() == SslSocket::SSL_SOCKET_READY ||
                               l->GetState() == SslSocket::SSL_CLOSING_SOCKET || l->failedState.load() != -1;
                return listener->Links().size() == 3 && settled == 3;
            },
            30000));
        int up = 0, refused = 0;
        for (TestLink* l : listener->Links()) {
            if (l->GetState() == SslSocket::SSL_SOCKET_READY) {
                ++up;
                EXPECT_EQ(l->GetRemoteName(), kClientName);
                EXPECT_TRUE(PeerIs(l, "id"));
            } else if (l->failedState.load() == SslSocket::SSL_ACCEPT_FAILED) {
                ++refused;
                CertificateInfo none;
                EXPECT_FALSE(l->GetRemoteCertificate(none));
            }
        }
        // The first link has closed by now; the second of ours is up, openssl's was refused.
        EXPECT_EQ(refused, 1) << ReadAll(said);
        EXPECT_GE(up, 1);
        EXPECT_EQ(SslContextCache::Made(), made);
    });
}

}  // namespace
