/*
 * Wraps a civetweb context as a named HTTP server and turns civetweb's callbacks into calls of
 * registered handlers. Setup fills the tables while the server is stopped, StartServer passes
 * `this` to mg_start, and BeginRequest gets it back on a worker thread, builds a Request of views
 * and hands it to CallBackProcessor under mg_mgr_mutex. From there a request goes through
 * CheckAuth to ProcessMessage, a custom callback or a 404. mContext doubles as the running flag:
 * StopServer empties it before it waits, so requests still queued at the mutex end without
 * reaching a handler.
 */
#include "WebServer.h"

#include <civetweb.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <mutex>

#include "BaseOsUtils.h"
#include "Log.h"
#include "MutexLocker.h"
#include "NetworkAdapter.h"
#include "OsUtils.h"

std::map<std::string, WebServer*> WebServer::servers;
Mutex WebServer::servers_mutex;
// Static, so it is shared by all instances: handlers of two different servers do not run at the
// same time either.
Mutex WebServer::mg_mgr_mutex;

namespace {

// The server whose request this thread is handling (null outside a handler).
thread_local const WebServer* tHandling = nullptr;

constexpr const char* kNoAccessPage = "HTTP/1.1 200 OK\r\nContent-type: text/html\r\nContent-Length: 9\r\n\r\nNo Access\r\n";
// How long a worker waits for a slow client's request or answer.
constexpr const char* kRequestTimeoutMs = "10000";

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 127 can be.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Returns -1 for a non-digit, so DecodeUrl can tell "not hexadecimal" from the valid value 0.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Servers of different names may start on different threads; call_once makes a second caller wait
// until the first initialization is complete.
void InitLibraryOnce() {
    static std::once_flag once;
    std::call_once(once, [] { mg_init_library(0); });
}

}  // namespace

WebServer::WebServer() = default;

WebServer::~WebServer() { StopServer(); }

// Lookup and creation share one lock, so two threads asking for the same new name get the same
// object. The registry owns it: the pointer is good until DeleteInstance is called with that name.
WebServer* WebServer::GetInstance(const std::string& name) {
    MutexLocker lock(&servers_mutex);
    auto it = servers.find(name);
    if (it != servers.end()) return it->second;
    auto* server = new WebServer();
    server->ClearSetup();
    servers[name] = server;
    return server;
}

void WebServer::DeleteInstance(const std::string& name) {
    WebServer* server = nullptr;
    {
        MutexLocker lock(&servers_mutex);
        auto it = servers.find(name);
        if (it == servers.end()) return;
        server = it->second;
        servers.erase(it);
    }
    // Deleted after servers_mutex is released, because the destructor stops the server and waits
    // for the request in progress. If that handler called GetInstance while the lock was still
    // held here, both sides would wait for each other.
    delete server;
}

// --- Configuration ---

bool WebServer::SetUpServer(const std::vector<unsigned short>& ports) {
    if (Running()) return false;
    mPorts = ports;
    mSetUp = true;
    return true;
}

// An empty domain switches the referer check off altogether, even for URIs added with
// AddRefererProtectedUri.
bool WebServer::SetRefererSecurity(const std::string& domain) {
    if (Running()) return false;
    mRefererDomain = domain;
    return true;
}

// The URI is matched as a prefix in CallBackProcessor; an empty one disables message dispatch.
bool WebServer::EnableMessageHandler(const std::string& uri) {
    if (Running()) return false;
    mMessageUri = uri;
    return true;
}

// The pre-handler sees a message request before the "m" parameter is read. A non-empty result
// becomes the reply and ends the dispatch.
bool WebServer::RegisterMessagePreHandler(MessageHandler handler, void* userData) {
    if (Running()) return false;
    mPreHandler = handler;
    mPreHandlerData = userData;
    return true;
}

// Names are matched exactly, including case, when a message arrives.
bool WebServer::RegisterMessageCallback(const std::string& name, MessageHandler handler, void* userData) {
    if (Running()) return false;
    MutexLocker lock(&mMutex);
    return mMessages.emplace(name, std::make_pair(handler, userData)).second;
}

bool WebServer::RegisterAuthenticationHandler(AuthHandler handler, void* userData) {
    if (Running()) return false;
    mAuthHandler = handler;
    mAuthHandlerData = userData;
    return true;
}

