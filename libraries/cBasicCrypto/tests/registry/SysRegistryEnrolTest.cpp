// Identity sign-in and enrolment against the registry double (EnrolFixture.h).

#include "EnrolFixture.h"

#include "CertificateRequest.h"
#include "ShortSignature.h"

#include <cjson/cJSON.h>

#include <ctime>

using namespace enroltest;

namespace {

// Each step feeds the next: the lookup fills orgId, which the login and the device id need, and
// the login fills token, which listing and activation need. Results are kept in outer variables
// and checked after Dev returns.
TEST_F(SysRegistryEnrol, LookupLoginIdentitiesThenActivateNameInstallsTheSignedCertificate) {
    const OrganizationInfo org = RegistryRequest::ParseOrganization("us-acme");
    VerboseLog log;
    unsigned next = 9;
    std::string orgId, lookupText, token, errorText;
    int lookup = 0, login = 0, listed = 0, activated = -1;
    TimeClass expiry;
    RegistryRequest::UserInfo user;
    RegistryRequest::IdentitiesData data;
    Dev([&] {
        RegistryRequest request(org.host);
        lookup = request.RequestUserLookup(org.orgShortName, "alice", next, orgId, lookupText);
        login = request.RequestAuthenticate(orgId, "alice", "alice-pass", "", "", token, expiry, user);
        const std::string deviceId = EnrolmentServices::Current().GetDeviceId(orgId);
        listed = request.RequestIdentities("laptop", deviceId, token, data);
        // A failed ASSERT inside the lambda leaves only the lambda, so activated would keep its -1
        // and the checks below would still run. It also guards the identities[0] access on the
        // next line.
        ASSERT_FALSE(data.identities.empty());
        // The pair holds the name back to front: second goes before the dot and first after it.
        // The joined name has to equal kLaptop, which the sdn check below confirms.
        const SecureName name(std::string(data.identities[0].second.c_str()) + "." + data.identities[0].first.c_str());
        // TimeClass(0) stands for the present moment, so the server time passed here shows no
        // clock difference.
        activated = RegistryRequest::ActivateName(org.region, org.orgShortName, orgId, "alice", name, deviceId,
                                                  TimeClass(0), token, errorText);
    });
    ASSERT_EQ(lookup, 200);
    ASSERT_EQ(login, 200);
    ASSERT_EQ(listed, 200);
    EXPECT_EQ(activated, RegistryRequest::NoError) << errorText;
    EXPECT_EQ(errorText, "");

    // The request that went out: P-256, usage 129, the organisation in its description.
    const auto signs = OfRoute(Made(), "sign");
    ASSERT_EQ(signs.size(), 1u);
    EXPECT_EQ(signs[0].status, 200);
    EXPECT_EQ(signs[0].form.at("sdn"), kLaptop);
    EXPECT_EQ(signs[0].form.at("deviceId"), "ABCDE-12345-FGHIJ");
    const std::string csr = signs[0].form.at("request");
    std::unique_ptr<CertificateRequest> request(CertificateRequest::LoadBase64(csr.data(), csr.size()));
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->tavoriaCertUse, 129);
    EXPECT_EQ(request->commonName, kLaptop);
    EXPECT_EQ(request->email, "alice");
    EXPECT_EQ(request->region, "us");
    EXPECT_EQ(request->orgId, "4711");
    EXPECT_EQ(request->organization, "acme");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes
    // req.pem before openssl reads it.
    std::ofstream(work.Path() + "/req.pem") << csr;
    const std::string text = MustShell("openssl req -noout -text -in " + work.Path() + "/req.pem");
    // openssl can print the curve under its ASN.1 name or its NIST name, so either one is
    // accepted.
    EXPECT_TRUE(text.find("prime256v1") != std::string::npos || text.find("P-256") != std::string::npos) << text;
    EXPECT_NE(text.find("description"), std::string::npos) << text;

    // The double's certificate is in "Tavoria-My" and its key is permanent.
    const CertificateInfo cert(kLaptop, 0, CertStore::kMyStore, false, false);
    ASSERT_NE(cert.GetX509(), nullptr);
    EXPECT_EQ(cert.GetIssuerCommonName(), "signer.acme.tcom");
    EXPECT_FALSE(Pending(kLaptop));
    EXPECT_TRUE(CertStore::HasLocalPrivateKey(CompositeCertName(DomainName(kLaptop), 0)));
    EXPECT_EQ(log.lines.Count(Log::EVENT, "installed successfully"), 1);
    ExpectNothingSecretLogged(log, {"alice-pass", token});
}

