// Time values: text forms checked against python3's datetime in several zones (two with
// daylight saving, across their changes), hand-written cases, arithmetic and elapsed time.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TimeClass.h"

namespace {

// POSIX zone rules, so that the tests need no zone database: New York and Berlin with their
// daylight-saving changes, India (half-hour offset, none), and UTC.
const char* const kNewYork = "EST5EDT,M3.2.0,M11.1.0";
// POSIX offsets count westward, so CET-1 lies one hour east of UTC. M10.5.0 is the last Sunday of
// October, and /3 puts that change at 03:00 local time instead of the default 02:00.
const char* const kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";
const char* const kKolkata = "IST-5:30";
const char* const kUtc = "UTC0";

// Sets TZ for the life of the object (for this process and the python children).
class ZoneGuard {
public:
    // Keeps the caller's TZ as a string of its own, because the pointer from getenv may become
    // stale once setenv runs. ReadTimeZone has to come after setenv, since it is the new zone that
    // must be read.
    explicit ZoneGuard(const char* tz) {
        if (const char* old = std::getenv("TZ")) {
            mHad = true;
            mOld = old;
        }
        setenv("TZ", tz, 1);
        TimeClass::ReadTimeZone();
    }
    // A TZ that was unset before is removed again rather than set to an empty text, which is a
    // different setting; mHad keeps the two cases apart. Guards must end in reverse order of
    // creation, as block scope ensures.
    ~ZoneGuard() {
        if (mHad)
            setenv("TZ", mOld.c_str(), 1);
        else
            unsetenv("TZ");
        TimeClass::ReadTimeZone();
    }

private:
    bool mHad = false;
    std::string mOld;
};

// A final newline adds no empty element: "a\nb\n" gives two lines. The size checks against the
// number of inputs depend on this.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Output of a command line; fails the test when it does not exit 0.
std::string MustShell(const std::string& cmd) {
    // Only standard output is captured; what the command writes to standard error goes to the
    // test's own.
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        throw std::runtime_error("popen failed: " + cmd);
    std::string out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    // The status is nonzero for a failing exit code, for death by a signal and for a failed
    // pclose. The exception then ends the running test as a failure, so half-written output is
    // never compared.
    if (pclose(p) != 0)
        throw std::runtime_error("command failed: " + cmd + "\n" + out);
    return out;
}

// Runs the reference script under the current TZ with the arguments, one output line each.
std::vector<std::string> Python(const std::string& args) {
    // Only the script path is quoted here. The arguments reach the shell as they are, so a caller
    // must pass each text containing spaces through Quoted.
    const std::string script = std::string(TAV_TEST_DATA_DIR) + "/timeforms.py";
    return Lines(MustShell("python3 '" + script + "' " + args));
}

// Wraps a text as a single shell word. The text must not contain a single quote itself, which
// would end the word early.
std::string Quoted(const std::string& s) {
    return "'" + s + "'";
}

// Sets the fields directly to get an absolute instant. The constructor taking a number counts from
// the present instead: TimeClass(0) is now and TimeClass(60) a minute ahead.
TimeClass At(long long seconds, long long micros = 0) {
    TimeClass t;
    t.mSeconds = seconds;
    t.mMicroseconds = micros;
    return t;
}

// Instants around every kind of edge: the epoch, a leap day, year ends, a.m./p.m., both
// daylight-saving changes of New York and of Berlin (the second before and the second of the
// change, and the hour that repeats in autumn), and a date past 2038.
const std::vector<long long> kInstants = {
    0,           // 1970-01-01 00:00:00Z
    784111777,   // 1994-11-06 08:49:37Z
    951782400,   // 2000-02-29 00:00:00Z
    1700000000,  // 2023-11-14 22:13:20Z
    1704067199,  // 2023-12-31 23:59:59Z
    1709283845,  // 2024-03-01 09:04:05Z
    1710053999,  // 2024-03-10 06:59:59Z, last second of EST
    1710054000,  // 2024-03-10 07:00:00Z, first second of EDT
    1711846799,  // 2024-03-31 00:59:59Z, last second of CET
    1711846800,  // 2024-03-31 01:00:00Z, first second of CEST
    1719835200,  // 2024-07-01 12:00:00Z, summer
    1729989000,  // 2024-10-27 00:30:00Z, 02:30 CEST
    1729992600,  // 2024-10-27 01:30:00Z, 02:30 CET
    1730611800,  // 2024-11-03 05:30:00Z, 01:30 EDT
    1730615400,  // 2024-11-03 06:30:00Z, 01:30 EST
    4102444800,  // 2100-01-01 00:00:00Z
};

}  // namespace

