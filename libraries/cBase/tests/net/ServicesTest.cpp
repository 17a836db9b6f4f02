// Service-access rights: bits, rights, device class, packed form and both text forms.

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Binary.h"
#include "BaseOsUtils.h"
#include "Services.h"
#include "TestSupport.h"

namespace {

// GetTotalSize counts the header too, so the range from kHeaderSize up to it is just what Pack
// wrote.
std::vector<unsigned char> Payload(const Binary& b)
{
    return std::vector<unsigned char>(b.GetData() + Binary::kHeaderSize, b.GetData() + b.GetTotalSize());
}

// The stream operator follows the object's own mFormat, so the format is set on a copy and the
// caller's object stays as it was.
std::string Letters(const Services& s)
{
    Services copy(s);
    copy.mFormat = Services::LETTERS;
    std::ostringstream os;
    os << copy;
    return os.str();
}

// Works like Letters, but the text shows the highest byte first, so byte 0 is the last two digits.
std::string Hex(const Services& s)
{
    Services copy(s);
    copy.mFormat = Services::HEX;
    std::ostringstream os;
    os << copy;
    return os.str();
}

}  // namespace

TEST(ServicesBits, Limits)
{
    Services s;
    // Valid bits are 0 to 1031, which is 129 bytes. Beyond that TestBit gives false and SetBit
    // changes nothing, not even the size, as the empty hex text shows.
    EXPECT_FALSE(s.TestBit(1032));
    s.SetBit(true, 1032);
    EXPECT_FALSE(s.TestBit(1032));
    EXPECT_EQ(Hex(s), "");
    s.SetBit(true, 1031);
    EXPECT_TRUE(s.TestBit(1031));
    s.SetBit(false, 1031);
    EXPECT_FALSE(s.TestBit(1031));

    s.SetAccess(true, 255);
    // The access bit of service n is 8 + 4 * n: one byte of global flags, then four bits per
    // service. For 255 that is 1028, so its four bits end exactly at the last valid bit, 1031.
    EXPECT_TRUE(s.TestBit(1028));
    Services t;
    t.SetAccess(true, 256);
    // Service 256 would need bit 1032, so the call has no effect and the set still equals a fresh
    // one.
    EXPECT_FALSE(t != Services());
    t.SetAccess(true, 0);  // refused
    EXPECT_FALSE(t != Services());
}

TEST(ServicesPack, EmptyAndOneRight)
{
    Services empty;
    Binary b;
    empty.Pack(b);
    EXPECT_EQ(Payload(b), (std::vector<unsigned char>{0x00, 0x00}));  // u16 count 0
    // The class letter is printed even for an empty set, because computer is the class with no
    // bits set.
    EXPECT_EQ(Letters(empty), "l");
    EXPECT_EQ(Hex(empty), "");

    Services one;
    one.SetAccess(true, 1);
    Binary b1;
    one.Pack(b1);
    const std::vector<unsigned char> expected = {
        0x02, 0x00,  // u16 count: two bytes
        0x00,        // byte 0: no global flags, class computer
        0x10,        // byte 1: service 1 access (high nibble, bit 0)
    };
    EXPECT_EQ(Payload(b1), expected);
    // The first field holds the global flags and the class; the fields after it are services 0, 1
    // and so on. Service 0 is empty here, hence the two commas.
    EXPECT_EQ(Letters(one), "l,,a");
    EXPECT_EQ(Hex(one), "1000");

    Services back;
    // A bit set beforehand shows that UnPack replaces the old content instead of adding to it; it
    // returns false on success.
    back.SetBit(true, 100);
    EXPECT_FALSE(back.UnPack(b1));
    EXPECT_FALSE(back != one);
}

TEST(ServicesText, LettersRoundTrip)
{
    // An empty field still counts as a service, so in "l,,,,a" the right belongs to service 3.
    for (const char* text : {"is,,a,av", "l,,a", "l", "ivetbs,,avd,,d,v", "mq,", "cx3d", "l,,,,a"}) {
        Services s(text, Services::LETTERS);
        EXPECT_EQ(Letters(s), text);
    }
    const Services s("is,,a,av", Services::LETTERS);
    EXPECT_EQ(s.GetDeviceType(), Services::SERVER);
    EXPECT_TRUE(s.TestBit(0));       // i
    EXPECT_TRUE(s.TestBit(12));      // service 1 access
    EXPECT_TRUE(s.TestBit(16));      // service 2 access
    EXPECT_TRUE(s.TestBit(17));      // service 2 VPN only
    EXPECT_FALSE(s.TestBit(13));
    // Highest byte first: 0x03 is bits 16 and 17, 0x10 is bit 12, and 0x61 is the i flag in bit 0
    // plus the server class in bits 5 and 6.
    EXPECT_EQ(Hex(s), "0310" "61");
}

