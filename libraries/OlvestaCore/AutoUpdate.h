#pragma once
// The desktop application's updater: fetches the update feed "versions.json" over HTTPS, picks
// the entries of the configured channel that fit this machine's processor, downloads the newer
// package, checks its MD5 digest and its installer signature, and marks the update ready in the
// daemon's settings. Installing hands a root-owned copy of the verified package to the bundle's
// "install-update" script through the admin runner.
//
// Class methods only, with process-wide state. Configure() runs once at launch on the main
// thread, before the first check. checkForUpdates blocks its caller for the downloads and the
// signature checker, so it runs on a worker thread; installUpdate returns at once and does its
// work on a thread of its own.
//
// Downloads trust only the configured CA file (the system's store when none is set) and check the
// server certificate's name against the URL's host. Feed values choose nothing on this machine
// but a file name inside the download folder, and only a plain name (no "/", not "." or "..").

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "UpdateChecker.h"
#include "tav_config.h"

class Utils;
class UtilsHost;

struct AutoUpdateConfig {
    // The user's home; the download folder is "Library/Application Support/Tavoria/" below it.
    std::string home;
    // The application bundle (its "Contents/Resources" holds "install-update" and the icon).
    std::string bundlePath;
    // The application's own version, three dot-separated numbers.
    std::string ownVersion;
    bool arm64 = false;
    // PEM file of the CAs that may certify the update host; empty: the system's trust store.
    std::string caFile;
    // Root-owned folder that receives the copy of a package to install.
    std::string stagingDir = TAV_UPDATE_STAGING_DIR;
    // The exact common name of the leaf certificate that must sign a package.
    std::string expectedSigner = TAV_PKG_SIGNER;
    // The admin runner, the ready mark and the main thread (for the download-cache clean-up).
    Utils* utils = nullptr;
    UtilsHost* host = nullptr;
    // The download-cache clean-up of the application, queued on the main thread when the channel
    // holds no newer version.
    std::function<void()> cleanDownloadCache;
};

class AutoUpdate {
public:
    static constexpr uint32_t kDefaultInterval = 3600;
    static constexpr int32_t kFeedTimeout = 180;
    static constexpr int32_t kPackageTimeout = 1200;
    // The longest feed file read, and the longest body stored by a download.
    static constexpr size_t kMaxFeedBytes = 4u << 20;
    static constexpr long long kMaxDownloadBytes = 2LL << 30;
    static constexpr const char* kFeedFile = "versions.json";
    static constexpr const char* kArchIntel = "macos";
    static constexpr const char* kArchArm = "macos-arm64";

    static void Configure(AutoUpdateConfig config);
    // Back to the state of a fresh launch (tests).
    static void ResetForLaunch();

    static bool checkForUpdates();
    static void installUpdate(const void* sender);
    static uint32_t sUpdateInterval();
    static bool downloadFileAtURL(const std::string& url, const std::string& dir, int32_t timeout);
    static bool isNewerVersion(const std::string& version, const std::string& myVersion);
    static void getMajMinPatchFromVersionString(const std::string* version, int32_t* major, int32_t* minor,
                                                int32_t* patch);
    static std::string md5(const std::string& path);
    static bool verifyPkg(const std::string& path);
    static bool fileExists(const std::string& path, const std::optional<std::string>& hash);

    // "%@/Library/Application Support/Tavoria/" with the configured home.
    static std::string DownloadDir();
    static std::optional<std::string> LastVerifiedPackage();

    // ---- Readers of outside bytes (also used by the fuzz target) ----
    // One usable entry of the feed.
    struct Entry {
        std::string arch, language, version, url, filename, md5, nextCheckSecs;
        int64_t nextCheck = 0;
    };
    // The entries of the feed text for the channel (compared without regard to case), in order;
    // entries whose "filename" is not a plain file name are left out (and logged). Members are
    // logged as they are read when log is set.
    static std::vector<Entry> ParseFeed(const std::string& text, const std::string& channel, bool log);
    // A plain file name: not empty, no "/" and no NUL, not "." or "..".
    static bool IsPlainFileName(const std::string& name);
    struct HttpsUrl {
        std::string host;  // without brackets for an IPv6 literal
        std::string port;  // "443" when the URL names none
        std::string target;  // path and query, "/" at least
    };
    // An "https://host[:port][/path]" URL; absent for any other form, or bytes that could split
    // the request line (control bytes, blanks, a fragment).
    static std::optional<HttpsUrl> ParseHttpsUrl(const std::string& url);
    // The status line and header of a download's reply: the body's length (-1: until the
    // server's close); absent when the header is not one this client reads.
    static std::optional<long long> ParseReplyHeader(const std::string& header);
    // Whether the checker's output names a trusted signature whose leaf certificate is exactly
    // signer.
    static bool SignatureOutputTrusted(const std::string& output, const std::string& signer);
};

// The updater as the application delegate's update checker.
class AutoUpdateChecker : public UpdateChecker {
public:
    bool checkForUpdates() override { return AutoUpdate::checkForUpdates(); }
    uint32_t sUpdateInterval() override { return AutoUpdate::sUpdateInterval(); }
    void installUpdate() override { AutoUpdate::installUpdate(nullptr); }
};