class TimeClassZones : public ::testing::TestWithParam<const char*> {};

// Joins the text forms of each instant with "|" in the order the script prints them, so one string
// comparison covers them all. The 42 microseconds must not show in the forms without a fraction,
// and must appear padded to six digits as ".000042" in the long one.
TEST_P(TimeClassZones, TextFormsAgreeWithPython) {
    ZoneGuard zone(GetParam());
    std::string args = "forms";
    for (long long t : kInstants)
        args += " " + std::to_string(t);
    const auto expected = Python(args);
    // Stops here on a count mismatch, because the loop indexes expected by the position in
    // kInstants.
    ASSERT_EQ(expected.size(), kInstants.size());
    for (size_t i = 0; i < kInstants.size(); ++i) {
        const TimeClass t = At(kInstants[i], 42);
        const std::string got = std::to_string(kInstants[i]) + "|" + t.GetDateTime(false) + "|" + t.GetDate() + "|" +
                                t.GetTime(true) + "|" + t.GetTime(false) + "|" + t.GetSQLDateTime() + "|" +
                                t.GetZuluString();
        EXPECT_EQ(got, expected[i]) << "TZ=" << GetParam();
        EXPECT_EQ(t.GetDateTime(true), t.GetDateTime(false) + ".000042");
    }
}

// Each local text is converted to seconds, compared with Python's answer and printed back. The SQL
// form and Set must then arrive at the same instant, which ties the three parsers together without
// further reference values.
TEST_P(TimeClassZones, LocalParsersAgreeWithPython) {
    ZoneGuard zone(GetParam());
    // Local texts on both sides of the changes, none inside a skipped or repeated hour.
    const std::vector<std::string> texts = {
        "01/01/1970 - 12:00:00", "11/06/1994 - 08:49:37", "03/10/2024 - 01:59:59", "03/10/2024 - 03:00:00",
        "03/31/2024 - 01:59:59", "03/31/2024 - 03:00:00", "07/01/2024 - 12:00:00", "10/27/2024 - 03:30:00",
        "11/03/2024 - 03:30:00", "12/31/2023 - 23:59:59",
    };
    std::string args = "local";
    for (const auto& s : texts)
        args += " " + Quoted(s);
    const auto expected = Python(args);
    ASSERT_EQ(expected.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        std::string text = texts[i];
        // Starts from a nonzero value so that the later check for 0 microseconds proves the parser
        // cleared them.
        TimeClass t = At(5, 5);
        ASSERT_TRUE(t.PutDateTime(text)) << text;
        EXPECT_EQ(std::to_string(t.mSeconds), expected[i]) << text << " TZ=" << GetParam();
        EXPECT_EQ(t.mMicroseconds, 0);
        EXPECT_EQ(t.GetDateTime(false), text) << "round trip";

        // The same instant in the SQL form and through strptime.
        std::string sql = t.GetSQLDateTime();
        TimeClass m;
        ASSERT_TRUE(m.PutMysqlDateTime(sql));
        EXPECT_EQ(m.mSeconds, t.mSeconds) << sql;
        TimeClass s;
        s.Set("%m/%d/%Y - %H:%M:%S", text);
        EXPECT_EQ(s.mSeconds, t.mSeconds) << text;
    }
}

