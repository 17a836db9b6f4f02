// The status, metrics, notification and update-check messages: their packed forms written by
// hand, the optional trailing fields, the "Developer" setting of a notification poll, the float
// carried as text, and hostile lengths. PlatformStatusInfo is send-only and has no decoder.

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "AutoUpdateCheck.h"
#include "AutoUpdateResponse.h"
#include "BaseOsUtils.h"
#include "NotificationCheck.h"
#include "NotificationResponse.h"
#include "PlatformMetrics.h"
#include "PlatformStatusInfo.h"
#include "ProtocolTestSupport.h"
#include "RequestMetaData.h"
#include "SystemMail.h"
#include "TestSupport.h"

namespace {

using namespace prototest;

// A string in these tables stands for its characters plus one closing zero byte, so the
// 18-character sender name takes 19 bytes. Numbers run low byte first: 0x17 0x00 is type 23.
// Packing must give exactly these bytes and decoding must accept them, so a changed field order,
// width or byte order shows up here.
const Bytes kMetrics = Join({
    {0x17, 0x00, 0x01, 0x0b},  // type 23, version 1.11
    "dev.user1.reg.tcom",      // senderCommonName
    "{\"x\": 1}",              // mMetrics
});

const Bytes kCheck = Join({
    {0x6b, 0x00, 0x01, 0x0b},  // type 107, version 1.11
    "dev.user1.reg.tcom",      // senderCommonName
    {0x2a, 0x00, 0x00, 0x00},  // last 42
    {0x05, 0x00},              // mFixedValue 5
    {0x01},                    // mDeveloper
});
// Offset just past last: 4 header bytes, 19 for the name with its zero byte and 4 for last make
// 27. mFixedValue then fills bytes 27 and 28 and mDeveloper byte 29; a sender may leave these out.
const std::size_t kCheckAfterLast = 4 + 19 + 4;

const Bytes kNotification = Join({
    {0x6c, 0x00, 0x01, 0x0b},  // type 108, version 1.11
    "cs1.tavoria.reg.tcom",    // senderCommonName
    {0x07, 0x00, 0x00, 0x00},  // id 7
    "hello",                   // data
});

const Bytes kUpdateCheck = Join({
    {0x69, 0x00, 0x01, 0x0b},  // type 105, version 1.11
    "dev.user1.reg.tcom",      // senderCommonName
    "1.5",                     // version 1.5 as text
    "x86_64",                  // arch
    {'b'},                     // channel
    {'e'},                     // error
    "Olvesta",                 // app
});
// Offset just past channel: header 4, name 19, "1.5" 4, "x86_64" 7 and channel 1 make 35, each
// string counted with its zero byte. Only error and app lie beyond it.
const std::size_t kUpdateCheckAfterChannel = 4 + 19 + 4 + 7 + 1;

const Bytes kUpdateResponse = Join({
    {0x6a, 0x00, 0x01, 0x0b},  // type 106, version 1.11
    "cs1.tavoria.reg.tcom",    // senderCommonName
    {0x01},                    // ok
    "{}",                      // json
});

// The date is two 8-byte numbers, low byte first: 00 e1 f5 05 is 0x05f5e100, which is 100000000.
const Bytes kMail = Join({
    {0x6e, 0x00, 0x01, 0x0b},                         // type 110, version 1.11
    "cs1.tavoria.reg.tcom",                           // senderCommonName
    "dev.user1.reg.tcom",                             // to
    {0x00, 0xe1, 0xf5, 0x05, 0x00, 0x00, 0x00, 0x00},  // date: 100000000 s
    {0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  //   and 7 us
    "Hi",                                             // subject
    "Body",                                           // body
});

const Bytes kMetaData = Join({
    {0x60, 0x00, 0x01, 0x0b},  // type 96, version 1.11
    "dev.user1.reg.tcom",      // senderCommonName
    {0x02, 0x00},              // 2 requests
    "a.json",                  //
    "b.json",                  //
    {0x01},                    // mTrailingFlag
    "t",                       // mTrailingText
});

const Bytes kStatusInfo = Join({
    {0x37, 0x00, 0x01, 0x0b},  // type 55, version 1.11
    {0x02, 0x00, 0x00, 0x00},  // 2 entries, in name order
    "a.user1.reg.tcom",        //
    {0x01},                    //
    "b.user1.reg.tcom",        //
    {0x00},                    //
});

// Every cut inside the required fields is refused.
template <class Message>
void RefusesEveryCutBefore(const Bytes& bytes, std::size_t required) {
    // The prefixes run from 0 to required - 1 bytes, so the form of exactly `required` bytes is
    // not tried here; tests of messages with optional trailing fields decode that one themselves.
    // Passing the full size states that no field is optional.
    LogCapture log;
    for (std::size_t n = 0; n < required; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(Decode<Message>(Cut(bytes, n)), nullptr);
    }
}

TEST(PlatformMetrics, PacksToItsFieldTable) {
    Decoders();
    const PlatformMetrics m(SecureName("dev.user1.reg.tcom"), "{\"x\": 1}");
    EXPECT_EQ(Packed(m), kMetrics);
    auto d = Decode<PlatformMetrics>(kMetrics);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->senderCommonName, "dev.user1.reg.tcom");
    EXPECT_EQ(d->mMetrics, "{\"x\": 1}");
    RefusesEveryCutBefore<PlatformMetrics>(kMetrics, kMetrics.size());
}

// The default key is shared by the whole process, so the fixture points it at a settings file in a
// temporary home and puts the old one back. TearDown runs before the members are destroyed, so the
// key no longer names a path under home when home goes away.
class NotificationCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved = BaseOsUtils::GetDefaultHKey();
        BaseOsUtils::SetDefaultHKey(home.Path() + "/.tavoria/HKCU_registry.ini");
    }
    void TearDown() override { BaseOsUtils::SetDefaultHKey(saved); }
    testsupport::TempHome home;
    std::string saved;
};

