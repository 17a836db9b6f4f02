// The registry double seen from a device: curl in a device namespace reaches the double in its
// own service namespace over veth, by the registry host names, verifying the web CA.
//
//   [device ns] 198.18.29.2 ---veth--- 198.18.29.1 [svc ns: registry double :443]
//
// One PKI and one double serve the whole suite; each test sets the control file it needs.

#include "RegistryDouble.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

const std::string kSvcAddress = "198.18.29.1";

// Shared by the tests of the suite, so the double's counts and request log run on from one test to
// the next; tests compare a count with its value before.
RegistryWorld* gWorld = nullptr;
std::string gSetUpError;

// True when the process is gone or only a zombie waiting for its new parent.
bool Gone(pid_t pid) {
    // The second field is the program name in brackets, which may itself hold spaces or ')', so
    // the last ')' is taken. In "12 (python3) S 1" the state letter stands two places after it.
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z');
}

// curlExit and status are kept apart because a failed TLS handshake brings no HTTP reply: curlExit
// is then 60, for instance, and status stays 0.
struct Http {
    int curlExit = -1;
    int status = 0;
    std::string headers;
    std::string body;
};

// The tests share one server and one work folder with fixed file names, so they must run one after
// the other, and each sets the control file it relies on.
class SysRegistryDouble : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        if (!CanUseNamespaces())
            return;
        try {
            gWorld = new RegistryWorld(kSvcAddress, "198.18.29.2");
            // The extra name resolves to the double's address but is not covered by its web
            // certificate; the host name test relies on that.
            RegistryDouble::MapHosts(gWorld->dev, gWorld->pki, kSvcAddress, {"wrong.tavoria.test"});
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
        // A test bed that failed to come up fails every test (a skip would hide it).
        ASSERT_TRUE(gSetUpError.empty()) << gSetUpError;
        // An empty object brings back the defaults, so the control file of the previous test has
        // no effect on this one.
        Reg().SetControl("{}");
    }

    static RegistryDouble& Reg() { return *gWorld->registry; }
    static std::string Pki(const std::string& f) { return gWorld->pki + "/" + f; }
    static std::string Work(const std::string& f) { return gWorld->dir.Path() + "/" + f; }

    // curl from the device namespace; args follow the URL's options.
    static Http Curl(const std::string& url, const std::string& args = "") {
        const std::string h = Work("h.txt"), b = Work("b.txt");
        // Without this, a request that fails before a reply would be judged by the files of the
        // request before.
        fs::remove(h);
        fs::remove(b);
        // args go into the shell command as they are, so callers quote their own values; the
        // single quotes around the URL keep & and ? from the shell. -S lets curl print its error
        // text despite -s.
        CmdResult r = gWorld->dev.Exec("curl -sS --max-time 120 --cacert " + Pki("webca.pem") + " -D " + h +
                                       " -o " + b + " " + args + " '" + url + "'");
        Http out;
        out.curlExit = r.status;
        out.headers = ReadFile(h);
        out.body = ReadFile(b);
        std::smatch m;
        if (std::regex_search(out.headers, m, std::regex(R"(HTTP/1\.1 ([0-9]{3}))")))
            out.status = std::stoi(m[1]);
        if (r.status != 0)
            out.body += r.output;
        return out;
    }

    static std::string Token(const std::string& user, const std::string& password) {
        Http r = Curl("https://us.tavoria.test/api/v1/authenticate",
                      "--data 'username=" + user + "&password=" + password + "&otp=&mfaCode='");
        std::smatch m;
        std::regex_search(r.body, m, std::regex(R"re("accessToken":"([^"]+)")re"));
        return m.size() > 1 ? m[1].str() : "";
    }

    // SHA-256 signature of the file's bytes with a PKI key, as lower-case hex.
    static std::string SignHex(const std::string& file, const std::string& key) {
        // The signature is binary, so od prints it byte by byte and tr joins the digits. Without
        // -v, od would shorten repeated rows to an asterisk and the hex would be wrong.
        return MustShell("openssl dgst -sha256 -sign " + key + " " + file + " | od -An -v -tx1 | tr -d ' \\n'");
    }
};

TEST_F(SysRegistryDouble, EachRouteAnswersFromTheDeviceNamespace) {
    const std::string token = Token("alice", "alice-pass");
    ASSERT_FALSE(token.empty());
    // The server record and published resources rows below look for the entries set here.
    Reg().SetControl(R"({"servers": {"server.alice.acme.tcom": {"sdn": "server.alice.acme.tcom"}},
        "resources": {"laptop.alice.acme.tcom": [{"id": 1, "name": "wiki", "ports": [], "acl": [], "cnames": []}]}})");
    const std::string bearer = "-H 'Authorization: Bearer " + token + "' -H 'x-organization-id: 4711'";
    // contains is a part of the body, not the whole; three rows look for a full PEM file. The
    // signer row passes -g because curl would otherwise take the [] in its URL for a pattern. In
    // form data, %40 stands for @.
    struct Case {
        const char* name;
        std::string url;
        std::string args;
        int status;
        std::string contains;
    } cases[] = {
        {"registrar lookup", "https://registry.tavoria.test/api/v1/pub/registrar/acme.tcom/registry", "", 200,
         "registry.acme.tcom"},
        {"unknown registrar", "https://registry.tavoria.test/api/v1/pub/registrar/none.tcom/registry", "", 404,
         "API endpoint does not exist"},
        {"root certificates", "https://registry.tavoria.test/registry/getcerts/pem", "--data name=root", 200,
         ReadFile(Pki("root.pem"))},
        {"registrar CA certificates", "https://registry.acme.tcom/registry/getcerts/pem", "--data name=acme.tcom",
         200, ReadFile(Pki("regroot.pem"))},
        {"certificates of an unknown name", "https://registry.acme.tcom/registry/getcerts/pem",
         "--data name=none.tcom", 200, "0"},
        {"signer certificates", "https://acme.tcom/api/v1/system/signer.acme.tcom/cert?format=pem&filter-use[]=64",
         "-g", 200, ReadFile(Pki("signer.pem"))},
        {"top-level names", "https://registry.tavoria.test/api/v1/domains/toplevel", "", 200,
         R"({"toplevel":["tcom","tnet"]})"},
        {"VPN address blocks", "https://registry.acme.tcom/api/v1/vpn/ip-addresses", "", 200,
         R"("vpn-addresses":["198.19.0.0/20")"},
        {"user lookup", "https://us.tavoria.test/api/v1/lookup?orgShortName=acme&username=carol", "", 200,
         R"({"next":1,"orgId":4711})"},
        {"unknown user", "https://us.tavoria.test/api/v1/lookup?orgShortName=acme&username=zed", "", 404,
         "User not found"},
        {"passwordless start", "https://us.tavoria.test/api/v1/passwordless/start",
         "-H 'x-organization-id: 4711' --data email=carol%40acme.tcom", 200, "sent"},
        {"one-time code", "https://us.tavoria.test/api/v1/authenticate",
         "--data 'username=carol&password=&otp=135790&mfaCode='", 200, "accessToken"},
        {"wrong password", "https://us.tavoria.test/api/v1/authenticate",
         "--data 'username=alice&password=nope&otp=&mfaCode='", 401, "Unauthorized"},
        {"second factor required", "https://us.tavoria.test/api/v1/authenticate",
         "--data 'username=bob&password=bob-pass&otp=&mfaCode='", 428, "Multi-factor code required"},
        {"second factor given", "https://us.tavoria.test/api/v1/authenticate",
         "--data 'username=bob&password=bob-pass&otp=&mfaCode=424242'", 200, R"("userName":"bob")"},
        {"hardware key required", "https://us.tavoria.test/api/v1/authenticate",
         "--data 'username=dave&password=dave-pass&otp=&mfaCode='", 428, "YubiKey"},
        {"sign-up", "https://us.tavoria.test/api/v1/signup",
         "--data 'email=erin%40acme.tcom&given_name=Erin&family_name=Eve&domain=acme.tcom&otp=1&password=pw'", 200,
         "accessToken"},
        {"identities", "https://us.tavoria.test/api/v1/identities?device=laptop&deviceId=d1", bearer, 200,
         R"([{"sdn":"laptop.alice.acme.tcom"},{"sdn":"phone.alice.acme.tcom"}])"},
        {"identities without a token", "https://us.tavoria.test/api/v1/identities?device=laptop&deviceId=d1", "",
         401, R"({"message":"Unauthorized"})"},
        {"password change", "https://us.tavoria.test/api/v1/users/u-alice/password",
         bearer + " -X PUT -H 'Content-Type: application/json' "
                  "--data '{\"password\":\"alice-pass\",\"confirmPassword\":\"alice-pass\"}'",
         200, "ok"},
        {"server owner", "https://us.tavoria.test/api/v1/resource/server/owner", bearer, 200,
         R"("availableSdn":"server.alice.acme.tcom")"},
        {"server record", "https://us.tavoria.test/api/v1/resource/server/server.alice.acme.tcom", bearer, 200,
         R"("sdn":"server.alice.acme.tcom")"},
        {"server creation", "https://us.tavoria.test/api/v1/resource/server",
         bearer + " -H 'Content-Type: application/json' --data '{\"sdn\":\"s2.alice.acme.tcom\",\"appsInstall\":1}'",
         200, R"("appsInstall":1)"},
        {"published resources", "https://us.tavoria.test/api/v1/resources/sdn/laptop.alice.acme.tcom", bearer, 200,
         R"("name":"wiki")"},
        {"a route of another host", "https://registry.tavoria.test/api/v1/lookup?username=alice", "", 404,
         "API endpoint does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Http r = Curl(c.url, c.args);
        // curl ends with 0 for a 401 or 404 as well, since --fail is not given; another exit code
        // means that the transfer itself failed.
        EXPECT_EQ(r.curlExit, 0) << r.body;
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_NE(r.body.find(c.contains), std::string::npos) << r.body;
        EXPECT_NE(r.headers.find("Date: "), std::string::npos);
    }
    // The client recognises a refused token by the reply's first bytes.
    EXPECT_EQ(Curl("https://us.tavoria.test/api/v1/identities?device=x&deviceId=d1").body.rfind(
                  R"({"message":"Unauthorized"})", 0),
              0u);
}

TEST_F(SysRegistryDouble, AWrongHostNameFailsCertificateVerification) {
    // Taken first so that the end of the test can show that neither attempt got as far as a
    // request: the certificate check fails in the handshake, before any HTTP is sent.
    const int before = Reg().Count("domains/toplevel");
    const Http r = Curl("https://wrong.tavoria.test/api/v1/domains/toplevel");
    EXPECT_EQ(r.curlExit, 60) << r.body;  // peer certificate cannot be authenticated
    EXPECT_EQ(r.status, 0);
    // Nor does the platform's own root vouch for the web certificate.
    EXPECT_EQ(gWorld->dev.Exec("curl -sS --max-time 120 --cacert " + Pki("root.pem") +
                               " https://registry.tavoria.test/api/v1/domains/toplevel")
                  .status,
              60);
    EXPECT_EQ(Reg().Count("domains/toplevel"), before);
}

TEST_F(SysRegistryDouble, IdentitySignInVerifiesTheSignatureWithTheCertificatesKey) {
    const std::string msg = Work("message.json");
    // The bytes of this file are what gets signed, tabs and line breaks included. The + and the
    // space in random put the form encoding to the test: a + sent as it is would be decoded as a
    // space, and the signature would no longer fit.
    std::ofstream(msg) << "{\n\t\"timestamp\":\t" << std::time(nullptr)
                       << ",\n\t\"sdn\":\t\"laptop.alice.acme.tcom\",\n\t\"random\":\t\"x+y z\"\n}";
    const std::string good = SignHex(msg, Pki("id-alice-laptop.key"));
    // A well-formed signature over the same message, but by a key that does not belong to the sdn
    // in it.
    const std::string other = SignHex(msg, Pki("id-bob-laptop.key"));
    const std::string url = "https://us.tavoria.test/api/v1/authenticate/sdn";
    // message@ makes curl read the file and percent-encode its content, so that the server can get
    // back the exact bytes that were signed.
    const std::string form = " -H 'x-organization-id: 4711' --data-urlencode message@" + msg;

    Http r = Curl(url, "--data-urlencode signature=" + good + form);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find("\"accessToken\""), std::string::npos);
    EXPECT_NE(r.body.find("\"userName\":\"alice\""), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("\"issuedAt\":\""), std::string::npos);

    r = Curl(url, "--data-urlencode signature=" + other + form);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_NE(r.body.find("Invalid signature"), std::string::npos);

    // Two failures answered 404, then the real answer; and a server clock two hours ahead.
    Reg().SetControl(R"({"fail404": {"authenticate/sdn": 2}, "dateSkew": 7200})");
    // The count covers the double's whole life, so a difference is checked. Requests answered 404
    // on purpose count too: two of them and the real one make before + 3.
    const int before = Reg().Count("authenticate/sdn");
    EXPECT_EQ(Curl(url, "--data-urlencode signature=" + good + form).status, 404);
    EXPECT_EQ(Curl(url, "--data-urlencode signature=" + good + form).status, 404);
    r = Curl(url, "--data-urlencode signature=" + good + form);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Reg().Count("authenticate/sdn"), before + 3);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.headers, m, std::regex(R"(Date: ([^\r\n]+))")));
    // date turns the header's text into Unix seconds. With dateSkew at 7200 the difference is
    // about 7200, and the limits of 3600 and 10800 leave an hour on either side for a slow run.
    const long long server = std::stoll(MustShell("date -u -d '" + m[1].str() + "' +%s"));
    const long long skew = server - static_cast<long long>(std::time(nullptr));
    EXPECT_GT(skew, 3600);
    EXPECT_LT(skew, 10800);
}