// The expected seconds are the same in every zone, since the texts are in GMT. A parser that let
// the local offset in would agree under kUtc and fail under the other zones.
TEST_P(TimeClassZones, UtcParsersAgreeWithPython) {
    ZoneGuard zone(GetParam());
    // Dates in and out of daylight saving: the offset of today must not enter any of them.
    const std::vector<std::string> http = {
        "Sun, 06 Nov 1994 08:49:37 GMT", "Sun, 10 Mar 2024 07:00:00 GMT", "Sun, 31 Mar 2024 01:00:00 GMT",
        "Mon, 01 Jul 2024 12:00:00 GMT", "Sun, 27 Oct 2024 01:30:00 GMT", "Fri, 01 Jan 2100 00:00:00 GMT",
    };
    // The strptime format is the first argument of the script's "utc" mode and is quoted because
    // it contains spaces; the texts follow it.
    std::string args = Quoted("%a, %d %b %Y %H:%M:%S GMT");
    for (const auto& s : http)
        args += " " + Quoted(s);
    const auto expected = Python("utc " + args);
    ASSERT_EQ(expected.size(), http.size());
    for (size_t i = 0; i < http.size(); ++i) {
        const long long want = std::stoll(expected[i]);
        std::string text = http[i];
        TimeClass h;
        ASSERT_TRUE(h.PutHttpDateTime(text)) << text;
        EXPECT_EQ(h.mSeconds, want) << text << " TZ=" << GetParam();

        // The same instant as X.509, certificate and token texts, built from the UTC fields.
        const std::string z = h.GetZuluString();  // YYYY-MM-DDThh:mm:ssZ
        static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        // With z = "1994-11-06T08:49:37Z", the month digits "11" pick index 10, "Nov". The X.509
        // text becomes "Nov 06 08:49:37 1994 GMT" and the token text further down "1994-11-06
        // 08:49:37 GMT".
        const std::string mon = kMonths[std::stoi(z.substr(5, 2)) - 1];
        std::string x509 = mon + " " + z.substr(8, 2) + " " + z.substr(11, 8) + " " + z.substr(0, 4) + " GMT";
        TimeClass x;
        ASSERT_TRUE(x.PutX509DateTime(x509)) << x509;
        EXPECT_EQ(x.mSeconds, want) << x509;
        TimeClass c;
        c._SetCertDate(x509);
        EXPECT_EQ(c.mSeconds, want) << x509;
        TimeClass sc;
        sc.SetCertDate(x509);
        EXPECT_EQ(sc.mSeconds, want) << x509;
        std::string jwt = z.substr(0, 10) + " " + z.substr(11, 8) + " GMT";
        TimeClass j;
        ASSERT_TRUE(j.PutJwtDateTime(jwt)) << jwt;
        EXPECT_EQ(j.mSeconds, want) << jwt;
    }
}

TEST_P(TimeClassZones, TimeZoneAgreesWithPython) {
    ZoneGuard zone(GetParam());
    const auto expected = Python("zone");
    ASSERT_EQ(expected.size(), 1u);
    EXPECT_EQ(std::to_string(TimeClass::GetTimeZone()), expected[0]);
}

// The names are matched by position, so their order must follow the Values list below, and a zone
// added there needs a name here. GoogleTest accepts only letters, digits and underscores in such
// names.
std::string ZoneName(const ::testing::TestParamInfo<const char*>& info) {
    static const char* const kNames[] = {"NewYork", "Berlin", "Kolkata", "Utc"};
    return kNames[info.index];
}

INSTANTIATE_TEST_SUITE_P(Zones, TimeClassZones, ::testing::Values(kNewYork, kBerlin, kKolkata, kUtc), ZoneName);

TEST(TimeClass, HttpDateOfRfcExample) {
    // A zone 5:30 off UTC exposes any use of the local offset: reading the text as local time
    // would give 784091977, which is 19800 seconds less.
    ZoneGuard zone(kKolkata);
    std::string text = "Sun, 06 Nov 1994 08:49:37 GMT";
    TimeClass t;
    ASSERT_TRUE(t.PutHttpDateTime(text));
    EXPECT_EQ(t.mSeconds, 784111777);
    EXPECT_EQ(t.GetZuluString(), "1994-11-06T08:49:37Z");
}

