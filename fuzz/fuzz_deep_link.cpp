// Deep links between the web scheme and the application's own scheme "olvesta".
//
// Invariants: a rewritten link starts with the new scheme and a colon and keeps every byte after
// the old scheme as it was; it holds no control byte; rewriting it back gives the original with
// the scheme in lower case.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "DeepLink.h"
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view url(reinterpret_cast<const char*>(data), size);
    const std::pair<std::string_view, std::string_view> ways[] = {{"olvesta", "https"}, {"https", "olvesta"}};
    for (const auto& [from, to] : ways) {
        const auto out = DeepLink::RewriteScheme(url, from, to);
        if (!out)
            continue;
        Check(out->compare(0, to.size(), to) == 0 && (*out)[to.size()] == ':');
        Check(std::string_view(*out).substr(to.size()) == url.substr(from.size()));
        for (unsigned char c : *out)
            Check(c >= 0x20 && c != 0x7f);
        const auto back = DeepLink::RewriteScheme(*out, to, from);
        Check(back && *back == std::string(from) + std::string(url.substr(from.size())));
    }
    return 0;
}
