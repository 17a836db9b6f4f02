/*
 * Runs HTTP requests over TCP or TLS on one object, which owns the socket, the TLS handles and the
 * session cookie. The public request methods go through Request, which calls HttpOpen,
 * HttpSendRequest and HttpReadFile in that order, since each relies on the state the one before
 * left. HttpReadFile passes received bytes to Feed, which collects them in a Reply until
 * ParseHeader can cut off the header and choose the framing; ProcessChunks then decodes chunked
 * bodies in place. The start time set by HttpOpen limits the reading, and a cookie found in a
 * reply goes into the next request built.
 */
#include "HttpClient.h"

#include "BaseOsUtils.h"
#include "Binary.h"
#include "CertStore.h"
#include "ErrorMessage.h"
#include "HttpCaBundle.h"
#include "IPAddr.h"
#include "Log.h"
#include "MutexLocker.h"
#include "OsUtils.h"
#include "SslInit.h"
#include "UserTree.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace {
// Process-wide and atomic, because any thread may change it while clients on other threads read
// it.
std::atomic<unsigned int> gRequestDeadlineMs{HttpClient::kRequestDeadlineMs};
}  // namespace

// HttpReadFile computes its deadline once before its loop, so a change made while a reply is being
// read does not move that reply's deadline.
void HttpClient::SetRequestDeadline(unsigned int ms) { gRequestDeadlineMs = ms == 0 ? kRequestDeadlineMs : ms; }

unsigned int HttpClient::GetRequestDeadline() { return gRequestDeadlineMs; }

const char* const HttpClient::userAgent = "Tavoria";
const char* const HttpClient::sessionName = "PHPSESSID";
Mutex HttpClient::stringMutex;