TEST(ServicesText, LettersStopAtOtherCharacters)
{
    std::istringstream is("is,,a zzz");
    Services s;
    is >> s;
    // Reading ends at the blank without consuming it, so the caller can go on with the rest of the
    // stream.
    EXPECT_EQ(Letters(s), "is,,a");
    std::string rest;
    std::getline(is, rest);
    EXPECT_EQ(rest, " zzz");

    std::istringstream none("hello");
    Services t;
    // The right set here must be gone after the read: text without a usable first letter gives an
    // empty set and leaves the stream where it was.
    t.SetAccess(true, 3);
    none >> t;
    EXPECT_EQ(Letters(t), "l");
    EXPECT_EQ(none.peek(), 'h');

    // A letter in the field of service 0 is refused; the rest still applies.
    Services u(",a,a", Services::LETTERS);
    EXPECT_EQ(Letters(u), "l,,a");
}

TEST(ServicesText, ExtensionShiftsServices)
{
    // x2: two extra global bytes, so service 1 sits in byte 3.
    Services s("lx2,,a", Services::LETTERS);
    // Service 1 normally has its access at bit 12; the two extra bytes move it by 16 to bit 28,
    // which is 0x10 in byte 3.
    EXPECT_TRUE(s.TestBit(8 + 16 + 4));
    EXPECT_EQ(Hex(s), "10002080");
    EXPECT_EQ(Letters(s), "lx2,,a");
}

TEST(ServicesText, HexForm)
{
    Services s("1000", Services::HEX);
    EXPECT_EQ(Letters(s), "l,,a");
    Services three("310061", Services::HEX);  // byte 2 = 0x31, byte 1 = 0x00, byte 0 = 0x61
    EXPECT_EQ(three.GetDeviceType(), Services::SERVER);
    EXPECT_TRUE(three.TestBit(16));
    EXPECT_EQ(Hex(three), "310061");
    Services padded("a10", Services::HEX);  // odd length: read as "0a10"
    EXPECT_EQ(Hex(padded), "0a10");
    // Byte 0 is 0x10, which is bit 4; byte 1 is 0x0a, which is bits 9 and 11.
    EXPECT_TRUE(padded.TestBit(4));
    EXPECT_TRUE(padded.TestBit(9));
    EXPECT_TRUE(padded.TestBit(11));
    Services tiny("5", Services::HEX);  // "05": one byte
    EXPECT_EQ(Hex(tiny), "05");
    Services nothing("", Services::HEX);
    EXPECT_EQ(Hex(nothing), "");
    // More than 258 digits: only the last 258 count.
    const std::string longText = "ff" + std::string(256, '0') + "01";
    // 258 digits are the 129 bytes a set can hold. This text has 260, so the leading "ff" falls
    // away, and the zero bytes above the last one are not printed.
    Services capped(longText, Services::HEX);
    EXPECT_EQ(Hex(capped), "01");
}

TEST(ServicesClass, DeviceTypes)
{
    Services s;
    EXPECT_EQ(s.GetDeviceType(), Services::COMPUTER);
    s.SetDeviceType(Services::MOBILE);
    EXPECT_EQ(s.GetDeviceType(), Services::MOBILE);
    EXPECT_EQ(Letters(s), "m");
    s.SetDeviceType(Services::CLOUD);
    EXPECT_EQ(s.GetDeviceType(), Services::CLOUD);
    s.SetDeviceType(Services::SERVER);
    EXPECT_EQ(s.GetDeviceType(), Services::SERVER);
    // A value outside the enumeration falls back to computer, so the server class set before does
    // not remain.
    s.SetDeviceType(static_cast<Services::DeviceType>(9));
    EXPECT_EQ(s.GetDeviceType(), Services::COMPUTER);
    EXPECT_EQ(Services::EnumAsString(Services::COMPUTER), "computer");
    EXPECT_EQ(Services::EnumAsString(Services::MOBILE), "mobile");
    EXPECT_EQ(Services::EnumAsString(Services::CLOUD), "cloud");
    EXPECT_EQ(Services::EnumAsString(Services::SERVER), "server");
    EXPECT_EQ(Services::EnumAsString(static_cast<Services::DeviceType>(4)), "");
}

