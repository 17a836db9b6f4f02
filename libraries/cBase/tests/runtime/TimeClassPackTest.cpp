// Packed forms of time values and the log lines of TimeClass.

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "Binary.h"
#include "LogCapture.h"
#include "TimeClass.h"

namespace {

// Writes the fields directly, without any parsing or range check, so a test can build values such
// as LLONG_MAX seconds.
TimeClass At(long long seconds, long long micros = 0) {
    TimeClass t;
    t.mSeconds = seconds;
    t.mMicroseconds = micros;
    return t;
}

// Leaves out the block's header, so the byte comparisons cover just what the time value wrote.
std::vector<unsigned char> Payload(const Binary& b) {
    return std::vector<unsigned char>(b.GetData() + Binary::kHeaderSize, b.GetData() + b.GetTotalSize());
}

}  // namespace

// Fixes the packed layout byte for byte, since other readers of such blocks depend on it. Pack and
// Flatten are expected to write the same 16 bytes.
TEST(TimeClassPack, FullFormBytes) {
    Binary b;
    At(784111777, 42).Pack(b);
    const std::vector<unsigned char> expected = {
        0xa1, 0x98, 0xbc, 0x2e, 0x00, 0x00, 0x00, 0x00,  // seconds 784111777 (0x2ebc98a1), LE 64-bit
        0x2a, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // microseconds 42, LE 64-bit
    };
    EXPECT_EQ(Payload(b), expected);

    Binary f;
    // A negative time keeps its microseconds positive: -1 s and 999999 us is one microsecond
    // before zero. The sign fills all eight bytes of the seconds.
    At(-1, 999999).Flatten(f);
    const std::vector<unsigned char> negative = {
        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,  // seconds -1
        0x3f, 0x42, 0x0f, 0x00, 0x00, 0x00, 0x00, 0x00,  // microseconds 999999 (0x0f423f)
    };
    EXPECT_EQ(Payload(f), negative);
}

TEST(TimeClassPack, ShortFormBytes) {
    Binary b;
    At(784111777, 42).ShortFlatten(b);
    const std::vector<unsigned char> expected = {
        0xa1, 0x98, 0xbc, 0x2e, 0x00, 0x00, 0x00, 0x00,  // seconds only
    };
    EXPECT_EQ(Payload(b), expected);
}

// The three forms stand one after another in one block, 16 + 16 + 8 = 40 bytes, so they must be
// read in the order they were written.
TEST(TimeClassPack, RoundTrips) {
    const TimeClass v = At(4102444800LL, 123456);
    Binary b;
    v.Pack(b);
    v.Flatten(b);
    v.ShortFlatten(b);
    // s starts with 1 microsecond to show that ShortInflate sets the field to 0 and does not leave
    // the old value.
    TimeClass p, f, s = At(1, 1);
    // UnPack returns false on success and true on failure.
    EXPECT_FALSE(p.UnPack(b));
    f.Inflate(b);
    s.ShortInflate(b);
    EXPECT_EQ(p, v);
    EXPECT_EQ(f, v);
    EXPECT_EQ(s, At(4102444800LL, 0));
    // Nothing left over means that each reader took exactly the bytes its writer put in.
    EXPECT_EQ(b.ReadAvail(), 0u);
}

// In a version 7 block each field has half the width, so the full form takes 8 bytes and the short
// form 4, 20 in all. The seconds are signed: four 0xff bytes give -1, not 4294967295.
TEST(TimeClassPack, OldBlocksCarry32BitFields) {
    Binary b;
    b.SetVersion(7);
    const unsigned char fields[] = {
        0xff, 0xff, 0xff, 0xff,  // seconds: all bits set, -1
        0x05, 0x00, 0x00, 0x00,  // microseconds 5
        0xa1, 0x98, 0xbc, 0x2e,  // short form: seconds 784111777
        0x00, 0x00, 0x00, 0x80,  // full form again: seconds INT32_MIN
        0x00, 0x00, 0x00, 0x00,  //   microseconds 0
    };
    b.WriteBytes(fields, sizeof fields);
    TimeClass t, s, m;
    EXPECT_FALSE(t.UnPack(b));
    EXPECT_EQ(t, At(-1, 5));
    s.ShortInflate(b);
    EXPECT_EQ(s, At(784111777, 0));
    m.Inflate(b);
    EXPECT_EQ(m, At(-2147483648LL, 0));
    EXPECT_EQ(b.ReadAvail(), 0u);
}

// 5000000000 does not fit into 32 bits; cut down it would read back as 705032704. With the test
// above this puts the change of width between versions 7 and 8.
TEST(TimeClassPack, Version8BlocksCarry64BitFields) {
    Binary b;
    b.SetVersion(8);
    At(5000000000LL, 7).Pack(b);
    TimeClass t;
    EXPECT_FALSE(t.UnPack(b));
    EXPECT_EQ(t, At(5000000000LL, 7));
}

