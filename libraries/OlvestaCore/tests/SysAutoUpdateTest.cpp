// The updater against a real update server and the real daemon's settings commands, on a device
// host of its own (network, IPC, PID and mount namespaces, own HOME):
//
//   host: TavoriaPlatform (web API on 127.0.0.1)   --veth 198.18.73.1/24--   up 198.18.73.2
//         openssl s_server -WWW on 127.0.0.1:8443 as "updates.tavoria.test" (the test PKI's web CA)
//
// Packages are CMS signatures over their payload (openssl cms -sign), checked by the pkgutil
// stand-in against a package-signing CA of the test. Installation runs through the stand-in admin
// runner into a stub "install-update" that records its arguments.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "AutoUpdate.h"
#include "SorvaneCmd.h"
#include "TestSupport.h"
#include "Utils.h"
#include "WebTokenFile.h"
#include "tav_config.h"

namespace {

using testsupport::MustShell;
using testsupport::ReadFile;

const std::string kTools = OLVESTA_TEST_TOOLS;
// The full common name expected of the package signer. The test also signs with a longer name that
// contains this one, so a mere substring match would not be enough.
constexpr const char* kSigner = "Developer ID Installer: Tavoria Test (TESTTEAM01)";
constexpr const char* kFeedUrl = "https://updates.tavoria.test:8443/updates/versions.json";
// Ends in a slash because the entry's file name is appended directly.
constexpr const char* kPackageUrl = "https://updates.tavoria.test:8443/updates/";
constexpr const char* kServiceKey = "Software\\Tavoria\\Sorvane Connection\\T-Sorvane Service";

// Runs the scheduled work at once, on the calling thread.
class InlineHost : public UtilsHost {
public:
    void IssueNotification(const std::string&, const std::string&) override {}
    void MsgBox(const std::string&, const std::string&) override {}
    // The delay is dropped and fn has finished when this returns, so results can be checked right
    // after a call. Work that scheduled itself again from inside fn would recurse without end
    // here.
    void ScheduleOnce(std::chrono::milliseconds, std::function<void()> fn) override { fn(); }
    void Terminate() override {}
};

// Counts overlapping matches as well, because the search moves on by one character: "aa" is found
// twice in "aaa".
size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Single quotes keep spaces and $(...) literal for the shell. The text itself must not contain a
// single quote, which would end the quoting early.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

// args goes into the shell command as it stands, so callers quote values that contain spaces
// themselves.
void MakeCert(const std::string& pki, const std::string& args)
{
    MustShell(std::string(TAV_TESTBED_DIR) + "/pki/make-cert --dir " + Quote(pki) + " " + args);
}

// A package: the payload signed by the named certificate of the PKI folder.
void MakePackage(const std::string& pki, const std::string& signer, const std::string& path)
{
    // The payload includes the path, so packages at different paths differ in content and in
    // digest. -nodetach keeps the payload inside the signature file, which makes the package a
    // single file, and -binary stops line ends from being rewritten.
    MustShell("printf 'payload of %s' " + Quote(path) + " | openssl cms -sign -nodetach -binary -outform DER -signer " +
              Quote(pki + "/" + signer + ".pem") + " -inkey " + Quote(pki + "/" + signer + ".key") + " -out " +
              Quote(path));
}

// Values are inserted without JSON escaping, so they must not contain quotes or backslashes. next
// becomes the number of seconds until the following check, which the test reads back through
// sUpdateInterval().
std::string EntryJson(const std::string& arch, const std::string& version, const std::string& file,
                      const std::string& md5, int next)
{
    return "{\"arch\": \"" + arch + "\", \"language\": \"en\", \"version\": \"" + version + "\", \"url\": \"" +
           kPackageUrl + "\", \"filename\": \"" + file + "\", \"md5\": \"" + md5 +
           "\", \"next_check_secs\": " + std::to_string(next) + "}";
}

// Replaces the whole feed, and the running server hands out the new text at the next request. The
// entries go under "release" in lower case although the daemon names the channel "RELEASE", so the
// updater has to match the two spellings.
void WriteFeed(const std::string& www, const std::vector<std::string>& entries)
{
    std::string list;
    for (const std::string& e : entries)
        list += (list.empty() ? "" : ", ") + e;
    std::ofstream(www + "/updates/versions.json")
        << "{\"BETA\": {\"olvesta\": []}, \"release\": {\"olvesta\": [" + list + "]}}";
}

std::string Upper(std::string s)
{
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char can hold.
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Sends the key url-encoded, unlike the direct getIniString call near the end of the test. A
// failed read gives "(unreadable)", which equals neither "0" nor "1", so it fails a comparison
// with either.
std::string Setting(const std::string& name)
{
    return SorvaneCmd::getIniString(SorvaneCmd::urlencode(kServiceKey), name).value_or("(unreadable)");
}

// The parent prepares certificates, packages, namespaces and the web server; the forked child runs
// the daemon and the updater inside the host namespace. The child reports through its return
// value, because gtest failures recorded in a forked process do not reach the parent. The rounds
// build on each other through settings, files and the log, so their order matters.
TEST(SysAutoUpdate, FindsVerifiesMarksAndInstallsUpdatesFromAnHttpsServer)
{
    if (!testsupport::CanUseNamespaces())
        GTEST_SKIP() << "needs root and namespaces";
    const std::string pki = testsupport::TestPki();
    MakeCert(pki, "--name upd-web --cn updates.tavoria.test --issuer webca --san updates.tavoria.test "
                  "--no-description --eku serverAuth");
    // Packages have a CA of their own, apart from the one that certifies the web server.
    MakeCert(pki, "--name upd-pkg-ca --cn 'Tavoria Test Package CA' --ca --no-description");
    MakeCert(pki, std::string("--name upd-signer --cn '") + kSigner + "' --issuer upd-pkg-ca --no-description --eku codeSigning");
    MakeCert(pki, "--name upd-other-ca --cn 'Other Package CA' --ca --no-description");
    // This common name contains the whole expected name, with "Evil" before it and "copy" after
    // it, and its issuer is a CA that the child does not name as the package CA.
    MakeCert(pki, std::string("--name upd-other --cn 'Evil ") + kSigner + " copy' --issuer upd-other-ca --no-description --eku codeSigning");

    testsupport::TempHome home;
    testsupport::TempDir dir;
    const std::string d = dir.Path();
    const std::string www = d + "/www";
    const std::string bundle = d + "/Olvesta.app";
    // The spaces and the command substitution show whether the path ever passes through a shell: a
    // file named "pwned" would appear, or the path would arrive in pieces.
    const std::string staging = d + "/staging $(touch pwned) dir";
    const std::string record = d + "/install-update.args";
    MustShell("mkdir -p " + Quote(www + "/updates") + " " + Quote(bundle + "/Contents/Resources") + " " +
              Quote(staging) + " && chmod 0755 " + Quote(staging));
    // Writes the argument count and then each argument in brackets. It appends, so a second
    // installation would show up as further lines.
    std::ofstream(bundle + "/Contents/Resources/install-update")
        << "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do echo \"[$a]\"; done; } >> '" + record + "'\n";
    ::chmod((bundle + "/Contents/Resources/install-update").c_str(), 0755);

    const std::string good = www + "/updates/Olvesta-2.1.0.pkg";
    MakePackage(pki, "upd-signer", good);
    MakePackage(pki, "upd-other", www + "/updates/Olvesta-other.pkg");
    MakePackage(pki, "upd-signer", www + "/updates/Olvesta-1.9.0.pkg");
    MakePackage(pki, "upd-signer", www + "/updates/Olvesta-arm.pkg");
    // Digests are taken of the finished package files, signature included, and before the first
    // round moves the good one out of the server's folder.
    const std::string goodMd5 = AutoUpdate::md5(good);
    const std::string otherMd5 = AutoUpdate::md5(www + "/updates/Olvesta-other.pkg");
    const std::string oldMd5 = AutoUpdate::md5(www + "/updates/Olvesta-1.9.0.pkg");
    const std::string armMd5 = AutoUpdate::md5(www + "/updates/Olvesta-arm.pkg");

    testsupport::NetNs host("nameserver 198.18.73.2\n");
    testsupport::NetNs up;
    testsupport::Veth link(host, "198.18.73.1", up, "198.18.73.2");
    MustShell("ip -n " + host.Name() + " route add default via 198.18.73.2");
    // Files in /etc/netns/<name> replace those in /etc for processes in that namespace. The update
    // server's name thus leads to loopback without a DNS lookup.
    std::ofstream("/etc/netns/" + host.Name() + "/hosts") << "127.0.0.1 localhost\n127.0.0.1 updates.tavoria.test\n";
    // -WWW serves files relative to the working directory, hence the cd. The server runs in the
    // background with all its streams redirected, so it does not hold on to those of the command
    // that starts it.
    host.MustExec("cd " + Quote(www) + " && (openssl s_server -quiet -WWW -accept 8443 -cert " +
                  Quote(pki + "/upd-web.pem") + " -key " + Quote(pki + "/upd-web.key") + " >" +
                  Quote(d + "/s_server.log") + " 2>&1 </dev/null &)");
    ASSERT_TRUE(testsupport::WaitFor([&] { return host.Exec("ss -ltn").output.find(":8443") != std::string::npos; },
                                     10000));

    const std::string log = d + "/olvesta.log";
    const std::string daemonOut = d + "/daemon.out";
    const int r = host.ForkIn(
        [&]() -> int {
            ::setenv("TAV_NETSERVICES_STATE", (d + "/netservices.json").c_str(), 1);
            ::setenv("TAV_PKG_SIGNING_CA", (pki + "/upd-pkg-ca.pem").c_str(), 1);
            // The updater logs to stderr, and many checks below read that log. The daemon gets an
            // output file of its own, so its lines cannot disturb the counts.
            if (!std::freopen(log.c_str(), "w", stderr))
                return 2;
            const pid_t daemon = ::fork();
            if (daemon == 0) {
                const int fd = ::open(daemonOut.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
                ::dup2(fd, 1);
                ::dup2(fd, 2);
                const std::string program = std::string(TAV_BINARY_DIR) + "/bin/TavoriaPlatform";
                ::execl(program.c_str(), program.c_str(), "-b", nullptr);
                ::_exit(127);
            }
            // Ends the daemon on every return from the lambda, and waits up to 15 seconds to
            // collect it. It is declared before the desktop, Utils and config objects, so it is
            // destroyed after them and the daemon outlives them all.
            struct Stop {
                pid_t pid;
                ~Stop()
                {
                    ::kill(pid, SIGTERM);
                    testsupport::WaitFor([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, 15000);
                }
            } stop{daemon};
            SIDE_CHECK(testsupport::WaitFor(
                [&] {
                    std::string token;
                    int32_t port = 0;
                    // The daemon may not have written its token yet. The file is read afresh in
                    // each round, so a token that appears or changes later is still picked up.
                    if (!WebTokenFile::Read(WebTokenFile::PathFor(home.Path()), token, port) || token.empty()) {
                        ::usleep(100000);
                        return false;
                    }
                    // Must come before GetVersion, whose request depends on the token and port set
                    // here.
                    SorvaneCmd::SetAuthToken(token, port);
                    ::usleep(100000);
                    return SorvaneCmd::GetVersion().has_value();
                },
                60000));
            // The settings commands answer once the daemon is ready.
            SIDE_CHECK(testsupport::WaitFor(
                [&] {
                    const auto set = SorvaneCmd::setIniString(kServiceKey, "AutoUpdateUrl", kFeedUrl);
                    // An answer alone is not enough: it must contain INIREPLY to count as a stored
                    // setting. The successful call also sets the feed address for the rounds
                    // below.
                    if (set && set->find("INIREPLY") != std::string::npos)
                        return true;
                    ::usleep(100000);
                    return false;
                },
                60000));
            SIDE_CHECK(SorvaneCmd::getUpdateUrl() == std::string(kFeedUrl));
            SIDE_CHECK(SorvaneCmd::getUpdateChannelString() == std::string("RELEASE"));

            InlineHost desktop;
            UtilsConfig utilsConfig;
            utilsConfig.resourcesPath = bundle + "/Contents/Resources/";
            utilsConfig.home = home.Path();
            utilsConfig.adminRunner = {kTools + "/as-admin"};
            Utils utils(desktop, utilsConfig);
            int cleanups = 0;
            AutoUpdateConfig config;
            config.home = home.Path();
            config.bundlePath = bundle;
            // The reference for every version below: 2.1.0 is newer, 1.9.0 is older.
            config.ownVersion = "2.0.0";
            config.caFile = pki + "/webca.pem";
            config.stagingDir = staging;
            config.expectedSigner = kSigner;
            config.utils = &utils;
            config.host = &desktop;
            config.cleanDownloadCache = [&] { ++cleanups; };
            AutoUpdate::Configure(config);
            // Makes the next check count as the first after launch, the kind that installs. It is
            // not called again, so the later checks mark an update as ready without installing it.
            AutoUpdate::ResetForLaunch();
            const std::string downloads = home.Path() + "/Library/Application Support/Tavoria";
            // Flushes first, so that messages still held in the stream are in the file when it is
            // read.
            const auto logText = [&] { std::fflush(stderr); return ReadFile(log); };

            // First check after launch: a verified package already on disk is used as it is (the
            // server does not even offer it) and installed from a root-owned copy.
            WriteFeed(www, {EntryJson("macos", "2.1.0", "Olvesta-2.1.0.pkg", goodMd5, 7200)});
            // The feed still lists the package, but moving it away leaves the server without the
            // file. The check can then succeed only with the copy on disk.
            MustShell("mkdir -p " + Quote(downloads) + " && mv " + Quote(good) + " " + Quote(downloads + "/"));
            SIDE_CHECK(AutoUpdate::checkForUpdates());
            SIDE_CHECK(testsupport::WaitFor(
                [&] { return logText().find("installUpdate runProcessAsAdministrator output=") != std::string::npos; },
                30000));
            // One argument, the staged path in one piece, from exactly one run.
            SIDE_CHECK(ReadFile(record) == "1\n[" + staging + "/Olvesta-2.1.0.pkg]\n");
            // The copy in the staging folder must be the very file that was verified.
            SIDE_CHECK(AutoUpdate::md5(staging + "/Olvesta-2.1.0.pkg") == goodMd5);
            // Looks in the test folder and in the working directory, the places where an expanded
            // $(touch pwned) would most likely leave its file.
            SIDE_CHECK(::access((d + "/pwned").c_str(), F_OK) != 0 && ::access("pwned", F_OK) != 0);
            SIDE_CHECK(Count(logText(), "Fetching update file " + std::string(kPackageUrl) + "Olvesta") == 0);
            SIDE_CHECK(ReadFile(home.Path() + "/.tavoria/logs/osascript.log").find("Preparing Updates.") !=
                       std::string::npos);

            // A later check downloads the same package again; it verifies and is marked ready
            // through the daemon, and the desktop is told.
            MustShell("mv " + Quote(downloads + "/Olvesta-2.1.0.pkg") + " " + Quote(www + "/updates/"));
            // Set back to "0" so that the "1" read after the check must come from that check.
            SIDE_CHECK(SorvaneCmd::setIniString(kServiceKey, "UpdatesReadyToBeInstalled", "0"));
            SIDE_CHECK(utils.mUpdatesReady());
            // The first Utils already reports updates as ready, so its flag could prove nothing
            // about this round. A new one has to be told by the check itself.
            Utils later(desktop, utilsConfig);  // the desktop as it was before any update
            config.utils = &later;
            AutoUpdate::Configure(config);
            SIDE_CHECK(AutoUpdate::checkForUpdates());
            // This is the log from the beginning, so the counts cover both checks: one
            // verification each gives 2, while the single fetch belongs to this round.
            const std::string second = logText();
            SIDE_CHECK(Count(second, "Fetching update file " + std::string(kPackageUrl) + "Olvesta-2.1.0.pkg") == 1);
            SIDE_CHECK(Count(second, "Hash is verified") == 2);
            SIDE_CHECK(Count(second, "Signature is verified") == 2);
            SIDE_CHECK(Setting("UpdatesReadyToBeInstalled") == "1");
            SIDE_CHECK(later.mUpdatesReady());
            // Comes from next_check_secs in the feed entry that was accepted.
            SIDE_CHECK(AutoUpdate::sUpdateInterval() == 7200);
            SIDE_CHECK(AutoUpdate::LastVerifiedPackage() == std::string("Olvesta-2.1.0.pkg"));
            SIDE_CHECK(Count(ReadFile(record), "\n[") == 1);  // not installed again

            // Entries that must not pass: a wrong digest, an upper-case digest, a package signed
            // under another CA by a name that holds the expected one, a path outside the download
            // folder, and a package for the other processor.
            SIDE_CHECK(SorvaneCmd::setIniString(kServiceKey, "UpdatesReadyToBeInstalled", "0"));
            // The first entry pairs the good file with another package's digest and fails the
            // hash. The third has a matching digest, so it gets as far as the signature check and
            // must fail there. All five ask for 60 seconds, which makes an interval taken from a
            // refused entry visible.
            WriteFeed(www, {EntryJson("macos", "2.1.0", "Olvesta-2.1.0.pkg", otherMd5, 60),
                            EntryJson("macos", "2.1.0", "Olvesta-2.1.0.pkg", Upper(goodMd5), 60),
                            EntryJson("macos", "2.1.0", "Olvesta-other.pkg", otherMd5, 60),
                            EntryJson("macos", "2.1.0", "../x.pkg", goodMd5, 60),
                            EntryJson("macos-arm64", "2.1.0", "Olvesta-arm.pkg", armMd5, 60)});
            // Remembers where the log ends, so that the counts below cover this round alone.
            const size_t before = logText().size();
            SIDE_CHECK(!AutoUpdate::checkForUpdates());
            const std::string third = logText().substr(before);
            SIDE_CHECK(Count(third, "Hash failed, expected " + otherMd5 + "\n") == 1);
            // The digest is right apart from its case, so the comparison is shown to be exact.
            SIDE_CHECK(Count(third, "Hash failed, expected " + Upper(goodMd5) + "\n") == 1);
            SIDE_CHECK(Count(third, "Signature validation failed") == 1);
            // Entries with a path in the file name or for another processor are dropped before any
            // download begins.
            SIDE_CHECK(Count(third, "x.pkg to ") == 0 && Count(third, "Olvesta-arm.pkg to ") == 0);
            SIDE_CHECK(Count(third, "Hash is verified") == 1);  // the other CA's package only
            SIDE_CHECK(Setting("UpdatesReadyToBeInstalled") == "0");
            // Still the value from the last accepted entry, not the 60 of the refused ones.
            SIDE_CHECK(AutoUpdate::sUpdateInterval() == 7200);
            // From the download folder Library/Application Support/Tavoria, "../x.pkg" would land
            // one level up, at exactly this path.
            SIDE_CHECK(::access((home.Path() + "/Library/Application Support/x.pkg").c_str(), F_OK) != 0);

            // An older version: skipped with the clean-up queued, unless the update is forced;
            // a forced one verifies, is marked ready, and the force is cleared.
            WriteFeed(www, {EntryJson("macos", "1.9.0", "Olvesta-1.9.0.pkg", oldMd5, 300)});
            SIDE_CHECK(!AutoUpdate::checkForUpdates());
            SIDE_CHECK(logText().find("The update channel has an older version 1.9.0 to my 2.0.0") != std::string::npos);
            // InlineHost runs queued work at once, so the clean-up has already been counted here.
            SIDE_CHECK(cleanups == 1);
            // The feed stays the same, so the flag alone turns the refusal above into an accepted
            // update.
            SIDE_CHECK(SorvaneCmd::setIniString(kServiceKey, "ForceUpdate", "TRUE"));
            SIDE_CHECK(AutoUpdate::checkForUpdates());
            SIDE_CHECK(Setting("UpdatesReadyToBeInstalled") == "1");
            SIDE_CHECK(Setting("ForceUpdate") == "0");
            // Written under the service's own key path, where the daemon itself reads it.
            SIDE_CHECK(SorvaneCmd::getIniString(kServiceKey, "UpdatesReadyToBeInstalled") == std::string("1"));
            // The interval now follows the accepted 1.9.0 entry, which asks for 300 seconds.
            SIDE_CHECK(AutoUpdate::sUpdateInterval() == 300);
            // Still one: the forced update must not clear the download cache.
            SIDE_CHECK(cleanups == 1);

            // An unreachable feed answers no.
            SIDE_CHECK(SorvaneCmd::setIniString(kServiceKey, "AutoUpdateUrl", "https://updates.tavoria.test:8444/v/versions.json"));
            SIDE_CHECK(!AutoUpdate::checkForUpdates());
            SIDE_CHECK(logText().find("Failed to download file https://updates.tavoria.test:8444/v/versions.json") !=
                       std::string::npos);
            return 0;
        },
        true, true);
    // On failure the logs of the updater, the daemon and the server are printed together, since
    // the child's checks run out of gtest's sight.
    EXPECT_EQ(r, 0) << ReadFile(log) << "\n--- daemon\n" << ReadFile(daemonOut) << "\n--- server\n"
                    << ReadFile(d + "/s_server.log");
}

// The download alone: only a server certified for the URL's host by a trusted CA delivers, and
// a server that never answers is given up after the time-out.
TEST(SysAutoUpdate, DownloadsOnlyFromTheCertifiedHostWithinTheTimeout)
{
    if (!testsupport::CanUseNamespaces())
        GTEST_SKIP() << "needs root and namespaces";
    const std::string pki = testsupport::TestPki();
    MakeCert(pki, "--name upd-web2 --cn updates.tavoria.test --issuer webca --san updates.tavoria.test "
                  "--no-description --eku serverAuth");
    testsupport::TempHome home;
    testsupport::TempDir dir;
    const std::string d = dir.Path();
    // Random content of 300000 bytes, so that a cut or altered download shows in the digest.
    MustShell("mkdir -p " + Quote(d + "/www/f") + " && head -c 300000 /dev/urandom > " + Quote(d + "/www/f/blob.bin"));
    // One namespace is enough here, because servers and client meet on its loopback address.
    testsupport::NetNs ns;
    std::ofstream("/etc/netns/" + ns.Name() + "/hosts") << "127.0.0.1 localhost\n127.0.0.1 updates.tavoria.test\n";
    // mode is left unquoted on purpose, so an empty one adds no argument at all. The sleep keeps
    // the server's input open for 600 seconds, far longer than the waits in this test.
    const auto serve = [&](int port, const std::string& cert, const std::string& mode) {
        // Without -WWW the server sends what arrives on its input: nothing, as long as sleep runs.
        ns.MustExec("cd " + Quote(d + "/www") + " && ((sleep 600 | openssl s_server -quiet " + mode + " -accept " +
                    std::to_string(port) + " -cert " + Quote(pki + "/" + cert + ".pem") + " -key " +
                    Quote(pki + "/" + cert + ".key") + ") >/dev/null 2>&1 &)");
    };
    serve(8443, "upd-web2", "-WWW");
    serve(8444, "web", "-WWW");      // certified for the registry's names only
    serve(8445, "upd-web2", "");     // completes the handshake and never answers
    // All three servers must be listening first, or a refused connection could pass for the
    // refusal that a case is meant to show.
    ASSERT_TRUE(testsupport::WaitFor(
        [&] {
            const std::string ss = ns.Exec("ss -ltn").output;
            return ss.find(":8443") != std::string::npos && ss.find(":8444") != std::string::npos &&
                   ss.find(":8445") != std::string::npos;
        },
        10000));
    const std::string log = d + "/olvesta.log";
    const int r = ns.ForkIn([&]() -> int {
        if (!std::freopen(log.c_str(), "w", stderr))
            return 2;
        const std::string to = d + "/in";
        // Just the home folder and the CA file are set: a download on its own needs neither Utils
        // nor a desktop host.
        AutoUpdateConfig config;
        config.home = home.Path();
        config.caFile = pki + "/webca.pem";
        AutoUpdate::Configure(config);
        const std::string url = "https://updates.tavoria.test:8443/f/blob.bin";
        // This success comes first and shows that server, name and CA work, so the refusals below
        // are due to the one thing each case changes.
        SIDE_CHECK(AutoUpdate::downloadFileAtURL(url, to, 30));
        SIDE_CHECK(AutoUpdate::md5(to + "/blob.bin") == AutoUpdate::md5(d + "/www/f/blob.bin"));

        // The first case changes the server, and with it the certificate. The second keeps the
        // good address but trusts root.pem, which did not directly issue the server's certificate.
        // The third drops TLS.
        const struct {
            const char* name;
            std::string url;
            std::string caFile;
        } refused[] = {
            {"host not in the certificate", "https://updates.tavoria.test:8444/f/blob.bin", pki + "/webca.pem"},
            {"certificate from another CA", url, pki + "/root.pem"},
            {"plain http", "http://updates.tavoria.test:8443/f/blob.bin", pki + "/webca.pem"},
        };
        for (const auto& c : refused) {
            // Names the case in the log, which is how a failure can be traced to its row.
            std::fprintf(stderr, "case: %s\n", c.name);
            config.caFile = c.caFile;
            AutoUpdate::Configure(config);
            // Uses a folder other than the one of the successful download, whose blob.bin would
            // otherwise make the next check fail.
            SIDE_CHECK(!AutoUpdate::downloadFileAtURL(c.url, to + "2", 30));
            SIDE_CHECK(::access((to + "2/blob.bin").c_str(), F_OK) != 0);
        }
        std::fflush(stderr);
        // These two messages show that the first two cases failed on the certificate and not for
        // an unrelated reason such as a lost connection.
        SIDE_CHECK(ReadFile(log).find("hostname mismatch") != std::string::npos);
        SIDE_CHECK(ReadFile(log).find("unable to get local issuer certificate") != std::string::npos);

        // Sets the right CA whatever the last row used, so that the silent server fails by its
        // silence and not by its certificate.
        config.caFile = pki + "/webca.pem";
        AutoUpdate::Configure(config);
        const auto start = std::chrono::steady_clock::now();
        SIDE_CHECK(!AutoUpdate::downloadFileAtURL("https://updates.tavoria.test:8445/f/blob.bin", to + "3", 2));
        // The time-out is 2 seconds; the bound of 6 leaves room for a slow machine while still
        // catching a download that hangs.
        SIDE_CHECK(std::chrono::steady_clock::now() - start < std::chrono::seconds(6));
        std::fflush(stderr);
        const std::string text = ReadFile(log);
        SIDE_CHECK(text.find("Timeout: 1\n") != std::string::npos);
        SIDE_CHECK(text.find("ERROR: Timeout occurred before file completed downloading") != std::string::npos);
        // ls -A lists hidden files too, so a temporary file with a leading dot would also be
        // noticed.
        SIDE_CHECK(testsupport::Shell("ls -A " + Quote(to + "3")).output.empty());  // no partial file left
        return 0;
    });
    EXPECT_EQ(r, 0) << ReadFile(log);
}

}  // namespace