// The map is sorted by pattern text and CallBackProcessor takes the first match, so that order
// decides between overlapping patterns, not the order of registration. With "/a*" and "/a/b", the
// URI "/a/b" goes to "/a*", since '*' sorts before '/'.
bool WebServer::AddCustomWebCallback(const std::string& pattern, CustomCallback callback, void* userData) {
    if (Running()) return false;
    MutexLocker lock(&mCallbacksMutex);
    return mCallbacks.emplace(pattern, std::make_pair(callback, userData)).second;
}

// Compared with the whole request URI, without globbing; false when the URI is already in the set.
bool WebServer::AddRefererProtectedUri(const std::string& uri) {
    if (Running()) return false;
    MutexLocker lock(&mProtectedMutex);
    return mProtectedUris.insert(uri).second;
}

// Returns every setting but the worker count to its initial state. The three table locks are taken
// one after another, never nested, so no lock order arises between them.
void WebServer::ClearSetup() {
    mPorts.clear();
    mSetUp = false;
    mRefererDomain.clear();
    mMessageUri.clear();
    mPreHandler = nullptr;
    mPreHandlerData = nullptr;
    mAuthHandler = nullptr;
    mAuthHandlerData = nullptr;
    {
        MutexLocker lock(&mMutex);
        mMessages.clear();
    }
    {
        MutexLocker lock(&mCallbacksMutex);
        mCallbacks.clear();
    }
    MutexLocker lock(&mProtectedMutex);
    mProtectedUris.clear();
}

// --- Running ---

bool WebServer::StartServer() {
    // Starting a running server is a restart: it has to give up its port first, or the
    // availability check below would find the port busy because of the server itself.
    if (Running()) StopServer();
    if (!mSetUp || mPorts.empty()) {
        logger.Write(Log::ERR, "[WebServer] Not set up: nothing to listen on.");
        return false;
    }
    bool replaced = false;
    // The replacement goes through the same check as the configured port, so a port that gets
    // taken between the search and the check leads to another round.
    while (!OsUtils::CheckPortAvailable(mPorts.front(), 6)) {
        const unsigned short port = OsUtils::FindAvailablePort(6);
        logger.Write(Log::ERR, "[WebServer] Port %u is busy; trying %u", mPorts.front(), port);
        mPorts.front() = port;
        replaced = true;
    }
    // The whole list is saved, but only its first entry can have changed; an unchanged list is not
    // written again.
    if (replaced) BaseOsUtils::SaveWebPorts(mPorts);

    // Taken after the port search, so the logged time covers the library initialization and
    // mg_start only.
    const auto started = std::chrono::steady_clock::now();
    InitLibraryOnce();
    // Only the first port is listened on; later entries in mPorts are just kept and saved with the
    // list.
    const std::string listen = "127.0.0.1:" + std::to_string(mPorts.front());
    const std::string threads = std::to_string(mWorkers);
    // civetweb reads this as name and value pairs up to the null pointer. The c_str() pointers
    // stay valid because both strings live until the function returns.
    const char* options[] = {"listening_ports", listen.c_str(),       "num_threads",   threads.c_str(),
                             "request_timeout_ms", kRequestTimeoutMs, "enable_keep_alive", "no",
                             nullptr};
    // Value-initialized so that the callbacks not set here are null, which civetweb takes as "not
    // provided".
    mg_callbacks callbacks{};
    callbacks.begin_request = &WebServer::BeginRequest;
    callbacks.log_message = &WebServer::LogMessage;
    // `this` becomes the context's user_data, from which BeginRequest recovers the instance.
    mg_context* context = mg_start(&callbacks, this, options);
    // mContext is still null here, so the server counts as stopped and its setup can be changed
    // before another attempt.
    if (context == nullptr) {
        logger.Write(Log::ERR, "WebServer::Callback civetweb error %s", ("cannot listen on " + listen).c_str());
        return false;
    }
    // Stored before mContext: once Running() is true, ListeningPort must already find the new
    // port.
    mListeningPort = mPorts.front();
    mContext = context;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    logger.Write(Log::EVENT, "[WebServer] Started. Took [%d]ms.", static_cast<int>(ms.count()));
    return true;
}

bool WebServer::StopServer() {
    if (!Running()) return true;
    // Tested before mContext is touched, so a refused stop leaves the server running as it was.
    if (tHandling == this) {
        // mg_stop waits for every worker, this one included.
        logger.Write(Log::ERR, "[StopServer] Refused on the server's own worker.");
        return false;
    }
    // The exchange hands the context to exactly one caller, so mg_stop runs once for it; a thread
    // that loses the race gets null and returns true without waiting. From here on Running() is
    // false, and a worker that gets mg_mgr_mutex afterwards skips its handler.
    mg_context* context = mContext.exchange(nullptr);
    if (context == nullptr) return true;
    logger.Write(Log::EVENT, "[StopServer] Called.");
    // Not under mg_mgr_mutex: the request in progress holds it and mg_stop waits for it to end.
    mg_stop(context);
    // Requests that were accepted meanwhile have ended too: take the lock once so that a caller
    // knows no handler runs any more.
    { MutexLocker lock(&mg_mgr_mutex); }
    mListeningPort = 0;
    logger.Write(Log::EVENT, "[StopServer] Done.");
    return true;
}

