/*
 * Replaces substrings, percent-encodes and percent-decodes text, and compares strings without
 * regard to case. Both DecodeUrl forms hand a range to DecodeRange, which appends to the caller's
 * output and reads digits through HexDigitValue. No state is kept between calls.
 */
#include "StringUtils.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

void StringUtils::Replace(std::string& text, const std::string& from, const std::string& to)
{
    if (from.empty())
        return;
    size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        // Continues behind the inserted text: replacing "a" by "aa" in "ab" gives "aab" and
        // resumes at index 2, the "b".
        pos += to.size();
    }
}

namespace {

bool StandsForItself(unsigned char c)
{
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        return true;
    // strchr also finds the terminating zero of its list, so a zero byte has to be excluded first
    // to be escaped as "%00".
    return c != 0 && std::strchr("!$'()*,-./:;_", c) != nullptr;
}

} // namespace

std::string StringUtils::EncodeToUrl(const std::string& text)
{
    std::string out;
    // Worst case, where each byte becomes three characters.
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        if (StandsForItself(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            char esc[4];
            std::snprintf(esc, sizeof esc, "%%%02x", c);
            out.append(esc, 3);
        }
    }
    return out;
}

void StringUtils::DecodeRange(const std::string& text, size_t begin, size_t end, std::string& out)
{
    // A "%" not followed by a hexadecimal digit repeats the byte of the previous escape of the
    // same call (0 when there was none), as the "%x" reading it stands for leaves its target.
    unsigned char last = 0;
    size_t i = begin;
    while (i < end) {
        char c = text[i++];
        if (c != '%') {
            out.push_back(c);
            continue;
        }
        size_t avail = std::min<size_t>(2, text.size() - i);
        unsigned value = 0;
        size_t digits = 0;
        for (; digits < avail; ++digits) {
            int v = HexDigitValue(text[i + digits]);
            if (v < 0)
                break;
            // For "%2f" the value goes from 2 to 2 * 16 + 15 = 47, the byte "/".
            value = value * 16 + static_cast<unsigned>(v);
        }
        if (digits > 0)
            last = static_cast<unsigned char>(value & 0xff);
        out.push_back(static_cast<char>(last));
        // Both characters are skipped even if just one was a digit: "%4g" gives byte 4 and
        // swallows the "g".
        i += avail;
    }
}

std::string StringUtils::DecodeUrl(const std::string& text)
{
    std::string out;
    DecodeRange(text, 0, text.size(), out);
    return out;
}

std::string StringUtils::DecodeUrl(const char* text, unsigned short start, unsigned short count)
{
    std::string out;
    if (text == nullptr)
        return out;
    std::string s(text);
    // Widened before adding, so 65535 + 10 is 65545 and does not wrap at 16 bits.
    size_t end = static_cast<size_t>(start) + count;
    if (s.size() < end)
        return out;
    DecodeRange(s, start, end, out);
    return out;
}

int StringUtils::Strncasecmp(const char* a, const char* b, unsigned short n)
{
    if (n == 0)
        return 0;
    if (a == nullptr)
        a = "";
    if (b == nullptr)
        b = "";
    for (unsigned short i = 0; i < n; ++i) {
        // tolower is undefined for negative values other than EOF, hence the cast for bytes above
        // 127.
        int ca = std::tolower(static_cast<unsigned char>(a[i]));
        int cb = std::tolower(static_cast<unsigned char>(b[i]));
        if (ca != cb)
            return ca - cb;
        // Both texts ended together; reading on would pass their terminators.
        if (ca == 0)
            break;
    }
    return 0;
}

int StringUtils::HexDigitValue(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
