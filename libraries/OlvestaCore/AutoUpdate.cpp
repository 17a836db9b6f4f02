/*
 * Fetches the update feed over HTTPS, picks the entries for this processor that are newer or
 * forced, and accepts a package once its MD5 and its installer signature match. checkForUpdates
 * drives this on its caller's thread, while each download runs on a worker under a timeout. The
 * accepted file name goes into process-wide state behind gLock, where installUpdate finds it. A
 * detached thread then copies the package into a folder only root may change, verifies the copy
 * and runs the install script on it. Configure must come first, as each operation works on a copy
 * of the settings.
 */
#include "AutoUpdate.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <spawn.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <clocale>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "DesktopUtils.h"
#include "JsonValue.h"
#include "SorvaneCmd.h"
#include "SorvaneLog.h"
#include "ToolMap.h"
#include "UserTree.h"
#include "Utils.h"

extern char** environ;

namespace {

// The class-wide lock of the interval, and the rest of the process-wide state.
std::mutex gLock;
// Guarded by gLock and read through Config(), which returns a copy, so an operation under way
// keeps the settings it started with.
AutoUpdateConfig gConfig;
// Seconds until the next check. It changes when a package has been verified and its feed entry
// gives a next check between 1 and UINT32_MAX.
uint32_t gInterval = AutoUpdate::kDefaultInterval;
// Plain file name, without folder, of the package that last passed both the MD5 and the signature
// check; empty until then.
std::optional<std::string> gLastVerified;
// Set at the end of the first check, even when the feed could not be fetched. Until then a package
// left in the download folder may be reused. It is atomic because it is read and written outside
// gLock.
std::atomic<bool> gFirstCheckDone{false};

constexpr const char* kPkgUtil = "/usr/sbin/pkgutil";
constexpr const char* kOsaScript = "/usr/bin/osascript";
constexpr size_t kMaxHeader = 64u << 10;
constexpr size_t kMaxCheckerOutput = 1u << 20;
// Length of one wait for a connection, and so the longest time before a cancel is noticed there.
constexpr int kConnectSliceMs = 250;

AutoUpdateConfig Config()
{
    // gLock is not recursive: calling this, or DownloadDir, which uses it, while holding gLock
    // would deadlock.
    std::lock_guard<std::mutex> lock(gLock);
    return gConfig;
}

std::string NoTrailingSlash(std::string dir)
{
    // The size test keeps the root folder: "/a//" becomes "/a", but "/" stays "/".
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}

std::string Trim(const std::string& text)
{
    // Only blanks and tabs are removed. For " 12\t" the first kept index is 1 and the last is 2,
    // so 2 - 1 + 1 = 2 characters remain: "12".
    const size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos)
        return "";
    return text.substr(start, text.find_last_not_of(" \t") - start + 1);
}

// Runs argv (the program through the tool mapping) in "/" and waits for it; its standard output
// (up to kMaxCheckerOutput bytes) and its exit status (-1 when it could not run or was killed).
int RunCapture(const std::vector<std::string>& args, std::string& output)
{
    std::vector<char*> argv;
    // Kept in a named variable because argv[0] points into it until the spawn has been made.
    const std::string program = platform::MapProgram(args.at(0));
    argv.push_back(const_cast<char*>(program.c_str()));
    for (size_t i = 1; i < args.size(); ++i)
        argv.push_back(const_cast<char*>(args[i].c_str()));
    argv.push_back(nullptr);
    int out[2];
    // Close-on-exec keeps both pipe ends out of the started program; the copy made on its standard
    // output by adddup2 does not carry the flag and stays open.
    if (::pipe2(out, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, "/");
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    // The parent's write end must be closed before reading: as long as it is open, the read below
    // never sees the end of the output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        SorvaneLog("AutoUpdate: could not run %s: %s", program.c_str(), std::strerror(rc));
        return -1;
    }
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // Reading goes on past the limit and drops the bytes, since a program facing a full pipe
        // would block and never exit. The size is tested before the append, so the last chunk may
        // pass the limit by up to 4095 bytes.
        if (output.size() < kMaxCheckerOutput)
            output.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---- HTTPS transfer ----

struct SslCtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};
struct AddrFree {
    void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// A TCP connection to one of the host's addresses; -1 when none answers before cancel.
int Connect(const AutoUpdate::HttpsUrl& url, const std::atomic<bool>& cancel)
{
    addrinfo hints{};
    // Both IPv4 and IPv6 addresses are wanted; they are tried in the order the resolver gives
    // them.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(url.host.c_str(), url.port.c_str(), &hints, &found); rc != 0) {
        SorvaneLog("AutoUpdate: cannot resolve %s: %s", url.host.c_str(), gai_strerror(rc));
        return -1;
    }
    std::unique_ptr<addrinfo, AddrFree> list(found);
    for (addrinfo* a = found; a && !cancel; a = a->ai_next) {
        // Non-blocking, so that connect returns at once and the wait can be cut into slices
        // between which cancel is looked at.
        const int s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (s < 0)
            continue;
        if (::connect(s, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
            ::close(s);
            continue;
        }
        bool connected = false;
        while (!cancel) {
            pollfd p{s, POLLOUT, 0};
            const int r = ::poll(&p, 1, kConnectSliceMs);
            if (r < 0 && errno == EINTR)
                continue;
            // Nothing yet: look at cancel and wait for another slice. There is no limit per
            // address here, so the wait lasts until the system reports a result or the caller
            // cancels.
            if (r == 0)
                continue;
            int err = 0;
            socklen_t len = sizeof err;
            // A socket becomes writable when the connection failed as well as when it succeeded;
            // SO_ERROR tells the two apart.
            connected = r > 0 && ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
            break;
        }
        if (connected) {
            // Blocking from here on, with one-second waits so that a cancel is seen.
            ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) & ~O_NONBLOCK);
            timeval tv{1, 0};
            ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            return s;
        }
        ::close(s);
    }
    return -1;
}