// The seconds are complete but the microseconds end after 4 of 8 bytes. UnPack turns the exception
// into a log line and a true result.
TEST(TimeClassPack, UnPackOfShortBlockFailsAndLogs) {
    Binary b;
    const unsigned char twelve[] = {
        0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // seconds 16
        0x01, 0x02, 0x03, 0x04,                          // 4 of the 8 microsecond bytes
    };
    b.WriteBytes(twelve, sizeof twelve);
    LogCapture log;
    TimeClass t = At(9, 9);
    EXPECT_TRUE(t.UnPack(b));
    EXPECT_EQ(log.Count(Log::ERR, "TimeClass::UnPack Binary exception"), 1);
    // A failed UnPack is not undone: the seconds have gone from 9 to 16, so a caller must not go
    // on using the old value.
    EXPECT_EQ(t.mSeconds, 16) << "fields read before the failure keep their new values";
}

// Unlike UnPack, these two let the exception through to the caller. The block is too short even
// for the 8 bytes of seconds.
TEST(TimeClassPack, InflateOfShortBlockThrows) {
    Binary b;
    b.WriteULong(1);
    TimeClass t;
    EXPECT_THROW(t.Inflate(b), Binary::Exception);
    // A second block, so that this check does not depend on where the failed read left the first.
    Binary c;
    c.WriteULong(1);
    EXPECT_THROW(t.ShortInflate(c), Binary::Exception);
}

// A text that does not fit the format resets the value to zero, whereas a failed PutDateTime below
// keeps it.
TEST(TimeClassLog, SetFailureLogsFatal) {
    LogCapture log;
    TimeClass t = At(5, 5);
    t.Set("%H:%M", "xx");
    EXPECT_EQ(log.Count(Log::FATAL, "TimeClass::Set - strptime returned null!"), 1);
    EXPECT_EQ(t, At(0, 0));
}

// The year for LLONG_MAX seconds does not fit into the int of a struct tm, so localtime returns
// NULL. Both getters then return true and still fill in their outputs. The time parts start at 9
// so that a sum of 0 proves they were written.
TEST(TimeClassLog, LocaltimeFailureLogsAndGivesDefaults) {
    LogCapture log;
    const TimeClass t = At(LLONG_MAX);
    int year = 0, month = 0, day = 0, hour = 9, minute = 9, second = 9;
    std::string unused;
    EXPECT_TRUE(t.GetDate(year, month, day, unused));
    EXPECT_TRUE(t.GetTime(hour, minute, second, unused));
    EXPECT_EQ(year, 1900);
    EXPECT_EQ(month, 1);
    EXPECT_EQ(day, 1);
    EXPECT_EQ(hour + minute + second, 0);
    // The text is matched as a regular expression, hence the escaped parentheses.
    EXPECT_EQ(log.Count(Log::ERR, "TimeClass::GetDate\\(\\) localtime returned NULL for asec: 9223372036854775807"), 1);
    EXPECT_EQ(log.Count(Log::ERR, "TimeClass::GetTime\\(\\) localtime returned NULL for asec: 9223372036854775807"), 1);
}

TEST(TimeClassLog, MktimeFailureLeavesValueAndLogs) {
    LogCapture log;
    TimeClass t = At(77, 7);
    // Here false goes with failure, the reverse of GetDate, GetTime and UnPack.
    EXPECT_FALSE(t.PutDateTime(INT_MAX, INT_MAX, 1, 0, 0, 0, 0));
    EXPECT_EQ(t, At(77, 7));
    EXPECT_EQ(log.Count(Log::ERR, "PutDateTime:  mktime returned -1, time_t has size 8"), 1);
}

// The argument is the number of calls that pass without output: with 2, the first two calls only
// count and the third writes the marks and drops them. With 0 the marks are written at once.
TEST(TimeClassLog, EventMarksAreWrittenOnEveryThirdCallOfLogEvents2) {
    LogCapture log;
    TimeClass t;
    t.mMarkEvents = true;
    t.MarkEvent("HandleDecryptedMessage %d", 1);
    t.MarkEvent("%s", "");  // empty text: not recorded
    t.MarkEvent("HandleDecryptedMessage done");
    // Each line starts with the time of the mark, as twelve digits, a dot and six digits.
    const std::string mark = "\\d{12}\\.\\d{6} secs: ";
    t.LogEvents(2);
    t.LogEvents(2);
    EXPECT_EQ(log.Count(Log::EVENT, ".*"), 0);
    t.LogEvents(2);
    EXPECT_EQ(log.Count(Log::EVENT, mark + "HandleDecryptedMessage 1"), 1);
    EXPECT_EQ(log.Count(Log::EVENT, mark + "HandleDecryptedMessage done"), 1);
    // Two lines for three MarkEvent calls, as the empty text left no mark.
    EXPECT_EQ(log.Count(Log::EVENT, ".*"), 2);
    // The marks are gone and the count starts again.
    t.LogEvents(0);
    EXPECT_EQ(log.Count(Log::EVENT, ".*"), 2);

    // Marking off: nothing is recorded.
    t.mMarkEvents = false;
    t.MarkEvent("off");
    t.LogEvents(0);
    EXPECT_EQ(log.Count(Log::EVENT, ".*"), 2);
}