bool WebServer::IsRunning() const { return Running(); }

unsigned short WebServer::ListeningPort() const { return Running() ? mListeningPort : 0; }

// civetweb calls this for its own diagnostics. A null message becomes an empty line, and the text
// goes through "%s" so that percent signs in it are not read as format directives. Returning 1
// tells civetweb that the message has been dealt with.
int WebServer::LogMessage(const mg_connection*, const char* message) {
    // One line per message, at most 255 characters, as the server's own diagnostics.
    std::string line(message ? message : "");
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (line.size() > 255) line.resize(255);
    logger.Write(Log::DEBUG2, "[CivetWeb] %s", line.c_str());
    return 1;
}

int WebServer::BeginRequest(mg_connection* connection) {
    const mg_request_info* info = mg_get_request_info(connection);
    auto* self = static_cast<WebServer*>(info->user_data);
    Request request;
    // A string_view must not be built from a null pointer, so missing parts become empty text.
    request.method = info->request_method ? info->request_method : "";
    request.uri = info->request_uri ? info->request_uri : "";
    request.query = info->query_string ? info->query_string : "";
    request.remoteAddress = info->remote_addr;
    // Headers past kMaxHeaders are dropped here, and handlers do not see them.
    const int count = std::min<int>(info->num_headers, static_cast<int>(kMaxHeaders));
    for (int i = 0; i < count; ++i) {
        const auto& header = info->http_headers[i];
        request.headers.emplace_back(header.name ? header.name : "", header.value ? header.value : "");
    }
    // Taken only after the request has been copied into locals; waiting workers hold nothing but
    // their own connection.
    MutexLocker lock(&mg_mgr_mutex);
    // Checked again under the lock because the server may have been stopped while this worker was
    // waiting for it.
    if (self->Running()) {
        // Marks this thread for StopServer, which compares the mark with its own instance to
        // detect a call from inside a handler.
        tHandling = self;
        self->CallBackProcessor(connection, request);
        tHandling = nullptr;
    }
    // A non-zero result tells civetweb that the request has been handled, so it does not process
    // it any further.
    return 1;
}

std::string WebServer::PreflightAnswer(const std::string& requestedHeaders) {
    return "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nAllow: GET, POST, OPTIONS\r\n"
           "Access-Control-Allow-Headers: " + requestedHeaders + "\r\n\r\n\r\n";
}

void WebServer::CallBackProcessor(mg_connection* connection, const Request& request) {
    // Comes before CheckAuth because browsers send preflights without credentials; an
    // authentication check would fail them and block the real request that follows.
    if (request.method == "OPTIONS") {
        // A header value cannot carry a line break through the parser, so the echo stays one line.
        Send(connection, PreflightAnswer(GetHeaderValue(&request, "Access-Control-Request-Headers")));
        return;
    }
    // Nothing is sent on this path: whoever refused the request has already written the answer.
    if (!CheckAuth(connection, request)) {
        logger.Write(Log::NOTSET, "Authentication Check Failed\n");
        return;
    }
    logger.Write(Log::NOTSET, "Authentication Check Success\n");
    if (!mMessageUri.empty() && request.uri.substr(0, mMessageUri.size()) == mMessageUri) {
        logger.Write(Log::NOTSET, "Executing Message Processing\n");
        ProcessMessage(connection, request);
        logger.Write(Log::NOTSET, "Completed Message Processing\n");
        return;
    }
    CustomCallback callback = nullptr;
    void* data = nullptr;
    {
        // The lock covers the search only. The callback is copied out and called after its
        // release, so a slow callback does not keep the table locked. A null callback is skipped,
        // and a later pattern may still match.
        MutexLocker lock(&mCallbacksMutex);
        for (const auto& [pattern, entry] : mCallbacks) {
            if (entry.first != nullptr && match_regex(request.uri, pattern)) {
                callback = entry.first;
                data = entry.second;
                break;
            }
        }
    }
    if (callback != nullptr) {
        logger.Write(Log::NOTSET, "Executing Custom Callback\n");
        callback(connection, &request, data);
        logger.Write(Log::NOTSET, "Completed Custom Callback\n");
        return;
    }
    // Nothing here serves files: an unknown URI is answered at once instead of leaving the
    // client waiting.
    logger.Write(Log::EVENT, "No Callback found for the URI: 404\n");
    Reply(connection, 404, "Content-Type: text/plain\r\n", "Not Found\r\n");
}

