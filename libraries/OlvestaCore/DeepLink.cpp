/*
 * Checks a link and swaps its leading scheme without parsing the rest.
 */
#include "DeepLink.h"

#include <cctype>

std::optional<std::string> DeepLink::RewriteScheme(std::string_view url, std::string_view from, std::string_view to)
{
    // The length test comes before url[from.size()] so that the index stays in range; "https"
    // alone is refused.
    if (url.size() > kMaxLength || url.size() <= from.size() || url[from.size()] != ':')
        return std::nullopt;
    for (size_t i = 0; i < from.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != std::tolower(static_cast<unsigned char>(from[i])))
            return std::nullopt;
    for (unsigned char c : url)
        if (c < 0x20 || c == 0x7f)
            return std::nullopt;
    std::string out(to);
    out.append(url.substr(from.size()));
    return out;
}