TEST_F(NotificationCheckTest, TheDeveloperFlagComesFromTheSetting) {
    struct Case {
        bool set;
        unsigned int value;
        bool developer;
    };
    // The cases share one settings file and run in order. The case that leaves "Developer" unset
    // must stay first, because a value written by a later case remains for those after it. The
    // value 7 shows that the flag is not tied to the value 1.
    for (const Case& c : {Case{false, 0, false}, Case{true, 0, false}, Case{true, 1, true}, Case{true, 7, true}}) {
        SCOPED_TRACE(c.value);
        if (c.set)
            BaseOsUtils::SetRegistryULong(BaseOsUtils::GetDefaultHKey(), BaseOsUtils::ConnectionSettingsKey,
                                          "Developer", c.value);
        // The constructor reads the setting, so the message has to be made after the write above.
        const NotificationCheck m("dev.user1.reg.tcom");
        EXPECT_EQ(m.last, 0u);
        EXPECT_EQ(m.mFixedValue, 5);
        EXPECT_EQ(m.mDeveloper, c.developer);
    }
}

TEST(NotificationCheck, WholeAndShortForms) {
    Decoders();
    NotificationCheck m;
    m.senderCommonName = "dev.user1.reg.tcom";
    m.last = 42;
    m.mFixedValue = 5;
    m.mDeveloper = true;
    EXPECT_EQ(Packed(m), kCheck);
    auto d = Decode<NotificationCheck>(kCheck);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->last, 42u);
    EXPECT_EQ(d->mFixedValue, 5);
    EXPECT_TRUE(d->mDeveloper);

    // With 0 extra bytes the message ends at byte 27 and both trailing fields read as 0 and false.
    // With 2 it ends at byte 29, so mFixedValue arrives as 5 and only mDeveloper falls back to
    // false.
    for (std::size_t extra : {0, 2}) {
        SCOPED_TRACE(extra);
        auto s = Decode<NotificationCheck>(Cut(kCheck, kCheckAfterLast + extra));
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->last, 42u);
        EXPECT_EQ(s->mFixedValue, extra == 0 ? 0 : 5);
        EXPECT_FALSE(s->mDeveloper);
    }
    RefusesEveryCutBefore<NotificationCheck>(kCheck, kCheckAfterLast);
    LogCapture log;
    // An optional field may be missing as a whole but not in part: 28 bytes leave one byte of the
    // two-byte mFixedValue, and the decoder must give no message instead of a guessed value.
    EXPECT_EQ(Decode<NotificationCheck>(Cut(kCheck, kCheckAfterLast + 1)), nullptr);
    EXPECT_TRUE(log.Has(Log::ERR, "Caught Binary Exception in NotificationCheck::UnPackMessage") ||
                log.Has(Log::ERR, "NotificationCheck::UnPackMessage Binary Error"));
}

