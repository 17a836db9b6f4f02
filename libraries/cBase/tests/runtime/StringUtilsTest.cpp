/*
 * Pins down the exact results of in-place replacement, URL encoding and decoding, case-blind
 * comparison, and methodName, which cuts a function signature down to its qualified name plus
 * "()". Most checks are table rows run through a loop that prints the row's name on a mismatch.
 * The encoder and decoder are also joined in a round trip over all 256 byte values.
 */
#include "StringUtils.h"
#include "methodName.h"

#include <gtest/gtest.h>

namespace {

// Text that was put in is not searched again: "aaa" with a replaced by aa ends at six letters.
// Replace changes its argument, so each row works on a copy.
TEST(StringUtilsReplace, Table)
{
    struct Case {
        const char* name;
        std::string text, from, to, want;
    } cases[] = {
        {"every occurrence", "a-b-c", "-", "+", "a+b+c"},
        {"from inside to does not loop", "aaa", "a", "aa", "aaaaaa"},
        {"empty from changes nothing", "abc", "", "x", "abc"},
        {"longer replacement", "x.y", ".", "::", "x::y"},
        {"to empty removes", "a--b", "-", "", "ab"},
        {"no occurrence", "abc", "z", "y", "abc"},
    };
    for (const auto& c : cases) {
        std::string t = c.text;
        StringUtils::Replace(t, c.from, c.to);
        EXPECT_EQ(t, c.want) << c.name;
    }
}

// Escapes use lower-case hex digits, and a blank becomes %20, not a plus, which fits the decoder
// leaving plus alone. The NUL row gives its length because a plain literal would end at that byte.
TEST(StringUtilsUrl, EncodeTable)
{
    struct Case {
        const char* name;
        std::string text, want;
    } cases[] = {
        {"blank", " ", "%20"},
        {"tilde", "~", "%7e"},
        {"high byte", "\xe9", "%e9"},
        {"kept marks", "!*$'(),-./:;_", "!*$'(),-./:;_"},
        {"letters digits", "AZaz09", "AZaz09"},
        {"empty", "", ""},
        {"nul byte", std::string("\0", 1), "%00"},
        {"the fifteen reserved", "\"#%&+<=>?@[\\]^`", "%22%23%25%26%2b%3c%3d%3e%3f%40%5b%5c%5d%5e%60"},
        {"braces bar del", "{|}\x7f", "%7b%7c%7d%7f"},
        {"query", "a b&c=d", "a%20b%26c%3dd"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StringUtils::EncodeToUrl(c.text), c.want) << c.name;
}

TEST(StringUtilsUrl, EncodeEveryByteRoundTrips)
{
    std::string all;
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<char>(i));
    // '%' is itself escaped, so the decoder cannot take a literal one for the start of an escape.
    // The size comes to 75 + 543 = 618.
    std::string enc = StringUtils::EncodeToUrl(all);
    EXPECT_EQ(StringUtils::DecodeUrl(enc), all);
    // 26 + 26 + 10 + 13 bytes stand for themselves, the other 181 take three characters.
    EXPECT_EQ(enc.size(), 75u + 181u * 3u);
}

// Malformed escapes are not rejected. In "%41%zz" the first gives 0x41 and the second, without a
// hex digit, gives it again. In "%4g!" the 4 counts, the g is swallowed and the "!" stays.
TEST(StringUtilsUrl, DecodeTable)
{
    struct Case {
        const char* name;
        std::string text, want;
    } cases[] = {
        {"plus stays", "a+b", "a+b"},
        {"escape", "%41%62", "Ab"},
        {"upper-case digits", "%4A%4a", "JJ"},
        {"single digit at end", "x%4", std::string("x\x04", 2)},
        {"percent at end repeats nothing", "x%", std::string("x\0", 2)},
        {"non-hex repeats the previous byte", "%41%zz", "AA"},
        {"non-hex first gives 0", "%zzq", std::string("\0q", 2)},
        {"digits at the start only", "%4g!", std::string("\x04!", 2)},
        {"two characters are consumed", "%4142", "A42"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StringUtils::DecodeUrl(c.text), c.want) << c.name;
}

// The numbers are start and count. Range (1, 2) of "ab%41cd" covers "b%", yet the escape still
// takes its digits 4 and 1 from behind the range, giving "bA".
TEST(StringUtilsUrl, DecodeRange)
{
    // Range inside the text.
    EXPECT_EQ(StringUtils::DecodeUrl("ab%41cd", 1, 2), "bA");  // escape reaches behind the range
    // Starting behind the '%' leaves 41 as plain text.
    EXPECT_EQ(StringUtils::DecodeUrl("ab%41cd", 3, 4), "41cd");
    EXPECT_EQ(StringUtils::DecodeUrl("abc", 0, 3), "abc");
    // Text shorter than start + count.
    EXPECT_EQ(StringUtils::DecodeUrl("abc", 1, 3), "");
    EXPECT_EQ(StringUtils::DecodeUrl(nullptr, 0, 0), "");
    // Escape at the very end of the text is cut by the text's end.
    EXPECT_EQ(StringUtils::DecodeUrl("a%4", 1, 2), std::string("\x04", 1));
}

TEST(StringUtilsCompare, Strncasecmp)
{
    EXPECT_EQ(StringUtils::Strncasecmp("Hello", "hELLO", 5), 0);
    EXPECT_EQ(StringUtils::Strncasecmp("abcX", "ABCy", 3), 0);  // only n characters count
    EXPECT_EQ(StringUtils::Strncasecmp("abc", "abd", 0), 0);
    EXPECT_EQ(StringUtils::Strncasecmp("abc", "abd", 3), 'c' - 'd');
    // The result is the difference of the lower-cased bytes, 98 - 97 = 1. The raw bytes would give
    // 66 - 97 = -31 and turn the order round.
    EXPECT_EQ(StringUtils::Strncasecmp("B", "a", 1), 'b' - 'a');
    EXPECT_EQ(StringUtils::Strncasecmp("ab", "ab", 10), 0);     // ends at the shared NUL
    EXPECT_EQ(StringUtils::Strncasecmp("ab", "abc", 10), 0 - 'c');
    // 233 - 97 = 136; as a signed char the first byte would be -23 and sort before the letter.
    EXPECT_EQ(StringUtils::Strncasecmp("\xe9", "a", 1), 0xe9 - 'a');  // bytes are unsigned
}

// Each result is the text between the last blank before the first parenthesis and that
// parenthesis, so the blank inside "std::map<int, int>" does no harm.
TEST(MethodName, Table)
{
    struct Case {
        const char* name;
        std::string sig, want;
    } cases[] = {
        {"static with params", "static void AppMonitor::EnableMonitor(const std::string &)",
         "AppMonitor::EnableMonitor()"},
        {"virtual", "virtual bool pPlatformService::Stop()", "pPlatformService::Stop()"},
        {"template return type", "std::map<int, int> Foo::Bar(int, char)", "Foo::Bar()"},
        {"no parenthesis", "int something", "something()"},
        {"bare name", "main", "main()"},
        {"empty", "", "()"},
        {"blank inside params ignored", "void f(int a, int b)", "f()"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(methodName(c.sig), c.want) << c.name;
}

// Sits in the unnamed namespace so that the compiler's signature carries a namespace part, and
// takes a parameter so that there is a list to drop.
struct Probe {
    static std::string Name(const std::string&) { return methodName(__PRETTY_FUNCTION__); }
    virtual ~Probe() = default;
};

TEST(MethodName, FromCompiler)
{
    // The compiler spells "static std::string {anonymous}::Probe::Name(const std::string&)".
    EXPECT_EQ(Probe::Name(""), "{anonymous}::Probe::Name()");
}

} // namespace
