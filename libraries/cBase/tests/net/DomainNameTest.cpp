// Domain names: case-blind comparison, labels, filler labels, validity and the packed form.

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Binary.h"
#include "DomainName.h"

TEST(DomainNameCompare, CaseBlind)
{
    const DomainName a("Host.Example");
    const DomainName b("host.example");
    EXPECT_TRUE(a == b);
    // Equal names must not be less than each other in either direction; std::set relies on this to
    // recognise duplicates.
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_TRUE(DomainName("abc") < DomainName("abcd"));
    EXPECT_FALSE(DomainName("abcd") < DomainName("abc"));
    EXPECT_TRUE(DomainName("") == DomainName());
    EXPECT_FALSE(DomainName("") == DomainName("a"));
    // Bytes above 0x7f order as unsigned.
    EXPECT_TRUE(DomainName("z") < DomainName("\xc3"));
    // The first two names differ only in case and count as one entry, which leaves two.
    std::set<DomainName> names = {DomainName("A.b"), DomainName("a.B"), DomainName("c")};
    EXPECT_EQ(names.size(), 2u);
    // The name as written is kept.
    EXPECT_EQ(static_cast<const std::string&>(a), "Host.Example");
    // The casts to std::string make the comparison exact. The comparison of DomainName itself
    // ignores case and would hide a change of letters.
    EXPECT_EQ(static_cast<const std::string&>(a.GetLowerCase()), "host.example");
}

TEST(DomainNameCompare, ChangeThroughTheStringIsSeen)
{
    DomainName a("one.tld");
    // The assignment goes through the std::string base, past the members of DomainName. The
    // comparison must therefore work from the present text and not from a lower-case form made
    // earlier.
    static_cast<std::string&>(a) = "TWO.tld";
    EXPECT_TRUE(a == DomainName("two.TLD"));
    DomainName copy(a);
    copy.append("x");
    EXPECT_TRUE(copy == DomainName("two.tldX"));
    // GetTopLevel uses the copy as it stands.
    DomainName c("a.Com");
    // The label comes back in lower case although the name was written with a capital.
    EXPECT_EQ(c.GetTopLevel(), "com");
    // Without a dot the whole name is its own top level.
    EXPECT_EQ(DomainName("local").GetTopLevel(), "local");
}

TEST(DomainNameLabels, SplitName)
{
    std::vector<DomainName> labels;
    // The labels come out from right to left, so the top level is at index 0.
    DomainName("a.b.c").SplitName(labels);
    ASSERT_EQ(labels.size(), 3u);
    EXPECT_EQ(static_cast<const std::string&>(labels[0]), "c");
    EXPECT_EQ(static_cast<const std::string&>(labels[1]), "b");
    EXPECT_EQ(static_cast<const std::string&>(labels[2]), "a");
    // The vector still holds three labels from the call before; a size of 1 shows that SplitName
    // clears it first.
    DomainName("single").SplitName(labels);
    ASSERT_EQ(labels.size(), 1u);
    EXPECT_EQ(static_cast<const std::string&>(labels[0]), "single");
    // Two dots in a row give an empty label between them, which is kept.
    DomainName("a..b").SplitName(labels);
    ASSERT_EQ(labels.size(), 3u);
    EXPECT_EQ(static_cast<const std::string&>(labels[1]), "");
}

TEST(DomainNameLabels, Wildcards)
{
    // The argument is the number of labels wanted. The name has two, so two "*" labels go in
    // front. Names with that many labels or more stay as they are.
    EXPECT_EQ(static_cast<const std::string&>(DomainName("user.tld").GetFullWildcarded(4)), "*.*.user.tld");
    EXPECT_EQ(static_cast<const std::string&>(DomainName("a.b.c.d").GetFullWildcarded(4)), "a.b.c.d");
    EXPECT_EQ(static_cast<const std::string&>(DomainName("a.b.c.d.e").GetFullWildcarded(4)), "a.b.c.d.e");
    EXPECT_EQ(static_cast<const std::string&>(DomainName("tld").GetFullWildcarded(1)), "tld");
}

TEST(DomainNameLabels, FillerLabels)
{
    // Leading "_" labels are left out, here both of them.
    EXPECT_STREQ(DomainName("_._.user.tld").c_str(), "user.tld");
    EXPECT_STREQ(DomainName("_.a.b.c").c_str(), "a.b.c");
    EXPECT_STREQ(DomainName("x._.y").c_str(), "x._.y");
    // Of three leading fillers two go and the third stays.
    EXPECT_STREQ(DomainName("_._._.z").c_str(), "_.z");
    const DomainName special("_.a.b.c");
    EXPECT_TRUE(special.IsValid());
    EXPECT_FALSE(special.IsNotSpecial());
    EXPECT_TRUE(DomainName("a.b").IsNotSpecial());
    EXPECT_TRUE(DomainName::HasSpecialName("_.x"));
    // Only a filler at the front makes a name special.
    EXPECT_FALSE(DomainName::HasSpecialName("x._"));
}

TEST(DomainNameValid, Characters)
{
    EXPECT_FALSE(DomainName::IsValidName("a b"));
    EXPECT_FALSE(DomainName::IsValidName("a/b"));
    EXPECT_TRUE(DomainName::IsValidName("a_b.c-1"));
    EXPECT_TRUE(DomainName::IsValidName(""));
    const DomainName bad("has space");
    EXPECT_FALSE(bad.IsValid());
    EXPECT_FALSE(bad.IsNotSpecial());
    const DomainName empty;
    EXPECT_TRUE(empty.IsValid());
    // An empty name is valid, yet IsNotSpecial is false for it, as it is for the invalid name
    // above. A false result therefore does not prove that there is a filler label.
    EXPECT_FALSE(empty.IsNotSpecial());
}

TEST(DomainNamePack, ReadsOneString)
{
    const unsigned char bytes[] = {'U', 's', 'e', 'r', '.', 'T', 'l', 'd', 0,  // the name and its NUL
                                   'n', 'e', 'x', 't', 0};                    // the next field
    Binary b(bytes, sizeof(bytes));
    DomainName name("old");
    EXPECT_FALSE(name.UnPack(b));
    EXPECT_EQ(static_cast<const std::string&>(name), "User.Tld");
    EXPECT_TRUE(name == DomainName("user.tld"));
    // Five bytes are left, "next" and its NUL, so the read stopped right after the first NUL and
    // the following field is untouched.
    EXPECT_EQ(b.ReadAvail(), 5u);

    Binary out;
    // The name is written from its own text, so the capitals survive the way out and back.
    out.WriteString(name, false);
    DomainName back;
    EXPECT_FALSE(back.UnPack(out));
    EXPECT_EQ(static_cast<const std::string&>(back), "User.Tld");
}

TEST(DomainNamePack, MissingNulFails)
{
    // The blank is there on purpose: an untouched empty name would count as valid, so the last
    // check shows that the text was taken over although UnPack failed.
    const unsigned char bytes[] = {'a', ' ', 'b'};
    Binary b(bytes, sizeof(bytes));
    DomainName name;
    EXPECT_TRUE(name.UnPack(b));
    EXPECT_FALSE(name.IsValid());  // the flags follow what was read
}
