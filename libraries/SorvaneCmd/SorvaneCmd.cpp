// The transport of the command library: token and port, URL forming, the synchronous request
// with its wait, the request without waiting, and the reading of reply errors.

#include "SorvaneCmd.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <glib.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "CmdHttpRequest.h"
#include "JsonValue.h"
#include "SorvaneLog.h"

namespace {

struct State {
    std::mutex mutex;
    std::optional<std::string> token;
    int32_t port = SorvaneCmd::kDefaultWebPort;
    SorvaneCmd::Timeouts timeouts;
};

State& Shared()
{
    static State state;
    return state;
}

// One synchronous call: the worker fills it and wakes the waiter.
struct PendingCall {
    std::mutex mutex;
    std::condition_variable done_cv;
    std::atomic<bool> done{false};
    CmdHttpRequest::Result result;
    GMainContext* context = nullptr;  // the loop to wake, with a reference; null off the main thread

    ~PendingCall()
    {
        if (context != nullptr)
            g_main_context_unref(context);
    }
};

std::string Referer(int32_t port)
{
    return "http://localhost:" + std::to_string(port);
}

// Runs work on a thread of its own that nobody joins; false (logged) when no thread can be made.
template <class Work>
bool StartDetached(Work&& work)
{
    try {
        std::thread(std::forward<Work>(work)).detach();
        return true;
    } catch (const std::system_error& e) {
        SorvaneLog("error calling dataTask: no thread for the request (%s)", e.what());
        return false;
    }
}

// Error texts of a reply that are handed on as replies, not as errors.
bool PassesAsReply(const std::string& text)
{
    return text == "No active VPNS" || text == "Timestamp outside of allowed range. Check your system clock." ||
           text.find("MFA Required") != std::string::npos;
}

}  // namespace

void SorvaneCmd::SetTimeouts(const Timeouts& timeouts)
{
    std::lock_guard lock(Shared().mutex);
    Shared().timeouts = timeouts;
}

SorvaneCmd::Timeouts SorvaneCmd::GetTimeouts()
{
    std::lock_guard lock(Shared().mutex);
    return Shared().timeouts;
}

int32_t SorvaneCmd::GetWebPort()
{
    std::lock_guard lock(Shared().mutex);
    return Shared().port;
}

std::optional<std::string> SorvaneCmd::GetAuthToken()
{
    std::lock_guard lock(Shared().mutex);
    return Shared().token;
}

void SorvaneCmd::SetAuthToken(const std::optional<std::string>& token, int32_t webPort)
{
    std::lock_guard lock(Shared().mutex);
    Shared().token = token;
    Shared().port = webPort;
}

void SorvaneCmd::SetWebPort(int32_t webPort)
{
    std::lock_guard lock(Shared().mutex);
    Shared().port = webPort;
}

void SorvaneCmd::SetAuthToken(const std::optional<std::string>& token)
{
    std::lock_guard lock(Shared().mutex);
    Shared().token = token;
}

std::string SorvaneCmd::urlencode(const std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0f];
        }
    }
    return out;
}

std::optional<std::string> SorvaneCmd::FormUrl(const std::string& command)
{
    int32_t port = 0;
    std::optional<std::string> token;
    {
        std::lock_guard lock(Shared().mutex);
        port = Shared().port;
        token = Shared().token;
    }
    std::string url;
    if (command.find("token=") != std::string::npos)
        url = "http://127.0.0.1:" + std::to_string(port) + "/tavoria?" + command;
    else if (!token)
        return std::nullopt;
    else  // the token is encoded too, so that a token from the settings file cannot add parameters
        url = "http://127.0.0.1:" + std::to_string(port) + "/tavoria?token=" + urlencode(*token) + "&" + command;
    std::string out;
    out.reserve(url.size());
    for (const char c : url) {
        if (c == ' ')
            out += "%20";
        else if (c == '\\')
            out += "%5C";
        else
            out += c;
    }
    return out;
}

bool SorvaneCmd::IsMainThread()
{
    return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid();
}