TEST(NotificationResponse, PacksToItsFieldTable) {
    Decoders();
    NotificationResponse m;
    m.senderCommonName = "cs1.tavoria.reg.tcom";
    m.id = 7;
    m.data = "hello";
    EXPECT_EQ(Packed(m), kNotification);
    auto d = Decode<NotificationResponse>(kNotification);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->id, 7u);
    EXPECT_EQ(d->data, "hello");
    RefusesEveryCutBefore<NotificationResponse>(kNotification, kNotification.size());
}

TEST(AutoUpdateCheck, CarriesItsVersionAsText) {
    Decoders();
    AutoUpdateCheck m;
    m.senderCommonName = "dev.user1.reg.tcom";
    // 1.5 has an exact binary form, so it survives the trip through text unchanged and can be
    // compared with EXPECT_EQ below.
    m.version = 1.5f;
    m.arch = "x86_64";
    m.channel = 'b';
    m.error = 'e';
    m.app = "Olvesta";
    EXPECT_EQ(Packed(m), kUpdateCheck);
    auto d = Decode<AutoUpdateCheck>(kUpdateCheck);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->version, 1.5f);
    EXPECT_EQ(d->arch, "x86_64");
    EXPECT_EQ(d->channel, 'b');
    EXPECT_EQ(d->error, 'e');
    EXPECT_EQ(d->app, "Olvesta");

    // Older senders stop after the channel.
    auto old = Decode<AutoUpdateCheck>(Cut(kUpdateCheck, kUpdateCheckAfterChannel));
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(old->error, 0);
    EXPECT_TRUE(old->app.empty());
    RefusesEveryCutBefore<AutoUpdateCheck>(kUpdateCheck, kUpdateCheckAfterChannel);

    struct Case {
        const char* text;
        float value;
    };
    // Text that is no number, such as "abc", does not refuse the message; the version just reads
    // as 0.
    for (const Case& c : {Case{"abc", 0.0f}, Case{"", 0.0f}, Case{"2.25", 2.25f}, Case{"1.1234567", 1.12346f}}) {
        SCOPED_TRACE(c.text);
        // This message ends right after channel, the shortest form that decodes, so only the
        // version text differs between the cases.
        const Bytes bytes = Join({{0x69, 0x00, 0x01, 0x0b}, "s.user1.reg.tcom", c.text, "a", {'b'}});
        auto v = Decode<AutoUpdateCheck>(bytes);
        ASSERT_NE(v, nullptr);
        // A tolerance is needed because the parsed text may keep more digits than the expected
        // value: 1.1234567 and 1.12346 differ by about 0.0000033, which is within 0.00001.
        EXPECT_NEAR(v->version, c.value, 1e-5);
    }
    // At most six significant digits travel.
    m.version = 1.1234567f;
    const Bytes packed = Packed(m);
    // The version text starts at byte 23, after the 4-byte header and the 19-byte name. "1.12346"
    // is 7 characters, so with its zero byte it fills bytes 23 to 30. The explicit length 8 keeps
    // that zero byte in the expected string.
    EXPECT_EQ(std::string(packed.begin() + 23, packed.begin() + 31), std::string("1.12346\0", 8));
}

TEST(AutoUpdateResponse, PacksToItsFieldTable) {
    Decoders();
    AutoUpdateResponse m;
    m.senderCommonName = "cs1.tavoria.reg.tcom";
    m.ok = true;
    m.json = "{}";
    EXPECT_EQ(Packed(m), kUpdateResponse);
    auto d = Decode<AutoUpdateResponse>(kUpdateResponse);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->ok);
    EXPECT_EQ(d->json, "{}");
    RefusesEveryCutBefore<AutoUpdateResponse>(kUpdateResponse, kUpdateResponse.size());
}

