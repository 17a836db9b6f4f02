/*
 * Checks the text key made from a domain name and a certificate id: the name in lower case, then a
 * plus sign and the id in hex unless the id is 0. The tests go from name and id to text, then from
 * packed text through UnPack and ParseName back to name and id, and last compare whole keys.
 */
#include "Binary.h"
#include "CompositeCertName.h"

#include <gtest/gtest.h>

TEST(CompositeCertName, TextForms)
{
    struct Case {
        const char* name;
        unsigned certId;
        const char* text;
    } cases[] = {
        {"Dev.User1.Acme.Tcom", 0, "dev.user1.acme.tcom"},
        {"Dev.User1.Acme.Tcom", 0x1f, "dev.user1.acme.tcom+1f"},
        {"Dev.User1.Acme.Tcom", 0xffffffffu, "dev.user1.acme.tcom+ffffffff"},
        {"a", 0xabc, "a+abc"},
        {"_._.Filler.Tcom", 2, "_._.filler.tcom+2"},  // filler labels are part of the key
        {"", 0, ""},
        {"", 1, "+1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(CompositeCertName(DomainName(c.name), c.certId).GetStr(), c.text);
        // The key of a name given as text is the same.
        EXPECT_EQ(CompositeCertName::OfName(c.name, c.certId).GetStr(), c.text);
    }
}

TEST(CompositeCertName, ParseName)
{
    struct Case {
        const char* text;
        const char* name;
        unsigned certId;
    } cases[] = {
        {"dev.user1.acme.tcom", "dev.user1.acme.tcom", 0},
        {"dev.user1.acme.tcom+1f", "dev.user1.acme.tcom", 0x1f},
        {"dev.user1.acme.tcom+", "dev.user1.acme.tcom", 0},
        {"dev.user1.acme.tcom+zz", "dev.user1.acme.tcom", 0},   // no hex digit
        {"dev.user1.acme.tcom+12g4", "dev.user1.acme.tcom", 0x12},  // leading run only
        {"a+b+c", "a", 0xb},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Binary b(false);
        b.WriteString(c.text, false);
        CompositeCertName key;
        // UnPack returns true on failure, so false here means the text was read. GetStr must then
        // give it back unchanged, even with a tail such as +zz that ParseName drops.
        ASSERT_FALSE(key.UnPack(b));
        EXPECT_EQ(key.GetStr(), c.text);
        DomainName name;
        // Starts at 99 so that a row expecting 0 passes only if ParseName writes the id.
        unsigned id = 99;
        key.ParseName(name, id);
        EXPECT_EQ(static_cast<const std::string&>(name), c.name);
        EXPECT_EQ(id, c.certId);
    }
    // Built from a mixed-case name, it parses back lower case.
    DomainName name;
    unsigned id = 0;
    CompositeCertName(DomainName("Dev.User1.Acme.Tcom"), 0x1f).ParseName(name, id);
    EXPECT_EQ(static_cast<const std::string&>(name), "dev.user1.acme.tcom");
    EXPECT_EQ(id, 0x1fu);
}

TEST(CompositeCertName, OrderAndDamage)
{
    // The name decides before the id: id 1 of a.b.c.d still sorts ahead of id 0 of a.b.c.e.
    const CompositeCertName a(DomainName("a.b.c.d"), 0), b(DomainName("a.b.c.d"), 1), c(DomainName("a.b.c.e"), 0);
    EXPECT_TRUE(a < b);
    EXPECT_TRUE(b < c);
    EXPECT_FALSE(c < a);
    EXPECT_TRUE(CompositeCertName(DomainName("A.B.C.D"), 0) == a);
    const unsigned char noNul[] = {'a', '.', 'b'};
    // Three bytes with no closing NUL, so UnPack has to report failure by returning true.
    Binary cut(noNul, 3);
    CompositeCertName key;
    EXPECT_TRUE(key.UnPack(cut));
}