std::string SslErrors()
{
    std::string text;
    // Takes the errors off this thread's OpenSSL queue, oldest first, so a second call returns an
    // empty text unless new errors came in between.
    while (const unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!text.empty())
            text += "; ";
        text += buf;
    }
    return text;
}

// Fetches url into the open file out; true when the whole body arrived.
bool Transfer(const AutoUpdate::HttpsUrl& url, const std::string& caFile, int out, const std::atomic<bool>& cancel)
{
    // SSL_get_error also looks at the thread's error queue, so an old entry could make a later
    // call look failed.
    ERR_clear_error();
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx)
        return false;
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    // With SSL_VERIFY_PEER the handshake itself fails when the server's chain does not lead to a
    // trusted CA. An empty caFile selects the system's default CA locations.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    const bool trustLoaded = caFile.empty() ? SSL_CTX_set_default_verify_paths(ctx.get()) == 1
                                            : SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr) == 1;
    if (!trustLoaded) {
        SorvaneLog("AutoUpdate: cannot load the trusted CAs %s: %s", caFile.c_str(), SslErrors().c_str());
        return false;
    }
    // Declared before ssl and so destroyed after it: the socket is closed once the SSL object that
    // uses it is gone. SSL_set_fd does not take over the descriptor.
    Fd sock;
    sock.fd = Connect(url, cancel);
    if (sock.fd < 0) {
        SorvaneLog("AutoUpdate: cannot connect to %s port %s", url.host.c_str(), url.port.c_str());
        return false;
    }
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
    if (!ssl || SSL_set_fd(ssl.get(), sock.fd) != 1)
        return false;
    // The server's certificate must name the URL's host (or address).
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    // Succeeds only when the host is an address literal, which is then matched against the
    // certificate's IP entries. A name takes the branch below, which also sends it as the server
    // name indication; that extension is for names only.
    const bool ipLiteral = X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str()) == 1;
    if (!ipLiteral) {
        ERR_clear_error();
        // A wildcard must be a whole label: "*.example.org" can match, "w*.example.org" cannot.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (SSL_set1_host(ssl.get(), url.host.c_str()) != 1 ||
            SSL_set_tlsext_host_name(ssl.get(), url.host.c_str()) != 1)
            return false;
    }
    for (;;) {
        // The socket's one-second timeouts make this return with WANT_READ or WANT_WRITE when
        // nothing moves, so cancel is tested about once a second. The same pattern serves the
        // write and read loops below.
        const int r = SSL_connect(ssl.get());
        if (r == 1)
            break;
        const int e = SSL_get_error(ssl.get(), r);
        if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) && !cancel)
            continue;
        const long verify = SSL_get_verify_result(ssl.get());
        SorvaneLog("AutoUpdate: TLS with %s failed: %s %s", url.host.c_str(),
                   verify != X509_V_OK ? X509_verify_cert_error_string(verify) : "", SslErrors().c_str());
        return false;
    }
    // The port is left out when it is 443, and an IPv6 address gets its brackets back: host "::1"
    // with port 8443 gives "[::1]:8443". The host and target go into the request unescaped, so url
    // must come from ParseHttpsUrl, which lets no blank or line break through.
    const bool defaultPort = url.port == "443";
    const std::string hostHeader = (url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host) +
                                   (defaultPort ? "" : ":" + url.port);
    // HTTP/1.0: the reply is framed by its length or by the server's close, never chunked.
    const std::string request = "GET " + url.target + " HTTP/1.0\r\nHost: " + hostHeader +
                                "\r\nUser-Agent: Olvesta\r\nAccept: */*\r\nConnection: close\r\n\r\n";
    size_t sent = 0;
    while (sent < request.size()) {
        // After WANT_READ or WANT_WRITE OpenSSL requires the same write to be repeated; sent is
        // unchanged then, so the next round passes the same bytes and length.
        const int n = SSL_write(ssl.get(), request.data() + sent, static_cast<int>(request.size() - sent));
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        const int e = SSL_get_error(ssl.get(), n);
        if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) && !cancel)
            continue;
        return false;
    }

    std::string head;
    // Has no value while the header is still being collected; afterwards it is the announced body
    // length, or -1 for a body that lasts until the close.
    std::optional<long long> length;
    long long written = 0;
    char buf[16384];
    while (!cancel) {
        const int n = SSL_read(ssl.get(), buf, sizeof buf);
        if (n <= 0) {
            const int e = SSL_get_error(ssl.get(), n);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
                continue;
            // The end of the stream: whole only for a reply framed by the server's close, and
            // only when the close was the TLS close (a cut connection is no end of the body).
            const bool cleanClose = e == SSL_ERROR_ZERO_RETURN;
            if (!cleanClose)
                SorvaneLog("AutoUpdate: connection ended: %s", SslErrors().c_str());
            return length && *length < 0 && cleanClose;
        }
        const char* body = buf;
        size_t size = static_cast<size_t>(n);
        if (!length) {
            // The header can arrive in several reads, so the pieces are gathered and the blank
            // line is searched for in the whole text; it may lie across two reads.
            head.append(buf, size);
            const size_t end = head.find("\r\n\r\n");
            if (end == std::string::npos) {
                if (head.size() > kMaxHeader) {
                    SorvaneLog("AutoUpdate: reply header too long");
                    return false;
                }
                continue;
            }
            length = AutoUpdate::ParseReplyHeader(head.substr(0, end + 4));
            if (!length) {
                SorvaneLog("AutoUpdate: reply header not understood");
                return false;
            }
            // What follows the blank line is already body. With 120 bytes in head and the blank
            // line found at 80, the header takes 84 bytes and 120 - 80 - 4 = 36 are body.
            body = head.data() + end + 4;
            size = head.size() - end - 4;
        }
        // Bytes beyond the announced length are dropped: with a length of 100, 90 written and 20
        // at hand, size becomes 10.
        if (*length >= 0 && written + static_cast<long long>(size) > *length)
            size = static_cast<size_t>(*length - written);
        // This limit is for a body without an announced length; an announced one was held to the
        // same limit in ParseReplyHeader.
        if (*length < 0 && written + static_cast<long long>(size) > AutoUpdate::kMaxDownloadBytes) {
            SorvaneLog("AutoUpdate: reply body too long");
            return false;
        }
        for (size_t done = 0; done < size;) {
            // write may take fewer bytes than asked, so the rest is offered again from done
            // onward.
            const ssize_t w = ::write(out, body + done, size - done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                SorvaneLog("AutoUpdate: cannot write the download: %s", std::strerror(errno));
                return false;
            }
            done += static_cast<size_t>(w);
        }
        written += static_cast<long long>(size);
        // body points into head on the round that completed the header, so head may be released
        // only after the write.
        if (body != buf)
            head = std::string();  // the header block is read; its body bytes are written
        // Returns without waiting for the server to close. A length of 0 ends here on the round
        // that completed the header, with nothing written.
        if (*length >= 0 && written == *length)
            return true;
    }
    return false;
}

