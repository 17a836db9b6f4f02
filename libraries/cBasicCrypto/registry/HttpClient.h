#pragma once
// A small HTTP/1.1 client: one request per connection (open, send, read the reply, close), over
// plain TCP or over TLS that trusts only the CA file "ca.pem" of the root certificate store.
// Replies are framed by Content-Length, by chunked coding or by the server's close; the session
// cookie PHPSESSID of a reply is sent back by the next request of the same object. Redirects are
// not followed and the status is not interpreted (callers read it from the reply header).
//
// Interim replies (1xx) are read and skipped; 204 and 304 replies have no body and end with
// their header. A reply is refused, with an error logged and no body handed back, when its
// status is not 100 to 599, a header line ends in a bare LF, or its framing is bad; with both
// Transfer-Encoding: chunked and Content-Length, chunked wins (RFC 7230 section 3.3.3).
//
// Threads: one object serves one request at a time; any thread may use its own object. Every
// request blocks its caller: up to 2 s to connect, about 4 s for the TLS handshake and up to 5 s
// for each wait on reply bytes, and never longer in all than the overall deadline (120 s), so
// that a server that drips its reply cannot hold the caller's thread.

#include "Mutex.h"

#include <openssl/ssl.h>

#include <chrono>
#include <string>
#include <vector>

class Binary;

class HttpClient {
public:
    static constexpr unsigned int kConnectTimeoutMs = 2000;
    static constexpr int kHandshakeRetries = 40;
    static constexpr unsigned int kHandshakeSleepMs = 100;
    static constexpr unsigned int kReadWaitMs = 5000;
    static constexpr size_t kReadChunk = 8192;
    // The longest reply body kept (the limit of a Binary payload).
    static constexpr size_t kMaxBody = 4u << 20;
    // The longest reply header block and chunk-size line accepted.
    static constexpr size_t kMaxHeader = 64u << 10;
    static constexpr size_t kMaxChunkLine = 1024;
    // The overall time a request may take, from its connect to its last reply byte.
    static constexpr unsigned int kRequestDeadlineMs = 120000;
    // Changes the overall deadline of every request started afterwards (process-wide); tests
    // shorten it. 0 restores kRequestDeadlineMs.
    static void SetRequestDeadline(unsigned int ms);
    static unsigned int GetRequestDeadline();

    static const char* const userAgent;    // "Tavoria"
    static const char* const sessionName;  // "PHPSESSID"
    static Mutex stringMutex;

    // The reading state of one reply: bytes arrive with Feed; body holds the decoded body once
    // the header is cut off.
    struct Reply {
        enum Framing { kNone, kLength, kChunked, kClose };
        std::string body;         // bytes received; after the header, body bytes only
        std::string header;       // status line and header lines with the empty line
        Framing framing = kNone;  // known once the header is complete
        long long contentLength = 0;
        size_t decoded = 0;       // chunked: bytes of body already decoded
        bool lastChunk = false;   // chunked: the zero chunk arrived
        bool bad = false;         // the bytes are not a reply this client reads
        std::string error;        // why, when bad
        std::string cookie;       // the session cookie's value, when the header set one
        bool HeaderDone() const { return !header.empty(); }
        // The reply is whole (the server's close is still awaited for kClose).
        bool Complete() const;
    };
    // Appends received bytes and parses what can be parsed; false once the reply is bad.
    static bool Feed(Reply& reply, const char* bytes, size_t n);
    // The header block at the front of reply.body, when whole: cut off into reply.header, framing
    // chosen. False while it has not fully arrived or when it is bad (reply.bad set).
    static bool ParseHeader(Reply& reply);
    // Decodes whole chunks in place from reply.decoded on. True while more bytes are needed;
    // false at the zero chunk or when the framing is bad (reply.bad set).
    static bool ProcessChunks(Reply& reply);

    HttpClient(const std::string& host, bool https, unsigned short port);
    HttpClient(const std::string& host, bool https);
    // A new client of the same host: new TLS context, no session cookie.
    HttpClient(const HttpClient& other);
    HttpClient& operator=(const HttpClient&) = delete;
    virtual ~HttpClient();

    // header: on entry extra request header lines (each ending in CRLF), on return the reply's
    // header block ("" when none arrived). Answers the body; "" on failure before any body.
    std::string HttpGet(const std::string& path, std::string& header, bool close);
    std::string HttpGet(const std::string& path, bool close);
    bool HttpGet(Binary& out, const std::string& path, std::string& header, bool close);
    std::string HttpPost(const std::string& path, const std::string& body, std::string& header);
    std::string HttpPost(const std::string& path, const std::string& body);
    bool HttpPost(Binary& out, const std::string& path, const std::string& body, std::string& header);
    // method: "PUT" or "PATCH".
    std::string HttpPatchOrPut(const std::string& method, const std::string& path, const std::string& body,
                               std::string& header);
    bool HttpPatchOrPut(Binary& out, const std::string& method, const std::string& path,
                        const std::string& body, std::string& header);

    bool HttpOpen();
    bool HttpSendRequest(const std::string& path, const std::string& method, const std::string& header,
                         const std::string& body);
    // Reads the reply into out (body only) and its header block into header; true when whole.
    bool HttpReadFile(std::string& out, std::string& header);
    // 0: the reply was read (TLS close alert sent); 1: failed read; 2: failed send.
    void HttpClose(int how);

    // The request text of a method ("" for a method other than GET, POST, PATCH and PUT).
    std::string BuildRequest(const std::string& path, const std::string& method, const std::string& header,
                             const std::string& body) const;

    const std::string& GetHost() const { return mHost; }
    const std::string& GetCookie() const { return mCookie; }

    // "~/.tavoria/certs/root/ca.pem".
    static std::string GetCAFilePath();
    // Writes "ca.pem" from the built-in bundle, replacing it.
    static void ReplaceCAFile();
    std::string EncodeToUrl(const std::string& text) const;
    static std::vector<std::string> Split(const std::string& text, const std::string& separator);
    // The status of a reply header: the number between the first and the second blank of its
    // first line; 0 for an empty or malformed header.
    static int GetStatus(const std::string& header);

protected:
    bool mHttps = false;
    std::string mHost;
    unsigned short mPort = 0;
    SSL_CTX* mSslCtx = nullptr;
    SSL* mSsl = nullptr;
    BIO* mBio = nullptr;
    int mSocket = -1;
    std::string mCookie;
    // When the current request began (its overall deadline runs from here).
    std::chrono::steady_clock::time_point mRequestStart{};

private:
    void Initialize();
    bool Request(std::string& out, const std::string& method, const std::string& path,
                 const std::string& body, std::string& header, bool close, const char* what);
    void FreeSsl();
};
