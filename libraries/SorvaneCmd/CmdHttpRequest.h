#pragma once
// One HTTP/1.1 GET to the daemon's web API on 127.0.0.1: connect, send, read the reply (framed
// by Content-Length, by chunked coding or by the server's close), close. The status is handed
// back but judged by nobody here.
//
// Time-outs: the request time-out bounds every wait for the connection or for the next reply
// bytes; the resource time-out bounds the whole request. Failures come back as the transport's
// error object (domain kDomain) with the codes below, and no body.
//
// Threads: a static function without shared state; any thread may call it. It blocks its
// caller for at most the resource time-out.

#include <chrono>
#include <optional>
#include <string>

#include "CmdError.h"

class CmdHttpRequest {
public:
    static constexpr const char* kDomain = "com.tavoria.SorvaneCmd.URLSession";
    // The transport's error codes and their descriptions.
    static constexpr long kBadURL = -1000;           // "unsupported URL"
    static constexpr long kTimedOut = -1001;         // "The request timed out."
    static constexpr long kCannotConnect = -1004;    // "Could not connect to the server."
    static constexpr long kConnectionLost = -1005;   // "The network connection was lost."
    static constexpr long kBadServerResponse = -1011;  // "The server returned a bad response."

    struct Result {
        std::optional<std::string> body;  // set when a whole reply arrived
        int status = 0;                   // the reply's status, 0 when none arrived
        std::optional<CmdError> error;    // set when no whole reply arrived
    };

    // url: "http://127.0.0.1:<port>/<target>" as the command library forms it; the fragment
    // ("#" and after) is not sent. A URL of another form, or one holding a byte that a request
    // line may not carry (controls, blanks, bytes above 126), is refused with kBadURL before
    // anything is sent.
    static Result Get(const std::string& url, const std::string& referer, std::chrono::milliseconds requestTimeout,
                      std::chrono::milliseconds resourceTimeout);

    // The request line's target and the port of such a URL; false for any other URL.
    static bool SplitUrl(const std::string& url, int& port, std::string& target);
};
