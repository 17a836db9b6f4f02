#pragma once
// The web API stand-in (web_api_stub.py) as a child process of a test: set what it answers per
// command, read what it received.

#include <cjson/cJSON.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DoubleProcess.h"

struct StubReply {
    StubReply(std::string body = "", std::string framing = "length", int status = 200, std::string raw = "",
              int split = 0, int delay = 0)
        : body(std::move(body)), framing(std::move(framing)), status(status), raw(std::move(raw)), split(split),
          delay(delay)
    {
    }
    // Reads the request and never answers.
    static StubReply Silent()
    {
        StubReply r;
        r.silent = true;
        return r;
    }
    std::string body;
    std::string framing;  // "length", "chunked", "close" or "raw"
    int status;
    std::string raw;  // framing "raw": the bytes sent as they stand
    int split;        // ms paused after the first half
    int delay;        // ms before answering
    bool silent = false;
};

struct StubRequest {
    std::string target;
    std::string referer;
    std::map<std::string, std::string> params;  // decoded once, as the daemon decodes
};

class WebApiStub {
public:
    WebApiStub();
    int Port() const { return mPort; }
    // Answers per "m" value ("*": any other).
    void Set(const std::map<std::string, StubReply>& replies) const;
    std::vector<StubRequest> Requests() const;
    // The last request whose "m" is m; empty target when none.
    StubRequest Last(const std::string& m) const;

private:
    std::unique_ptr<testsupport::DoubleProcess> mProcess;
    int mPort = 0;
};

// The fixed replies the daemon's web service writes.
namespace daemonreply {
std::string NotReady(const std::string& command);
std::string InitiateActivateName();
std::string NoActiveVpns();
std::string NoAccess();
std::string Unauthorized();  // the whole HTTP reply of the address check
}  // namespace daemonreply