TEST(ServicesOps, OrCopyAndDebug)
{
    Services a("l,,a", Services::LETTERS);
    Services b("s,,,v", Services::LETTERS);
    // The class bits are combined as well: computer has none, so the result takes the server class
    // of b.
    a |= b;
    EXPECT_EQ(Letters(a), "s,,a,v");
    Services c = a;
    EXPECT_FALSE(c != a);
    c.Clear();
    EXPECT_EQ(Letters(c), "l");
    std::ostringstream os;
    // Printing a after c was cleared also shows that the copy shares no storage with it.
    a.DebugPrint(os, "  ");
    EXPECT_EQ(os.str(), "  services = s,,a,v\n");
    std::ostringstream flags;
    Services("ivq,,a", Services::LETTERS).DumpGlobalFlags(flags);
    // The class letter stands between the flags, before q, and the service fields are left out.
    EXPECT_EQ(flags.str(), "ivlq");
}

TEST(ServicesPack, CountAboveMaximum)
{
    // 130 is one more than the 129 bytes a set can hold. UnPack keeps what fits but must still
    // consume the surplus byte, or the next field would be read from the wrong position.
    std::vector<unsigned char> bytes = {0x82, 0x00};  // u16 count 130
    for (int i = 0; i < 130; ++i) {
        bytes.push_back(static_cast<unsigned char>(i == 1 ? 0x10 : 0));
    }
    bytes.insert(bytes.end(), {0x2a, 0x00, 0x00, 0x00});  // the next field: u32 42
    Binary b(bytes.data(), static_cast<unsigned int>(bytes.size()));
    Services s;
    EXPECT_FALSE(s.UnPack(b));
    EXPECT_EQ(Letters(s), "l,,a");
    unsigned int next = 0;
    b.ReadULong(next);
    EXPECT_EQ(next, 42u);
}

TEST(ServicesPack, Truncated)
{
    const unsigned char bytes[] = {0x03, 0x00, 0x61, 0x10};  // count 3, only two bytes follow
    // The prefixes cover a missing count, half a count, and a count of 3 followed by no, one or
    // two bytes; UnPack reports failure for each.
    for (unsigned int n = 0; n <= sizeof(bytes); ++n) {
        Binary b(bytes, n);
        Services s;
        EXPECT_TRUE(s.UnPack(b)) << n;
    }
}

namespace {

// A file that cannot be opened gives an empty vector, which then fails the comparison with the
// expected bytes.
std::vector<unsigned char> FileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

// The path is built from HOME at the time of the call, so HOME must be set and the test's TempHome
// has to exist first. The hive is made the default before the value is written to it.
void SetDeviceTypeSetting(const std::string& value)
{
    const std::string hive = std::string(getenv("HOME")) + "/.tavoria/HKCU_registry.ini";
    BaseOsUtils::SetDefaultHKey(hive);
    BaseOsUtils::SetRegistryString(hive, BaseOsUtils::ConnectionSettingsKey, "DeviceType", value);
}

}  // namespace

TEST(ServicesCache, WriteAndRead)
{
    testsupport::TempHome home;
    const Services s("is,,a,av", Services::LETTERS);
    // As with UnPack, false means success.
    EXPECT_FALSE(s.WriteToCache("acme"));
    const std::string path = home.Path() + "/.tavoria/cache/svc-lic-acme";
    const std::vector<unsigned char> expected = {
        0x0d, 0x00, 0x00, 0x00,  // block length 13, header included
        0x00, 0x00,              // flags
        0x0b, 0x00,              // format version 11
        0x03, 0x00,              // u16 count 3
        0x61, 0x10, 0x03,        // bytes 0 to 2 of the set
    };
    EXPECT_EQ(FileBytes(path), expected);

    Services back;
    EXPECT_FALSE(back.ReadFromCache("acme"));
    EXPECT_FALSE(back != s);
    std::ostringstream os;
    // Printed directly and not through Letters, so this also checks that a set read from the cache
    // has the letter format.
    os << back;
    EXPECT_EQ(os.str(), "is,,a,av");

    Services untouched("m", Services::LETTERS);
    // A missing file is not an error: the call reports success and the set keeps its earlier
    // content.
    EXPECT_FALSE(untouched.ReadFromCache("missing"));
    EXPECT_EQ(untouched.GetDeviceType(), Services::MOBILE);

    // An empty name writes nothing.
    EXPECT_FALSE(s.WriteToCache(""));
    struct stat st {};
    EXPECT_NE(stat((home.Path() + "/.tavoria/cache/svc-lic-").c_str(), &st), 0);
}

