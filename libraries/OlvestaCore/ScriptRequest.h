#pragma once
// What travels over the script socket between olvesta-script (or any program of the user) and
// the running desktop application.
//
// A request is a sequence of fields, each a text ended by a NUL byte:
//   "cmd", the command's code, then name and value pairs of its arguments (none, or pairs);
//   "url", a URL of the application's own scheme (the link the desktop hands over);
//   "activity", the activity type, the web page's URL (a web link handed over).
// The client ends its request by closing its sending side. A reply is "+" followed by the
// command's reply text, "-" when the command has no result, or "!" and a reason when the request
// was refused.

#include <map>
#include <optional>
#include <string>
#include <string_view>

struct ScriptRequest {
    enum class Kind { Command, Url, Activity };

    static constexpr size_t kMaxBytes = 65536;
    static constexpr size_t kMaxArguments = 16;

    Kind kind = Kind::Command;
    // The command's code, or the URL.
    std::string text;
    // The activity's type.
    std::string activityType;
    // A command's evaluated arguments; absent when it has none.
    std::optional<std::map<std::string, std::string>> arguments;

    std::string Format() const;
    // Absent for anything but one whole, well-formed request of at most kMaxBytes.
    static std::optional<ScriptRequest> Parse(std::string_view bytes);
};

struct ScriptReply {
    enum class Kind { Text, None, Refused };
    Kind kind = Kind::None;
    std::string text;

    std::string Format() const;
    static std::optional<ScriptReply> Parse(std::string_view bytes);
};

// Text for a log line: control bytes become '?', and at most max bytes are kept.
std::string ScriptLogText(std::string_view text, size_t max = 200);
