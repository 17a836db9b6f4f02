// The local web API's readers of a request: the query parameters (name matching in any case,
// the first value, percent-decoding, the cut at a blank), the header lookup over the first 30
// headers, the Host header and the glob match of the URI.
//
// Input: the query, a NUL byte, then header lines "name: value" separated by "\n"; the URI is
// the query again (any bytes).
//
// Invariants: a value found is never longer than the query; decoding never grows a text and
// leaves a text without "%" unchanged; a parameter found by one letter case is found by every
// other; a header found has a name among the first 30; a pattern of "*" alone matches any URI
// and a pattern equal to the URI (without "*") matches it.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "WebServer.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    QuietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t nul = input.find('\0');
    const std::string query = input.substr(0, nul);
    const std::string headerText = nul == std::string::npos ? std::string() : input.substr(nul + 1);

    std::vector<std::string> names, values;
    size_t start = 0;
    while (start < headerText.size() && names.size() < 64) {
        size_t end = headerText.find('\n', start);
        if (end == std::string::npos) end = headerText.size();
        const std::string line = headerText.substr(start, end - start);
        const size_t colon = line.find(':');
        names.push_back(line.substr(0, colon));
        values.push_back(colon == std::string::npos ? std::string() : line.substr(colon + 1));
        start = end + 1;
    }
    WebServer::Request request;
    request.query = query;
    request.uri = query;
    request.remoteAddress = "127.0.0.1";
    for (size_t i = 0; i < names.size(); ++i) request.headers.emplace_back(names[i], values[i]);

    // Names the API reads, and names taken from the input itself.
    std::vector<std::string> wanted = {"m", "token", "subKey", "value", "download"};
    const size_t eq = query.find('=');
    if (eq != std::string::npos) wanted.push_back(query.substr(0, eq));
    for (const std::string& name : wanted) {
        bool found = false;
        const std::string value = WebServer::GetVar(&request, name, found);
        Check(value.size() <= query.size());
        if (!found) Check(value.empty());
        std::string other = name;
        for (char& c : other) c = static_cast<char>(std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c));
        bool otherFound = false;
        const std::string otherValue = WebServer::GetVar(&request, other, otherFound);
        Check(otherFound == found && otherValue == value);
    }
    const auto length = static_cast<unsigned short>(std::min<size_t>(query.size(), 0xFFFF));
    const std::string decoded = WebServer::DecodeUrl(query, 0, length);
    Check(decoded.size() <= length);
    if (query.find('%') == std::string::npos) Check(decoded == query.substr(0, length));

    const auto firstThirty = names.begin() + std::min(names.size(), WebServer::kMaxHeaders);
    for (size_t i = WebServer::kMaxHeaders; i < names.size(); ++i) {
        // A header past the first thirty is seen only through an earlier one of its name.
        if (std::find(names.begin(), firstThirty, names[i]) == firstThirty)
            Check(WebServer::GetHeaderValue(&request, names[i]).empty());
    }
    (void)WebServer::GetHost(&request);
    Check(WebServer::match_regex(query, "*"));
    if (query.find('*') == std::string::npos) Check(WebServer::match_regex(query, query));
    return 0;
}
