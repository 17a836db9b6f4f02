/*
 * Turns requests and replies into bytes for the socket and back, with Format and Parse as mirror
 * images in each pair. A request is split into its fields first and then matched on the first one,
 * the field count deciding whether the rest fits. A reply is told apart by its first byte alone.
 * Parse gives back an absent value, never a half-filled one, when something does not fit.
 */
#include "ScriptRequest.h"

#include <vector>

namespace {

constexpr std::string_view kCommand = "cmd";
constexpr std::string_view kUrl = "url";
constexpr std::string_view kActivity = "activity";

void Add(std::string& out, std::string_view field)
{
    out.append(field);
    out.push_back('\0');
}

}  // namespace

std::string ScriptRequest::Format() const
{
    std::string out;
    switch (kind) {
    case Kind::Command:
        Add(out, kCommand);
        Add(out, text);
        // An empty map writes the same bytes as an absent one, and Parse reads both back as
        // absent.
        if (arguments)
            for (const auto& [name, value] : *arguments) {
                Add(out, name);
                Add(out, value);
            }
        break;
    case Kind::Url:
        Add(out, kUrl);
        Add(out, text);
        break;
    case Kind::Activity:
        Add(out, kActivity);
        Add(out, activityType);
        Add(out, text);
        break;
    }
    return out;
}

std::optional<ScriptRequest> ScriptRequest::Parse(std::string_view bytes)
{
    if (bytes.empty() || bytes.size() > kMaxBytes || bytes.back() != '\0')
        return std::nullopt;
    std::vector<std::string_view> fields;
    // The last byte is known to be NUL, so find succeeds on each turn. "url", NUL, "x", NUL gives
    // two fields, with at going 0, 4, 6.
    for (size_t at = 0; at < bytes.size();) {
        const size_t end = bytes.find('\0', at);
        fields.push_back(bytes.substr(at, end - at));
        at = end + 1;
    }
    ScriptRequest r;
    if (fields[0] == kCommand) {
        // Name and value pairs keep the count even: "cmd", a code and one pair make 4 fields, and
        // (4 - 2) / 2 is 1 argument. The size test comes first because fields[1] is read next.
        if (fields.size() < 2 || fields[1].empty() || fields.size() % 2 != 0 ||
            (fields.size() - 2) / 2 > kMaxArguments)
            return std::nullopt;
        r.kind = Kind::Command;
        r.text = fields[1];
        if (fields.size() > 2) {
            r.arguments.emplace();
            for (size_t i = 2; i < fields.size(); i += 2) {
                // A repeated name makes emplace report false, so the request is refused rather
                // than one value winning.
                if (fields[i].empty() || !r.arguments->emplace(fields[i], fields[i + 1]).second)
                    return std::nullopt;
            }
        }
        return r;
    }
    if (fields[0] == kUrl && fields.size() == 2) {
        r.kind = Kind::Url;
        r.text = fields[1];
        return r;
    }
    if (fields[0] == kActivity && fields.size() == 3) {
        r.kind = Kind::Activity;
        r.activityType = fields[1];
        r.text = fields[2];
        return r;
    }
    return std::nullopt;
}

std::string ScriptReply::Format() const
{
    switch (kind) {
    case Kind::Text:
        return "+" + text;
    case Kind::None:
        return "-";
    case Kind::Refused:
        return "!" + text;
    }
    return "-";
}

std::optional<ScriptReply> ScriptReply::Parse(std::string_view bytes)
{
    if (bytes.empty() || bytes.size() > ScriptRequest::kMaxBytes)
        return std::nullopt;
    ScriptReply r;
    r.text = bytes.substr(1);
    switch (bytes[0]) {
    case '+':
        r.kind = Kind::Text;
        return r;
    case '-':
        if (bytes.size() != 1)
            return std::nullopt;
        r.kind = Kind::None;
        return r;
    case '!':
        r.kind = Kind::Refused;
        return r;
    default:
        return std::nullopt;
    }
}

std::string ScriptLogText(std::string_view text, size_t max)
{
    std::string out(text.substr(0, max));
    // The unsigned cast keeps bytes from 0x80 up, such as UTF-8 text, from counting as negative
    // and turning into '?'.
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    if (text.size() > max)
        out += "...";
    return out;
}