// Tests both sides of the clock limit: a server time 1800 s behind enrols, one 1801 s behind is
// refused. The token from the first Dev block is used again in the second.
TEST_F(SysRegistryEnrol, ClockLimitsOfAnEnrolment) {
    std::string token, errorText, offText;
    TimeClass expiry;
    RegistryRequest::UserInfo user;
    int behind = -1, off = -1;
    Dev([&] {
        RegistryRequest request("us.tavoria.test");
        ASSERT_EQ(request.RequestAuthenticate("4711", "alice", "alice-pass", "", "", token, expiry, user), 200);
        // 1800 s behind is still accepted; a refusal only because the clock ticked on is tried again.
        for (int attempt = 0; attempt < 3; ++attempt) {
            // The server time is fixed when the argument is built, so a tick before the check adds
            // a second. Built at second 5000 it is 3200; checked at 5001 the gap is 1801 and the
            // name is refused. If the second has not changed, the refusal is real and the loop
            // ends.
            const long long before = testsupport::WallSeconds();
            behind = RegistryRequest::ActivateName("us", "acme", "4711", "alice", SecureName(kLaptop), "dev-1",
                                                   TimeClass(-RegistryRequest::kClockSlackSeconds), token, errorText);
            if (behind != RegistryRequest::ClockSyncError || testsupport::WallSeconds() == before)
                break;
        }
    });
    EXPECT_EQ(behind, RegistryRequest::NoError) << errorText;

    // A server whose Date is 1801 s behind: no key, no request.
    Reg().SetControl(R"({"dateSkew": -1801})");
    TimeClass serverTime;
    Dev([&] {
        RegistryRequest request("us.tavoria.test");
        std::string header;
        // This request is made only for its response header, from which ExtractTimeStamp takes the
        // skewed server time.
        request.HttpGet("/api/v1/vpn/ip-addresses", header, true);
        ASSERT_EQ(RegistryRequest::ExtractTimeStamp(header, serverTime), RegistryRequest::NoError);
        off = RegistryRequest::ActivateName("us", "acme", "4711", "alice", SecureName(kPhone), "dev-1", serverTime,
                                            token, offText);
    });
    EXPECT_EQ(off, RegistryRequest::ClockSyncError);
    EXPECT_EQ(offText, "Inconsistent clocks with server.  Please verify your computer's time and time zone.");
    EXPECT_FALSE(Pending(kPhone));
    // The single sign request belongs to the accepted laptop enrolment above. Together with the
    // missing pending key, it shows that the clock is checked before a key is made or anything is
    // sent for signing.
    EXPECT_EQ(OfRoute(Made(), "sign").size(), 1u);
}

TEST_F(SysRegistryEnrol, SignInRetriesFourTimesOn404AndThenFails) {
    // An identity that no test of this suite enrols again, so the double still holds its certificate.
    InstallIdentity("id-bob-laptop");
    const std::string bob = "laptop.bob.acme.tcom";
    // Five failures use up every attempt: one first try plus four retries. That gives five
    // requests but only four retry lines, numbered up to 4.
    Reg().SetControl(R"({"fail404": {"authenticate/sdn": 5}})");
    VerboseLog log;
    std::string token, userJson, reason;
    TimeClass expiry;
    int failed = -1, passed = -1;
    Dev([&] { failed = RegistryRequest::AuthenticateSdn(bob, token, expiry, userJson, reason); });
    EXPECT_EQ(failed, RegistryRequest::AuthenticationError);
    EXPECT_EQ(OfRoute(Made(), "authenticate/sdn").size(), 5u);
    EXPECT_EQ(log.lines.Count(Log::ERR, "Authenticate Retry "), 4);
    EXPECT_EQ(log.lines.Count(Log::ERR, "Authenticate Retry 4"), 1);
    EXPECT_EQ(log.lines.Count(Log::ERR, "Failed code: 404"), 1);

    // Four 404s, then the answer.
    Reg().SetControl(R"({"fail404": {"authenticate/sdn": 4}})");
    // With four failures queued, the fifth and last attempt gets the answer, so this is the latest
    // point at which sign-in can still succeed.
    Dev([&] { passed = RegistryRequest::AuthenticateSdn(bob, token, expiry, userJson, reason); });
    EXPECT_EQ(passed, RegistryRequest::NoError);
    EXPECT_FALSE(token.empty());
    // The tab after the colon is how cJSON's formatted printing separates key and value;
    // unformatted output would not match.
    EXPECT_NE(userJson.find("\"userName\":\t\"bob\""), std::string::npos) << userJson;
    ExpectNothingSecretLogged(log, {token});
}