TEST_F(SysRegistryDouble, EnrolmentAndRenewalSignRequestsThatOpensslVerifies) {
    const std::string token = Token("alice", "alice-pass");
    ASSERT_FALSE(token.empty());
    const std::string desc =
        MustShell(std::string(TAV_TESTBED_DIR) + "/pki/make-cert --description --usage 129 | tr -d '\\n'");
    // In -subj a slash starts the next field, so the request carries CN, emailAddress and
    // description. The key made here is used again for the renewal request below.
    MustShell("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + Work("new.key") +
              " && openssl req -new -key " + Work("new.key") +
              " -subj '/CN=phone.alice.acme.tcom/emailAddress=alice@acme.tcom/description=" + desc + "' -out " +
              Work("new.csr"));
    // The token stands for the account, sdn for the wanted name. request@ percent-encodes the PEM
    // text, whose + signs would turn into spaces in a plain form field.
    Http r = Curl("https://us.tavoria.test/api/v1/sign",
                  "-H 'Authorization: Bearer " + token + "' --data sdn=phone.alice.acme.tcom --data-urlencode request@" +
                      Work("new.csr") + " --data deviceId=d1");
    ASSERT_EQ(r.status, 200) << r.body;
    std::ofstream(Work("issued.pem")) << r.body;
    // The root goes in as trusted and the registrar chain as untrusted intermediates, so success
    // means that the links from the new certificate up to the root hold.
    EXPECT_EQ(Shell("openssl verify -CAfile " + Pki("root.pem") + " -untrusted " + Pki("registrar-chain.pem") + " " +
                    Work("issued.pem"))
                  .status,
              0);
    EXPECT_NE(MustShell("openssl x509 -noout -subject -in " + Work("issued.pem")).find("description = " + desc),
              std::string::npos);

    // A name of another account is refused.
    r = Curl("https://us.tavoria.test/api/v1/sign", "-H 'Authorization: Bearer " + token +
                                                        "' --data sdn=laptop.bob.acme.tcom --data-urlencode request@" +
                                                        Work("new.csr"));
    EXPECT_EQ(r.status, 403) << r.body;

    // The fingerprint service knows the new certificate until a test revokes it.
    const std::string fp = MustShell("openssl x509 -noout -fingerprint -sha256 -in " + Work("issued.pem") +
                                     " | sed 's/.*=//; s/://g' | tr A-F a-f | tr -d '\\n'");
    const std::string check = "https://acme.tcom/api/v1/checkfingerprint";
    EXPECT_EQ(Curl(check, "--data 'name=phone.alice.acme.tcom&fingerprint=" + fp + "'").body, "1");
    EXPECT_EQ(Curl(check, "--data 'name=phone.alice.acme.tcom&fingerprint=00" + fp.substr(2) + "'").body, "0");
    // fingerprints sets the reply for a name: the fingerprint that got 1 a moment ago now gets 0,
    // and "maybe" comes back as it stands, which lets a test send a reply outside the usual two.
    Reg().SetControl(R"({"fingerprints": {"phone.alice.acme.tcom": "0", "laptop.bob.acme.tcom": "maybe"}})");
    EXPECT_EQ(Curl(check, "--data 'name=phone.alice.acme.tcom&fingerprint=" + fp + "'").body, "0");
    EXPECT_EQ(Curl(check, "--data 'name=laptop.bob.acme.tcom&fingerprint=" + fp + "'").body, "maybe");
    // openssl prints a label, an equals sign and pairs parted by colons; the pipeline turns an
    // ending such as "=AB:CD" into "abcd".
    const std::string regrootFp = MustShell("openssl x509 -noout -fingerprint -sha256 -in " + Pki("regroot.pem") +
                                            " | sed 's/.*=//; s/://g' | tr A-F a-f | tr -d '\\n'");
    EXPECT_EQ(Curl("https://registry.acme.tcom/registry/checkfingerprint",
                   "--data 'name=acme.tcom&fingerprint=" + regrootFp + "'")
                  .body,
              "1");

    // Renewal: the user data of the name, proven by a signature of the name, then the new request
    // signed with the current key.
    std::ofstream(Work("name.txt")) << "laptop.bob.acme.tcom";
    // name.txt holds the name without a line break, as the signature has to cover the same bytes
    // as the name field.
    r = Curl("https://us.tavoria.test/api/v1/requestsigned",
             "--data name=laptop.bob.acme.tcom --data sig=" + SignHex(Work("name.txt"), Pki("id-bob-laptop.key")));
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(std::regex_match(r.body, std::regex(R"(laptop\.bob\.acme\.tcom,bob@acme\.tcom,[0-9]{10})"))) << r.body;
    r = Curl("https://us.tavoria.test/api/v1/requestsigned",
             "--data name=laptop.bob.acme.tcom --data sig=" + SignHex(Work("name.txt"), Pki("id-alice-laptop.key")));
    // A signature by another name's key gets an empty body; the refusal is read from the body, not
    // from the status.
    EXPECT_EQ(r.body, "");

    // Two keys take part: the request is made with the new key, and sig is made over the request
    // file with the name's present key, which ties the new key to the old identity.
    MustShell("openssl req -new -key " + Work("new.key") + " -subj '/CN=laptop.bob.acme.tcom/description=" + desc +
              "' -out " + Work("renew.csr"));
    r = Curl("https://us.tavoria.test/api/v1/signsig",
             "--data-urlencode request@" + Work("renew.csr") + " --data sig=" +
                 SignHex(Work("renew.csr"), Pki("id-bob-laptop.key")) + " --data deviceId=d2");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("-----BEGIN CERTIFICATE-----"), std::string::npos) << r.body;
    r = Curl("https://us.tavoria.test/api/v1/signsig",
             "--data-urlencode request@" + Work("renew.csr") + " --data sig=" +
                 SignHex(Work("renew.csr"), Pki("id-alice-phone.key")) + " --data deviceId=d2");
    EXPECT_EQ(r.body, "0");
}

