// The pkgutil stand-in: "--check-signature" checks a package's CMS signature against the
// package-signing CA and reports as pkgutil does, with its exit status.

#include <gtest/gtest.h>

#include <string>

#include "TestSupport.h"
#include "tav_config.h"

namespace {

// Single quotes keep a path as one shell word, which "good pkg.pkg" with its blank needs.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

TEST(PkgutilTool, ChecksTheSignatureAgainstTheSigningCa)
{
    testsupport::TempDir dir;
    const std::string d = dir.Path();
    const std::string makeCert = std::string(TAV_TESTBED_DIR) + "/pki/make-cert --dir " + Quote(d) + " --no-description ";
    testsupport::MustShell(makeCert + "--name ca --cn 'Package CA' --ca");
    testsupport::MustShell(makeCert + "--name signer --cn 'Developer ID Installer: Test (TEAM)' --issuer ca --eku codeSigning");
    testsupport::MustShell(makeCert + "--name stray --cn 'Stray CA' --ca");
    // The same common name as the signer above, but issued by the stray CA: only the issuer's key
    // tells the two apart, so a check that went by the name would accept other.pkg.
    testsupport::MustShell(makeCert + "--name other --cn 'Developer ID Installer: Test (TEAM)' --issuer stray --eku codeSigning");
    // Signs a one-line payload. With -nodetach the content travels inside the CMS message, so the
    // package is a single file that can be checked without a second one.
    const auto sign = [&](const std::string& who, const std::string& pkg) {
        testsupport::MustShell("echo payload | openssl cms -sign -nodetach -binary -outform DER -signer " +
                               Quote(d + "/" + who + ".pem") + " -inkey " + Quote(d + "/" + who + ".key") +
                               " -out " + Quote(d + "/" + pkg));
    };
    sign("signer", "good pkg.pkg");
    sign("other", "other.pkg");
    testsupport::MustShell("echo not signed > " + Quote(d + "/plain.pkg"));
    // Hands back status and output instead of demanding success, since the refusals below end with
    // 1 or 2.
    const auto check = [&](const std::string& args) {
        return testsupport::Shell("TAV_PKG_SIGNING_CA=" + Quote(d + "/ca.pem") + " " + TAV_TOOLS_DIR +
                                  "/pkgutil " + args);
    };

    const auto good = check("--check-signature " + Quote(d + "/good pkg.pkg"));
    EXPECT_EQ(good.status, 0) << good.output;
    // rfind from position 0 can match only at the start, so 0 means "begins with this text". The
    // expected text stops before the expiry date, which depends on when the certificate was made.
    EXPECT_EQ(good.output.rfind("Package \"good pkg.pkg\":\n   Status: signed by a certificate trusted by macOS\n"
                                "   Certificate Chain:\n    1. Developer ID Installer: Test (TEAM)\n       Expiry: ",
                                0),
              0u)
        << good.output;
    EXPECT_NE(good.output.find("\n    2. Package CA\n"), std::string::npos) << good.output;

    // other.pkg has a whole signature but the wrong issuer, plain.pkg holds only text, and
    // none.pkg is never created. Status 1 is a refused package, 2 a wrong command line.
    const struct {
        const char* name;
        std::string args;
        int status;
        const char* says;
    } refused[] = {
        {"another CA", "--check-signature " + Quote(d + "/other.pkg"), 1, "   Status: signed by untrusted certificate\n"},
        {"not signed", "--check-signature " + Quote(d + "/plain.pkg"), 1, "   Status: no signature\n"},
        {"missing", "--check-signature " + Quote(d + "/none.pkg"), 1, "   Status: package not found\n"},
        {"usage", "--payload-files " + Quote(d + "/plain.pkg"), 2, "usage: pkgutil --check-signature PACKAGE\n"},
    };
    // A CA file that others may change is no anchor.
    testsupport::MustShell("cp " + Quote(d + "/ca.pem") + " " + Quote(d + "/open-ca.pem") + " && chmod 0666 " +
                           Quote(d + "/open-ca.pem"));
    // Written out because check() always names ca.pem. The package is the one accepted above and
    // the CA file has the same bytes, so only the 0666 mode can cause the refusal.
    const auto open = testsupport::Shell("TAV_PKG_SIGNING_CA=" + Quote(d + "/open-ca.pem") + " " + TAV_TOOLS_DIR +
                                         "/pkgutil --check-signature " + Quote(d + "/good pkg.pkg"));
    EXPECT_EQ(open.status, 1) << open.output;
    EXPECT_NE(open.output.find("   Status: signed by untrusted certificate\n"), std::string::npos) << open.output;

    for (const auto& c : refused) {
        const auto r = check(c.args);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << c.name << ": " << r.output;
        // No refusal prints a chain, not even the one for other.pkg, which does carry a signer.
        EXPECT_EQ(r.output.find("Certificate Chain"), std::string::npos) << c.name;
    }
}

}  // namespace