namespace {

constexpr const char* kCrlf = "\r\n";
// A header block shorter than this cannot hold a status line.
constexpr size_t kMinHeader = 15;

// Takes the oldest entry off this thread's OpenSSL error queue and answers its text; later entries
// stay queued. An empty queue gives an empty string.
std::string LastSslError() {
    const unsigned long code = ERR_get_error();
    if (code == 0)
        return "";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// Callers pass the name with its colon, so that "Content-Length:" does not match a longer header
// name that merely begins the same way.
bool ICaseStarts(const std::string& line, const char* name) {
    const size_t n = std::strlen(name);
    return line.size() >= n && ::strncasecmp(line.c_str(), name, n) == 0;
}

// Strips blanks and tabs only. For two blanks, "chunked" and a tab, b is 2 and e is 8, so 7
// characters are kept; text of blanks alone gives an empty string.
std::string Trim(const std::string& text) {
    const size_t b = text.find_first_not_of(" \t");
    if (b == std::string::npos)
        return "";
    const size_t e = text.find_last_not_of(" \t");
    return text.substr(b, e - b + 1);
}

// Waits until fd is readable (events POLLIN) or writable; 1 ready, 0 timed out, -1 failed.
int WaitFd(int fd, short events, unsigned int ms) {
    pollfd p{fd, events, 0};
    for (;;) {
        const int r = ::poll(&p, 1, static_cast<int>(ms));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return r;
        // A hang-up or socket error counts as ready, so that the caller's next read or write runs
        // and reports it. Other events, such as an invalid descriptor, answer -1.
        return (p.revents & (events | POLLHUP | POLLERR)) != 0 ? 1 : -1;
    }
}

}  // namespace

// ---- Reply parsing ----

namespace {
// Declared ahead of its definition because Feed calls it first.
bool Refuse(HttpClient::Reply& reply, const char* why);
}  // namespace

// Lets HttpReadFile stop without waiting for the server to close. The length test uses >= because
// one read may bring more bytes than the declared length; HttpReadFile cuts the surplus
// afterwards.
bool HttpClient::Reply::Complete() const {
    if (bad || !HeaderDone())
        return false;
    switch (framing) {
    case kLength:
        return static_cast<long long>(body.size()) >= contentLength;
    case kChunked:
        return lastChunk;
    default:
        return false;
    }
}

// Until the header is whole, reply.body also serves as the header buffer. If a reply declares
// Content-Length 5 and the first call brings its header and "hel", the header is cut off and body
// is "hel"; a second call with "lo" makes it 5 bytes, and Complete turns true. Bytes may be split
// between calls at any point.
bool HttpClient::Feed(Reply& reply, const char* bytes, size_t n) {
    if (reply.bad)
        return false;
    if (reply.lastChunk)
        return true;  // trailers after the last chunk are not kept
    reply.body.append(bytes, n);
    if (!reply.HeaderDone()) {
        // False without reply.bad only means that the header has not fully arrived, so it is no
        // error for the caller.
        if (!ParseHeader(reply))
            return !reply.bad;
    }
    if (reply.framing == Reply::kChunked && !reply.lastChunk)
        ProcessChunks(reply);
    // A reply framed by the server's close announces no size, so this check is what bounds its
    // memory. It runs after ProcessChunks, when the framing of whole chunks is already gone.
    if (!reply.bad && reply.body.size() > kMaxBody) {
        logger.Write(Log::ERR, "HttpClient: reply body larger than %u bytes", static_cast<unsigned>(kMaxBody));
        Refuse(reply, "the body is too long");
    }
    return !reply.bad;
}

namespace {

// Marks the reply bad with its reason; always false.
bool Refuse(HttpClient::Reply& reply, const char* why) {
    reply.bad = true;
    reply.error = why;
    return false;
}

// The position of the first LF not preceded by CR in text[0, end); npos when none.
size_t BareLf(const std::string& text, size_t end) {
    // A LF at position 0 has nothing before it and counts as bare; testing at == 0 first also
    // keeps text[at - 1] in range.
    for (size_t at = text.find('\n'); at != std::string::npos && at < end; at = text.find('\n', at + 1))
        if (at == 0 || text[at - 1] != '\r')
            return at;
    return std::string::npos;
}

}  // namespace

bool HttpClient::ParseHeader(Reply& reply) {
    // Interim replies (1xx) come before the final one: each is read and dropped.
    size_t end = 0;
    int status = 0;
    for (;;) {
        // The search starts at the front on each call, as earlier calls leave an incomplete header
        // untouched in reply.body.
        end = reply.body.find("\r\n\r\n");
        // Every header line ends in CR LF; a bare LF would make this client and the server
        // disagree on where the header ends.
        if (BareLf(reply.body, end == std::string::npos ? reply.body.size() : end + 4) != std::string::npos)
            return Refuse(reply, "a header line ends in a bare LF");
        if (end == std::string::npos) {
            // Without this limit, a server that never sends the empty line could make the buffer
            // grow until the deadline.
            if (reply.body.size() > kMaxHeader)
                return Refuse(reply, "the header block is too long");
            return false;
        }
        // The 4 counts the CR LF CR LF that ends the block, so both limits apply to the whole
        // block including its empty line.
        if (end + 4 > kMaxHeader || end + 4 < kMinHeader || reply.body.compare(0, 5, "HTTP/") != 0)
            return Refuse(reply, "no HTTP status line");
        status = GetStatus(reply.body.substr(0, end + 2));
        if (status < 100 || status > 599)
            return Refuse(reply, "the status is not a number from 100 to 599");
        if (status >= 200)
            break;
        // The loop then looks for the next header at the front. If a 100 reply came alone, the
        // buffer is now empty and the call answers false; the next Feed starts directly with the
        // header that follows.
        reply.body.erase(0, end + 4);  // an interim reply
    }
    reply.header = reply.body.substr(0, end + 4);
    reply.body.erase(0, end + 4);

    bool haveLength = false;
    bool chunked = false;
    long long length = 0;
    const std::string cookieName = std::string(sessionName) + "=";
    // The block is known to end in CR LF CR LF, so this find and those in the loop always succeed.
    // The last pass sees the empty line, matches no name and moves pos to the end of the header.
    size_t pos = reply.header.find(kCrlf) + 2;  // past the status line
    while (pos < reply.header.size()) {
        const size_t eol = reply.header.find(kCrlf, pos);
        const std::string line = reply.header.substr(pos, eol - pos);
        pos = eol + 2;
        if (ICaseStarts(line, "Content-Length:")) {
            // 15 is the length of "Content-Length:"; the 18 and 11 below are the lengths of their
            // own header names in the same way.
            const std::string value = Trim(line.substr(15));
            // At most 12 digits keep std::stoll from overflowing and throwing, and the digit test
            // rules out signs and lists such as "5, 5".
            if (value.empty() || value.size() > 12 || value.find_first_not_of("0123456789") != std::string::npos)
                return Refuse(reply, "a Content-Length that is not a number");
            const long long v = std::stoll(value);
            // Repeated equal lengths are accepted: 10 and 10 pass, 10 and 12 are refused, because
            // the end of the body would be ambiguous.
            if ((haveLength && v != length) || v > static_cast<long long>(kMaxBody))
                return Refuse(reply, "a Content-Length that differs from another or is too long");
            haveLength = true;
            length = v;
        } else if (ICaseStarts(line, "Transfer-Encoding:")) {
            const std::string value = Trim(line.substr(18));
            chunked = ::strcasecmp(value.c_str(), "chunked") == 0;
        } else if (ICaseStarts(line, "Set-Cookie:")) {
            const std::string value = Trim(line.substr(11));
            // For "PHPSESSID=abc123; path=/" the name with "=" takes 10 characters, semi is 16 and
            // "abc123" is kept. The name must match in case, and when several lines match the last
            // one wins.
            if (value.compare(0, cookieName.size(), cookieName) == 0) {
                const size_t start = cookieName.size();
                const size_t semi = value.find(';', start);
                reply.cookie = Trim(value.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
                logger.Write(Log::DEBUG1, "HttpClient::ParseHeader Set-Cookie: %s=%s\n", sessionName,
                             reply.cookie.c_str());
            }
        }
    }
    if (status == 204 || status == 304) {
        // No body, whatever the header says: the reply ends with its header.
        reply.framing = Reply::kLength;
        reply.contentLength = 0;
    } else if (chunked) {
        // Chunked wins over Content-Length (RFC 7230 section 3.3.3): the length of a chunked
        // message is its chunks', and a body read by the length would keep the chunk framing.
        reply.framing = Reply::kChunked;
        // Starts at zero because ProcessChunks adds the size of each decoded chunk, so it ends up
        // as the decoded body length.
        reply.contentLength = 0;
    } else if (haveLength) {
        reply.framing = Reply::kLength;
        reply.contentLength = length;
    } else {
        reply.framing = Reply::kClose;
        // -1 stands for a length that is not known in advance; only the server's close ends such a
        // body.
        reply.contentLength = -1;
    }
    return true;
}

// The buffer holds decoded bytes in [0, decoded) and raw chunk bytes after them. With "5", CR LF,
// "hello", CR LF, "0", CR LF, the first pass finds size 5 with its data at offset 3, removes the
// framing and sets decoded to 5. The second pass reads the zero size at offset 5 and cuts the
// rest, leaving "hello".
bool HttpClient::ProcessChunks(Reply& reply) {
    std::string& b = reply.body;
    for (;;) {
        const size_t lineStart = reply.decoded;
        const size_t eol = b.find(kCrlf, lineStart);
        if (eol == std::string::npos) {
            // An incomplete size line is kept for the next call, but only up to the limit, so that
            // a line that never ends is refused.
            if (b.size() - lineStart > kMaxChunkLine)
                Refuse(reply, "a chunk-size line is too long");
            return !reply.bad;
        }
        const std::string line = b.substr(lineStart, eol - lineStart);
        const size_t digits = std::min(line.find_first_not_of("0123456789abcdefABCDEF"), line.size());
        // Eight hexadecimal digits fit easily in 64 bits, so neither the conversion nor the sum
        // with decoded below can wrap. After the digits only a chunk extension or blank space may
        // follow: "1a;x" is size 26, "1g" is refused.
        if (digits == 0 || digits > 8 || (digits < line.size() && line[digits] != ';' && line[digits] != ' ' &&
                                          line[digits] != '\t'))
            return Refuse(reply, "a chunk size is not a hexadecimal number");
        const unsigned long long size = std::strtoull(line.substr(0, digits).c_str(), nullptr, 16);
        if (size == 0) {
            // The last chunk: trailers and the final empty line stay after the body.
            b.erase(lineStart);
            // From here Feed ignores further bytes, so body keeps holding decoded data only.
            reply.lastChunk = true;
            return false;
        }
        if (size > kMaxBody || reply.decoded + size > kMaxBody)
            return Refuse(reply, "a chunk is too long");
        const size_t dataStart = eol + 2;
        // Nothing has been changed for a chunk that is still partial, so the next call simply
        // reads its size line again. The 2 is the CR LF that closes the data.
        if (b.size() < dataStart + size + 2)
            return true;
        if (b.compare(dataStart + size, 2, kCrlf) != 0)
            return Refuse(reply, "a chunk's data is not followed by CR LF");
        // The trailing CR LF goes first: removing the size line shifts the data to the left, and
        // dataStart + size would no longer point at its end.
        b.erase(dataStart + size, 2);
        b.erase(lineStart, dataStart - lineStart);
        reply.decoded += size;
        reply.contentLength += static_cast<long long>(size);
    }
}

// In "HTTP/1.1 200 OK" the blanks are at 8 and 12, giving "200". A line without a reason phrase
// works too, as the end of the line stands in for the second blank; two blanks in a row give an
// empty number and so 0.
int HttpClient::GetStatus(const std::string& header) {
    const size_t eol = header.find_first_of("\r\n");
    const std::string line = header.substr(0, eol);
    const size_t first = line.find(' ');
    if (first == std::string::npos)
        return 0;
    size_t second = line.find(' ', first + 1);
    if (second == std::string::npos)
        second = line.size();
    const std::string number = line.substr(first + 1, second - first - 1);
    if (number.empty() || number.size() > 3 || number.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    return std::atoi(number.c_str());
}

// ---- Construction ----

HttpClient::HttpClient(const std::string& host, bool https, unsigned short port)
    : mHttps(https), mHost(host), mPort(port) {
    Initialize();
}

HttpClient::HttpClient(const std::string& host, bool https) : HttpClient(host, https, 0) {}

// Takes over only the host, scheme and port. Copying the socket or the TLS pointers would make two
// destructors release the same handles.
HttpClient::HttpClient(const HttpClient& other) : HttpClient(other.mHost, other.mHttps, other.mPort) {}

// Releases whatever a kept-open connection still holds, without sending a TLS close alert;
// HttpClose(0) is the way to send one.
HttpClient::~HttpClient() {
    FreeSsl();
    if (mSocket >= 0)
        ::close(mSocket);
    if (mSslCtx != nullptr)
        SSL_CTX_free(mSslCtx);
}

// Failures are logged but not reported to the constructor's caller. They show up later in
// HttpOpen: without a context SSL_new is not tried, and without loaded certificates the chain does
// not verify.
void HttpClient::Initialize() {
    if (!mHttps)
        return;
    SslInit::Run();
    mSslCtx = SSL_CTX_new(TLS_client_method());
    if (mSslCtx == nullptr) {
        logger.Write(Log::CRITICAL, "HttpClient error creating SSL context %s", LastSslError().c_str());
        return;
    }
    SSL_CTX_set_min_proto_version(mSslCtx, TLS1_2_VERSION);
    // This list governs TLS 1.2 only; the TLS 1.3 suites are a separate setting, hence the second
    // call.
    SSL_CTX_set_cipher_list(mSslCtx, "AESGCM");
    SSL_CTX_set_ciphersuites(mSslCtx, "TLS_AES_256_GCM_SHA384");
    // The chain's verdict is read after the handshake (HttpOpen), so that a refusal is logged
    // with its reason; a connection is never used before it is read.
    SSL_CTX_set_verify(mSslCtx, SSL_VERIFY_NONE, nullptr);
    const std::string path = GetCAFilePath();
    struct stat st{};
    if (!UserTree::Stat(path, st)) {
        // A missing file is written from the built-in bundle, then looked up again, since
        // ReplaceCAFile itself only logs a failure.
        ReplaceCAFile();
        if (!UserTree::Stat(path, st)) {
            logger.Write(Log::ERR, "HttpClient init failed, ca.pem file not found at %s\n", path.c_str());
            return;
        }
    }
    // Read through the safe path facility as root's own file: a file the user made or swapped
    // in is refused, and no path is handed to the TLS library.
    std::string pem;
    if (!UserTree::ReadRootFile(path, pem, 1u << 20)) {
        logger.Write(Log::ERR, "HttpClient init failed, ca.pem file not found at %s\n", path.c_str());
        return;
    }
    // The BIO reads directly from pem's memory without copying it, so pem must stay alive and
    // unchanged until BIO_free.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    // The store still belongs to the context, so it must not be freed here.
    X509_STORE* store = SSL_CTX_get_cert_store(mSslCtx);
    int loaded = 0;
    while (bio != nullptr) {
        X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        if (x == nullptr)
            break;
        if (X509_STORE_add_cert(store, x) == 1)
            ++loaded;
        // The store holds its own reference to an added certificate, so the local one is released
        // whether or not adding worked.
        X509_free(x);
    }
    // The loop ends when PEM reading finds no further certificate, which leaves an error in the
    // queue. It is cleared so that a later TLS call is not blamed for it.
    ERR_clear_error();
    BIO_free(bio);
    if (loaded == 0)
        logger.Write(Log::ERR, "HttpClient init failed, no certificate in %s\n", path.c_str());
}

std::string HttpClient::GetCAFilePath() { return CertStore::GetCertStorePath(CertStore::kRootStore, true) + "/ca.pem"; }

void HttpClient::ReplaceCAFile() {
    const std::string path = GetCAFilePath();
    if (!UserTree::WriteFile(path, kHttpCaBundle, 0644, 0, 0))
        logger.Write(Log::WARNING, "HttpClient ReplaceCAFile failed, ca.pem file not found at %s\n", path.c_str());
}

// ---- Connection ----

void HttpClient::FreeSsl() {
    if (mSsl != nullptr)
        SSL_free(mSsl);  // frees mBio with it
    // Null pointers make a repeated call harmless; HttpOpen, HttpClose and the destructor may each
    // call this on the same object.
    mSsl = nullptr;
    mBio = nullptr;
}

// Makes a new connection each time and answers true over HTTPS only after the chain and the host
// name have been checked. Once the connect has been tried, a failure leaves mSocket at -1 and no
// TLS object, so the caller has nothing to close.
bool HttpClient::HttpOpen() {
    const auto start = std::chrono::steady_clock::now();
    auto sinceStart = [&] {
        return static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    };
    if (mHost.empty())
        return false;
    // Taken before the name lookup, so that lookup, connect, handshake and sending all use up time
    // that HttpReadFile would otherwise have.
    mRequestStart = std::chrono::steady_clock::now();
    tav::IPAddr addr;
    if (BaseOsUtils::GetHostByName(mHost, addr) != 0) {
        logger.Write(Log::ERR, "HttpClient::HttpOpen OsUtils::GetHostByName failed for %s", mHost.c_str());
        return false;
    }
    const unsigned short port = mPort != 0 ? mPort : (mHttps ? 443 : 80);
    sockaddr* sa = addr.MakeSockaddr(port);
    if (sa == nullptr) {
        logger.Write(Log::ERR, "HttpOpen: Failed to retrieve host address for %s", mHost.c_str());
        return false;
    }
    const int family = sa->sa_family;
    const unsigned int saLen = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    // A request made with close == false leaves its socket open; it is closed here, not reused.
    if (mSocket >= 0)
        ::close(mSocket);
    mSocket = BaseOsUtils::GetSocket(family, SOCK_STREAM, 0);
    logger.Write(Log::DEBUG1, "HttpClient::HttpOpen - DNS Lookup Latency %d\n", sinceStart());
    // Keeps the connection from being inherited by programs this process executes.
    if (mSocket >= 0)
        ::fcntl(mSocket, F_SETFD, FD_CLOEXEC);
    // Splits milliseconds into seconds and microseconds: 2000 gives 2 and 0, while 2500 would give
    // 2 and 500000.
    const timeval timeout{kConnectTimeoutMs / 1000, (kConnectTimeoutMs % 1000) * 1000};
    if (mSocket < 0 || BaseOsUtils::Connect(mSocket, sa, saLen, timeout) != 0) {
        logger.Write(Log::ERR, "%s Failed for %s -> %s@%d", "HttpClient::HttpOpen()", mHost.c_str(),
                     addr.GetStr().c_str(), port);
        std::free(sa);
        if (mSocket >= 0)
            ::close(mSocket);
        mSocket = -1;
        return false;
    }
    std::free(sa);
    logger.Write(Log::DEBUG1, "HttpClient::HttpOpen - Connect Latency %d\n", sinceStart());
    if (!mHttps)
        return true;

    // Common exit once the socket is connected. An alert is asked for only after a finished
    // handshake, and it has to go out before the TLS object is freed and the socket closed.
    auto fail = [this](bool alert) {
        if (alert && mSsl != nullptr)
            SSL_shutdown(mSsl);
        FreeSsl();
        ::close(mSocket);
        mSocket = -1;
        return false;
    };
    ::fcntl(mSocket, F_SETFL, ::fcntl(mSocket, F_GETFL) | O_NONBLOCK);
    // Drops the TLS object of an earlier connection. Its socket is already closed and the new one
    // may carry the same number, which is harmless because the BIO was created not to close its
    // descriptor.
    FreeSsl();
    if (mSslCtx == nullptr || (mSsl = SSL_new(mSslCtx)) == nullptr) {
        logger.Write(Log::ERR, "HttpClient::SSL_new Failed\n");
        return fail(false);
    }
    SSL_set_options(mSsl, SSL_OP_ALL | SSL_OP_NO_TICKET);
    SSL_set_min_proto_version(mSsl, TLS1_2_VERSION);
    // Names the wanted host during the handshake, so that a server with several hosts can choose
    // the matching certificate.
    SSL_set_tlsext_host_name(mSsl, mHost.c_str());
    // BIO_NOCLOSE leaves the socket owned by this object; otherwise SSL_free would close it and
    // the later ::close would hit a descriptor that is no longer ours.
    mBio = BIO_new_socket(mSocket, BIO_NOCLOSE);
    SSL_set_bio(mSsl, mBio, mBio);
    int tries = 0;
    for (;;) {
        // SSL_get_error also looks at the thread's error queue, so stale entries could turn a
        // plain wait into a failure.
        ERR_clear_error();
        const int r = SSL_connect(mSsl);
        if (r == 1)
            break;
        const int e = SSL_get_error(mSsl, r);
        const bool wants = e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_CONNECT;
        // With 40 retries of at most 100 ms each, a silent server is given up after about 4 s. A
        // wait ends early when the socket becomes ready, but still counts as a try.
        if (!wants || ++tries > kHandshakeRetries) {
            // Saved at once, because building the message and logging may change errno.
            const int saved = errno;
            ErrorMessage text(static_cast<unsigned int>(saved));
            logger.Write(Log::ERR, "HttpClient::SSL Connection Failed, errorcode: %d ERR_get_error %d errno: %d %ls", e,
                         static_cast<int>(ERR_peek_error()), saved, text.c_str());
            return fail(false);
        }
        WaitFd(mSocket, e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, kHandshakeSleepMs);
    }
    const long verify = SSL_get_verify_result(mSsl);
    if (verify != X509_V_OK) {
        logger.Write(Log::ERR, "HttpClient::Certificate Verification Failed, possible CA file problem, error code %d\n",
                     static_cast<int>(verify));
        logger.Write(Log::ERR, "HttpClient: the code is one of the TLS library's X509_V_ERR verification codes "
                               "(see its X509_STORE_CTX_get_error documentation)");
        return fail(true);
    }
    // The host must be one of the certificate's names: subject alternative names first, the
    // common name only without them, a wildcard covering a single label at most.
    X509* peer = SSL_get1_peer_certificate(mSsl);
    // A missing certificate must fail here, since SSL_get_verify_result also answers X509_V_OK
    // when the peer sent none. X509_check_host has negative results for errors, so only exactly 1
    // is a match.
    const bool matches = peer != nullptr &&
                         X509_check_host(peer, mHost.c_str(), mHost.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                                         nullptr) == 1;
    X509_free(peer);
    if (!matches) {
        logger.Write(Log::ERR, "HttpClient::Domain Name does not match certificate name\n");
        return fail(true);
    }
    logger.Write(Log::DEBUG1,
                 SSL_session_reused(mSsl) ? "HttpClient::HttpOpen - Session Reused for %s\n"
                                          : "HttpClient::HttpOpen - New Session Negotiated for %s\n",
                 mHost.c_str());
    return true;
}

std::string HttpClient::BuildRequest(const std::string& path, const std::string& method, const std::string& header,
                                     const std::string& body) const {
    MutexLocker lock(&stringMutex);
    std::string cookieLine;
    if (!mCookie.empty()) {
        cookieLine = std::string("Cookie: ") + sessionName + "=" + mCookie + kCrlf;
        logger.Write(Log::DEBUG1, "HttpClient::HttpSendRequest Cookie: %s\n", mCookie.c_str());
    }
    std::string text;
    if (method == "GET") {
        text = "GET " + path + " HTTP/1.1" + kCrlf + cookieLine + "User-Agent:" + userAgent + kCrlf;
        // A Host line among the caller's extra lines replaces the default one. The search is
        // case-sensitive, so it must be spelled "Host:".
        if (header.find("Host:") == std::string::npos)
            text += "Host: " + mHost + kCrlf;
        text += header + kCrlf + kCrlf;
    } else if (method == "POST" || method == "PATCH" || method == "PUT") {
        text = method + " " + path + " HTTP/1.1" + kCrlf + cookieLine + "Host: " + mHost + kCrlf +
               "User-Agent: " + userAgent + kCrlf;
        if (header.find("Content-Type") == std::string::npos)
            text += std::string("Content-Type: application/x-www-form-urlencoded") + kCrlf;
        // The extra lines are joined directly to Content-Length, so the last of them must end in
        // CR LF or the two would merge into one line. The length is written for an empty body too,
        // as 0.
        text += header + "Content-Length: " + std::to_string(body.size()) + kCrlf + kCrlf + body;
    }
    return text;
}

bool HttpClient::HttpSendRequest(const std::string& path, const std::string& method, const std::string& header,
                                 const std::string& body) {
    const std::string text = BuildRequest(path, method, header, body);
    // An empty text means that BuildRequest does not know the method, so nothing is sent.
    if (text.empty())
        return false;
    if (mHttps) {
        size_t sent = 0;
        int waits = 0;
        while (sent < text.size()) {
            // After a wait, sent is unchanged, so the call repeats with the same pointer and
            // length, as OpenSSL requires of a retried write.
            const int n = SSL_write(mSsl, text.data() + sent, static_cast<int>(text.size() - sent));
            if (n > 0) {
                sent += static_cast<size_t>(n);
                continue;
            }
            const int e = SSL_get_error(mSsl, n);
            // The waits are counted over the whole request and not reset after progress, which
            // limits the time a slow receiver can take.
            if ((e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) && ++waits <= kHandshakeRetries) {
                WaitFd(mSocket, e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, kHandshakeSleepMs);
                continue;
            }
            logger.Write(Log::ERR, "HttpClient::HttpSendRequest SSL_write failed");
            return false;
        }
        return true;
    }
    size_t sent = 0;
    while (sent < text.size()) {
        // send may accept only part of the text, hence the loop. MSG_NOSIGNAL turns a connection
        // closed by the server into an error result instead of a SIGPIPE that could end the
        // process.
        const ssize_t n = ::send(mSocket, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            logger.Write(Log::ERR, "HttpClient::HttpSendRequest Send failed");
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Reads until the reply is complete or refused, the server closes, a wait fails or the deadline
// passes. The framing then decides whether what arrived is whole. A reply cut short after its
// header still hands back the bytes received, together with false.
bool HttpClient::HttpReadFile(std::string& out, std::string& header) {
    using namespace std::chrono;
    Reply reply;
    bool closed = false;
    bool ok = true;
    char buffer[kReadChunk];
    // The start time is cleared after each read, so a read without a new HttpOpen counts its
    // deadline from here.
    if (mRequestStart == steady_clock::time_point{})
        mRequestStart = steady_clock::now();
    const auto deadline = mRequestStart + milliseconds(GetRequestDeadline());
    while (!reply.Complete() && !reply.bad) {
        const long long left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
        if (left <= 0) {
            logger.Write(Log::ERR, "HttpClient: the reply of %s did not arrive within the request's deadline of %u ms",
                         mHost.c_str(), GetRequestDeadline());
            ok = false;
            break;
        }
        // Bytes that OpenSSL has already decrypted no longer show on the socket; polling for them
        // could wait although data is at hand.
        if (!mHttps || SSL_pending(mSsl) == 0) {
            // With 1200 ms left the wait is 1200, and its timeout means the deadline has passed.
            // With 9000 left it is 5000, and its timeout means a silent server, which fails at
            // once.
            const unsigned int wait = static_cast<unsigned int>(std::min<long long>(kReadWaitMs, left));
            const int ready = WaitFd(mSocket, POLLIN, wait);
            if (ready == 0 && wait < kReadWaitMs)
                continue;  // the deadline is reached: said at the top of the loop
            if (ready != 1) {
                ok = false;  // silent or broken server
                break;
            }
        }
        if (mHttps) {
            ERR_clear_error();
            const int n = SSL_read(mSsl, buffer, static_cast<int>(sizeof buffer));
            if (n > 0) {
                // The result can be ignored because the loop condition tests reply.bad.
                Feed(reply, buffer, static_cast<size_t>(n));
                continue;
            }
            const int e = SSL_get_error(mSsl, n);
            // Part of a TLS record, or one without body data, may have made the socket readable;
            // going round again waits for more.
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
                continue;
            // The server's end of connection appears as a close alert, as a bare end of file, or
            // as the unexpected EOF reason, depending on the server and the OpenSSL release.
            if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && n == 0) ||
                (e == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
                closed = true;
                break;
            }
            logger.Write(Log::ERR, "[HttpClient] SSL_ERROR_SSL reading data; %s\n", LastSslError().c_str());
            ok = false;
            break;
        }
        const ssize_t n = ::recv(mSocket, buffer, sizeof buffer - 1, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            closed = true;
            break;
        }
        Feed(reply, buffer, static_cast<size_t>(n));
    }
    if (reply.bad)
        logger.Write(Log::ERR, "HttpClient: refused the reply of %s: %s", mHost.c_str(), reply.error.c_str());
    // A close completes a reply framed by the close only; anything cut short is a failure.
    const bool whole = !reply.bad && (reply.Complete() || (closed && reply.HeaderDone() && reply.framing == Reply::kClose));
    ok = ok && whole;
    // Drops bytes that came after the declared length: with Content-Length 5 and 7 bytes received,
    // the last 2 go.
    if (reply.framing == Reply::kLength && static_cast<long long>(reply.body.size()) > reply.contentLength)
        reply.body.resize(static_cast<size_t>(reply.contentLength));
    // A reply that sets no session cookie, or an empty one, leaves the earlier one in use.
    if (!reply.cookie.empty())
        mCookie = reply.cookie;
    header = reply.header;
    // Bytes before a whole header are no body; a refused reply hands nothing back.
    out = reply.bad || !reply.HeaderDone() ? std::string() : std::move(reply.body);
    mRequestStart = steady_clock::time_point{};
    return ok;
}

// The alert goes out only after a good read, as SSL_shutdown must not be called after a fatal TLS
// error. It does not wait for the server's own alert. Calling this again does nothing, since the
// pointers and the socket are reset.
void HttpClient::HttpClose(int how) {
    if (mHttps && mSsl != nullptr) {
        if (how == 0)
            SSL_shutdown(mSsl);
        FreeSsl();
    }
    if (mSocket >= 0)
        ::close(mSocket);
    mSocket = -1;
}

// ---- Requests ----

bool HttpClient::Request(std::string& out, const std::string& method, const std::string& path,
                         const std::string& body, std::string& header, bool close, const char* what) {
    out.clear();
    // header carries the extra request lines in and the reply header out, so it is copied before
    // being cleared. A failure before the read thus leaves it empty instead of still holding
    // request lines.
    const std::string extra = header;
    header.clear();
    const bool patchOrPut = method == "PATCH" || method == "PUT";
    auto failed = [&](const char* step) {
        if (patchOrPut)
            logger.Write(Log::ERR, "HttpClient::HttpPatchOrPut [%s]  %s failed", method.c_str(), step);
        else if (method == "POST")
            logger.Write(Log::ERR, "HttpClient::HttpPost %s failed", step);
        else
            logger.Write(Log::ERR, "HttpClient::HttpGet %s failed for %s", step, mHost.c_str());
    };
    if (mHost.empty()) {
        logger.Write(Log::ERR, "HttpClient::%s: Missing URL host.", what);
        return false;
    }
    // HttpOpen releases its own socket and TLS object when the connect or handshake fails, so no
    // HttpClose follows here.
    if (!HttpOpen()) {
        failed("HttpOpen");
        return false;
    }
    if (!HttpSendRequest(path, method, extra, body)) {
        failed("HttpSendRequest");
        HttpClose(2);
        return false;
    }
    const bool ok = HttpReadFile(out, header);
    if (!ok)
        failed("HttpReadFile");
    // A failed read closes the connection even when the caller asked to keep it, because the rest
    // of that reply could still be on its way.
    if (close || !ok)
        HttpClose(ok ? 0 : 1);
    return ok;
}

std::string HttpClient::HttpGet(const std::string& path, std::string& header, bool close) {
    std::string out;
    Request(out, "GET", path, "", header, close, "HttpGet");
    // Cuts the text at the first NUL byte; without one, find gives npos and the whole body is
    // kept. The Binary overload keeps such bytes and also reports whether the request succeeded.
    return out.substr(0, out.find('\0'));
}

std::string HttpClient::HttpGet(const std::string& path, bool close) {
    std::string header;
    return HttpGet(path, header, close);
}

bool HttpClient::HttpGet(Binary& out, const std::string& path, std::string& header, bool close) {
    std::string body;
    const bool ok = Request(body, "GET", path, "", header, close, "HttpGet");
    // The cast cannot lose anything, as Feed refuses bodies longer than kMaxBody, which is 4 MiB.
    out.WriteBytes(reinterpret_cast<const unsigned char*>(body.data()), static_cast<unsigned int>(body.size()), false);
    return ok;
}

std::string HttpClient::HttpPost(const std::string& path, const std::string& body, std::string& header) {
    std::string out;
    // Requests with a body always close their connection; only the GET forms leave that choice to
    // the caller.
    Request(out, "POST", path, body, header, true, "HttpPost");
    return out.substr(0, out.find('\0'));
}

std::string HttpClient::HttpPost(const std::string& path, const std::string& body) {
    std::string header;
    return HttpPost(path, body, header);
}

bool HttpClient::HttpPost(Binary& out, const std::string& path, const std::string& body, std::string& header) {
    out.Clear();
    std::string reply;
    const bool ok = Request(reply, "POST", path, body, header, true, "HttpPost");
    out.WriteBytes(reinterpret_cast<const unsigned char*>(reply.data()), static_cast<unsigned int>(reply.size()), false);
    return ok;
}

std::string HttpClient::HttpPatchOrPut(const std::string& method, const std::string& path, const std::string& body,
                                       std::string& header) {
    // The comparison is case-sensitive. On refusal no connection is made and header still holds
    // the caller's request lines.
    if (method != "PUT" && method != "PATCH") {
        logger.Write(Log::ERR, "HttpClient::HttpPatchOrPut: Only 'PUT' or 'PATCH' is supported in method.");
        return "";
    }
    std::string out;
    Request(out, method, path, body, header, true, "HttpPatchOrPut");
    out = out.substr(0, out.find('\0'));
    logger.Write(Log::DEBUG1, "HttpPatchOrPut - Response from [%s]: %s", method.c_str(), out.c_str());
    return out;
}

bool HttpClient::HttpPatchOrPut(Binary& out, const std::string& method, const std::string& path,
                                const std::string& body, std::string& header) {
    // Cleared before the method check, so that a refused method does not leave old content in out.
    out.Clear();
    if (method != "PUT" && method != "PATCH") {
        logger.Write(Log::ERR, "HttpClient::HttpPatchOrPut: Only 'PUT' or 'PATCH' is supported in method.");
        return false;
    }
    std::string reply;
    const bool ok = Request(reply, method, path, body, header, true, "HttpPatchOrPut");
    out.WriteBytes(reinterpret_cast<const unsigned char*>(reply.data()), static_cast<unsigned int>(reply.size()), false);
    return ok;
}

// ---- Text helpers ----

std::string HttpClient::EncodeToUrl(const std::string& text) const {
    static const char* const kHex = "0123456789abcdef";
    std::string out;
    // Worst case: each byte becomes three characters.
    out.reserve(text.size() * 3);
    // The unsigned type matters for bytes from 0x80 up: a negative value would index outside kHex.
    // The UTF-8 bytes C3 A9 become "%c3%a9".
    for (unsigned char c : text) {
        // Besides letters and digits this keeps $ ' ( ) * , - . / : ; and _. The slash survives,
        // so a whole path can be passed, while ? & = + and % are encoded; a blank becomes "%20".
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == 0x24 ||
                          (c >= 0x27 && c <= 0x2A) || (c >= 0x2C && c <= 0x2F) || c == 0x3A || c == 0x3B ||
                          c == 0x5F;
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

// Removes LF and form feed first, so pieces never contain them and a separator containing either
// never matches. Empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty text gives one
// empty piece.
std::vector<std::string> HttpClient::Split(const std::string& text, const std::string& separator) {
    std::string copy;
    for (char c : text)
        if (c != '\n' && c != '\f')
            copy += c;
    std::vector<std::string> pieces;
    // An empty separator would be found at every position without moving from, and the loop below
    // would never end.
    if (separator.empty()) {
        pieces.push_back(copy);
        return pieces;
    }
    size_t from = 0;
    for (size_t at; (at = copy.find(separator, from)) != std::string::npos; from = at + separator.size())
        pieces.push_back(copy.substr(from, at - from));
    pieces.push_back(copy.substr(from));
    return pieces;
}