// Returns whether dispatch may go on. The referer check comes first and writes its own refusal
// page; an authentication handler that returns false has to write its answer itself, since the
// caller sends none.
bool WebServer::CheckAuth(mg_connection* connection, const Request& request) {
    // One lower-case copy shared by all instances and refreshed when the domain differs. It needs
    // no lock of its own because requests reach this method under mg_mgr_mutex.
    static std::string _refererDomain;
    if (Lower(mRefererDomain) != _refererDomain) _refererDomain = Lower(mRefererDomain);
    bool isProtected = false;
    if (!mRefererDomain.empty()) {
        MutexLocker lock(&mProtectedMutex);
        isProtected = mProtectedUris.count(std::string(request.uri)) != 0;
    }
    if (isProtected) {
        bool refused = false;
        bool present = false;
        // A missing header and an empty value both read as "" through GetHeaderValue; the separate
        // flag gives the missing one its own log line.
        for (const auto& [name, value] : request.headers) present = present || name == "Referer";
        if (!present) {
            logger.Write(Log::ERR, "No referrer provided.");
            refused = true;
        } else {
            const std::string referer = Lower(GetHeaderValue(&request, "Referer"));
            std::string host;
            const size_t slashes = referer.find("//");
            if (slashes != std::string::npos) {
                host = referer.substr(slashes + 2);
                host = host.substr(0, host.find('/'));
                host = host.substr(0, host.find(':'));
            }
            // Whole hosts are compared, so "localhost.evil.test" does not pass as "localhost".
            if (host != "localhost" && host != "127.0.0.1" && host != _refererDomain &&
                host != NetworkAdapter::GetPrimaryIPAddress(true).GetStr()) {
                logger.Write(Log::ERR, "authentication for %s rejected (refered from %s)\n",
                             std::string(request.uri).c_str(), host.c_str());
                refused = true;
            }
        }
        if (refused) {
            logger.Write(Log::ERR, "Web Access Failed for client\n");
            Send(connection, kNoAccessPage);
            return false;
        }
    }
    if (mAuthHandler != nullptr) return mAuthHandler(connection, &request, mAuthHandlerData);
    return true;
}

// The status is 200 for any outcome, including an unknown message or an empty reply; clients learn
// of an error from the JSON body.
void WebServer::ProcessMessage(mg_connection* connection, const Request& request) {
    const std::string reply = HandleMessage(connection, request);
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: *\r\n"
                         "Content-Length: " + std::to_string(reply.size()) + "\r\n\r\n";
    answer += reply;
    Send(connection, answer);
}

std::string WebServer::HandleMessage(mg_connection* connection, const Request& request) {
    const tav::IPAddr client = GetIP(&request);
    if (mPreHandler != nullptr) {
        std::string reply = mPreHandler(connection, &request, client, mPreHandlerData);
        // An empty result means "not handled here" and lets the normal dispatch go on.
        if (!reply.empty()) return reply;
    }
    bool found = false;
    const std::string m = GetVar(&request, "m", found);
    // An absent "m" and an empty one are treated alike, so `found` is not consulted.
    if (m.empty()) return "";
    MessageHandler handler = nullptr;
    void* data = nullptr;
    {
        MutexLocker lock(&mMutex);
        auto it = mMessages.find(m);
        if (it != mMessages.end()) {
            handler = it->second.first;
            data = it->second.second;
        }
    }
    // A name registered with a null handler also ends here, as if it were unknown.
    if (handler == nullptr) {
        logger.Write(Log::ERR, "WebServer::HandleMessage - Unknown Message [%s]", m.c_str());
        return "{\"m\": \"WEBREPLYMSG\",\r\n \"ver\": \"1.0\",\r\n\"error\": \"Message '" + m + "' not supported\"}\r\n";
    }
    return handler(connection, &request, client, data);
}

// --- Request utilities ---

