#pragma once
// The world of the identity tests against the registry double (sign-in, enrolment, renewal,
// metadata upload): the double, a separate process in a service namespace, over veth with real TLS:
//
//   [device: this test's threads] 198.18.34.2 ---veth--- 198.18.34.1 [svc: registry double :443]
//
// Host names reach the double through the settings store's host overrides. The device trusts the
// test PKI's root (pinned) with the registrar's certificates installed; fingerprint checks ask the
// double. One PKI and one double serve the suite; each test has its own HOME and key store.

#include "StoreFixture.h"

#include "BaseOsUtils.h"
#include "CertStore.h"
#include "CertificateInfo.h"
#include "CertificateRequest.h"
#include "CompositeCertName.h"
#include "DeviceMetadata.h"
#include "EnrolmentServices.h"
#include "HttpClient.h"
#include "LinkLogCapture.h"
#include "OrganizationInfo.h"
#include "RegistryDouble.h"
#include "RegistryRequest.h"
#include "SecureName.h"
#include "ShortSignature.h"
#include "ThumbPrint.h"
#include "TestSupport.h"
#include "TopLevelNamesSource.h"
#include "TrustedRoots.h"

#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <openssl/pem.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

// Each test file has its own copy (one world per test process).
namespace enroltest {

using namespace testsupport;

namespace {

const std::string kSvc = "198.18.34.1";
const std::string kRoot = "registry.tavoria.test";
const std::string kLaptop = "laptop.alice.acme.tcom";
const std::string kPhone = "phone.alice.acme.tcom";

RegistryWorld* gWorld = nullptr;
std::string gSetUpError;

std::string UrlDecode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// One request of the double's log.
struct Logged {
    std::string route, path, body;
    int status = 0;
    std::map<std::string, std::string> form;  // decoded
};

std::vector<Logged> Requests(const std::string& log) {
    std::vector<Logged> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        cJSON* json = cJSON_Parse(line.c_str());
        if (json == nullptr)
            continue;
        Logged r;
        auto text = [&](const char* key) {
            const cJSON* item = cJSON_GetObjectItemCaseSensitive(json, key);
            return cJSON_IsString(item) ? std::string(item->valuestring) : std::string();
        };
        r.route = text("route");
        r.path = text("path");
        r.body = text("body");
        const cJSON* status = cJSON_GetObjectItemCaseSensitive(json, "status");
        r.status = cJSON_IsNumber(status) ? status->valueint : 0;
        std::istringstream fields(r.body);
        for (std::string field; std::getline(fields, field, '&');) {
            const size_t eq = field.find('=');
            if (eq != std::string::npos)
                r.form[UrlDecode(field.substr(0, eq))] = UrlDecode(field.substr(eq + 1));
        }
        out.push_back(r);
        cJSON_Delete(json);
    }
    return out;
}

std::vector<Logged> OfRoute(const std::vector<Logged>& all, const std::string& route) {
    std::vector<Logged> out;
    for (const Logged& r : all)
        if (r.route == route)
            out.push_back(r);
    return out;
}

// Every log line of its life, written at the most verbose level.
class VerboseLog {
public:
    VerboseLog() : mLevel(logger.GetLogLevel()) { logger.SetLogLevel(Log::ALL, false); }
    ~VerboseLog() { logger.SetLogLevel(mLevel, false); }
    VerboseLog(const VerboseLog&) = delete;
    VerboseLog& operator=(const VerboseLog&) = delete;
    linktest::LinkLogCapture lines;

private:
    Log::LOG_LEVEL mLevel;
};

// What client services are told; every organisation has one fixed device id.
struct RecordingServices : EnrolmentServices {
    std::string GetDeviceId(const std::string& orgId) override {
        askedOrgs.push_back(orgId);
        return "ABCDE-12345-FGHIJ";
    }
    void ClearParametersFromCache(const DomainName& user) override { cleared.push_back(user.c_str()); }
    void AddNewIdentity(const SecureName& name, bool makeActive) override {
        added.push_back(name.c_str());
        activeFlags.push_back(makeActive);
    }
    void UpdatePeerUserInfo(const SecureName& identity, const DomainName& user, const EnrolmentCard& card) override {
        cards.emplace_back(std::string(identity.c_str()) + "|" + user.c_str(), card);
    }
    std::vector<std::string> askedOrgs, cleared, added;
    std::vector<bool> activeFlags;
    std::vector<std::pair<std::string, EnrolmentCard>> cards;
};

class SysRegistryEnrol : public keytest::StoreFixture {
public:
    static void SetUpTestSuite() {
        if (!CanUseNamespaces())
            return;
        try {
            gWorld = new RegistryWorld(kSvc, "198.18.34.2");
        } catch (const std::exception& e) {
            gSetUpError = e.what();
        }
    }
    static void TearDownTestSuite() {
        delete gWorld;
        gWorld = nullptr;
    }

protected:
    void SetUp() override {
        if (gWorld == nullptr)
            GTEST_SKIP() << "needs root and network namespaces";
        ASSERT_TRUE(gSetUpError.empty()) << gSetUpError;
        StoreFixture::SetUp();
        BaseOsUtils::SetDefaultHKey("");
        Reg().SetControl("{}");
        PointAtRegistryDouble(*gWorld, kRoot);
        TrustedRoots::SetTrustFile(Pki("trusted-roots"));
        // The device already trusts the root and holds the registrar's certificates.
        std::filesystem::copy_file(Pki("root.pem"), CertStore::GetRootCertsPath());
        CertStore::LoadAllStores();
        for (const char* ca : {"regroot", "signer"}) {
            X509* x = keytest::Pki::LoadCert(Pki(std::string(ca) + ".pem"));
            ASSERT_TRUE(CertStore::SaveCertToStore(CertStore::kRegistrarStore, x)) << ca;
            X509_free(x);
        }
        RegistryRequest::ResetRegistryMap();
        RegistryRequest::ResetFingerPrintState(true);
        RegistryRequest::InstallClient();
        EnrolmentServices::Install(&services);
        mLogBefore = Reg().Requests().size();
    }
    void TearDown() override {
        if (gWorld == nullptr)
            return;
        EnrolmentServices::Install(nullptr);
        RegistryRequest::UninstallClient();
        RegistryRequest::ResetFingerPrintState();
        RegistryRequest::ResetRegistryMap();
        TrustedRoots::SetTrustFile("");
        CertificateInfo::gCachedCerts.clear();
        StoreFixture::TearDown();
        BaseOsUtils::SetDefaultHKey("");
    }