// Neither the flag nor the recorded marks go over to the copy, and copying does not take them from
// the original, which still writes its own.
TEST(TimeClassLog, CopyStartsWithoutMarks) {
    LogCapture log;
    TimeClass a;
    a.mMarkEvents = true;
    a.MarkEvent("mark");
    TimeClass b(a);
    EXPECT_FALSE(b.mMarkEvents);
    b.LogEvents(0);
    EXPECT_EQ(log.Count(Log::EVENT, ".*"), 0);
    a.LogEvents(0);
    EXPECT_EQ(log.Count(Log::EVENT, ".*secs: mark"), 1);
}

// Date texts come from servers: absurd numbers must neither overflow nor crash, and a text the
// conversion cannot represent leaves the value alone.
TEST(TimeClassParsers, HostileTexts) {
    // The text with the NUL inside gives its length, 30, because a plain literal would be cut
    // after "Sun,".
    const std::vector<std::string> texts = {
        "Sun, 99999999999999999999 Nov 99999999999999999999 99999999999:9999999999:99999999999 GMT",
        "Sun, -2147483648 Nov -2147483648 -2147483648:-2147483648:-2147483648 GMT",
        "Sun, 06 Nov 999999999 999999999:999999999:999999999 GMT",
        "Sun, 06 Nov", "GMT", ",,,,", std::string(254, '9'), std::string("Sun,\0 06 Nov 1994 08:49:37 GMT", 30),
        "%s%s%s%n%n", "Sun, 06 Nov 1994 08:49:37 GMT\xff\xfe",
    };
    LogCapture log;
    for (std::string text : texts) {
        // One value for each parser, so that what one leaves behind cannot hide what the next one
        // does.
        TimeClass h = At(77), x = At(77), c = At(77), j = At(77), l = At(77), m = At(77), d = At(77);
        h.PutHttpDateTime(text);
        x.PutX509DateTime(text);
        c._SetCertDate(text);
        j.PutJwtDateTime(text);
        l.PutDateTime(text);
        m.PutMysqlDateTime(text);
        d.PutDate(text);
        // Whatever was accepted reads back as a text again.
        for (const TimeClass* t : {&h, &x, &c, &j, &l, &m, &d}) {
            // No particular value is expected, accepted or refused; it only has to be printable.
            EXPECT_FALSE(t->GetZuluString().empty());
            EXPECT_FALSE(t->GetDateTime(true).empty());
        }
    }
    std::string numbers = "12/31/99999999999999 - 99:99:99";
    TimeClass t = At(77);
    t.PutDateTime(numbers);  // nine digits of the year at most: a far but valid date, or refused
    EXPECT_FALSE(t.GetDateTime(false).empty());
}

// A peer may send any 64-bit values: reading them back and measuring from them must stay
// defined (the sanitizer build checks this).
TEST(TimeClassPack, ExtremePackedValuesStayUsable) {
    // Two full forms with opposite extremes: the first has the lowest seconds and highest
    // microseconds, the second the reverse, so carrying between the fields is strained in both
    // directions.
    Binary b;
    const unsigned char fields[] = {
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80,  // seconds INT64_MIN
        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f,  // microseconds INT64_MAX
        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f,  // seconds INT64_MAX
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80,  // microseconds INT64_MIN
    };
    b.WriteBytes(fields, sizeof fields);
    TimeClass lo, hi;
    // UnPack accepts these values, since it fails on missing bytes and not on size, so the
    // arithmetic has to cope with them.
    ASSERT_FALSE(lo.UnPack(b));
    ASSERT_FALSE(hi.UnPack(b));
    EXPECT_EQ(lo.mSeconds, LLONG_MIN);
    EXPECT_EQ(hi.mMicroseconds, LLONG_MIN);
    // The discarded results matter only in that computing them must stay defined. For hi, adding
    // hi to itself and subtracting lo both leave the 64-bit range, and 1e300 and NaN have no
    // integer value to convert to.
    for (const TimeClass* t : {&lo, &hi}) {
        (void)t->GetElapsedSeconds();
        (void)t->GetElapsedMSecs();
        (void)t->GetElapsedUSecs();
        EXPECT_FALSE(t->GetElapsedTime().empty());
        EXPECT_FALSE(t->GetDateTime(true).empty());
        EXPECT_FALSE(t->GetZuluString().empty());
        (void)(*t + hi);
        (void)(*t - lo);
        (void)(*t + 1LL);
        (void)(*t - 1LL);
        (void)(*t + 1.5);
        (void)(*t - 1.5);
        (void)(*t + 1e300);
        (void)(*t - 1e300);
        (void)(*t + std::nan(""));
    }
}