std::string WebServer::GetQueryVar(std::string_view query, const std::string& name, bool& found) {
    found = false;
    query = query.substr(0, query.find(' '));
    if (name.empty()) return "";
    const size_t n = name.size();
    // The bound keeps query[i + n] readable for the '=' test, so a bare "m" without '=' is not
    // found. Written as a sum because query.size() - n would wrap for a name longer than the
    // query.
    for (size_t i = 0; i + n < query.size(); ++i) {
        if (i != 0 && query[i - 1] != '&') continue;
        if (query[i + n] != '=') continue;
        if (Strncasecmp(query.data() + i, name.c_str(), n) != 0) continue;
        const size_t start = i + n + 1;
        size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        found = true;
        const std::string_view value = query.substr(start, end - start);
        // Values are short by nature; a longer one is cut at the 16-bit decoding limit.
        const auto length = static_cast<unsigned short>(std::min<size_t>(value.size(), 0xFFFF));
        // Decoded only after the split at '&', so an encoded "%26" stays part of the value.
        return DecodeUrl(value, 0, length);
    }
    return "";
}

std::string WebServer::GetVar(const Request* request, const std::string& name, bool& found) {
    found = false;
    if (request == nullptr) return "";
    return GetQueryVar(request->query, name, found);
}

// `value` is overwritten even when nothing is found, then with empty text. A null name is treated
// as empty, which is not found.
bool WebServer::GetVar(const Request* request, const char* name, std::string& value) {
    bool found = false;
    value = GetVar(request, std::string(name ? name : ""), found);
    return found;
}

std::string WebServer::GetHeaderValue(const Request* request, const std::string& name) {
    if (request == nullptr) return "";
    const size_t count = std::min(request->headers.size(), kMaxHeaders);
    for (size_t i = 0; i < count; ++i)
        if (request->headers[i].first == name) return std::string(request->headers[i].second);
    return "";
}

tav::IPAddr WebServer::GetIP(const Request* request) {
    tav::IPAddr address;
    if (request != nullptr) address.PutIPv4(request->remoteAddress);
    return address;
}

std::string WebServer::GetHost(const Request* request) {
    if (request == nullptr) return "";
    const std::string host = GetHeaderValue(request, "Host");
    if (!host.empty()) return host.substr(0, host.find(':'));
    return GetIP(request).GetStr();
}

// Decodes in a single pass: "%2541" gives "%41", not "A". A '+' is kept and does not become a
// blank.
std::string WebServer::DecodeUrl(std::string_view text, unsigned short start, unsigned short length) {
    // The sum is formed in size_t so that it cannot wrap at 16 bits.
    if (text.size() < static_cast<size_t>(start) + length) return "";
    std::string out;
    out.reserve(length);
    const size_t end = static_cast<size_t>(start) + length;
    for (size_t i = start; i < end; ++i) {
        if (text[i] == '%') {
            // A "%" without two hexadecimal digits after it is kept as it stands.
            if (i + 2 < end) {
                const int hi = HexValue(text[i + 1]);
                const int lo = HexValue(text[i + 2]);
                if (hi >= 0 && lo >= 0) {
                    out += static_cast<char>(hi * 16 + lo);
                    // Skips the two digits; the loop's own increment then passes the '%'. For
                    // "%41" that is 4 * 16 + 1 = 65, the letter 'A'.
                    i += 2;
                    continue;
                }
            }
        }
        out += text[i];
    }
    return out;
}

// Stops at a terminator common to both texts. Otherwise the caller must make sure that n
// characters can be read on both sides, as GetQueryVar does with its loop bound.
int WebServer::Strncasecmp(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const int ca = std::tolower(static_cast<unsigned char>(a[i]));
        const int cb = std::tolower(static_cast<unsigned char>(b[i]));
        if (ca != cb) return ca - cb;
        if (a[i] == '\0') return 0;
    }
    return 0;
}

// Despite the name this is a glob over the whole text: '*' stands for any run of characters, even
// an empty one, and everything else is literal.
bool WebServer::match_regex(std::string_view text, std::string_view pattern) {
    // Iterative glob with one back-track point: linear in practice, no recursion on hostile URIs.
    size_t t = 0, p = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            // Remembers the star and lets it match nothing at first; `mark` is where the text it
            // covers ends.
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// --- Writing answers ---

void WebServer::Send(mg_connection* connection, const std::string& data) {
    if (connection == nullptr || data.empty()) return;
    // Pointer and size are passed, so zero bytes in the data are sent like any others.
    mg_write(connection, data.data(), data.size());
}

void WebServer::Reply(mg_connection* connection, int status, const std::string& headers, const std::string& body) {
    // Other status codes get an empty reason phrase; the blank after the number stays.
    const char* reason = status == 200 ? "OK" : status == 404 ? "Not Found" : status == 500 ? "Internal Server Error" : "";
    std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + headers +
                         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    Send(connection, answer);
}
