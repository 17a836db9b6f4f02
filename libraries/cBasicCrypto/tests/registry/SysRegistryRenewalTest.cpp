// Identity renewal against the registry double (EnrolFixture.h).

#include "EnrolFixture.h"

#include <sys/stat.h>

using namespace enroltest;

namespace {

class SysRegistryRenewal : public SysRegistryEnrol {};

TEST_F(SysRegistryRenewal, ReactivateNameReplacesTheCertificateInBothStores) {
    InstallIdentity("id-alice-laptop");
    X509* old = keytest::Pki::LoadCert(Pki("id-alice-laptop.pem"));
    ASSERT_TRUE(CertStore::SaveCertToStore(CertStore::kPeersStore, old));
    X509_free(old);
    const std::string before = Thumb(kLaptop);
    ASSERT_NE(before, "");
    VerboseLog log;
    int renewed = -1;
    Dev([&] { renewed = RegistryRequest("us.tavoria.test").ReactivateName(SecureName(kLaptop), ""); });
    EXPECT_EQ(renewed, RegistryRequest::NoError);
    const std::string after = Thumb(kLaptop);
    EXPECT_NE(after, "");
    EXPECT_NE(after, before);
    EXPECT_EQ(CertStore::CertCount(CertStore::kMyStore), 1u);
    EXPECT_EQ(CertStore::CertCount(CertStore::kPeersStore), 0u);
    EXPECT_FALSE(Pending(kLaptop));
    const auto signsigs = OfRoute(Made(), "signsig");
    ASSERT_EQ(signsigs.size(), 1u);
    EXPECT_EQ(signsigs[0].form.at("deviceId"), "ABCDE-12345-FGHIJ");
    ExpectNothingSecretLogged(log, {});
}

TEST_F(SysRegistryRenewal, ARenewalWithoutACertificateInTheReplyKeepsItsPendingKey) {
    // Not the laptop, which the test before may have renewed on the double.
    InstallIdentity("id-alice-phone");
    // A key the registry does not know signs the request: "signsig" answers "0".
    const std::string stranger = work.Path() + "/stranger.key";
    MustShell("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + stranger + " 2>&1");
    ::chmod(stranger.c_str(), 0600);
    VerboseLog log;
    int refused = -1, unreadable = -1;
    Dev([&] { refused = RegistryRequest("us.tavoria.test").ReactivateName(SecureName(kPhone), stranger); });
    EXPECT_EQ(refused, RegistryRequest::CertificateError);
    EXPECT_TRUE(Pending(kPhone));
    EXPECT_EQ(log.lines.Count(Log::ERR, "RegistryRequest::ReactivateName: FAILED"), 1);
    ExpectNothingSecretLogged(log, {});

    // A key file that cannot be read: 4 before anything is sent.
    const size_t made = Made().size();
    Dev([&] {
        unreadable = RegistryRequest("us.tavoria.test").ReactivateName(SecureName(kPhone), work.Path() + "/none.key");
    });
    EXPECT_EQ(unreadable, RegistryRequest::PrivateKeyError);
    EXPECT_EQ(Made().size(), made);
}

// A pending key left behind is finished by the certificate code through the registry client: the
// renewal reaches the registry of the identity's region, signed with that pending key.
TEST_F(SysRegistryRenewal, APendingKeyLeftBehindIsFinishedThroughTheRegistryClient) {
    InstallIdentity("id-alice-phone");
    const std::string stranger = work.Path() + "/stranger.key";
    MustShell("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + stranger + " 2>&1");
    ::chmod(stranger.c_str(), 0600);
    Dev([&] { RegistryRequest("us.tavoria.test").ReactivateName(SecureName(kPhone), stranger); });
    ASSERT_TRUE(Pending(kPhone));
    const size_t signsigs = OfRoute(Made(), "signsig").size();

    VerboseLog log;
    RegistryRequest::InstallClient();
    Dev([&] { CertificateInfo(kPhone, 0, CertStore::kMyStore).CheckForPendingActivation(); });
    RegistryRequest::UninstallClient();
    EXPECT_EQ(OfRoute(Made(), "signsig").size(), signsigs + 1);
    EXPECT_EQ(log.lines.Count(Log::EVENT, "RegistryRequest::ReactivateName: "), 1);
    ExpectNothingSecretLogged(log, {});
}

}  // namespace
