#pragma once
// The rewriting of deep links between the web scheme and the application's own scheme
// "olvesta": only the scheme at the start changes; the same word in the host, path or query
// stays as it is.

#include <optional>
#include <string>
#include <string_view>

class DeepLink {
public:
    static constexpr const char* kWebScheme = "https";
    static constexpr const char* kOwnScheme = "olvesta";
    // The longest link handled; a longer one is refused.
    static constexpr size_t kMaxLength = 8192;

    // url with its scheme `from` (compared without regard to case, followed by ":") replaced by
    // `to`; absent when url has another scheme, is longer than kMaxLength or holds a control
    // character (a link is one line of printable text).
    static std::optional<std::string> RewriteScheme(std::string_view url, std::string_view from, std::string_view to);
};
