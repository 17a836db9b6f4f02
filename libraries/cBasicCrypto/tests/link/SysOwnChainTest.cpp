// The chain a link end presents with its own certificate is built once and kept, against real
// peers on the loopback of a namespace of its own: links of ours on both ends, and openssl
// s_client, which prints every certificate a server of ours sends. What is sent must always be
// what a chain built afresh from the files at that moment would be.

#include "LinkTestSupport.h"
#include "OwnChainCache.h"
#include "SslContextCache.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace linktest;
using testsupport::NetNs;
using testsupport::WaitFor;

namespace {

constexpr uint16_t kLinkPort = 7631;

// The certificates of a PEM text, in order, as DER.
std::vector<std::string> PemBlocks(const std::string& text) {
    std::vector<std::string> out;
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        unsigned char* der = nullptr;
        const int n = i2d_X509(x, &der);
        if (n > 0) out.emplace_back(reinterpret_cast<char*>(der), static_cast<size_t>(n));
        OPENSSL_free(der);
        X509_free(x);
    }
    BIO_free(bio);
    ERR_clear_error();
    return out;
}

class SysOwnChainTest : public LinkTest {
protected:
    void SetUp() override {
        LinkTest::SetUp();
        SslContextCache::Clear();
        OwnChainCache::Clear();
    }
    void TearDown() override {
        OwnChainCache::Clear();
        SslContextCache::Clear();
        LinkTest::TearDown();
    }
    // The certificates the server of ours sent to openssl s_client, in the order sent, as DER.
    std::vector<std::string> PresentedTo(const NetNs& ns, const std::string& tag, const std::string& identity = "id") {
        const std::string out = W("s_client-" + tag + ".out");
        {
            Spawned client(ns, "sh -c 'sleep 1 | timeout 5 openssl s_client -showcerts -connect 127.0.0.1:" +
                                   std::to_string(kLinkPort) + " -cert " + tp.Pem(identity) + " -key " +
                                   tp.KeyPath(identity) + "'",
                           out);
            // s_client ends once its input does, or when its handshake fails or is not answered.
            int status = 0;
            EXPECT_TRUE(WaitFor([&] { return ::waitpid(client.Pid(), &status, WNOHANG) == client.Pid(); }, 30000))
                << ReadAll(out);
        }
        return PemBlocks(ReadAll(out));
    }
    std::vector<std::string> Files(const std::vector<std::string>& names) {
        std::vector<std::string> out;
        for (const auto& n : names) {
            const auto blocks = PemBlocks(cryptotest::ReadText(tp.Pem(n)));
            out.insert(out.end(), blocks.begin(), blocks.end());
        }
        return out;
    }
    // The registrar folder's file of a certificate of that name.
    std::string RegistrarFile(const std::string& stem) {
        for (const auto& n : Entries(StoreDir(CertStore::kRegistrarStore)))
            if (n.rfind(stem, 0) == 0 && n.size() > 4 && n.compare(n.size() - 4, 4, ".pem") == 0)
                return StoreDir(CertStore::kRegistrarStore) + "/" + n;
        return "";
    }
};

// Links one after the other: each end builds its chain once; every peer, of ours or openssl,
// receives the own certificate followed by its issuers up to the root, as the library sends
// them when it builds the chain itself.
TEST_F(SysOwnChainTest, EachEndBuildsItsChainOnceAndPresentsItWhole) {
    NetNs ns;
    ns.RunOnThread([&] {
        HeldListener listener(new LinkListener(kLinkPort, kServerName, kServerCertId));
        ASSERT_TRUE(listener->Listen(true));
        const unsigned long built = OwnChainCache::Built();
        for (uint32_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            HeldLink link(new TestLink(OsSslSocket::kFlagClient, LinkParams(kClientName, kClientCertId, kServerName, nullptr)));
            ASSERT_TRUE(link->Connect(Loopback(), kLinkPort));
            ASSERT_TRUE(Up(link.link)) << link->GetStateStr();
            ASSERT_TRUE(WaitFor([&] { return listener->Links().size() == i + 1 && listener->Links()[i]->GetState() == 5; }, 30000));
            EXPECT_EQ(listener->Links()[i]->GetRemoteName(), kClientName);
        }
        EXPECT_EQ(OwnChainCache::Built() - built, 2u);
        EXPECT_EQ(PresentedTo(ns, "kept"), Files({"srv", "signer", "regroot", "root"}));
        EXPECT_EQ(OwnChainCache::Built() - built, 2u);
    });
}

// The files the chain was built from written again, with the same bytes, and then a registrar
// folder whose files do not give the own certificate a chain any more: the next link after the
// rewrite builds the chain again from the new state of the files (and presents the same one);
// after the breaking change, no link is served with the kept chain, since the own certificate no
// longer passes its own check.
TEST_F(SysOwnChainTest, AChangeOfTheFilesIsSeenByTheNextLink) {
    NetNs ns;
    ns.RunOnThread([&] {
        HeldListener listener(new LinkListener(kLinkPort, kServerName, kServerCertId));
        ASSERT_TRUE(listener->Listen(true));
        EXPECT_EQ(PresentedTo(ns, "before"), Files({"srv", "signer", "regroot", "root"}));
        const std::string regroot = RegistrarFile("reg.tcom");
        ASSERT_FALSE(regroot.empty()) << testing::PrintToString(Entries(StoreDir(CertStore::kRegistrarStore)));
        const std::string saved = cryptotest::ReadText(regroot);
        unsigned long built = OwnChainCache::Built();
        EXPECT_EQ(PresentedTo(ns, "again"), Files({"srv", "signer", "regroot", "root"}));
        EXPECT_EQ(OwnChainCache::Built(), built);
        ASSERT_TRUE(std::filesystem::remove(regroot));
        cryptotest::WriteText(regroot, saved);
        EXPECT_EQ(PresentedTo(ns, "rewritten"), Files({"srv", "signer", "regroot", "root"}));
        EXPECT_EQ(OwnChainCache::Built() - built, 1u);
        // The root file without the root: nothing leads to a pinned root.
        built = OwnChainCache::Built();
        cryptotest::WriteText(StoreDir("root") + "/root-certs.pem", cryptotest::ReadText(tp.Pem("regroot")));
        EXPECT_EQ(PresentedTo(ns, "rootless"), std::vector<std::string>());
        EXPECT_EQ(OwnChainCache::Built(), built);
    });
}

// The own certificate replaced by one of another issuer: the next link presents the new
// certificate with the new issuer's chain.
TEST_F(SysOwnChainTest, AReplacedOwnCertificateIsPresentedWithItsOwnChain) {
    tp.Make("regroot2", "reg2.tcom", 32, 0x22, "root", true);
    tp.Make("signer2", "signer.reg2.tcom", 64, 0x42, "regroot2", true);
    InstallRegistrar({"regroot2", "signer2"});
    NetNs ns;
    ns.RunOnThread([&] {
        HeldListener listener(new LinkListener(kLinkPort, kServerName, kServerCertId));
        ASSERT_TRUE(listener->Listen(true));
        EXPECT_EQ(PresentedTo(ns, "old"), Files({"srv", "signer", "regroot", "root"}));
        tp.Make("srvnew", kServerName, 1, kServerCertId, "signer2", false);
        InstallOwn("srvnew", kServerName, kServerCertId);
        CertStore::UnloadPrivateKey(CertStore::kMyStore, CompositeCertName(kServerName, kServerCertId));
        CertificateInfo::gCachedCerts.clear();
        EXPECT_EQ(PresentedTo(ns, "new"), Files({"srvnew", "signer2", "regroot2", "root"}));
    });
}

}  // namespace