// A refused text must leave the object as it was, hence the nonzero starting values. Month names
// are matched exactly: wrong case, the full name and a cut-off name are all refused.
TEST(TimeClass, UnknownMonthNamesAreRefused) {
    ZoneGuard zone(kBerlin);
    for (std::string text : {"Sun, 06 Foo 1994 08:49:37 GMT", "Sun, 06 nov 1994 08:49:37 GMT",
                             "Sun, 06 November 1994 08:49:37 GMT", "Sun, 06 No 1994 08:49:37 GMT"}) {
        TimeClass t = At(77, 7);
        EXPECT_FALSE(t.PutHttpDateTime(text)) << text;
        EXPECT_EQ(t.mSeconds, 77) << text;
        EXPECT_EQ(t.mMicroseconds, 7) << text;
    }
    for (std::string text : {"Foo  6 08:49:37 1994 GMT", "NOV  6 08:49:37 1994 GMT", "", "November 6 08:49:37 1994 GMT"}) {
        TimeClass t = At(77);
        EXPECT_FALSE(t.PutX509DateTime(text)) << text;
        EXPECT_EQ(t.mSeconds, 77) << text;
    }
    // The certificate form compares only the first three letters.
    TimeClass c = At(77);
    // The unknown month leaves 77 in place. The next call accepts "November", which
    // PutX509DateTime refuses above, because its first three letters match.
    c._SetCertDate("Foo  6 08:49:37 1994 GMT");
    EXPECT_EQ(c.mSeconds, 77);
    c._SetCertDate("November  6 08:49:37 1994 GMT");
    EXPECT_EQ(c.mSeconds, 784111777);
}

// The same object goes through all five refusals, so the single check at the end shows that none
// of them changed it.
TEST(TimeClass, HttpDateRefusesShortAndOverlongTexts) {
    std::string missingSecond = "Sun, 06 Nov 1994 08:49 GMT";
    TimeClass t = At(77);
    EXPECT_FALSE(t.PutHttpDateTime(missingSecond));
    std::string empty;
    EXPECT_FALSE(t.PutHttpDateTime(empty));
    // The date itself is valid and only trailing spaces follow it, so the length of 329 characters
    // is what gets it refused.
    std::string longText = "Sun, 06 Nov 1994 08:49:37 GMT" + std::string(300, ' ');
    EXPECT_FALSE(t.PutHttpDateTime(longText));
    // One unbroken run of 254 letters, so the first field alone takes up the whole text.
    std::string hugeToken = std::string(254, 'A');
    EXPECT_FALSE(t.PutHttpDateTime(hugeToken));
    std::string longX509 = "Nov  6 08:49:37 1994 GMT" + std::string(240, 'x');
    EXPECT_FALSE(t.PutX509DateTime(longX509));
    EXPECT_EQ(t.mSeconds, 77);
}

TEST(TimeClass, JwtDateRefusesOnlyAMismatchedFirstField) {
    ZoneGuard zone(kUtc);
    TimeClass t = At(77);
    std::string bad = "GMT 2024-07-01";
    EXPECT_FALSE(t.PutJwtDateTime(bad));
    EXPECT_EQ(t.mSeconds, 77);
    // Only the date given: the time fields are 0.
    std::string dateOnly = "2024-07-01";
    EXPECT_TRUE(t.PutJwtDateTime(dateOnly));
    EXPECT_EQ(t.mSeconds, 1719792000);
}

// The call still reports success and stores the microseconds, but the date given is not used. In
// an all-zero calendar time the year 0 means 1900, the month 0 January, and the day 0 the day
// before the 1st, hence 1899-12-31.
TEST(TimeClass, YearBefore1970ConvertsTheZeroCalendarTime) {
    ZoneGuard zone(kUtc);
    TimeClass t;
    ASSERT_TRUE(t.PutDateTime(1969, 7, 20, 20, 17, 40, 5));
    EXPECT_EQ(t.mSeconds, -2209075200LL);  // 1899-12-31 00:00:00, the all-zero calendar time
    EXPECT_EQ(t.mMicroseconds, 5);
}

