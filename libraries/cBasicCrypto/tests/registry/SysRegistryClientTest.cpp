// The HTTP client and the registry client against the registry double, a separate process in a
// service namespace, over veth with real TLS (the web CA written as the client's "ca.pem"):
//
//   [device: this test's threads] 198.18.32.2 ---veth--- 198.18.32.1 [svc: registry double :443,
//                                                                     silent listener :8443,
//                                                                     portal probe server :80]
//
// Host names reach the double through the settings store's host overrides. One PKI and one
// double serve the suite; each test sets the control file it needs and has its own HOME.

#include "StoreFixture.h"

#include "BaseOsUtils.h"
#include "CertStore.h"
#include "CertificateInfo.h"
#include "CompositeCertName.h"
#include "DnsInfo.h"
#include "EncodedCert.h"
#include "HttpClient.h"
#include "LinkLogCapture.h"
#include "OrganizationInfo.h"
#include "RegistryDouble.h"
#include "RegistryRequest.h"
#include "TestSupport.h"
#include "TopLevelNamesSource.h"
#include "TrustedRoots.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

using namespace testsupport;

namespace {

// Drives the real HTTP and registry client against a registry double and checks both what the
// client makes of the replies and what reached the double. The world is built once for the suite;
// each test then resets the client's static state, points the host names at the double and sets
// the control file that shapes its replies. Calls that use the network run through Dev on a thread
// in the device namespace, while the control file, the request log and the checks are handled on
// the test's own thread. As the double's log and counters run on through the suite, tests compare
// with a count taken earlier or look at the newest lines.
const std::string kSvc = "198.18.32.1";
const std::string kRoot = "registry.tavoria.test";

struct World : RegistryWorld {
    // The callback adds one more certificate to the PKI: a self-made root that is not in the
    // trusted list, for the test that has to drop it.
    World()
        : RegistryWorld(kSvc, "198.18.32.2", [](const std::string& pki) {
              MustShell(std::string(TAV_TESTBED_DIR) + "/pki/make-cert --dir " + pki +
                        " --name fakeroot --cn fake.test --usage 16 --id 0x10000002 --ca");
          }) {}
    int silentFd = -1;  // a listener in svc that never accepts
    pid_t portal = -1;
};
// Stays null where namespaces cannot be used, and SetUp then skips each test.
World* gWorld = nullptr;
// Carries the message of an exception out of SetUpTestSuite, so that the tests fail with the
// reason when the world stands but its portal server did not come up.
std::string gSetUpError;

// The search goes on one character after each hit, so overlapping hits count as well: "aa" is
// found twice in "aaa".
size_t Occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// PEM text as a JSON string's contents (it holds no quote or backslash).
std::string JsonText(const std::string& text) {
    // A line break may not stand raw inside a JSON string, so each one becomes a backslash and an
    // n; everything else is copied as it is.
    std::string out;
    for (char c : text)
        out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
}

// Answers every GET with a redirect to the same path over https. The length of 0 is needed because
// an HTTP/1.1 connection stays open after the reply, and a client could not tell otherwise that no
// body follows.
const char* const kPortalServer = R"PY(
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        self.send_response(301)
        self.send_header("Location", "https://www.tavoria.com" + self.path)
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *a):
        pass
http.server.HTTPServer((sys.argv[1], 80), H).serve_forever()
)PY";