TEST(SystemMail, PacksToItsFieldTable) {
    Decoders();
    SystemMail m;
    EXPECT_EQ(m.date.mSeconds, 0);
    m.senderCommonName = "cs1.tavoria.reg.tcom";
    m.to = SecureName("dev.user1.reg.tcom");
    m.date.mSeconds = 100000000;
    m.date.mMicroseconds = 7;
    m.subject = "Hi";
    m.body = "Body";
    EXPECT_EQ(Packed(m), kMail);
    auto d = Decode<SystemMail>(kMail);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->to == SecureName("dev.user1.reg.tcom"));
    EXPECT_EQ(d->date.mSeconds, 100000000);
    EXPECT_EQ(d->date.mMicroseconds, 7);
    EXPECT_EQ(d->subject, "Hi");
    EXPECT_EQ(d->body, "Body");
    RefusesEveryCutBefore<SystemMail>(kMail, kMail.size());
}

TEST(RequestMetaData, PacksToItsFieldTable) {
    Decoders();
    RequestMetaData m;
    // The type comes from the constructor, before any field is filled in; 96 fits in the low byte,
    // which travels first.
    EXPECT_EQ(Packed(m)[0], 96);
    m.senderCommonName = "dev.user1.reg.tcom";
    m.filenames = {"a.json", "b.json"};
    m.mTrailingFlag = true;
    m.mTrailingText = "t";
    EXPECT_EQ(Packed(m), kMetaData);
    auto d = Decode<RequestMetaData>(kMetaData);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->filenames, (std::vector<std::string>{"a.json", "b.json"}));
    EXPECT_TRUE(d->mTrailingFlag);
    EXPECT_EQ(d->mTrailingText, "t");
    RefusesEveryCutBefore<RequestMetaData>(kMetaData, kMetaData.size());
    Bytes many = kMetaData;
    // Bytes 23 and 24 hold the request count, so it now claims 65535 names while the block still
    // holds only two and the trailing fields. Reading must stop with a failure at the end of the
    // block.
    many[4 + 19] = 0xff;
    many[4 + 20] = 0xff;
    LogCapture log;
    EXPECT_EQ(Decode<RequestMetaData>(many), nullptr);
    std::ostringstream os;
    m.DebugPrint(os, "");
    // m still holds the two names set above; the failed decode worked on separate bytes. The
    // printed heading is "RequestMeta", not the class name, and the expected text depends on its
    // exact spacing.
    EXPECT_NE(os.str().find("<< class RequestMeta >>\nrequest[0]:\n  filename =  a.json\n"), std::string::npos);
}

TEST(PlatformStatusInfo, PacksInNameOrderAndIsDroppedByTheFactory) {
    Decoders();
    PlatformStatusInfo m;
    // b goes in before a, yet a is packed first: the map keeps its keys sorted, so the bytes do
    // not depend on the order of insertion.
    m.mStatus["b.user1.reg.tcom"] = false;
    m.mStatus["a.user1.reg.tcom"] = true;
    EXPECT_EQ(Packed(m), kStatusInfo);
    {
        LogCapture log;
        // The bytes are well formed, so the null result comes from the type having no decoder and
        // not from a bad field.
        EXPECT_EQ(Decode<PlatformStatusInfo>(kStatusInfo), nullptr);
    }
    // Read on its own: a name that comes twice keeps the last flag; counts beyond the block fail.
    const Bytes twice = Join({{0x37, 0x00, 0x01, 0x0b}, {0x02, 0x00, 0x00, 0x00}, "a", {0x01}, "a", {0x00}});
    Binary b = BlockOf(twice);
    PlatformStatusInfo d;
    // UnPackMessage returns false on success and true on failure, the reverse of what the call
    // reads like. The map ends with one entry although the count was 2, since the second "a"
    // overwrites the first.
    ASSERT_FALSE(d.UnPackMessage(b));
    EXPECT_EQ(d.mStatus, (std::map<std::string, bool>{{"a", false}}));
    Bytes many = kStatusInfo;
    // The count fills bytes 4 to 7, low byte first, so changing byte 7 turns 2 into 0x7f000002,
    // over two billion entries, with only two present. Unpacking must report failure, here by
    // returning true.
    many[7] = 0x7f;
    Binary h = BlockOf(many);
    LogCapture log;
    EXPECT_TRUE(PlatformStatusInfo().UnPackMessage(h));
}

}  // namespace