std::string Language()
{
    // The language of the user's locale, as the environment names it ("ja_JP.UTF-8").
    const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    // The first variable that is set and not empty decides, in the order of precedence POSIX gives
    // for messages. "ja_JP.UTF-8" is cut at "_" to "ja" and gives "Japanese"; a code not listed
    // here, such as "de", is returned as it is.
    for (const char* name : names) {
        const char* v = std::getenv(name);
        if (!v || !*v)
            continue;
        const std::string locale(v);
        const std::string code = locale.substr(0, locale.find_first_of("_.@"));
        if (code == "C" || code == "POSIX" || code == "en")
            return "English";
        if (code == "ja")
            return "Japanese";
        return code;
    }
    return "English";
}

// Text inside an AppleScript string literal.
std::string ScriptQuoted(const std::string& text)
{
    std::string out;
    // A quote or backslash would otherwise end or change the literal: the text a"b becomes a\"b.
    for (const char c : text) {
        if (c == '"' || c == '\\')
            out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// A folder or file that only root may change.
bool RootOnly(const std::string& path, bool dir)
{
    // lstat does not follow links, so a symbolic link is neither a folder nor a regular file and
    // is refused. Mode 0755 owned by root passes; 0775 fails because the group may write.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return false;
    const bool kind = dir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
    return kind && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Works on copies of the settings and the name, since it runs on a detached thread. A step that
// fails ends the installation before the install script is run.
void InstallNow(const AutoUpdateConfig& config, const std::optional<std::string>& name, const std::string& language)
{
    const std::string bundle = config.bundlePath;
    const std::string icon = ScriptQuoted(bundle + "/Contents/Resources/AppIcon.icns");
    const std::string script =
        language == "English"
            ? "display dialog \"Preparing Updates. You may be asked for your password. Please Wait...\" buttons "
              "{\"Hide\"} with title \"Olvesta Update\" with icon POSIX file \"" +
                  icon + "\" giving up after 3"
            : "display dialog \"アップデートを準備しています。 パスワードを求められる場合があります。 "
              "お待ちください...\" buttons {\"近い\"} with title \"Olvesta アップデート\" with icon POSIX file \"" +
                  icon + "\" giving up after 3";
    // The result is not used: the dialog only informs. RunCapture waits for it, so the work begins
    // when the user hides it or after it gives up in 3 seconds.
    std::string dialogOut;
    RunCapture({kOsaScript, "-e", script}, dialogOut);

    const std::string scriptPath = bundle + "//Contents/Resources/install-update";
    SorvaneLog("AutoUpdate :: installUpdate");
    if (!name || !config.utils) {
        SorvaneLog("Package failed verification");
        return;
    }
    const std::string download = NoTrailingSlash(AutoUpdate::DownloadDir()) + "/" + *name;
    // The name was verified during an earlier check, and the file may have changed since, so it is
    // verified again before anything is copied.
    if (!AutoUpdate::verifyPkg(download)) {
        SorvaneLog("Package failed verification");
        return;
    }
    // The download lies in a folder the user may change at any time: what is installed is a
    // copy that only root can change, checked again where it lies.
    const std::string staging = NoTrailingSlash(config.stagingDir);
    // An absolute path is required because the path is handed to commands run as administrator and
    // must not depend on their working folder.
    if (staging.empty() || staging[0] != '/') {
        SorvaneLog("Package failed verification");
        return;
    }
    const std::string staged = staging + "/" + *name;
    std::string output, error;
    struct stat st {};
    // The folder is made only if nothing has that name. A failure is just logged, because the
    // RootOnly test that follows decides whether to go on, also for a folder that was there
    // before.
    if (::lstat(staging.c_str(), &st) != 0 &&
        !config.utils->runProcessAsAdministrator("/bin/mkdir", {"-p", "-m", "0755", "--", staging}, output, error))
        SorvaneLog("AutoUpdate :: installUpdate cannot make %s: %s", staging.c_str(), error.c_str());
    // If others could write to this folder, they could replace the staged copy between its check
    // and its installation.
    if (!RootOnly(staging, true)) {
        SorvaneLog("AutoUpdate :: installUpdate %s is not a folder only root may change", staging.c_str());
        SorvaneLog("Package failed verification");
        return;
    }
    // -P: a link in place of the download is copied as a link, and then refused below.
    if (!config.utils->runProcessAsAdministrator("/bin/cp", {"-P", "--remove-destination", "--", download, staged},
                                                 output, error)) {
        SorvaneLog("AutoUpdate :: installUpdate copy failed: %s", error.c_str());
        SorvaneLog("Package failed verification");
        return;
    }
    // The signature is checked on the very file the script will receive, so a download changed
    // before or during the copy is caught here.
    if (!RootOnly(staged, false) || !AutoUpdate::verifyPkg(staged)) {
        SorvaneLog("Package failed verification");
        return;
    }
    // Both strings were used for the mkdir and cp calls; emptied, they leave the log line below to
    // the script's own output.
    output.clear();
    error.clear();
    config.utils->runProcessAsAdministrator(scriptPath, {staged}, output, error);
    SorvaneLog("AutoUpdate :: installUpdate runProcessAsAdministrator output=%s err=%s", output.c_str(),
               error.c_str());
}

}  // namespace

void AutoUpdate::Configure(AutoUpdateConfig config)
{
    std::lock_guard<std::mutex> lock(gLock);
    gConfig = std::move(config);
}

// Leaves the configuration in place. The next check then counts as the first again, so it may
// reuse and install a package already in the download folder.
void AutoUpdate::ResetForLaunch()
{
    std::lock_guard<std::mutex> lock(gLock);
    gInterval = kDefaultInterval;
    gLastVerified.reset();
    gFirstCheckDone = false;
}

uint32_t AutoUpdate::sUpdateInterval()
{
    std::lock_guard<std::mutex> lock(gLock);
    return gInterval;
}

std::optional<std::string> AutoUpdate::LastVerifiedPackage()
{
    std::lock_guard<std::mutex> lock(gLock);
    return gLastVerified;
}

std::string AutoUpdate::DownloadDir()
{
    return DesktopUtils::DownloadDir(Config().home) + "/";
}

bool AutoUpdate::IsPlainFileName(const std::string& name)
{
    // Names that merely contain dots, such as ".a" or "a..b", pass. A NUL is refused because the
    // system calls would take the path as ending there.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Splits the URL into host, port and request target. After the scheme, "host:08443?x=1" gives the
// host "host", the port "8443" and the target "/?x=1". The pieces are not percent-decoded.
std::optional<AutoUpdate::HttpsUrl> AutoUpdate::ParseHttpsUrl(const std::string& url)
{
    constexpr const char* kScheme = "https://";
    if (url.size() > 8192 || ::strncasecmp(url.c_str(), kScheme, 8) != 0)
        return std::nullopt;
    // Control characters, blanks and non-ASCII bytes are refused for the whole URL, so neither the
    // host nor the target can carry a line break into the request built by Transfer.
    for (const unsigned char c : url)
        if (c <= 0x20 || c >= 0x7f || c == '#' || c == '\\')
            return std::nullopt;
    const std::string rest = url.substr(8);
    // A query may follow the host directly, so "?" ends the authority just as "/" does.
    const size_t slash = rest.find_first_of("/?");
    const std::string authority = rest.substr(0, slash);
    HttpsUrl out;
    out.target = slash == std::string::npos ? "/" : rest.substr(slash);
    if (out.target[0] == '?')
        out.target.insert(0, "/");
    if (authority.find('@') != std::string::npos)
        return std::nullopt;  // no credentials in update URLs
    std::string port;
    if (!authority.empty() && authority[0] == '[') {
        // "[]" has its closing bracket at 1 and is refused as empty. The character test below is
        // only a rough filter; whether the text is a real address is left to the resolver.
        const size_t close = authority.find(']');
        if (close == std::string::npos || close < 2)
            return std::nullopt;
        out.host = authority.substr(1, close - 1);
        if (out.host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos)
            return std::nullopt;
        const std::string after = authority.substr(close + 1);
        // After the bracket only a colon and a port may follow, so "[::1]8443" is refused.
        if (!after.empty()) {
            if (after[0] != ':')
                return std::nullopt;
            port = after.substr(1);
        }
    } else {
        // The first colon splits. For "a:1:2" the port text is "1:2", which fails the digit test
        // below.
        const size_t colon = authority.find(':');
        out.host = authority.substr(0, colon);
        if (colon != std::string::npos)
            port = authority.substr(colon + 1);
        if (out.host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.") !=
            std::string::npos)
            return std::nullopt;
    }
    if (out.host.empty() || out.host.size() > 253)
        return std::nullopt;
    if (port.empty()) {
        out.port = "443";
    } else {
        // Five digits at most keep atoi within range. Writing the number back removes leading
        // zeros, so "00443" becomes "443", the form Transfer compares with to leave the port out
        // of the Host header.
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        const int p = std::atoi(port.c_str());
        if (p < 1 || p > 65535)
            return std::nullopt;
        out.port = std::to_string(p);
    }
    return out;
}

// Expects the whole header block including its closing blank line. No value means it is malformed
// or uses framing that Transfer does not read; -1 means that no length was announced.
std::optional<long long> AutoUpdate::ParseReplyHeader(const std::string& header)
{
    if (header.size() < 16 || header.size() > kMaxHeader || header.compare(header.size() - 4, 4, "\r\n\r\n") != 0)
        return std::nullopt;
    std::vector<std::string> lines;
    // The bound leaves out the final blank line. "HTTP/1.0 200 OK" with its two line ends is 19
    // bytes: the line ends at 15, at becomes 17, and 17 < 17 stops the loop with one line.
    for (size_t at = 0; at < header.size() - 2;) {
        const size_t eol = header.find("\r\n", at);
        lines.push_back(header.substr(at, eol - at));
        at = eol + 2;
    }
    // The split was made at CR LF pairs, so a CR or LF still in a line stood alone. The length 3
    // is given because the set contains a NUL, which would otherwise end the literal.
    for (const std::string& line : lines)
        if (line.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
            return std::nullopt;
    // "HTTP/1.x NNN reason"
    const std::string& status = lines.at(0);
    // The size test comes first and makes the indexes up to 11 valid.
    if (status.size() < 12 || status.compare(0, 7, "HTTP/1.") != 0 || !std::isdigit((unsigned char)status[7]) ||
        status[8] != ' ' || !std::isdigit((unsigned char)status[9]) || !std::isdigit((unsigned char)status[10]) ||
        !std::isdigit((unsigned char)status[11]) || (status.size() > 12 && status[12] != ' '))
        return std::nullopt;
    long long length = -1;
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        const size_t colon = line.find(':');
        if (colon == 0 || colon == std::string::npos)
            return std::nullopt;
        const std::string name = line.substr(0, colon);
        const std::string value = Trim(line.substr(colon + 1));
        if (::strcasecmp(name.c_str(), "Transfer-Encoding") == 0)
            return std::nullopt;  // never sent to an HTTP/1.0 request
        if (::strcasecmp(name.c_str(), "Content-Length") != 0)
            continue;
        // At most 12 digits, so stoll cannot overflow. A sign, an empty value or a list such as
        // "5, 5" is refused.
        if (value.empty() || value.size() > 12 || value.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        const long long v = std::stoll(value);
        // A repeated Content-Length is accepted if it gives the same number; two different ones
        // would leave the end of the body in doubt.
        if ((length >= 0 && v != length) || v > kMaxDownloadBytes)
            return std::nullopt;
        length = v;
    }
    return length;
}

// Saves the body under the last path segment of the URL, replacing a file of that name in dir once
// the transfer is complete. It blocks the caller; timeout is in seconds and covers the whole
// transfer.
bool AutoUpdate::downloadFileAtURL(const std::string& url, const std::string& dir, int32_t timeout)
{
    SorvaneLog("Fetching update file %s to %s", url.c_str(), dir.c_str());
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 && !UserTree::MakeDirs(NoTrailingSlash(dir), 0755)) {
        SorvaneLog("Error: Create folder failed %s", std::strerror(errno));
        return false;
    }
    const std::optional<HttpsUrl> parsed = ParseHttpsUrl(url);
    if (!parsed) {
        SorvaneLog("AutoUpdate: not an https URL: %s", url.c_str());
        return false;
    }
    // The query is cut off before the name is taken: "/pkg/app.pkg?v=2" gives "app.pkg". A path
    // ending in "/" gives an empty name and is refused.
    const std::string path = parsed->target.substr(0, parsed->target.find('?'));
    const std::string name = path.substr(path.rfind('/') + 1);
    if (!IsPlainFileName(name)) {
        SorvaneLog("AutoUpdate: the URL names no file: %s", url.c_str());
        return false;
    }
    const std::string target = NoTrailingSlash(dir) + "/" + name;
    SorvaneLog("file name: '%s'", name.c_str());
    SorvaneLog("Final file path: '%s'", target.c_str());

    // The body goes to a temporary file beside the target, which replaces the target only once
    // it is whole.
    std::string temp = NoTrailingSlash(dir) + "/.download-XXXXXX";
    // mkostemp writes the chosen name into temp. Being in the same folder as the target, the file
    // can be moved into place by a plain rename.
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        SorvaneLog("Error: %s", std::strerror(errno));
        return false;
    }
    const std::string caFile = Config().caFile;
    // Lives on this function's stack and is used by the worker by reference, so no path may return
    // between the thread's start and its join.
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        bool ok = false;
        std::atomic<bool> cancel{false};
    } shared;
    std::thread worker([&] {
        const bool ok = Transfer(*parsed, caFile, fd, shared.cancel);
        std::lock_guard<std::mutex> lock(shared.mutex);
        shared.ok = ok;
        shared.finished = true;
        shared.done.notify_all();
    });
    bool ok = false;
    {
        std::unique_lock<std::mutex> lock(shared.mutex);
        // Each round waits up to one second. With a timeout of 3, left goes to 2, 1 and 0, and the
        // cancel comes after about 3 seconds; with 0 or less, one second is still allowed.
        for (int32_t left = timeout;;) {
            if (shared.done.wait_for(lock, std::chrono::seconds(1), [&] { return shared.finished; })) {
                ok = shared.ok;
                break;
            }
            if (--left <= 0) {
                SorvaneLog("ERROR: Timeout occurred before file completed downloading");
                shared.cancel = true;  // the transfer ends within a second
                break;
            }
            SorvaneLog("Timeout: %d", left);
        }
    }
    // The join comes before the close because the worker writes to fd until it ends; a closed
    // number could be given to another file meanwhile.
    worker.join();
    ::close(fd);
    SorvaneLog("In the completion handler...");
    // rename swaps the new file in as one step, so readers see the old file or the whole new one.
    // On failure the old target is untouched and the temporary file is removed.
    if (ok && ::rename(temp.c_str(), target.c_str()) == 0) {
        SorvaneLog("File Copied OK");
        return true;
    }
    if (ok)
        SorvaneLog("ERROR Copying file. %s", std::strerror(errno));
    ::unlink(temp.c_str());
    return false;
}

void AutoUpdate::getMajMinPatchFromVersionString(const std::string* version, int32_t* major, int32_t* minor,
                                                 int32_t* patch)
{
    if (!version || version->empty())
        return;
    const size_t dot = version->find('.');
    if (dot == std::string::npos)
        return;
    // atoi's reading (leading digits), kept inside the 32-bit range.
    const auto value = [](const std::string& text) {
        // Text without leading digits gives 0, and a number too large is held at the limit:
        // "99999999999" becomes 2147483647.
        const long long v = std::strtoll(text.c_str(), nullptr, 10);
        return static_cast<int32_t>(v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : v);
    };
    *major = value(version->substr(0, dot));
    const std::string rest = version->substr(dot + 1);
    const size_t second = rest.find('.');
    if (second != std::string::npos) {
        *minor = value(rest.substr(0, second));
        *patch = value(rest.substr(second + 1));
    } else {
        *minor = value(rest);
        *patch = 0;
    }
}

// Compares the parts as numbers, the first difference deciding: "2.10.0" is newer than "2.9.5"
// because 10 > 9. Equal versions are not newer, and a dotless text such as "3" counts as 0.0.0.
bool AutoUpdate::isNewerVersion(const std::string& version, const std::string& myVersion)
{
    int32_t a[3] = {0, 0, 0};
    int32_t b[3] = {0, 0, 0};
    getMajMinPatchFromVersionString(&version, &a[0], &a[1], &a[2]);
    getMajMinPatchFromVersionString(&myVersion, &b[0], &b[1], &b[2]);
    for (int i = 0; i < 3; ++i)
        if (a[i] != b[i])
            return a[i] > b[i];
    return false;
}

// Gives 32 lower-case hexadecimal digits, or an empty string when the path is no regular file or
// cannot be read. Callers must test for the empty string before comparing.
std::string AutoUpdate::md5(const std::string& path)
{
    Fd file;
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return "";
    // Read in chunks: a package may be far larger than it is wise to hold at once.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1;
    char buf[65536];
    while (ok) {
        const ssize_t n = ::read(file.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        // Leaves the loop both at the end of the file, with ok still true, and after a read error,
        // with ok just set to false.
        if (n <= 0)
            break;
        ok = EVP_DigestUpdate(ctx, buf, static_cast<size_t>(n)) == 1;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    ok = ok && EVP_DigestFinal_ex(ctx, digest, &size) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok)
        return "";
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        char two[3];
        // Two digits for each byte, keeping a leading zero: 10 is written "0a". The third place in
        // the buffer is for the terminating NUL.
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

// True only if the file is there with this content. The comparison is case-sensitive, so the hash
// must be in lower case, and without a hash nothing matches.
bool AutoUpdate::fileExists(const std::string& path, const std::optional<std::string>& hash)
{
    if (!hash || hash->empty())
        return false;
    const std::string computed = md5(path);
    return !computed.empty() && computed == *hash;
}

// Reads the report line by line and needs an accepted status line first, then "Certificate
// Chain:", then the first "1. " entry, which gives the answer at once. A later status line
// overrides an earlier one. A report that ends before that entry is not trusted.
bool AutoUpdate::SignatureOutputTrusted(const std::string& output, const std::string& signer)
{
    if (signer.empty())
        return false;
    bool trusted = false;
    bool inChain = false;
    size_t at = 0;
    while (at < output.size()) {
        size_t eol = output.find('\n', at);
        if (eol == std::string::npos)
            eol = output.size();
        const std::string line = Trim(output.substr(at, eol - at));
        at = eol + 1;
        if (line.rfind("Status:", 0) == 0) {
            const std::string status = Trim(line.substr(7));
            trusted = status.rfind("signed by a certificate trusted by ", 0) == 0 ||
                      status == "signed by a developer certificate issued by Apple for distribution";
        } else if (line == "Certificate Chain:") {
            inChain = true;
        } else if (inChain && line.rfind("1. ", 0) == 0) {
            // The leaf certificate: its name must be the signer's, exactly.
            return trusted && line.substr(3) == signer;
        }
    }
    return false;
}

// Needs both a zero exit status and a report naming the expected signer; with an empty
// expectedSigner nothing is verified.
bool AutoUpdate::verifyPkg(const std::string& path)
{
    std::string output;
    const int status = RunCapture({kPkgUtil, "--check-signature", path}, output);
    SorvaneLog("pkgutil --check-signature output: %s", output.c_str());
    const bool verified = status == 0 && SignatureOutputTrusted(output, Config().expectedSigner);
    SorvaneLog("pkg is %s is %s", path.c_str(), verified ? "VERIFIED" : "NOT verified");
    return verified;
}

// Expects an object whose members are channels, each holding an "olvesta" array of entries. The
// channel's name matches in any letter case, "olvesta" only as written. Malformed JSON or an empty
// channel gives an empty list, and one unsuitable entry does not stop the others.
std::vector<AutoUpdate::Entry> AutoUpdate::ParseFeed(const std::string& text, const std::string& channel, bool log)
{
    std::vector<Entry> entries;
    std::string why;
    const JsonValue::Ptr json = JsonValue::Parse(text, why);
    if (log)
        SorvaneLog("jsonDataArray: %s", json ? "parsed" : why.c_str());
    if (!json || !cJSON_IsObject(json.get()))
        return entries;
    for (const cJSON* member = json->child; member; member = member->next) {
        const char* name = member->string ? member->string : "";
        if (log)
            SorvaneLog("%s", name);
        if (channel.empty() || !*name || ::strcasecmp(name, channel.c_str()) != 0 || !cJSON_IsObject(member))
            continue;
        const cJSON* list = cJSON_GetObjectItemCaseSensitive(member, "olvesta");
        if (!cJSON_IsArray(list))
            continue;
        for (const cJSON* item = list->child; item; item = item->next) {
            if (!cJSON_IsObject(item))
                continue;
            Entry e;
            e.arch = JsonValue::Text(item, "arch");
            e.language = JsonValue::Text(item, "language");
            e.version = JsonValue::Text(item, "version");
            e.url = JsonValue::Text(item, "url");
            e.filename = JsonValue::Text(item, "filename");
            e.md5 = JsonValue::Text(item, "md5");
            const cJSON* next = cJSON_GetObjectItemCaseSensitive(item, "next_check_secs");
            // The feed may give this value as text or as a number. The text form is kept for the
            // log, while nextCheck is the number checkForUpdates works with.
            e.nextCheckSecs = cJSON_IsString(next) ? next->valuestring
                              : cJSON_IsNumber(next) ? std::to_string(JsonValue::Integer(item, "next_check_secs"))
                                                     : "";
            e.nextCheck = JsonValue::Integer(item, "next_check_secs");
            if (log) {
                SorvaneLog("arch %s", e.arch.c_str());
                SorvaneLog("language %s", e.language.c_str());
                SorvaneLog("version %s", e.version.c_str());
                SorvaneLog("url %s", e.url.c_str());
                SorvaneLog("filename %s", e.filename.c_str());
                SorvaneLog("md5 %s", e.md5.c_str());
                SorvaneLog("next_check_secs %s", e.nextCheckSecs.c_str());
            }
            // The name becomes a path in the download folder: only a plain name may.
            if (!IsPlainFileName(e.filename)) {
                if (log)
                    SorvaneLog("Skipping an entry whose file name is not a plain name");
                continue;
            }
            entries.push_back(std::move(e));
        }
    }
    return entries;
}

// Returns true if at least one package was verified in this run. An entry that fails a step is
// skipped and the next one is tried.
bool AutoUpdate::checkForUpdates()
{
    const AutoUpdateConfig config = Config();
    const std::optional<std::string> feedUrl = SorvaneCmd::getUpdateUrl();
    SorvaneLog("AutoUpdate: update URL %s", feedUrl.value_or("(none)").c_str());
    const std::optional<std::string> channel = SorvaneCmd::getUpdateChannelString();
    const std::string& myVersion = config.ownVersion;
    const std::string dir = DownloadDir();
    const std::string dirName = NoTrailingSlash(dir);
    const bool firstCheck = !gFirstCheckDone;
    const std::string key = SorvaneCmd::urlencode(SorvaneCmd::kServiceKey);
    bool found = false;

    if (!feedUrl || feedUrl->empty() || !downloadFileAtURL(*feedUrl, dir, kFeedTimeout)) {
        SorvaneLog("Failed to download file %s", feedUrl.value_or("").c_str());
        // A failed fetch also counts as the first check, so a later successful one downloads its
        // package anew instead of reusing a local file.
        gFirstCheckDone = true;
        return false;
    }
    std::string text;
    {
        Fd feed;
        // The download was stored under the last segment of the feed's URL, so that segment must
        // be kFeedFile for the new feed to be the one read here.
        feed.fd = ::open((dirName + "/" + kFeedFile).c_str(), O_RDONLY | O_CLOEXEC);
        char buf[65536];
        for (ssize_t n; feed.fd >= 0 && (n = ::read(feed.fd, buf, sizeof buf)) > 0;) {
            text.append(buf, static_cast<size_t>(n));
            // A feed over the limit is dropped whole, not cut; the empty text then yields no
            // entries.
            if (text.size() > kMaxFeedBytes) {
                SorvaneLog("AutoUpdate: the update feed is too long");
                text.clear();
                break;
            }
        }
    }
    const std::string arch = config.arm64 ? kArchArm : kArchIntel;
    for (const Entry& e : ParseFeed(text, channel.value_or(""), true)) {
        if (e.arch != arch)
            continue;
        const std::optional<std::string> force = SorvaneCmd::getIniString(key, "ForceUpdate");
        // A forced update skips the version comparison, so an equal or older version is taken too.
        // The setting is read again for each entry, and it is put back to "0" after a success.
        const bool forced = force && (*force == "1" || ::strcasecmp(force->c_str(), "true") == 0);
        if (!forced && !isNewerVersion(e.version, myVersion)) {
            SorvaneLog("The update channel has an older version %s to my %s", e.version.c_str(), myVersion.c_str());
            if (config.cleanDownloadCache && config.host)
                config.host->ScheduleOnce(std::chrono::milliseconds(0), config.cleanDownloadCache);
            continue;
        }
        SorvaneLog("There is a newer version available %s to my %s", e.version.c_str(), myVersion.c_str());
        // Joined without a separator, so the entry's url must end in "/" for the downloaded file
        // to get the name that local expects.
        const std::string packageUrl = e.url + e.filename;
        const std::string local = dirName + "/" + e.filename;
        // On the first check since launch, a package already on disk with the right MD5 spares the
        // download; it is still hashed and signature-checked below.
        const bool reused = firstCheck && fileExists(local, e.md5);
        if (!reused && !downloadFileAtURL(packageUrl, dir, kPackageTimeout))
            continue;
        const std::string digest = md5(local);
        SorvaneLog("File was fetched from %s", packageUrl.c_str());
        SorvaneLog("Computed MD5 %s for file %s/%s", digest.c_str(), dirName.c_str(), e.filename.c_str());
        // An unreadable file gives an empty digest, which would equal an entry without an MD5; the
        // first test rules that out.
        if (digest.empty() || digest != e.md5) {
            SorvaneLog("Hash failed, expected %s", e.md5.c_str());
            continue;
        }
        SorvaneLog("Hash is verified");
        if (!verifyPkg(local)) {
            SorvaneLog("Signature validation failed");
            continue;
        }
        SorvaneLog("Signature is verified");
        {
            // The name and the interval change under one lock, which is released before the
            // service is called. A next check of 0 or less, or above UINT32_MAX, leaves the
            // interval as it was.
            std::lock_guard<std::mutex> lock(gLock);
            gLastVerified = e.filename;
            if (e.nextCheck > 0 && e.nextCheck <= static_cast<int64_t>(UINT32_MAX))
                gInterval = static_cast<uint32_t>(e.nextCheck);
        }
        SorvaneCmd::setIniString(key, "UpdatesReadyToBeInstalled", "1");
        if (forced)
            SorvaneCmd::setIniString(key, "ForceUpdate", "0");
        if (config.utils && config.host) {
            Utils* utils = config.utils;
            config.host->ScheduleOnce(std::chrono::milliseconds(0), [utils] { utils->setUpdatesReady(); });
        }
        // A reused package is installed straight away; one downloaded just now waits for
        // installUpdate to be called.
        if (reused)
            installUpdate(nullptr);
        // The loop goes on, so if several entries pass, the last one is the package that
        // LastVerifiedPackage returns.
        found = true;
    }
    gFirstCheckDone = true;
    return found;
}

// Returns at once. The settings, the name and the language are taken on the calling thread, so a
// later Configure or check does not alter an installation under way.
void AutoUpdate::installUpdate(const void* /*sender*/)
{
    const std::string language = Language();
    const AutoUpdateConfig config = Config();
    const std::optional<std::string> name = LastVerifiedPackage();
    std::thread([config, name, language] { InstallNow(config, name, language); }).detach();
}