    static RegistryDouble& Reg() { return *gWorld->registry; }
    static std::string Pki(const std::string& f) { return gWorld->pki + "/" + f; }
    static void Dev(const std::function<void()>& fn) { gWorld->dev.RunOnThread(fn); }
    // The requests that this test made.
    std::vector<Logged> Made() const { return Requests(Reg().Requests().substr(mLogBefore)); }

    // An identity of the test PKI with its key, as an enrolment leaves it.
    static void InstallIdentity(const std::string& pkiName) {
        X509* x = keytest::Pki::LoadCert(Pki(pkiName + ".pem"));
        ASSERT_NE(x, nullptr);
        ASSERT_TRUE(CertStore::SaveCertToStore(CertStore::kMyStore, x));
        const std::string cn = CertificateInfo::GetCommonName(x);
        X509_free(x);
        EVP_PKEY* key = keytest::Pki::LoadKey(Pki(pkiName + ".key"));
        ASSERT_NE(key, nullptr);
        EXPECT_TRUE(CertStore::SavePrivateKey(key, cn, 0, false, nullptr, nullptr));
        EVP_PKEY_free(key);
    }
    static std::string Thumb(const std::string& name) {
        const CertificateInfo cert(name, 0, CertStore::kMyStore, false, false);
        return cert.GetX509() == nullptr ? "" : cert.GetThumbPrint("sha256").GetStr();
    }
    static bool Pending(const std::string& name) {
        std::string path;
        return CertStore::HasPendingKey(CompositeCertName(DomainName(name), 0), path);
    }

    // No form value that stands for an identity or an account (signatures, signed messages,
    // certificate requests, passwords, codes) and no token appears in the captured log.
    void ExpectNothingSecretLogged(const VerboseLog& log, const std::vector<std::string>& more) const {
        const std::string all = log.lines.All();
        std::vector<std::string> secrets = more;
        for (const Logged& r : Made())
            for (const char* field : {"signature", "sig", "message", "request", "password", "otp", "mfaCode"})
                if (auto it = r.form.find(field); it != r.form.end() && it->second.size() >= 6)
                    secrets.push_back(it->second);
        ASSERT_FALSE(secrets.empty());
        for (const std::string& secret : secrets) {
            if (secret.empty())
                continue;
            EXPECT_EQ(all.find(secret), std::string::npos) << secret.substr(0, 80);
            // A request's Base64 body is not logged either, not even one line of it.
            if (secret.find("-----BEGIN") != std::string::npos) {
                std::istringstream lines(secret);
                for (std::string line; std::getline(lines, line);) {
                    if (line.size() >= 40) {
                        EXPECT_EQ(all.find(line), std::string::npos) << line;
                    }
                }
            }
        }
    }

    RecordingServices services;
    size_t mLogBefore = 0;
};

}  // namespace
}  // namespace enroltest
