#pragma once
// A small HTTP server on 127.0.0.1 for the local web API. Each complete request becomes one of:
// a CORS preflight answer (method OPTIONS), a message handler chosen by the query parameter "m"
// on the message URI, or a custom callback chosen by a glob pattern on the URI; anything else
// gets a 404. Before anything but a preflight is processed, the request passes the optional
// referer check and the optional authentication handler.
//
// Instances are kept by name (GetInstance, DeleteInstance). Registrations are refused while the
// server runs, so the tables never change under a request. Requests are handled one at a time,
// each under mg_mgr_mutex, on the server's worker threads; handlers must not call StopServer of
// their own instance (it is refused there: it would wait for itself).

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "IPAddr.h"
#include "Mutex.h"

struct mg_connection;
struct mg_context;

class WebServer {
public:
    // One parsed request, as the handlers see it. The views point into the server's request
    // buffer and live for the handler's call.
    struct Request {
        std::string_view method;
        std::string_view uri;
        std::string_view query;  // raw (not decoded), without the "?"
        std::vector<std::pair<std::string_view, std::string_view>> headers;  // at most kMaxHeaders
        std::string remoteAddress;  // the client's address as text
    };
    static constexpr size_t kMaxHeaders = 30;

    using MessageHandler = std::string (*)(mg_connection* connection, const Request* request,
                                           const tav::IPAddr& client, void* userData);
    using AuthHandler = bool (*)(mg_connection* connection, const Request* request, void* userData);
    using CustomCallback = void (*)(mg_connection* connection, const Request* request, void* userData);

    // --- Instance registry ---
    static WebServer* GetInstance(const std::string& name);
    static void DeleteInstance(const std::string& name);

    virtual ~WebServer();

    // --- Configuration (false while the server runs) ---
    bool SetUpServer(const std::vector<unsigned short>& ports);
    bool SetRefererSecurity(const std::string& domain);
    bool EnableMessageHandler(const std::string& uri);
    bool RegisterMessagePreHandler(MessageHandler handler, void* userData);
    // False when the name is already registered (the first registration wins).
    bool RegisterMessageCallback(const std::string& name, MessageHandler handler, void* userData);
    bool RegisterAuthenticationHandler(AuthHandler handler, void* userData);
    bool AddCustomWebCallback(const std::string& pattern, CustomCallback callback, void* userData);
    bool AddRefererProtectedUri(const std::string& uri);
    void ClearSetup();
    void SetWorkerCount(unsigned int count) { mWorkers = count == 0 ? kDefaultWorkers : count; }
    unsigned int GetWorkerCount() const { return mWorkers; }

    // --- Running ---
    // Listens on 127.0.0.1 at the first port; a busy first port is replaced by a free one above
    // 1024 and the list saved as "WebPorts". False when the server could not listen.
    bool StartServer();
    // Stops listening and waits for the request in progress. Refused (false, logged) on one of
    // this server's own workers.
    bool StopServer();
    bool IsRunning() const;
    // The port listened on (0 when stopped).
    unsigned short ListeningPort() const;
    const std::vector<unsigned short>& Ports() const { return mPorts; }

    // --- Request utilities ---
    static std::string GetVar(const Request* request, const std::string& name, bool& found);
    static bool GetVar(const Request* request, const char* name, std::string& value);
    // The query-parameter scan on a raw query text.
    static std::string GetQueryVar(std::string_view query, const std::string& name, bool& found);
    // The value of the first header whose name equals name exactly; empty when absent.
    static std::string GetHeaderValue(const Request* request, const std::string& name);
    static tav::IPAddr GetIP(const Request* request);
    // The Host header without ":port"; without one, the client's address.
    static std::string GetHost(const Request* request);
    // Percent-decoding of text[start, start + length); empty when the text is shorter.
    static std::string DecodeUrl(std::string_view text, unsigned short start, unsigned short length);
    static int Strncasecmp(const char* a, const char* b, size_t n);
    static bool match_regex(std::string_view text, std::string_view pattern);

    // --- Writing answers (from handlers and callbacks) ---
    static void Send(mg_connection* connection, const std::string& data);
    // A whole answer: status line, the extra header lines (each ending "\r\n"), Content-Length
    // and the body.
    static void Reply(mg_connection* connection, int status, const std::string& headers, const std::string& body);

    // The preflight answer's text for the requested headers (tests, bench).
    static std::string PreflightAnswer(const std::string& requestedHeaders);

    static Mutex mg_mgr_mutex;
    static constexpr unsigned int kDefaultWorkers = 10;

private:
    WebServer();
    static int BeginRequest(mg_connection* connection);
    static int LogMessage(const mg_connection* connection, const char* message);
    void CallBackProcessor(mg_connection* connection, const Request& request);
    bool CheckAuth(mg_connection* connection, const Request& request);
    void ProcessMessage(mg_connection* connection, const Request& request);
    std::string HandleMessage(mg_connection* connection, const Request& request);
    bool Running() const { return mContext != nullptr; }

    static std::map<std::string, WebServer*> servers;
    static Mutex servers_mutex;

    std::atomic<mg_context*> mContext{nullptr};
    bool mSetUp = false;
    std::vector<unsigned short> mPorts;
    std::string mRefererDomain;
    std::string mMessageUri;
    Mutex mMutex;
    std::map<std::string, std::pair<MessageHandler, void*>> mMessages;
    MessageHandler mPreHandler = nullptr;
    void* mPreHandlerData = nullptr;
    AuthHandler mAuthHandler = nullptr;
    void* mAuthHandlerData = nullptr;
    Mutex mCallbacksMutex;
    std::map<std::string, std::pair<CustomCallback, void*>> mCallbacks;
    Mutex mProtectedMutex;
    std::set<std::string> mProtectedUris;
    unsigned int mWorkers = kDefaultWorkers;
    unsigned short mListeningPort = 0;
};