TEST(ServicesCache, NamesStayInsideTheCacheFolder)
{
    testsupport::TempHome home;
    const Services s("l,,a", Services::LETTERS);
    // Names that would lead out of the folder are refused with true, and the checks below look for
    // a file in the places they could have reached.
    EXPECT_TRUE(s.WriteToCache("../escape"));
    EXPECT_TRUE(s.WriteToCache(".."));
    struct stat st {};
    EXPECT_NE(stat((home.Path() + "/.tavoria/escape").c_str(), &st), 0);
    EXPECT_NE(stat((home.Path() + "/.tavoria/svc-lic-../escape").c_str(), &st), 0);
    Services t;
    // Reading differs from writing here: such a name gives false, like a missing file, and the set
    // stays empty.
    EXPECT_FALSE(t.ReadFromCache("../../etc/passwd"));
    EXPECT_FALSE(t != Services());
}

TEST(ServicesCache, DamagedFileFails)
{
    testsupport::TempHome home;
    testsupport::MustShell("mkdir -p '" + home.Path() + "/.tavoria/cache'");
    // A whole block whose set claims 5 bytes and holds 1.
    const unsigned char bytes[] = {0x0b, 0, 0, 0, 0, 0, 0x0b, 0, 0x05, 0x00, 0x61};
    // The block length 11 matches the data (8 header, 2 count, 1 content), so only the count
    // inside is wrong. The temporary stream closes at the end of this statement, so the bytes are
    // on file before the read.
    std::ofstream(home.Path() + "/.tavoria/cache/svc-lic-bad", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes), sizeof(bytes));
    Services s;
    EXPECT_TRUE(s.ReadFromCache("bad"));
}

TEST(ServicesDeviceType, FromTheSettings)
{
    testsupport::TempHome home;
    // mDeviceType is static and outlives each test; text kept from earlier would be used instead
    // of this home's settings.
    Services::mDeviceType.clear();
    Services s;
    s.SetDeviceType();  // no value: computer, and an empty value is written back
    EXPECT_EQ(s.GetDeviceType(), Services::COMPUTER);
    EXPECT_EQ(Services::mDeviceType, "");

    SetDeviceTypeSetting("SERVER");
    Services t;
    // The kept text is still empty, so the settings are read again. Upper case is accepted, and
    // the text is kept as written.
    t.SetDeviceType();
    EXPECT_EQ(t.GetDeviceType(), Services::SERVER);
    EXPECT_EQ(Services::mDeviceType, "SERVER");

    // A kept text is not read again.
    SetDeviceTypeSetting("mobile");
    Services u;
    u.SetDeviceType();
    EXPECT_EQ(u.GetDeviceType(), Services::SERVER);

    // A text that names no type is cleared and gives computer.
    Services::mDeviceType = "Laptop";
    // Starting as a server makes the change to computer visible.
    Services v("s", Services::LETTERS);
    v.SetDeviceType();
    EXPECT_EQ(v.GetDeviceType(), Services::COMPUTER);
    EXPECT_EQ(Services::mDeviceType, "");
    Services::mDeviceType.clear();
}

TEST(ServicesDeviceType, MyDeviceTypeMixedCaseIsNotRecognised)
{
    testsupport::TempHome home;
    SetDeviceTypeSetting("Laptop");
    EXPECT_EQ(Services::GetMyDeviceType(), Services::COMPUTER);
    // The text was not empty, so it is never read again.
    SetDeviceTypeSetting("server");
    EXPECT_EQ(Services::GetMyDeviceType(), Services::COMPUTER);
}
