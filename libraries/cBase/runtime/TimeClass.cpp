/*
 * Holds a moment as seconds and microseconds since the start of 1970 UTC and converts it to and
 * from packed blocks, calendar fields and text. Text parsers fill calendar fields or a tm, which
 * mktime converts as local time or timegm as UTC; the text forms go the opposite way through
 * localtime_r or gmtime_r. The local conversions share one mutex because they depend on the C
 * library's zone state. Sums and differences carry between the two fields. Marked events gather in
 * a list under a mutex until LogEvents writes and clears it, and Stopwatch measures from its own
 * construction.
 */
#include "TimeClass.h"

#include <sys/time.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <limits>
#include <mutex>

#include "Binary.h"
#include "Log.h"
#include "MutexLocker.h"
#include "methodName.h"

TimeClass eventTimer;

namespace {

constexpr long long kMicrosPerSecond = 1000000;
// Longest text a date parser accepts; its tokens are read into buffers of this size + 1.
// Numeric fields are read with at most 9 digits ("%9d"), so that no outside text can overflow
// an int.
constexpr size_t kMaxDateText = 254;
// Longest text of the printf-style text forms.
constexpr size_t kMaxFormatted = 127;

// Month 1 to 12 of a three-letter English month name compared exactly, 0 for anything else.
int MonthOfName(const char* token) {
    static const char* const kNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Rejects longer names such as "March" as well as an empty token; a caller that wants to
    // accept them has to cut the token to three letters first.
    if (std::strlen(token) != 3)
        return 0;
    for (int i = 0; i < 12; ++i)
        if (std::strcmp(token, kNames[i]) == 0)
            return i + 1;
    return 0;
}

// The broken-down time that the conversions start from: all zero, and for a year of 1970 or
// later the given fields.
std::tm CalendarFields(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    if (year >= 1970) {
        tm.tm_sec = second;
        tm.tm_min = minute;
        tm.tm_hour = hour;
        tm.tm_mday = day;
        // A tm counts months from 0 and years from 1900, so March 2024 is stored as month 2 and
        // year 124.
        tm.tm_mon = month - 1;
        tm.tm_year = year - 1900;
    }
    return tm;
}

// The C library's zone state (re-read by tzset, which mktime also calls) is changed and read
// under this one lock, so that conversions on different threads never meet halfway. Never
// destroyed: threads may still write time-stamped log lines while the process exits.
std::mutex& ZoneMutex() {
    static std::mutex& m = *new std::mutex;
    return m;
}

// Converts local calendar fields to seconds. mktime also normalises the fields of tm in place and
// returns -1 when it cannot convert them.
time_t LocalMktime(std::tm& tm) {
    std::lock_guard<std::mutex> lock(ZoneMutex());
    return mktime(&tm);
}

std::string Formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Formatted(const char* format, ...) {
    char buf[kMaxFormatted + 1];
    va_list ap;
    va_start(ap, format);
    // Text beyond kMaxFormatted characters is cut off, and the buffer still ends in a zero; a
    // negative result means a formatting error and gives an empty string.
    int n = std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return n < 0 ? std::string() : std::string(buf);
}

// Blocks of this format version or lower carry 32-bit time fields.
constexpr unsigned short kLastVersionWith32BitTimes = 7;

bool HasWideTimes(const Binary& b) {
    return b.GetVersion() > kLastVersionWith32BitTimes;
}

long long ReadWide(Binary& in) {
    unsigned long long v = 0;
    in.ReadULongLong(v);
    return static_cast<long long>(v);
}

long long ReadNarrow(Binary& in) {
    unsigned int v = 0;
    in.ReadULong(v);
    // The 32 bits are read unsigned, so 0xffffffff has to become -1 here and not 4294967295; times
    // before 1970 in old blocks depend on it.
    return static_cast<int32_t>(v);  // sign-extended
}

// Arithmetic on values that may come from a peer's packed block wraps instead of overflowing:
// an absurd time gives an absurd result, never undefined behaviour.
long long Add(long long a, long long b) {
    // Unsigned arithmetic wraps by definition, while signed overflow is undefined; that is why the
    // sum is formed in the unsigned type and then cast back.
    return static_cast<long long>(static_cast<unsigned long long>(a) + static_cast<unsigned long long>(b));
}
long long Sub(long long a, long long b) {
    return static_cast<long long>(static_cast<unsigned long long>(a) - static_cast<unsigned long long>(b));
}
long long Mul(long long a, long long b) {
    return static_cast<long long>(static_cast<unsigned long long>(a) * static_cast<unsigned long long>(b));
}

// Whole part of a double as a 32-bit number, saturating instead of overflowing.
int32_t WholeSeconds(double d) {
    // NaN is the one value that differs from itself. It has to be caught first, because it fails
    // both range comparisons below and would reach the cast.
    if (!(d == d))
        return 0;
    if (d >= static_cast<double>(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    if (d <= static_cast<double>(std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(d);
}

// The fraction of a double in whole microseconds (truncated); 0 for a value that is not finite.
long long FractionMicros(double d) {
    double whole = 0;
    const double fraction = std::modf(d, &whole);
    if (!std::isfinite(fraction))
        return 0;
    // The fraction has the sign of d: 2.25 gives 250000 and -2.25 gives -250000. An infinite d has
    // fraction 0.
    return static_cast<long long>(fraction * 1000000.0);
}

}  // namespace

TimeClass::TimeClass() = default;

// The present moment shifted by offsetSeconds, so TimeClass(0) means "now"; the elapsed-time
// methods, MarkEvent and Stopwatch use it that way.
TimeClass::TimeClass(long long offsetSeconds) {
    SetCurrentTime();
    mSeconds = Add(mSeconds, offsetSeconds);
}

// A copy carries the time alone; the marked events, their mutex and their counter are not passed
// on. Assignment follows the same rule.
TimeClass::TimeClass(const TimeClass& other)
    : mSeconds(other.mSeconds), mMicroseconds(other.mMicroseconds) {}

TimeClass& TimeClass::operator=(const TimeClass& other) {
    if (this != &other) {
        mSeconds = other.mSeconds;
        mMicroseconds = other.mMicroseconds;
    }
    return *this;
}

TimeClass::~TimeClass() = default;

// Writes seconds, then microseconds, both 64 bits wide. Inflate has to read them in this order.
void TimeClass::Flatten(Binary& out) const {
    out.WriteLongLong(mSeconds);
    out.WriteLongLong(mMicroseconds);
}

void TimeClass::Inflate(Binary& in) {
    // The version of the block decides the width of both fields: up to version 7 they are 32 bits
    // each, later ones 64. Choosing the wrong width would also misplace whatever follows in the
    // block.
    if (HasWideTimes(in)) {
        mSeconds = ReadWide(in);
        mMicroseconds = ReadWide(in);
    } else {
        mSeconds = ReadNarrow(in);
        mMicroseconds = ReadNarrow(in);
    }
}

void TimeClass::Pack(Binary& out) const {
    Flatten(out);
}

// True means failure here, unlike the Put methods, where true means success. A failed read shows
// up either as an exception or as the block's error flag, so both are checked. After a failure the
// time may already be partly overwritten.
bool TimeClass::UnPack(Binary& in) {
    try {
        // The qualified name runs this class's own Inflate, even when a derived class overrides
        // it.
        TimeClass::Inflate(in);
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "TimeClass::UnPack Binary exception");
        return true;
    }
    if (in.GetError()) {
        logger.Write(Log::ERR, "TimeClass::UnPack Binary exception");
        return true;
    }
    return false;
}

// The short form drops the microseconds, and ShortInflate sets them to 0. Blocks written this way
// have to be read with ShortInflate, since Inflate would take the next field for the microseconds.
void TimeClass::ShortFlatten(Binary& out) const {
    out.WriteLongLong(mSeconds);
}

void TimeClass::ShortInflate(Binary& in) {
    mSeconds = HasWideTimes(in) ? ReadWide(in) : ReadNarrow(in);
    mMicroseconds = 0;
}

std::string TimeClass::InstanceOf() const {
    return "TimeClass";
}

void TimeClass::DebugPrint(std::ostream& out, const std::string& prefix) const {
    out << prefix << InstanceOf() << "\n" << std::flush;
    out << prefix << "DateTime = " << GetDateTime(false) << "\n" << std::flush;
    out << prefix << "usec = " << mMicroseconds << "\n" << std::flush;
}

void TimeClass::SetCurrentTime() {
    timeval tv{};
    // This is the wall clock, so setting the system clock between two readings changes the elapsed
    // times computed from them.
    gettimeofday(&tv, nullptr);
    mSeconds = tv.tv_sec;
    mMicroseconds = tv.tv_usec;
}

bool TimeClass::PutDateTime(int year, int month, int day, int hour, int minute, int second,
                            int microseconds) {
    std::tm tm = CalendarFields(year, month, day, hour, minute, second);
    // A negative value makes mktime decide whether daylight saving applies on that date; the 0
    // left by CalendarFields would claim standard time.
    tm.tm_isdst = -1;
    const time_t t = LocalMktime(tm);
    // The value -1 is both the error mark and the second before 1970 began in UTC, so that one
    // moment is refused too. The object keeps its old time on this path.
    if (t == static_cast<time_t>(-1)) {
        logger.Write(Log::ERR, "PutDateTime:  mktime returned -1, time_t has size %d", static_cast<int>(sizeof(time_t)));
        return false;
    }
    mSeconds = t;
    mMicroseconds = microseconds;
    return true;
}

// The calendar fields read as UTC, converted with timegm so that the offset of the date itself
// (not the one in force now) never enters.
bool TimeClass::PutUtcDateTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm = CalendarFields(year, month, day, hour, minute, second);
    const time_t t = timegm(&tm);
    if (t == static_cast<time_t>(-1)) {
        logger.Write(Log::ERR, "PutDateTime:  timegm returned -1, time_t has size %d", static_cast<int>(sizeof(time_t)));
        return false;
    }
    mSeconds = t;
    mMicroseconds = 0;
    return true;
}

// Unlike the two date-and-time converters, this one does not go through CalendarFields, so years
// before 1970 keep their fields. timegm normalises a day that does not exist: February 30 of 2023
// becomes March 2.
bool TimeClass::PutDate(int year, int month, int day) {
    // Midnight UTC of the date, computed directly: converting as local time and adding the
    // date's offset back would be an hour off while daylight saving is in force.
    std::tm tm{};
    tm.tm_mday = day;
    tm.tm_mon = month - 1;
    tm.tm_year = year - 1900;
    const time_t t = timegm(&tm);
    if (t == static_cast<time_t>(-1))
        return false;
    mSeconds = t;
    mMicroseconds = 0;
    return true;
}

// Reads text by a strptime format as local time. Text that does not match sets the object to 0,
// the start of 1970, instead of keeping the old time; characters left over after the format is
// satisfied are ignored.
void TimeClass::Set(const std::string& format, const std::string& text) {
    std::tm tm{};
    if (strptime(text.c_str(), format.c_str(), &tm) == nullptr) {
        mSeconds = 0;
        mMicroseconds = 0;
        logger.Write(Log::FATAL, "TimeClass::Set - strptime returned null!\n");
        return;
    }
    // Let the conversion find out whether daylight saving applies on that date.
    tm.tm_isdst = -1;
    mSeconds = LocalMktime(tm);
    mMicroseconds = 0;
}

void TimeClass::SetCertDate(const std::string& text) {
    // Certificate dates are printed in GMT (the "%Z" field), so they are read as UTC.
    std::tm tm{};
    if (strptime(text.c_str(), "%b %d %H:%M:%S %Y %Z", &tm) == nullptr) {
        mSeconds = 0;
        mMicroseconds = 0;
        logger.Write(Log::FATAL, "TimeClass::Set - strptime returned null!\n");
        return;
    }
    mSeconds = timegm(&tm);
    mMicroseconds = 0;
}

// Reads "month/day/year - hour:minute:second" as local time. Fields that the text does not reach
// stay 0, so "3/5/2024" means midnight at the start of March 5. The text is not changed, although
// it is taken by non-const reference.
bool TimeClass::PutDateTime(std::string& text) {
    int month = 0, day = 0, year = 0, hour = 0, minute = 0, second = 0;
    std::sscanf(text.c_str(), "%9d/%9d/%9d - %9d:%9d:%9d", &month, &day, &year, &hour, &minute, &second);
    return PutDateTime(year, month, day, hour, minute, second, 0);
}

// The same conversion with the year first: "2024-03-05 14:30:00" is half past two in the
// afternoon, local time.
bool TimeClass::PutMysqlDateTime(std::string& text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::sscanf(text.c_str(), "%9d-%9d-%9d %9d:%9d:%9d", &year, &month, &day, &hour, &minute, &second);
    return PutDateTime(year, month, day, hour, minute, second, 0);
}

bool TimeClass::PutHttpDateTime(std::string& text) {
    if (text.size() > kMaxDateText)
        return false;
    char weekday[kMaxDateText + 1] = "";
    char monthName[kMaxDateText + 1] = "";
    int day = 0, year = 0, hour = 0, minute = 0, second = 0;
    // Seven counts the conversions; the literal "GMT" adds nothing to n, so its absence goes
    // unnoticed. In "Sun, 06 Nov 1994 08:49:37 GMT" the weekday token is "Sun," with its comma and
    // is not checked further.
    const int n = std::sscanf(text.c_str(), "%254s %9d %254s %9d %9d:%9d:%9d GMT", weekday, &day, monthName,
                              &year, &hour, &minute, &second);
    if (n < 7)
        return false;
    const int month = MonthOfName(monthName);
    if (month == 0)
        return false;
    return PutUtcDateTime(year, month, day, hour, minute, second);
}

// Reads "Nov  6 08:49:37 1994 GMT" as UTC; a blank in the format matches a run of blanks, so a
// padded day works. An unknown or absent month name returns false and leaves the time as it was.
bool TimeClass::PutX509DateTime(std::string& text) {
    if (text.size() > kMaxDateText)
        return false;
    char monthName[kMaxDateText + 1] = "";
    int day = 0, hour = 0, minute = 0, second = 0, year = 0;
    std::sscanf(text.c_str(), "%254s %9d %9d:%9d:%9d %9d GMT", monthName, &day, &hour, &minute, &second, &year);
    const int month = MonthOfName(monthName);
    if (month == 0)
        return false;
    return PutUtcDateTime(year, month, day, hour, minute, second);
}

void TimeClass::_SetCertDate(const std::string& text) {
    if (text.size() > kMaxDateText)
        return;
    char monthName[kMaxDateText + 1] = "";
    int day = 0, hour = 0, minute = 0, second = 0, year = 0;
    std::sscanf(text.c_str(), "%254s %9d %9d:%9d:%9d %9d GMT", monthName, &day, &hour, &minute, &second, &year);
    // Cuts a longer name to its first three letters, so "March" is accepted here though
    // PutX509DateTime refuses it. An unknown month leaves the time unchanged, whereas SetCertDate
    // sets it to 0.
    monthName[3] = '\0';
    const int month = MonthOfName(monthName);
    if (month == 0)
        return;
    PutUtcDateTime(year, month, day, hour, minute, second);
}

// Takes the layout of PutMysqlDateTime but reads the fields as UTC, so the same text gives a
// different moment wherever local time differs from UTC.
bool TimeClass::PutJwtDateTime(std::string& text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    const int n = std::sscanf(text.c_str(), "%9d-%9d-%9d %9d:%9d:%9d GMT", &year, &month, &day, &hour, &minute, &second);
    if (n == 0)
        return false;
    return PutUtcDateTime(year, month, day, hour, minute, second);
}

bool TimeClass::PutDate(std::string& text) {
    int month = 0, day = 0, year = 0;
    std::sscanf(text.c_str(), "%9d/%9d/%9d", &month, &day, &year);
    return PutDate(year, month, day);
}

// Gives the local calendar date. The result is true even when the conversion fails; the caller
// then gets 1900-1-1 and the log gets the report. The string parameter is not used.
bool TimeClass::GetDate(int& year, int& month, int& day, std::string&) const {
    std::tm tm{};
    if (!LocalTm(static_cast<time_t>(mSeconds), tm)) {
        logger.Write(Log::ERR, "%s localtime returned NULL for asec: %ld", methodName(__PRETTY_FUNCTION__).c_str(), static_cast<long>(mSeconds));
        year = 1900;
        month = 1;
        day = 1;
        return true;
    }
    year = tm.tm_year + 1900;
    month = tm.tm_mon + 1;
    day = tm.tm_mday;
    return true;
}

bool TimeClass::GetTime(int& hour, int& minute, int& second, std::string&) const {
    std::tm tm{};
    if (!LocalTm(static_cast<time_t>(mSeconds), tm)) {
        logger.Write(Log::ERR, "%s localtime returned NULL for asec: %ld", methodName(__PRETTY_FUNCTION__).c_str(), static_cast<long>(mSeconds));
        hour = minute = second = 0;
        return true;
    }
    hour = tm.tm_hour;
    minute = tm.tm_min;
    second = tm.tm_sec;
    return true;
}

// Date and time from one conversion (the log time stamp takes this path for every line).
void TimeClass::LocalFields(int& year, int& month, int& day, int& hour, int& minute, int& second) const {
    std::tm tm{};
    if (!LocalTm(static_cast<time_t>(mSeconds), tm)) {
        // The reports and the defaults of the two field readers.
        std::string unused;
        GetDate(year, month, day, unused);
        GetTime(hour, minute, second, unused);
        return;
    }
    year = tm.tm_year + 1900;
    month = tm.tm_mon + 1;
    day = tm.tm_mday;
    hour = tm.tm_hour;
    minute = tm.tm_min;
    second = tm.tm_sec;
}

std::string TimeClass::GetDateTime(bool withMicroseconds) const {
    int year, month, day, hour, minute, second;
    LocalFields(year, month, day, hour, minute, second);
    if (withMicroseconds)
        return Formatted("%02d/%02d/%02d - %02d:%02d:%02d.%06lld", month, day, year, hour, minute, second,
                         static_cast<long long>(mMicroseconds));
    return Formatted("%02d/%02d/%02d - %02d:%02d:%02d", month, day, year, hour, minute, second);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// The format receives six int values in the order month, day, year, hour, minute, second. It may
// use fewer from the front, but its conversions must fit int and not ask for more. Results over
// kMaxFormatted characters are cut.
std::string TimeClass::GetDateTime(const std::string& format) const {
    int year, month, day, hour, minute, second;
    LocalFields(year, month, day, hour, minute, second);
    char buf[kMaxFormatted + 1];
    const int n = std::snprintf(buf, sizeof buf, format.c_str(), month, day, year, hour, minute, second);
    return n < 0 ? std::string() : std::string(buf);
}
#pragma GCC diagnostic pop

std::string TimeClass::GetDate() const {
    int year, month, day;
    std::string unused;
    GetDate(year, month, day, unused);
    return Formatted("%d/%d/%d", month, day, year);
}

std::string TimeClass::GetTime(bool twentyFourHour) const {
    int hour, minute, second;
    std::string unused;
    GetTime(hour, minute, second, unused);
    if (twentyFourHour)
        return Formatted("%02d:%02d:%02d", hour, minute, second);
    // Hours 0 and 12 both show as 12 and the suffix tells them apart: 0:05:00 becomes "12:05:00
    // am", 12:05:00 becomes "12:05:00 pm", and 13 becomes 1.
    const int h12 = (hour == 0 || hour == 12) ? 12 : (hour > 12 ? hour - 12 : hour);
    return Formatted("%d:%02d:%02d %s", h12, minute, second, hour < 12 ? "am" : "pm");
}

std::string TimeClass::GetSQLDateTime() const {
    int year, month, day, hour, minute, second;
    LocalFields(year, month, day, hour, minute, second);
    return Formatted("%02d-%02d-%02d %02d:%02d:%02d", year, month, day, hour, minute, second);
}

std::string TimeClass::GetZuluString() const {
    // Broken down as UTC directly: the local offset of today says nothing about another date.
    std::tm tm{};
    const time_t t = static_cast<time_t>(mSeconds);
    // Fails when the year does not fit the int in tm, which an absurd time from a packed block can
    // cause; the fixed 1900 text then stands in.
    if (gmtime_r(&t, &tm) == nullptr)
        return Formatted("%02d-%02d-%02dT%02d:%02d:%02dZ", 1900, 1, 1, 0, 0, 0);
    return Formatted("%02d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// Example: 90061 seconds leave r = 3661 after the full day, giving "1 day 1h 1m 1s". Below a day
// the day part is missing; from 172800 seconds, two days, it is a plural count.
std::string TimeClass::GetElapsedTime() const {
    const long long e = GetElapsedSeconds();
    const long long r = e % 86400;
    std::string out;
    if (e >= 172800)
        out = std::to_string(e / 86400) + " days ";
    else if (e >= 86400)
        out = "1 day ";
    out += std::to_string(r / 3600) + "h " + std::to_string((r % 3600) / 60) + "m " + std::to_string(r % 60) + "s";
    return out;
}

void TimeClass::PrintDateTime() const {
    std::fputs(GetDateTime(false).c_str(), stdout);
}

void TimeClass::ReadTimeZone() {
    std::lock_guard<std::mutex> lock(ZoneMutex());
    tzset();
}

bool TimeClass::LocalTm(time_t t, std::tm& out, bool readZone) {
    std::lock_guard<std::mutex> lock(ZoneMutex());
    // localtime_r need not re-read the zone setting by itself, so a caller that wants a changed
    // zone noticed asks for tzset here, under the same lock as the conversion.
    if (readZone)
        tzset();
    return localtime_r(&t, &out) != nullptr;
}

int32_t TimeClass::GetTimeZone() {
    std::tm tm{};
    if (!LocalTm(std::time(nullptr), tm))
        return 0;
    // Seconds west of UTC, the opposite sign of tm_gmtoff: a zone one hour ahead of UTC gives
    // -3600. It is the offset in force now, daylight saving included, and need not suit another
    // date.
    return static_cast<int32_t>(-tm.tm_gmtoff);
}

long long TimeClass::GetElapsedSeconds() const {
    TimeClass now(0);
    return Sub(now.mSeconds, mSeconds);
}

long long TimeClass::GetElapsedMSecs() const {
    TimeClass now(0);
    long long ds = Sub(now.mSeconds, mSeconds);
    long long du = Sub(now.mMicroseconds, mMicroseconds);
    // Borrows one second when the microseconds went below zero. From 10.9 s to 12.1 s, ds = 2 and
    // du = -800000 become 1 and 200000, which makes 1200 ms. Without a full second to borrow from,
    // the start lies in the future and the result is 0.
    if (du < 0) {
        if (ds <= 0)
            return 0;
        du = Add(du, kMicrosPerSecond);
        ds = Sub(ds, 1);
    }
    return Add(du / 1000, Mul(ds, 1000));
}

long long TimeClass::GetElapsedUSecs() const {
    TimeClass now(0);
    long long ds = Sub(now.mSeconds, mSeconds);
    long long du = Sub(now.mMicroseconds, mMicroseconds);
    if (du < 0) {
        if (ds <= 0)
            return 0;
        du = Add(du, kMicrosPerSecond);
        ds = Sub(ds, 1);
    }
    // The same borrowing as in GetElapsedMSecs, but without the division: from 10.9 s to 12.1 s it
    // gives 1200000.
    return Add(du, Mul(ds, kMicrosPerSecond));
}

TimeClass TimeClass::operator+(const TimeClass& other) const {
    TimeClass r;
    r.mSeconds = Add(mSeconds, other.mSeconds);
    r.mMicroseconds = Add(mMicroseconds, other.mMicroseconds);
    // One carry is enough when both operands hold less than a million microseconds: 1.7 s + 2.6 s
    // gives 3 s and 1300000, which becomes 4 s and 300000.
    if (r.mMicroseconds >= kMicrosPerSecond) {
        r.mMicroseconds -= kMicrosPerSecond;
        r.mSeconds = Add(r.mSeconds, 1);
    }
    return r;
}

TimeClass TimeClass::operator-(const TimeClass& other) const {
    TimeClass r;
    r.mSeconds = Sub(mSeconds, other.mSeconds);
    r.mMicroseconds = Sub(mMicroseconds, other.mMicroseconds);
    // The borrow keeps the microseconds from 0 up, even for a negative difference: 5.2 s - 2.7 s
    // gives 3 s and -500000, which becomes 2 s and 500000.
    if (r.mMicroseconds < 0) {
        r.mMicroseconds = Add(r.mMicroseconds, kMicrosPerSecond);
        r.mSeconds = Sub(r.mSeconds, 1);
    }
    return r;
}

TimeClass TimeClass::operator+(long long seconds) const {
    TimeClass r(*this);
    r.mSeconds = Add(r.mSeconds, seconds);
    return r;
}

TimeClass TimeClass::operator-(long long seconds) const {
    TimeClass r(*this);
    r.mSeconds = Sub(r.mSeconds, seconds);
    return r;
}

// Splits the number into whole seconds and microseconds, so 2.25 adds 2 s and 250000 microseconds
// with the usual carry. Whole seconds beyond the 32-bit range stop at its limit.
TimeClass TimeClass::operator+(double seconds) const {
    const int32_t whole = WholeSeconds(seconds);
    TimeClass d;
    d.mSeconds = whole;
    d.mMicroseconds = FractionMicros(seconds);
    return *this + d;
}

TimeClass TimeClass::operator-(double seconds) const {
    const int32_t whole = WholeSeconds(seconds);
    TimeClass d;
    d.mSeconds = whole;
    d.mMicroseconds = FractionMicros(seconds);
    return *this - d;
}

bool TimeClass::operator==(const TimeClass& o) const {
    return mSeconds == o.mSeconds && mMicroseconds == o.mMicroseconds;
}
bool TimeClass::operator!=(const TimeClass& o) const {
    return !(*this == o);
}
bool TimeClass::operator<(const TimeClass& o) const {
    // Seconds decide first and microseconds break a tie. The fields are compared as they stand, so
    // the order matches real time when the microseconds lie between 0 and 999999. The other order
    // operators are built on this one.
    return mSeconds < o.mSeconds || (mSeconds == o.mSeconds && mMicroseconds < o.mMicroseconds);
}
bool TimeClass::operator<=(const TimeClass& o) const {
    return !(o < *this);
}
bool TimeClass::operator>(const TimeClass& o) const {
    return o < *this;
}
bool TimeClass::operator>=(const TimeClass& o) const {
    return !(*this < o);
}

// Adds a printf-style text with the present time to the list, if marking is switched on. The time
// is taken while the lock is held, so entries are appended in the order their times were read.
// Texts are cut at 255 characters, and empty ones are dropped.
void TimeClass::MarkEvent(const char* format, ...) {
    MutexLocker lock(&mEventMutex);
    if (!mMarkEvents)
        return;
    char buf[256];
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n > 0)
        mEvents.emplace_back(std::string(buf), TimeClass(0));
}

void TimeClass::LogEvents(unsigned int every) {
    // The first calls just count: with every = 3, three calls raise the counter to 3 and the
    // fourth writes the list. This check takes no lock, so most calls stay cheap when every is
    // large.
    if (mLogEventsCount.load(std::memory_order_relaxed) < every) {
        mLogEventsCount.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    MutexLocker lock(&mEventMutex);
    // Checked again under the lock, since another thread may have written the list and reset the
    // counter while this one waited.
    if (mLogEventsCount.load(std::memory_order_relaxed) < every)
        return;
    // Same text as "%0.12ld.%0.6ld": the 0 flag is ignored with a precision.
    for (const auto& [text, when] : mEvents)
        logger.Write(Log::EVENT, "%.12ld.%.6ld secs: %s\n", static_cast<long>(when.mSeconds), static_cast<long>(when.mMicroseconds),
                 text.c_str());
    // Clearing and resetting happen under the lock that MarkEvent also takes, so an event marked
    // meanwhile lands in the next batch and is not lost.
    mEvents.clear();
    mLogEventsCount.store(0, std::memory_order_relaxed);
}

Stopwatch::Stopwatch() : TimeClass(0) {}

Stopwatch::~Stopwatch() = default;

// Seconds since construction as a number, hiding the text form of the same name in TimeClass. A
// difference of 1 s and 200000 microseconds gives 1.2; if the clock was set back behind the start,
// the result is negative.
double Stopwatch::GetElapsedTime() const {
    const TimeClass d = TimeClass(0) - *this;
    return static_cast<double>(d.mSeconds) + static_cast<double>(d.mMicroseconds) * 0.000001;
}