std::optional<std::string> SorvaneCmd::DoSorvaneCmd(const std::string& command, CmdErrorSlot error)
{
    const std::optional<std::string> url = FormUrl(command);
    if (!url) {
        StoreCmdError(error, CmdError{kLibraryDomain, -1, "Auth token is missing."});
        return std::nullopt;
    }
    const Timeouts timeouts = GetTimeouts();
    const std::string referer = Referer(GetWebPort());

    auto call = std::make_shared<PendingCall>();
    // On the main thread the call waits in the front end's loop, which it must be able to run:
    // when another thread holds the loop's context, the call waits as off the main thread.
    GMainContext* loop = nullptr;
    if (IsMainThread() && g_main_context_acquire(g_main_context_default())) {
        loop = g_main_context_default();
        call->context = g_main_context_ref(loop);
    }
    auto work = [call, url = *url, referer, timeouts] {
        CmdHttpRequest::Result result = CmdHttpRequest::Get(url, referer, timeouts.request, timeouts.resource);
        if (result.error)
            SorvaneLog("error calling dataTask %s", result.error->description.c_str());
        {
            std::lock_guard lock(call->mutex);
            call->result = std::move(result);
            call->done = true;
        }
        call->done_cv.notify_all();
        if (call->context != nullptr)
            g_main_context_wakeup(call->context);
    };
    if (!StartDetached(std::move(work))) {
        if (loop != nullptr)
            g_main_context_release(loop);
        StoreCmdError(error, CmdError{CmdHttpRequest::kDomain, CmdHttpRequest::kCannotConnect,
                                      "Could not connect to the server."});
        return std::nullopt;
    }

    if (loop != nullptr) {
        // Sleeps in the loop's poll; the worker's wake-up ends the iteration that waits.
        while (!call->done)
            g_main_context_iteration(loop, TRUE);
        g_main_context_release(loop);
    } else {
        std::unique_lock lock(call->mutex);
        call->done_cv.wait_for(lock, timeouts.offMainWait, [&] { return call->done.load(); });
    }

    CmdHttpRequest::Result result;
    {
        std::lock_guard lock(call->mutex);
        if (!call->done)
            return std::nullopt;  // no answer in time; the worker has stored nothing yet
        result = call->result;
    }
    if (result.body && !result.body->empty()) {
        const std::optional<std::string> text = CheckForError(*result.body);
        if (text && !text->empty() && !PassesAsReply(*text)) {
            StoreCmdError(error, CmdError{kLibraryDomain, -1, *text});
            return std::nullopt;
        }
    }
    if (result.error) {
        SorvaneLog("dataTaskError in SorvaneCmd doSorvaneCmd %s", result.error->description.c_str());
        StoreCmdError(error, *result.error);
    }
    return result.body;
}

void SorvaneCmd::DoSorvaneCmd(const std::string& command)
{
    const std::optional<std::string> url = FormUrl(command);
    if (!url)
        return;
    const Timeouts timeouts = GetTimeouts();
    const std::string referer = Referer(GetWebPort());
    StartDetached([url = *url, referer, timeouts] {
        const CmdHttpRequest::Result result =
            CmdHttpRequest::Get(url, referer, timeouts.withoutWaiting, timeouts.withoutWaiting);
        if (result.error)
            SorvaneLog("error calling dataTask %s", result.error->description.c_str());
        else if (result.status != 200)
            SorvaneLog("error response");
    });
}

std::optional<std::string> SorvaneCmd::CheckForError(const std::string& bytes)
{
    std::string description;
    const JsonValue::Ptr reply = JsonValue::Parse(bytes, description);
    if (!reply) {
        SorvaneLog("Error creating json object: %s", description.c_str());
        return "JSON serialization of response data failed: " + description;
    }
    if (!cJSON_IsObject(reply.get()))
        return std::nullopt;
    const cJSON* text = cJSON_GetObjectItemCaseSensitive(reply.get(), "error");
    if (text == nullptr || cJSON_IsNull(text))
        return std::nullopt;
    if (cJSON_IsString(text))
        return std::string(text->valuestring != nullptr ? text->valuestring : "");
    // An error given as another kind of value is still an error: its JSON text describes it.
    char* printed = cJSON_PrintUnformatted(text);
    std::string value = printed != nullptr ? printed : "error";
    cJSON_free(printed);
    return value;
}

bool SorvaneCmd::CheckForInitiateActivateName(const cJSON* reply, CmdErrorSlot error)
{
    if (JsonValue::Text(reply, "m") != "INITIATEACTIVATENAME" || error == nullptr)
        return false;
    StoreCmdError(error, CmdError{kLibraryDomain, -1, "INITIATEACTIVATENAME"});
    return true;
}