// Names are handled in order and the first failure ends the run: the laptop is installed, the
// second name is refused and the tablet is never tried. What was done for the laptop stays in
// place.
TEST_F(SysRegistryEnrol, AuthenticateAndActivateStopsAtTheFirstFailedName) {
    // The phone signs in (no other test of this suite has it enrolled again) and enrols the laptop.
    InstallIdentity("id-alice-phone");
    VerboseLog log;
    std::string random = "r4nd0m";
    const std::string message = RegistryRequest::BuildSignInMessage(kPhone, TimeClass(0).mSeconds, random);
    ShortSignature signature("sha256");
    const CertificateInfo signer(kPhone, 0, CertStore::kMyStore);
    // The signature covers exactly these message bytes, and the same string is passed to
    // AuthenticateAndActivate below. Rebuilding the message for that call could change its time
    // and break the match.
    ASSERT_TRUE(signature.Sign(reinterpret_cast<const unsigned char*>(message.data()),
                               static_cast<uint32_t>(message.size()), signer));
    // Only the names are set here. The email, device name and card time checked at the end are
    // filled in during the call.
    EnrolmentCard card;
    card.firstName = "Alice";
    card.lastName = "Archer";
    // The second name is not one of alice's identities: the double refuses to sign it.
    const std::vector<SecureName> names = {SecureName(kLaptop), SecureName("laptop.bob.acme.tcom"),
                                           SecureName("tablet.alice.acme.tcom")};
    int result = -1;
    Dev([&] {
        RegistryRequest request("us.tavoria.test");
        result = request.AuthenticateAndActivate("us", "acme", "4711", "alice@acme.tcom", message,
                                                 signature.GetSignature(), card, names);
    });
    // The result is the refused name's error, not a sign-in failure: two sign requests went out,
    // which needed a completed sign-in.
    EXPECT_EQ(result, RegistryRequest::LoginError);
    EXPECT_EQ(OfRoute(Made(), "sign").size(), 2u);
    EXPECT_NE(Thumb(kLaptop), "");
    EXPECT_EQ(Thumb("laptop.bob.acme.tcom"), "");
    EXPECT_TRUE(Pending("laptop.bob.acme.tcom"));  // a refused request keeps its key for a later renewal
    EXPECT_FALSE(Pending("tablet.alice.acme.tcom"));
    EXPECT_EQ(services.added, std::vector<std::string>{kLaptop});
    EXPECT_EQ(services.activeFlags, std::vector<bool>{false});
    EXPECT_EQ(services.cleared, std::vector<std::string>{"alice.acme.tcom"});
    ASSERT_EQ(services.cards.size(), 1u);
    EXPECT_EQ(services.cards[0].first, kLaptop + "|alice.acme.tcom");
    const EnrolmentCard& stored = services.cards[0].second;
    EXPECT_EQ(stored.firstName, "Alice");
    EXPECT_EQ(stored.lastName, "Archer");
    EXPECT_EQ(stored.email, "alice@acme.tcom");
    EXPECT_EQ(stored.deviceNames.size(), 1u);
    EXPECT_EQ(stored.imageTimeStamp.mSeconds, 0);
    // The card is stamped ten minutes before the present. The expected value is computed after the
    // call, so 60 s of tolerance absorbs the time the test takes.
    EXPECT_NEAR(static_cast<double>(stored.cardTimeStamp.mSeconds), static_cast<double>(TimeClass(-600).mSeconds), 60.0);
    EXPECT_EQ(log.lines.Count(Log::ERR, "laptop.bob.acme.tcom FAILED, code Username/Password Error."), 1);
    // The signature's log line must appear, but masked; the next check makes sure that its real
    // value is nowhere in the log.
    EXPECT_EQ(log.lines.Count(Log::ERR, "signature:      ****("), 1);
    ExpectNothingSecretLogged(log, {signature.GetSignature()});
}

}  // namespace
