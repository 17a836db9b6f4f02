#pragma once
// Small text operations shared by the whole system: in-place replacement, percent-encoding of
// URL texts (the local web API encodes and decodes its query values with it) and a bounded
// case-insensitive comparison. None of them fails.

#include <string>

class StringUtils {
public:
    // Replaces every occurrence of from in text by to, left to right; an inserted text is never
    // searched again, so a from that is part of to cannot loop. An empty from changes nothing.
    static void Replace(std::string& text, const std::string& from, const std::string& to);

    // Percent-encodes every byte except letters, digits and ! $ ' ( ) * , - . / : ; _ as "%"
    // and two lower-case hexadecimal digits.
    static std::string EncodeToUrl(const std::string& text);

    // Undoes EncodeToUrl: "%" and the (up to) two characters after it give one byte; "+" is kept.
    static std::string DecodeUrl(const std::string& text);
    // Decodes count characters of text from index start; empty when the text is shorter than
    // start + count. The two characters of an escape may lie behind the range.
    static std::string DecodeUrl(const char* text, unsigned short start, unsigned short count);

    // Compares at most n characters without regard to ASCII letter case; the result is the
    // difference of the first lower-cased pair that differs, else 0.
    static int Strncasecmp(const char* a, const char* b, unsigned short n);

    // The value of one hexadecimal digit of either case; -1 for any other character.
    static int HexDigitValue(int c);

private:
    static void DecodeRange(const std::string& text, size_t begin, size_t end, std::string& out);
};