TEST_F(SysRegistryDouble, DeviceMetadataIsTakenOnlyWithTheIdentitysSignature) {
    const std::string token = Token("alice", "alice-pass");
    const std::string msg = Work("metadata.json");
    std::ofstream(msg) << R"({"sdn":"laptop.alice.acme.tcom","device_data":{"metadata":"{}"},"random":"r"})";
    // Both requests below share these arguments, token included, so the signature is the one thing
    // that differs. -X is needed because the data options alone would make it a POST.
    const std::string args = "-X PATCH -H 'accept: application/json' -H 'Authorization: Bearer " + token +
                             "' -H 'x-organization-id: 4711' --data-urlencode message@" + msg;
    const std::string url = "https://us.tavoria.test/api/v1/devices/d1/metadata";
    Http r = Curl(url, args + " --data signature=" + SignHex(msg, Pki("id-alice-laptop.key")));
    EXPECT_EQ(r.status, 200) << r.body;
    // This key belongs to another device of the same account, so a matching account is not enough:
    // the key must be that of the sdn in the message.
    r = Curl(url, args + " --data signature=" + SignHex(msg, Pki("id-alice-phone.key")));
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_NE(r.body.find("error"), std::string::npos);
}

TEST_F(SysRegistryDouble, BodiesComeWithALengthChunkedOrUntilTheConnectionCloses) {
    const std::string url = "https://us.tavoria.test/api/v1/lookup?orgShortName=acme&username=alice";
    // 23 bytes long, which is the Content-Length that the first row expects.
    const std::string expected = R"({"next":0,"orgId":4711})";
    struct Case {
        const char* mode;
        const char* header;
        bool hasLength;
    } cases[] = {
        {"length", "Content-Length: 23", true},
        {"chunked", "Transfer-Encoding: chunked", false},
        {"close", "Connection: close", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        Reg().SetControl(std::string(R"({"body": ")") + c.mode + R"(", "cookie": "abc"})");
        const Http r = Curl(url);
        // curl undoes the chunking, so the three modes have to yield the same body.
        EXPECT_EQ(r.body, expected);
        EXPECT_NE(r.headers.find(c.header), std::string::npos) << r.headers;
        EXPECT_EQ(r.headers.find("Content-Length") != std::string::npos, c.hasLength) << r.headers;
        EXPECT_NE(r.headers.find("Set-Cookie: PHPSESSID=abc; path=/"), std::string::npos) << r.headers;
    }
    // The chunked body arrives in chunks of at most 7 bytes, each size line on its own.
    Reg().SetControl(R"({"body": "chunked"})");
    // --raw turns off curl's decoding and leaves the chunk sizes in the body. The 23 bytes split
    // into 7 + 7 + 7 + 2, and the chunk of size 0 ends the body.
    const Http raw = Curl(url, "--raw");
    EXPECT_EQ(raw.body, "7\r\n{\"next\"\r\n7\r\n:0,\"org\r\n7\r\nId\":471\r\n2\r\n1}\r\n0\r\n\r\n");
}

TEST_F(SysRegistryDouble, EveryRequestIsCountedAndLoggedAsAJsonLine) {
    const int before = Reg().Count("domains/toplevel");
    Curl("https://registry.tavoria.test/api/v1/domains/toplevel", "-H 'Cookie: PHPSESSID=xyz'");
    EXPECT_EQ(Reg().Count("domains/toplevel"), before + 1);
    const std::string log = Reg().Requests();
    const auto last = log.rfind("\"route\": \"domains/toplevel\"");
    ASSERT_NE(last, std::string::npos);
    // Goes from the match back to the line break before it. On the first line rfind gives npos,
    // and npos + 1 is 0, the start of the log.
    const auto lineStart = log.rfind('\n', last) + 1;
    const std::string line = log.substr(lineStart, log.find('\n', last) - lineStart);
    EXPECT_NE(line.find("\"host\": \"registry.tavoria.test\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"method\": \"GET\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"status\": 200"), std::string::npos) << line;
    EXPECT_NE(line.find("PHPSESSID=xyz"), std::string::npos) << line;
}

TEST_F(SysRegistryDouble, AKilledTestLeavesNoServerAndNoStateBehind) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Text left in the stdio buffers would come out twice: the child flushes its copy when its
    // RegistryDouble forks.
    fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        try {
            // Port 8443, as the suite's double already has 443 in the same namespace. The child's
            // main thread starts it, so it gets its end signal when the child is killed.
            RegistryDouble second(gWorld->pki, gWorld->svc, 8443);
            const std::string info = std::to_string(second.Pid()) + " " + second.StateDir() + "\n";
            if (write(fds[1], info.data(), info.size()) < 0)
                _exit(2);
            // Holds the child, and with it the double, until the parent's SIGKILL; the destructor
            // of second does not get to run then.
            pause();
        } catch (...) {
        }
        // Leaves without returning into the test runner, whose tear-down would delete the parent's
        // world from the child.
        _exit(1);
    }
    // With the parent's own write end still open, read could not see the end of the pipe if the
    // child gave up.
    close(fds[1]);
    std::string info;
    char buf[256];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) {
        info.append(buf, static_cast<size_t>(n));
        // The child stays in pause with the pipe open, so the line break, not the end of the pipe,
        // marks a complete message.
        if (info.find('\n') != std::string::npos)
            break;
    }
    close(fds[0]);
    std::istringstream in(info);
    pid_t server = -1;
    std::string state;
    in >> server >> state;
    ASSERT_GT(server, 0) << "the second double did not start";
    ASSERT_TRUE(fs::exists(state));
    // SIGKILL leaves the child no clean-up. The server has to end by the parent-death signal it
    // asked for, and to remove its folder itself, as it was started with --temporary-state.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    // The server is a grandchild, so waitpid cannot be used on it; Gone looks in /proc and accepts
    // a zombie.
    EXPECT_TRUE(WaitFor([&] { return Gone(server); }, 30000)) << "server " << server << " still runs";
    EXPECT_TRUE(WaitFor([&] { return !fs::exists(state); }, 30000)) << state;
}

}  // namespace