// Hour 0 reads as 12 am and hour 12 as 12 pm. The 12-hour form has no leading zero on the hour
// ("1:00:00 pm"), while minutes and seconds keep theirs.
TEST(TimeClass, TwelveHourClock) {
    ZoneGuard zone(kNewYork);
    TimeClass t;
    ASSERT_TRUE(t.PutDateTime(2024, 7, 1, 0, 5, 9, 0));
    EXPECT_EQ(t.GetTime(false), "12:05:09 am");
    ASSERT_TRUE(t.PutDateTime(2024, 7, 1, 12, 0, 0, 0));
    EXPECT_EQ(t.GetTime(false), "12:00:00 pm");
    ASSERT_TRUE(t.PutDateTime(2024, 7, 1, 13, 0, 0, 0));
    EXPECT_EQ(t.GetTime(false), "1:00:00 pm");
    EXPECT_EQ(t.GetTime(true), "13:00:00");
}

TEST(TimeClass, LogTimeStampWithMicroseconds) {
    ZoneGuard zone(kBerlin);
    TimeClass t;
    ASSERT_TRUE(t.PutDateTime(2024, 3, 1, 9, 4, 5, 42));
    EXPECT_EQ(t.GetDateTime(true), "03/01/2024 - 09:04:05.000042");
    EXPECT_EQ(t.GetDateTime(false), "03/01/2024 - 09:04:05");
    // This overload takes a printf format and fills it with month, day, year, hour, minute and
    // second as integers, so "%d" gives no leading zeros.
    EXPECT_EQ(t.GetDateTime(std::string("%d.%d.%d %d-%d-%d")), "3.1.2024 9-4-5");
    EXPECT_EQ(t.mSeconds, 1709280245);  // 08:04:05Z
}

// Unlike PutDateTime, PutDate does not apply the local zone. Midnight of 2024-07-01 in New York
// would be 1719806400, four hours later than the value expected here.
TEST(TimeClass, PutDateIsMidnightUtcInAnyZone) {
    for (const char* tz : {kNewYork, kBerlin, kKolkata}) {
        ZoneGuard zone(tz);
        TimeClass t = At(1, 1);
        ASSERT_TRUE(t.PutDate(2024, 7, 1));
        EXPECT_EQ(t.mSeconds, 1719792000) << tz;
        EXPECT_EQ(t.mMicroseconds, 0);
        std::string text = "1/15/2024";
        ASSERT_TRUE(t.PutDate(text));
        EXPECT_EQ(t.mSeconds, 1705276800) << tz;  // 2024-01-15 00:00:00Z
    }
}

// Set differs from the Put parsers: on a text that does not match, it zeroes the value instead of
// keeping the old one.
TEST(TimeClass, SetFailureGivesZero) {
    TimeClass t = At(1000, 5);
    t.Set("%Y-%m-%d", "not a date");
    EXPECT_EQ(t.mSeconds, 0);
    EXPECT_EQ(t.mMicroseconds, 0);
}

// Microseconds must stay within 0 to 999999. 600000 + 400000 carries into the seconds and leaves
// 0; 100000 - 200000 borrows a second and leaves 900000.
TEST(TimeClass, ArithmeticCarriesAndBorrows) {
    EXPECT_EQ(At(10, 600000) + At(0, 400000), At(11, 0));
    EXPECT_EQ(At(10, 100000) - At(0, 200000), At(9, 900000));
    EXPECT_EQ(At(10, 5) + 3LL, At(13, 5));
    EXPECT_EQ(At(10, 5) - 3LL, At(7, 5));
    // A double operand adds fractions of a second, where the long long one above adds whole
    // seconds: 1.25 is 1 s and 250000 us, and 800000 + 250000 carries to give 12 s and 50000 us.
    EXPECT_EQ(At(10, 800000) + 1.25, At(12, 50000));
    EXPECT_EQ(At(10, 100000) - 0.5, At(9, 600000));
}

// Seconds decide first and microseconds only break a tie, so 4 s with 999999 us is still less than
// 5 s with 0.
TEST(TimeClass, Comparisons) {
    EXPECT_TRUE(At(5, 1) < At(5, 2));
    EXPECT_TRUE(At(4, 999999) < At(5, 0));
    EXPECT_TRUE(At(5, 2) > At(5, 1));
    EXPECT_TRUE(At(5, 2) >= At(5, 2));
    EXPECT_TRUE(At(5, 2) <= At(5, 2));
    EXPECT_FALSE(At(5, 2) != At(5, 2));
    EXPECT_TRUE(At(5, 2) != At(6, 2));
    EXPECT_EQ(TimeClass(), At(0, 0));
}