// Gives each test a clean client in front of the shared double. SetUp and TearDown both reset the
// static state of RegistryRequest, TrustedRoots and the settings, so that the result of a test
// does not depend on the one before it.
class SysRegistryClient : public keytest::StoreFixture {
public:
    // Leaves the world unbuilt without namespaces. Exceptions are caught and kept as text, for
    // SetUp to report.
    static void SetUpTestSuite() {
        if (!CanUseNamespaces())
            return;
        try {
            gWorld = new World;
            // A socket belongs to the network namespace of the thread that creates it, so the
            // listener has to be made on a thread inside svc. The descriptor can then be closed
            // from any thread.
            gWorld->svc.RunOnThread([] {
                // Nothing ever calls accept on it. The kernel still completes the TCP handshake
                // for connections within the backlog, so a client gets connected and then waits
                // for bytes that do not come.
                gWorld->silentFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(8443);
                ::bind(gWorld->silentFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
                ::listen(gWorld->silentFd, 8);
            });
            // The stream is a temporary and closes at the end of the statement, so the script is
            // complete on disk before python reads it.
            std::ofstream(gWorld->dir.Path() + "/portal.py") << kPortalServer;
            // The shell leaves python running in the background and prints its pid, which
            // TearDownTestSuite needs to stop it.
            const CmdResult r = gWorld->svc.Exec("python3 " + gWorld->dir.Path() + "/portal.py " + kSvc +
                                                 " >/dev/null 2>&1 & echo $!");
            gWorld->portal = std::atoi(r.output.c_str());
            // A pid only shows that the process was started. The port has to turn up among the
            // listening sockets before a test may connect.
            if (!WaitFor([] { return gWorld->svc.Exec("ss -ltn | grep -q ':80 '").status == 0; }, 60000))
                throw std::runtime_error("the portal server does not listen");
        } catch (const std::exception& e) {
            gSetUpError = e.what();
        }
    }
    // The pid and the descriptor live in the world, so both are dealt with before it is deleted.
    static void TearDownTestSuite() {
        if (gWorld != nullptr) {
            // Only a positive pid names a single process: kill with -1 would signal every process
            // it may reach, and with 0 the caller's own process group.
            if (gWorld->portal > 0)
                ::kill(gWorld->portal, SIGKILL);
            if (gWorld->silentFd >= 0)
                ::close(gWorld->silentFd);
        }
        delete gWorld;
        gWorld = nullptr;
    }

protected:
    // The null check comes first, since everything after it reaches into the world. The base
    // fixture goes before the settings, so that the host overrides land in this test's own store.
    void SetUp() override {
        if (gWorld == nullptr)
            GTEST_SKIP() << "needs root and network namespaces";
        ASSERT_TRUE(gSetUpError.empty()) << gSetUpError;
        StoreFixture::SetUp();
        BaseOsUtils::SetDefaultHKey("");
        // The double outlives the test, so a control file left by the test before would still
        // shape the replies.
        Reg().SetControl("{}");
        // The two extra names lead to the same address. One is a host that the double's
        // certificate does not cover, the other the public name to which the portal server
        // redirects.
        PointAtRegistryDouble(*gWorld, kRoot, {"wrong.tavoria.test", "www.tavoria.com"});
        TrustedRoots::SetTrustFile(Pki("trusted-roots"));
        // The registry map and the fingerprint cache are static, and an entry from an earlier test
        // would answer a call that this one expects to see at the double.
        RegistryRequest::ResetRegistryMap();
        RegistryRequest::ResetFingerPrintState(true);
        RegistryRequest::SetRegistrarNamesSource(nullptr);
        RegistryRequest::InstallClient();
        // The double counts over the whole suite, so the numbers at the start are noted and Count
        // takes them off. A route that is missing here has a base of 0, and its Count would take
        // in the requests of earlier tests; add a route here before a test counts it.
        for (const char* route : {"domains/toplevel", "registry/getcerts/pem", "system/signer/cert", "checkfingerprint",
                                  "pub/registrar/registry", "vpn/ip-addresses"})
            mBase[route] = Reg().Count(route);
    }
    // GoogleTest calls this after a skipped SetUp too. In that case nothing was set up, so there
    // is nothing to undo.
    void TearDown() override {
        if (gWorld == nullptr)
            return;
        RegistryRequest::UninstallClient();
        RegistryRequest::ResetFingerPrintState();
        RegistryRequest::ResetRegistryMap();
        RegistryRequest::SetRegistrarNamesSource(nullptr);
        TrustedRoots::SetTrustFile("");
        // This cache is static as well and would hand certificates of this test's stores to the
        // next one.
        CertificateInfo::gCachedCerts.clear();
        StoreFixture::TearDown();
        BaseOsUtils::SetDefaultHKey("");
    }

    // Valid only once SetUp has passed its null check.
    static RegistryDouble& Reg() { return *gWorld->registry; }
    // Requests of a route made by this test.
    int Count(const std::string& route) { return Reg().Count(route) - mBase[route]; }
    // The double's count for each route when the test began.
    std::map<std::string, int> mBase;
    static std::string Pki(const std::string& f) { return gWorld->pki + "/" + f; }
    // Runs fn on a thread inside the device namespace.
    static void Dev(const std::function<void()>& fn) { gWorld->dev.RunOnThread(fn); }

    // Reads a certificate of the PKI by the name of its file. The check is a non-fatal one because
    // a fatal GoogleTest assertion returns from the function without a value, which does not
    // compile here.
    static CertificateInfo Cert(const std::string& name) {
        EncodedCert encoded;
        EXPECT_TRUE(encoded.PutBase64(ReadFile(Pki(name + ".pem"))));
        return CertificateInfo(encoded, "", false, false);
    }
};

// The end of a body can be told by its length, by a last chunk or by the closing of the
// connection. The client must give the same bytes for all three, with no chunk sizes left in and
// nothing cut off.
TEST_F(SysRegistryClient, EachBodyFramingGivesTheExactBody) {
    for (const char* framing : {"length", "chunked", "close"}) {
        SCOPED_TRACE(framing);
        Reg().SetControl(std::string(R"({"body": ")") + framing + R"(", "toplevel": ["tcom", "tnet", "t3"]})");
        std::string header;
        std::string body;
        // The request object is made and used inside the device namespace, so that its socket is
        // created there and can reach the double.
        Dev([&] {
            RegistryRequest request(kRoot);
            body = request.HttpGet("/api/v1/domains/toplevel", header, true);
        });
        EXPECT_EQ(body, R"({"toplevel":["tcom","tnet","t3"]})");
        EXPECT_EQ(RegistryRequest::GetReturnCode(header), 200);
        TimeClass date;
        // This object only reads the time from a header that has already arrived, so it needs no
        // network and no Dev.
        RegistryRequest request(kRoot);
        EXPECT_EQ(request.ExtractTimeStamp(header, date), RegistryRequest::NoError);
    }
}

TEST_F(SysRegistryClient, SessionCookieGoesBackAndStatusesAreSeen) {
    // The first two requests for the route get a 404 and the third one succeeds. The cookie comes
    // with the failed replies too, so the client has to keep it whatever the status.
    Reg().SetControl(R"({"cookie": "abc", "fail404": {"domains/toplevel": 2}})");
    std::vector<int> statuses;
    std::string cookie;
    Dev([&] {
        // One object makes all three requests, because the cookie is kept in it; a new object for
        // each would start without one.
        RegistryRequest request(kRoot);
        for (int i = 0; i < 3; ++i) {
            std::string header;
            request.HttpGet("/api/v1/domains/toplevel", header, true);
            statuses.push_back(RegistryRequest::GetReturnCode(header));
        }
        cookie = request.GetCookie();
    });
    EXPECT_EQ(statuses, (std::vector<int>{404, 404, 200}));
    EXPECT_EQ(cookie, "abc");
    // The first request carried no cookie, the later ones the one the server set.
    EXPECT_EQ(Occurrences(Reg().Requests(), "PHPSESSID=abc"), 2u);
}

TEST_F(SysRegistryClient, WrongHostUntrustedAndSilentServersFail) {
    // The headers start as "x", so that an empty one afterwards shows that the failed call cleared
    // it.
    std::string wrongHost, untrusted, silentTls, silentPlain, wrongHeader = "x", silentHeader = "x";
    Dev([&] {
        // The name leads to the double and the connection succeeds, but the certificate is not for
        // this host, so the client must give up before it sends the request.
        RegistryRequest wrong("wrong.tavoria.test");
        wrongHost = wrong.HttpGet("/api/v1/domains/toplevel", wrongHeader, true);
        // The connection is made, yet the handshake never gets an answer. The client's own time
        // limit has to end the call, and the same holds for the plain request below.
        HttpClient tls("registry.tavoria.test", true, 8443);
        silentTls = tls.HttpGet("/", true);
        HttpClient plain("registry.tavoria.test", false, 8443);
        silentPlain = plain.HttpGet("/", silentHeader, true);
    });
    EXPECT_EQ(wrongHost, "");
    EXPECT_EQ(wrongHeader, "");
    EXPECT_EQ(silentTls, "");
    EXPECT_EQ(silentPlain, "");
    EXPECT_EQ(silentHeader, "");
    // Only the built-in public roots: the double's web CA is not among them.
    HttpClient::ReplaceCAFile();
    Dev([&] { untrusted = RegistryRequest(kRoot).HttpGet("/api/v1/domains/toplevel", true); });
    EXPECT_EQ(untrusted, "");
    // Neither the wrong host nor the untrusted CA let a request through to the double: the refusal
    // comes during the handshake and not after the reply.
    EXPECT_EQ(Count("domains/toplevel"), 0);
}

// The client trusts only a CA file of root's: one the user owns (or swapped in) is refused with
// its line, and nothing is fetched through it.
TEST_F(SysRegistryClient, AUserOwnedCaFileIsRefused) {
    // The setting up of the fixture wrote this file as root's; changing its owner is the only
    // thing wrong with it.
    const std::string ca = HttpClient::GetCAFilePath();
    ASSERT_EQ(::chown(ca.c_str(), 61926, 61926), 0);
    std::string refused, trusted;
    {
        linktest::LinkLogCapture log;
        Dev([&] { refused = RegistryRequest(kRoot).HttpGet("/api/v1/domains/toplevel", true); });
        // The line must name both the file and the owner. At least one is asked for, since the
        // file may be looked at more than once for a request.
        EXPECT_GE(log.Count(Log::ERR, "UserTree: refusing " + ca + ", owned by uid 61926"), 1) << log.All();
    }
    EXPECT_EQ(refused, "");
    EXPECT_EQ(Count("domains/toplevel"), 0);
    // With the owner put back, the same request works, which shows that the ownership alone had
    // stopped it.
    ASSERT_EQ(::chown(ca.c_str(), 0, 0), 0);
    Dev([&] { trusted = RegistryRequest(kRoot).HttpGet("/api/v1/domains/toplevel", true); });
    EXPECT_NE(trusted, "");
}

TEST_F(SysRegistryClient, RootCertificatesFileKeepsTheValidRootsOnly) {
    // The stores must exist first, since the folder of the root store is given to another user
    // right after.
    CertStore::InitStores();
    // A root store folder handed to the user by an older version.
    ASSERT_EQ(::chown(CertStore::GetCertStorePath(CertStore::kRootStore, false).c_str(), 61926, 61926), 0);
    // The reply: the trusted root, then a root nobody trusts.
    std::string reply = ReadFile(Pki("root.pem")) + "\n" + ReadFile(Pki("fakeroot.pem")) + "\n";
    // The PEM text has line breaks and must be escaped before it can stand in the control file's
    // JSON.
    Reg().SetControl(R"({"certs": {"root": ")" + JsonText(reply) + R"("}})");
    // Earlier tests may have asked for the roots as well, and the log keeps their lines, so only
    // the difference counts.
    const size_t rootPostsBefore = Occurrences(Reg().Requests(), "name=root");
    bool ok = false;
    Dev([&] { ok = RegistryRequest::LoadRegistrarCerts("root"); });
    EXPECT_TRUE(ok);
    // The second root was dropped without making the call fail. The file holds just the trusted
    // one, with the line break that ended it in the reply.
    EXPECT_EQ(ReadFile(CertStore::GetRootCertsPath()), ReadFile(Pki("root.pem")) + "\n");
    // Stored as root's, in root's folder, however the folder was before.
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link in place of the file would be judged by
    // its own mode and fail the check, whatever it points to.
    ASSERT_EQ(::lstat(CertStore::GetRootCertsPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(::lstat(CertStore::GetCertStorePath(CertStore::kRootStore, false).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    // The folder was given away above, so these checks show that loading the roots takes it back
    // and closes it to other users. The mask of 07777 includes the set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // One request for the roots (the certificate code may ask about the unknown root's issuer).
    EXPECT_EQ(Occurrences(Reg().Requests(), "name=root"), rootPostsBefore + 1);
    // Loading the roots does not ask for a registrar's signer.
    EXPECT_EQ(Count("system/signer/cert"), 0);
}

// Three steps on one registrar store: a complete load, a reply that is damaged in the middle, and
// a signer from a foreign CA. The last step builds on what the second one left in the store.
TEST_F(SysRegistryClient, RegistrarCertificatesAndACorruptSecondOfThree) {
    CertStore::InitStores();
    bool roots = false, registrar = false;
    Dev([&] {
        roots = RegistryRequest::LoadRegistrarCerts("root");
        registrar = RegistryRequest::LoadRegistrarCerts("signer.acme.tcom");
    });
    EXPECT_TRUE(roots);
    EXPECT_TRUE(registrar);
    EXPECT_EQ(CertStore::CertCount(CertStore::kRegistrarStore), 2u);  // registrar root and signer
    EXPECT_EQ(Count("system/signer/cert"), 1);

    // A fresh registrar store; the reply holds the registrar root, a corrupt block and the signer.
    CertStore::DeleteCertStore(CertStore::kRegistrarStore);
    // Deleted and made anew, so that the counts below cover only what the damaged reply brings in.
    CertStore::CreateStore(CertStore::kRegistrarStore);
    // The middle block has the right marker lines but no base64 between them, with a good
    // certificate on either side.
    std::string reply = ReadFile(Pki("regroot.pem")) + "\n-----BEGIN CERTIFICATE-----\n!!!!notbase64\n"
                        "-----END CERTIFICATE-----\n" + ReadFile(Pki("signer.pem"));
    Reg().SetControl(R"({"certs": {"acme.tcom": ")" + JsonText(reply) + R"("}})");
    bool ok = true;
    // The inner request asks the root registry which host serves this registrar, and the outer one
    // fetches the certificates from that host.
    Dev([&] { ok = RegistryRequest(RegistryRequest(kRoot).GetRegistrarRegistry("acme.tcom")).GetRegistrarCerts("acme.tcom"); });
    EXPECT_FALSE(ok);
    auto installed = CertStore::GetCertsFromStore(CertStore::kRegistrarStore);
    // The certificate before the damaged block stays installed and the one after it is not, so a
    // result of false does not mean that the store is unchanged.
    EXPECT_EQ(installed.size(), 1u);
    if (!installed.empty()) {
        EXPECT_EQ(CertificateInfo::GetCommonName(installed.front()), "acme.tcom");
    }
    // The store hands out X509 objects that belong to the caller, so each one has to be freed
    // here.
    for (X509* x : installed)
        X509_free(x);

    // A signer that does not chain to the registrar is not installed.
    Reg().SetControl(R"({"certs": {"signer": ")" + JsonText(ReadFile(Pki("stray-ca.pem"))) + R"("}})");
    Dev([&] { ok = RegistryRequest(kRoot).GetRegistrarSigningCerts("acme.tcom"); });
    EXPECT_FALSE(ok);
    // Still the one certificate from the step before: the refused signer neither joined it nor
    // replaced it.
    EXPECT_EQ(CertStore::CertCount(CertStore::kRegistrarStore), 1u);
}

// Follows one certificate through the cache: accepted and stored, read back after a restart,
// revoked and removed, and accepted for a short time after an unclear answer. The steps depend on
// each other, and the request count at the end covers them all.
TEST_F(SysRegistryClient, FingerprintCacheAnswersRevocationsAndGarbage) {
    const CertificateInfo cert = Cert("id-alice-laptop");
    const CompositeCertName name = cert.GetCompositeCertName();
    const std::string fp = cert.GetThumbPrint("sha256").GetStr();
    int first = -1, cached = -1;
    Dev([&] {
        // IgnoreCache goes to the server and stores the answer, which the second call then uses;
        // that is why the two calls make one request.
        first = RegistryRequest::CheckFingerPrint(cert, RegistryRequest::IgnoreCache);
        cached = RegistryRequest::CheckFingerPrint(cert, RegistryRequest::UseCache);
    });
    EXPECT_EQ(first, 1);
    EXPECT_EQ(cached, 1);
    EXPECT_EQ(Count("checkfingerprint"), 1);
    struct stat st{};
    ASSERT_EQ(::stat(RegistryRequest::CertFingerPrintsFile().c_str(), &st), 0);
    // The file can be read and written by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A restart reads the entry back from the file.
    RegistryRequest::ResetFingerPrintState(true);
    // No Dev is needed, since the cache is asked and not the server.
    EXPECT_EQ(RegistryRequest::CheckFingerPrintCache(name, fp, false), 1);

    // Revoked: the check fails and the entry leaves memory and file.
    Reg().SetControl(R"({"fingerprints": {"laptop.alice.acme.tcom": "0"}})");
    int revoked = -1;
    Dev([&] { revoked = RegistryRequest::CheckFingerPrint(cert, RegistryRequest::IgnoreCache); });
    EXPECT_EQ(revoked, 0);
    // Here -1 means that there is no entry, which is not the same as the 0 that the server's
    // answer gave for a revoked certificate.
    EXPECT_EQ(RegistryRequest::CheckFingerPrintCache(name, fp, true), -1);
    RegistryRequest::ResetFingerPrintState(true);
    // The state is dropped and read from the file again, so an entry that had left only the memory
    // would come back here.
    EXPECT_EQ(RegistryRequest::CheckFingerPrintCache(name, fp, true), -1);

    // No clear answer: accepted for a minute, in which the cache answers.
    Reg().SetControl(R"({"fingerprints": {"laptop.alice.acme.tcom": "maybe"}})");
    int garbage = -1, again = -1;
    // The revoked entry is gone, so the first call has to ask the server although it may use the
    // cache. The second finds the entry that the unclear answer left.
    Dev([&] {
        garbage = RegistryRequest::CheckFingerPrint(cert, RegistryRequest::UseCache);
        again = RegistryRequest::CheckFingerPrint(cert, RegistryRequest::UseCache);
    });
    EXPECT_EQ(garbage, 1);
    EXPECT_EQ(again, 1);
    // The three requests are the first check, the revoked one and the unclear one. The two calls
    // answered by the cache add none.
    EXPECT_EQ(Count("checkfingerprint"), 3);
    const TimeClass expires = RegistryRequest::GetFingerPrintCacheExpiration(name, fp);
    // Only the upper bound is checked: the entry may not last longer from now than the short life,
    // however long the test took.
    EXPECT_LE(expires.mSeconds, TimeClass(0).mSeconds + RegistryRequest::kFingerprintShortLife);
}

// Answers are kept in a static map for an hour, so a new request object finds them as well. The
// map is public, and the test ages an entry by hand instead of waiting.
TEST_F(SysRegistryClient, RegistrarLookupOncePerHourAndHostChecked) {
    std::string a, b, c;
    Dev([&] {
        RegistryRequest request(kRoot);
        a = request.GetRegistrarRegistry("acme.tcom");
        b = request.GetRegistrarRegistry("acme.tcom");
        // The name "root" gives back the host of the request itself, without a lookup, so the
        // count below stays at one.
        c = request.GetRegistrarRegistry("root");
    });
    EXPECT_EQ(a, "registry.acme.tcom");
    EXPECT_EQ(b, a);
    EXPECT_EQ(c, kRoot);
    EXPECT_EQ(Count("pub/registrar/registry"), 1);
    // An entry older than the hour is asked again.
    RegistryRequest::registryMap["acme.tcom"].second = TimeClass(-3600);
    Dev([&] { a = RegistryRequest(kRoot).GetRegistrarRegistry("acme.tcom"); });
    EXPECT_EQ(Count("pub/registrar/registry"), 2);

    // A reply that is not a host name is not taken, nor kept.
    Reg().SetControl(R"({"registrars": {"evil.tcom": "evil.tcom/../x"}})");
    Dev([&] { a = RegistryRequest(kRoot).GetRegistrarRegistry("evil.tcom"); });
    // The lookup falls back to the host that was asked. Keeping the bad answer would repeat it for
    // an hour, so the map must have no entry for the name.
    EXPECT_EQ(a, kRoot);
    EXPECT_EQ(RegistryRequest::registryMap.count("evil.tcom"), 0u);
}

TEST_F(SysRegistryClient, TopLevelNamesAndVpnBlocks) {
    // The number in the list is passed over and the two names around it are kept, so one bad
    // element does not spoil the reply.
    Reg().SetControl(R"({"toplevel": ["tcom", 7, "tnet"]})");
    std::set<DomainName> names;
    bool got = false;
    Dev([&] { got = TopLevelNamesSource::Current().GetTopLevelNames(kRoot, names); });
    EXPECT_TRUE(got);
    EXPECT_EQ(names.size(), 2u);

    // No identity: the default registrar's registry (the root here) is asked; result 10.
    std::vector<std::string> blocks;
    // The code and the list are separate results: the call reports that no registry was found for
    // an identity, and still fills in the blocks it got from the default one.
    int result = -1;
    Dev([&] { result = RegistryRequest::RequestVpnAddresses(blocks); });
    EXPECT_EQ(result, RegistryRequest::RegistryNotFound);
    EXPECT_EQ(blocks, (std::vector<std::string>{"198.19.0.0/20", "198.19.16.0/20"}));

    // Two callers at once make one pass and one request.
    const int before = Count("vpn/ip-addresses");
    std::vector<std::string> second;
    int secondResult = -1;
    // Declared out here because the thread starts inside the callback below but is joined after
    // the pass has ended.
    std::unique_ptr<std::thread> other;
    // The callback runs in the middle of the first caller's pass. It starts the second caller and
    // holds the pass until that one is counted as waiting, so the two are sure to overlap. It has
    // to run only once, since assigning to a std::thread that is still joinable ends the program.
    RegistryRequest::SetRegistrarNamesSource([&] {
        other = std::make_unique<std::thread>([&] {
            // The new thread does not start in the device namespace, so the second call needs a
            // RunOnThread of its own.
            gWorld->dev.RunOnThread([&] { secondResult = RegistryRequest::RequestVpnAddresses(second); });
        });
        EXPECT_TRUE(WaitFor([] { return RegistryRequest::VpnPassWaiters() == 1; }, 60000));
        return std::set<std::string>{"acme.tcom"};
    });
    blocks.clear();
    Dev([&] { result = RegistryRequest::RequestVpnAddresses(blocks); });
    // The second caller writes to its result and its list by reference, so both may be read only
    // after the join.
    other->join();
    EXPECT_EQ(result, RegistryRequest::NoError);
    EXPECT_EQ(secondResult, RegistryRequest::NoError);
    // The waiting caller gets the result of the pass but no blocks; only the caller that made the
    // pass receives the list.
    EXPECT_TRUE(second.empty());
    EXPECT_EQ(blocks.size(), 2u);
    EXPECT_EQ(Count("vpn/ip-addresses"), before + 1);
}

// The portal server answers the probe with a redirect to https, as the real site would. That reply
// must count as open access, without a login page in between.
TEST_F(SysRegistryClient, CaptivePortalProbeUsesTheClient) {
    bool needed = true;
    Dev([&] { needed = DnsInfo::MayNeedCaptivePortal(); });
    EXPECT_FALSE(needed);
}

}  // namespace

namespace {

// The request lines of the double's log that a route answered.
std::vector<std::string> RouteLines(const std::string& requests, const std::string& route) {
    // The match takes in the quotes around the route, so a longer route that contains this name is
    // not picked up. The lines keep the order of the log, with the newest at the back.
    std::vector<std::string> out;
    std::istringstream in(requests);
    for (std::string line; std::getline(in, line);)
        if (line.find("\"route\": \"" + route + "\"") != std::string::npos)
            out.push_back(line);
    return out;
}

// Every log line of its life, written at the most verbose level.
class VerboseLog {
public:
    // The old level is read before it is changed, and the destructor sets it back, so later tests
    // do not log at the most verbose level.
    VerboseLog() : mLevel(logger.GetLogLevel()) { logger.SetLogLevel(Log::ALL, false); }
    ~VerboseLog() { logger.SetLogLevel(mLevel, false); }
    VerboseLog(const VerboseLog&) = delete;
    VerboseLog& operator=(const VerboseLog&) = delete;
    // The member is built before the constructor raises the level and destroyed after the
    // destructor has set it back, so the capture covers the whole verbose time.
    linktest::LinkLogCapture lines;

private:
    Log::LOG_LEVEL mLevel;
};

}  // namespace

// Goes through an account's life in one session with the double: lookup, logins of several kinds,
// the list of identities, and a password change and back. The results are gathered inside Dev and
// judged afterwards, together with what the double received and what the client logged.
TEST_F(SysRegistryClient, LookupLoginIdentitiesAndPasswordChangeOfAnAccount) {
    // The part before the dash picks the regional host and the part after it is the organization's
    // short name.
    const OrganizationInfo org = RegistryRequest::ParseOrganization("us-acme");
    ASSERT_EQ(org.host, "us.tavoria.test");
    ASSERT_EQ(org.orgShortName, "acme");
    VerboseLog log;
    // Starts at 9, so that the 0 expected below must have been written by the lookup.
    unsigned next = 9;
    std::string orgId, lookupText, token, token2, bobToken, carolToken;
    int lookup = 0, login = 0, wrong = 0, mfa = 0, mfaDone = 0, yubikey = 0, identities = 0, unauthorized = 0,
        change = 0, oldPass = 0, newPass = 0, otp = 0, carol = 0, changeBack = 0;
    TimeClass expiry;
    RegistryRequest::UserInfo user;
    RegistryRequest::IdentitiesData data, denied;
    Dev([&] {
        RegistryRequest request(org.host);
        lookup = request.RequestUserLookup(org.orgShortName, "Alice", next, orgId, lookupText);
        login = request.RequestAuthenticate(orgId, "alice", "alice-pass", "", "", token, expiry, user);
        wrong = request.RequestAuthenticate(orgId, "alice", "nope-pass", "", "", token2, expiry, user);
        RegistryRequest::UserInfo other;
        TimeClass otherExpiry;
        // Without the second factor this login ends in 428; the next line sends the same password
        // with the code and succeeds.
        mfa = request.RequestAuthenticate(orgId, "bob", "bob-pass", "", "", token2, otherExpiry, other);
        mfaDone = request.RequestAuthenticate(orgId, "bob", "bob-pass", "", "424242", bobToken, otherExpiry, other);
        // This account needs a hardware key. The client tells that case apart from a plain 428 and
        // gives it a code of its own.
        yubikey = request.RequestAuthenticate(orgId, "dave", "dave-pass", "", "", token2, otherExpiry, other);
        identities = request.RequestIdentities("Laptop", "device-1", token, data);
        // Has a data object of its own, so that the refusal cannot change the list that was just
        // read.
        unauthorized = request.RequestIdentities("laptop", "device-1", "bad-token", denied);
        // The token from the first login authorises the change. The next two logins show that the
        // old password has stopped working and that the new one works.
        change = request.ChangePassword(orgId, token, user.id, "alice-new-pass");
        oldPass = request.RequestAuthenticate(orgId, "alice", "alice-pass", "", "", token2, otherExpiry, other);
        newPass = request.RequestAuthenticate(orgId, "alice", "alice-new-pass", "", "", token2, otherExpiry, other);
        // The double keeps its accounts for the whole suite, and a later test logs in with the old
        // password, so it has to be put back.
        changeBack = request.ChangePassword(orgId, token, user.id, "alice-pass");
        // The code must be asked for before the login that uses it. That login leaves the password
        // empty and sends the code in its place.
        otp = request.RequestPasswordlessToken(orgId, "Carol@acme.tcom");
        carol = request.RequestAuthenticate(orgId, "carol", "", "135790", "", carolToken, otherExpiry, other);
    });
    EXPECT_EQ(lookup, 200);
    EXPECT_EQ(next, 0u);
    EXPECT_EQ(orgId, "4711");
    EXPECT_EQ(lookupText, "SUCCESS");
    EXPECT_EQ(login, 200);
    // An empty token would be found in any text, and the search for secrets at the end would fail
    // for the wrong reason.
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(user.userName, "alice");
    EXPECT_EQ(user.id, "u-alice");
    EXPECT_EQ(user.organization_name, "acme");
    EXPECT_GT(expiry.mSeconds, TimeClass(0).mSeconds);
    EXPECT_EQ(wrong, 401);
    EXPECT_EQ(mfa, 428);
    EXPECT_EQ(mfaDone, 200);
    EXPECT_FALSE(bobToken.empty());
    EXPECT_EQ(yubikey, RegistryRequest::kAuthHardwareKey);
    EXPECT_EQ(identities, 200);
    EXPECT_EQ(data.statusText, "SUCCESS");
    ASSERT_EQ(data.identities.size(), 2u);
    EXPECT_STREQ(data.identities[0].first.c_str(), "alice.acme.tcom");
    EXPECT_STREQ(data.identities[1].second.c_str(), "phone");
    EXPECT_GT(data.timestamp.mSeconds, 0);
    EXPECT_EQ(unauthorized, 401);
    // The client puts its own text in place of the bare 401.
    EXPECT_EQ(denied.statusText, "ERROR - Username or password error.");
    EXPECT_EQ(change, 200);
    EXPECT_EQ(oldPass, 401);
    EXPECT_EQ(newPass, 200);
    EXPECT_EQ(changeBack, 200);
    EXPECT_EQ(otp, 200);
    EXPECT_EQ(carol, 200);
    EXPECT_FALSE(carolToken.empty());

    // What went over the wire: lower-cased lookup, every login field sent, the device name lower-cased.
    const std::string requests = Reg().Requests();
    const auto lookups = RouteLines(requests, "lookup");
    ASSERT_FALSE(lookups.empty());
    EXPECT_NE(lookups.back().find("orgShortName=acme&username=alice"), std::string::npos) << lookups.back();
    const auto logins = RouteLines(requests, "authenticate");
    ASSERT_FALSE(logins.empty());
    // Empty fields are sent too: both codes are there with nothing after the equals sign. The
    // front line is the first login in the double's log, so no test that runs before this one may
    // log in.
    EXPECT_NE(logins.front().find("username=alice&password=alice-pass&otp=&mfaCode="), std::string::npos);
    const auto lists = RouteLines(requests, "identities");
    ASSERT_FALSE(lists.empty());
    EXPECT_NE(lists.front().find("device=laptop&deviceId=device-1"), std::string::npos) << lists.front();

    // A plain 428 is logged once; one that asks for a hardware key is not logged.
    EXPECT_EQ(log.lines.Count(Log::ERR, "RequestAuthenticate: FAILED: returnCode: 428"), 1);
    EXPECT_EQ(log.lines.Count(Log::ERR, "YubiKey"), 0);
    // The request is logged, but with stars where the password was, so the log still shows that
    // one was sent.
    EXPECT_GE(log.lines.Count(Log::EVENT, "&password=****"), 1);
    // No secret reaches the log, at any level.
    const std::string all = log.lines.All();
    // The list holds the passwords, the one-time codes and also the tokens that came back, since a
    // token is as good as a password while it lasts.
    for (const std::string& secret : {std::string("alice-pass"), std::string("alice-new-pass"), std::string("nope-pass"),
                                      std::string("bob-pass"), std::string("424242"), std::string("135790"), token,
                                      bobToken, carolToken})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
}

// Two sign-ups that differ in whether a password is given. The double's log shows which fields
// went out, and the client's log must show none of their secret values.
TEST_F(SysRegistryClient, SignUpSendsTheOneTimeCodeAlwaysAndThePasswordOnlyWhenGiven) {
    VerboseLog log;
    std::string token1, token2;
    TimeClass expiry;
    RegistryRequest::UserInfo user1, user2;
    int first = 0, second = 0;
    Dev([&] {
        RegistryRequest request("us.tavoria.test");
        // The empty text is the password and the digits after it are the one-time code.
        first = request.RequestSignUp("4711", "erin@acme.tcom", "Erin", "Eames", "acme.tcom", "", "864213", token1,
                                      expiry, user1);
        second = request.RequestSignUp("4711", "frank@acme.tcom", "Frank", "Fox", "acme.tcom", "frank-pass", "975310",
                                       token2, expiry, user2);
    });
    EXPECT_EQ(first, 200);
    EXPECT_EQ(second, 200);
    EXPECT_FALSE(token1.empty());
    EXPECT_FALSE(token2.empty());
    EXPECT_EQ(user2.userName, "frank");
    const auto signups = RouteLines(Reg().Requests(), "signup");
    // Fatal on fewer than two lines, because the next line counts back from the end.
    ASSERT_GE(signups.size(), 2u);
    const std::string& a = signups[signups.size() - 2];
    const std::string& b = signups.back();
    // The quote after the code is the end of the logged body, which shows that no password field
    // follows, not even an empty one.
    EXPECT_NE(a.find("&given_name=Erin&family_name=Eames&domain=acme.tcom&otp=864213\""), std::string::npos) << a;
    EXPECT_EQ(a.find("password="), std::string::npos) << a;
    EXPECT_NE(b.find("&otp=975310&password=frank-pass"), std::string::npos) << b;
    // Only the second sign-up carried a password, so the masked pair is logged once.
    EXPECT_EQ(log.lines.Count(Log::ERR, "&otp=****&password=****"), 1);
    const std::string all = log.lines.All();
    for (const std::string& secret : {std::string("frank-pass"), std::string("864213"), std::string("975310"), token1, token2})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
}

// Two refusals with the right password: the first is the client's own, over the server's clock,
// and the second is the server's, over a blocked user.
TEST_F(SysRegistryClient, ALoginWithTheServerClockOffFailsAndABlockedUserListsNothing) {
    // Moves the date of the double's replies 1801 s off, which is half an hour and one second, and
    // blocks the user for the call after the login.
    Reg().SetControl(R"({"dateSkew": 1801, "blocked": ["alice"]})");
    std::string token;
    TimeClass expiry;
    RegistryRequest::UserInfo user;
    RegistryRequest::IdentitiesData data;
    int login = 0, blocked = 0;
    Dev([&] {
        RegistryRequest request("us.tavoria.test");
        login = request.RequestAuthenticate("4711", "alice", "alice-pass", "", "", token, expiry, user);
        // The double still issued a token with the reply that was refused; it lists nothing.
        blocked = request.RequestIdentities("laptop", "device-1", token, data);
    });
    // The server accepted the login, so this code comes from the client's check of the reply's
    // time.
    EXPECT_EQ(login, RegistryRequest::kAuthTimestampError);
    EXPECT_EQ(blocked, 403);
    // The 403 reaches the caller as a text that can be shown, next to an empty list.
    EXPECT_EQ(data.statusText, "User is blocked from activating new devices");
    EXPECT_TRUE(data.identities.empty());
}