// The clock runs on between the calls, so the past value is checked against lower bounds, with a
// wide upper one for slow machines. For an instant in the future the millisecond and microsecond
// forms stop at 0, while the seconds form goes negative.
TEST(TimeClass, ElapsedTimes) {
    TimeClass past = TimeClass(0) - 1.5;
    const long long ms = past.GetElapsedMSecs();
    EXPECT_GE(ms, 1500);
    EXPECT_LT(ms, 60000);
    EXPECT_GE(past.GetElapsedUSecs(), 1500000);
    EXPECT_GE(past.GetElapsedSeconds(), 1);

    TimeClass future = TimeClass(0) + 100LL;
    future.mMicroseconds = 999999;
    EXPECT_EQ(future.GetElapsedMSecs(), 0);
    EXPECT_EQ(future.GetElapsedUSecs(), 0);
    EXPECT_LE(future.GetElapsedSeconds(), -99);
}

TEST(TimeClass, ElapsedTimeText) {
    // A second may tick between making the value and reading it.
    auto check = [](long long ago, const std::string& a, const std::string& b) {
        const std::string got = TimeClass(-ago).GetElapsedTime();
        EXPECT_TRUE(got == a || got == b) << got;
    };
    // 90061 is 86400 + 3600 + 60 + 1. The day part is left out when it is zero, but hours and
    // minutes are printed even then, and "day" becomes "days" from two on.
    check(90061, "1 day 1h 1m 1s", "1 day 1h 1m 2s");
    check(3, "0h 0m 3s", "0h 0m 4s");
    check(200000, "2 days 7h 33m 20s", "2 days 7h 33m 21s");
}

// The copy constructor takes the time but leaves event marking off, and assignment leaves the
// target's own mMarkEvents alone. Assigning an object to itself must not disturb the value.
TEST(TimeClass, CopyTakesTheValueOnly) {
    TimeClass a = At(123, 456);
    a.mMarkEvents = true;
    a.MarkEvent("one %d", 1);
    TimeClass b(a);
    EXPECT_EQ(b, a);
    EXPECT_FALSE(b.mMarkEvents);
    TimeClass c;
    c.mMarkEvents = true;
    c = a;
    EXPECT_TRUE(c.mMarkEvents) << "assignment keeps the target's switch";
    EXPECT_EQ(c, a);
    c = c;
    EXPECT_EQ(c, a);
}

// The prefix is repeated on each line, and the microseconds are printed unpadded, unlike in
// GetDateTime(true).
TEST(TimeClass, DebugPrintWritesThreeLines) {
    ZoneGuard zone(kUtc);
    std::ostringstream out;
    At(784111777, 17).DebugPrint(out, "> ");
    EXPECT_EQ(out.str(), "> TimeClass\n> DateTime = 11/06/1994 - 08:49:37\n> usec = 17\n");
}

// The two clocks are read one after the other, so up to 2 seconds of difference is allowed. The
// last line expects the global eventTimer to be still zero, so no test in this program may set it
// earlier.
TEST(TimeClass, NowIsNow) {
    const TimeClass now(0);
    const long long wall = static_cast<long long>(std::time(nullptr));
    EXPECT_LE(std::llabs(now.mSeconds - wall), 2);
    EXPECT_GE(now.mMicroseconds, 0);
    EXPECT_LT(now.mMicroseconds, 1000000);
    EXPECT_LE(std::llabs(TimeClass(60).mSeconds - (wall + 60)), 2);
    EXPECT_EQ(eventTimer, TimeClass());
}

// The result is in seconds with a fraction. The lower bound leaves 1 ms of slack under the 120 ms
// sleep, and the upper one only catches a wrong unit or start.
TEST(Stopwatch, MeasuresSecondsSinceCreation) {
    Stopwatch w;
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    const double e = w.GetElapsedTime();
    EXPECT_GE(e, 0.119);
    EXPECT_LT(e, 60.0);
}
