#pragma once
// A point in time (or a duration): whole seconds since 1970-01-01 00:00:00 UTC plus
// microseconds. Only those two fields make up the value; the event marks are a per-object
// tracing aid that copies and assignments leave behind.

#include <atomic>
#include <cstdint>
#include <ctime>
#include <list>
#include <ostream>
#include <string>
#include <utility>

#include "Mutex.h"

class Binary;

class TimeClass {
public:
    // The zero time (the epoch).
    TimeClass();
    // The current time plus the offset in seconds; 0 gives now.
    explicit TimeClass(long long offsetSeconds);
    // Copies the value only: the copy has no marks, marking off and a counter of 0.
    TimeClass(const TimeClass& other);
    // Copies the value only; the target keeps its marks, switch and counter.
    TimeClass& operator=(const TimeClass& other);
    virtual ~TimeClass();

    // The full packed form (signed 64-bit seconds, signed 64-bit microseconds); a block of
    // version 7 or lower holds two signed 32-bit values. Inflate lets a read past the data
    // raise Binary::Exception.
    virtual void Flatten(Binary& out) const;
    virtual void Inflate(Binary& in);
    virtual std::string InstanceOf() const;
    // Three lines, each starting with the prefix: the class name, the date and time, the
    // microseconds.
    virtual void DebugPrint(std::ostream& out, const std::string& prefix) const;

    // Setting the value.
    void SetCurrentTime();
    // Local calendar time; a year before 1970 converts the all-zero calendar time instead.
    // False (value unchanged) when the conversion fails.
    bool PutDateTime(int year, int month, int day, int hour, int minute, int second, int microseconds);
    // 00:00:00 UTC of the calendar date.
    bool PutDate(int year, int month, int day);
    // strptime with the format, read as local time; on failure the value becomes 0.
    void Set(const std::string& format, const std::string& text);
    // A certificate date as the TLS library prints it ("Nov  6 08:49:37 1994 GMT").
    void SetCertDate(const std::string& text);

    // The full form like Flatten/Inflate; UnPack returns true on failure (logged), false on
    // success.
    void Pack(Binary& out) const;
    bool UnPack(Binary& in);
    // The short form: signed 64-bit seconds (32-bit in a block of version 7 or lower);
    // microseconds read as 0.
    void ShortFlatten(Binary& out) const;
    void ShortInflate(Binary& in);

    // Text parsers; true when the value was set, false (value unchanged) otherwise.
    bool PutDateTime(std::string& text);       // "MM/DD/YYYY - hh:mm:ss", local
    bool PutMysqlDateTime(std::string& text);  // "YYYY-MM-DD hh:mm:ss", local
    bool PutHttpDateTime(std::string& text);   // "Sun, 06 Nov 1994 08:49:37 GMT", UTC
    bool PutX509DateTime(std::string& text);   // "Nov 6 08:49:37 1994 GMT", UTC
    bool PutJwtDateTime(std::string& text);    // "1994-11-06 08:49:37 GMT", UTC
    bool PutDate(std::string& text);           // "MM/DD/YYYY"
    // As PutX509DateTime, matching only the first three letters of the month.
    void _SetCertDate(const std::string& text);

    // Text out, from the local calendar time unless told otherwise.
    std::string GetDateTime(bool withMicroseconds) const;
    // The caller's printf format with month, day, year, hour, minute, second (six ints).
    std::string GetDateTime(const std::string& format) const;
    std::string GetDate() const;                       // "M/D/YYYY"
    std::string GetTime(bool twentyFourHour) const;    // "hh:mm:ss" or "h:mm:ss am"
    std::string GetSQLDateTime() const;                // "YYYY-MM-DD hh:mm:ss"
    std::string GetZuluString() const;                 // "YYYY-MM-DDThh:mm:ssZ", UTC
    std::string GetElapsedTime() const;                // "1 day 1h 1m 1s" since this time
    void PrintDateTime() const;                        // GetDateTime(false) to stdout

    // Local calendar fields of the seconds (month 1 to 12, hour 0 to 23). The string is unused.
    bool GetDate(int& year, int& month, int& day, std::string& unused) const;
    bool GetTime(int& hour, int& minute, int& second, std::string& unused) const;

    // Minus the local offset from UTC now, in seconds (east of Greenwich is negative).
    static int32_t GetTimeZone();

    // The C library keeps one time zone for the process: tzset (mktime runs it too) reads it
    // again, localtime_r uses it. Every use in the process goes through these two, under one
    // lock, so that a thread reading the zone never meets another one halfway.
    static void ReadTimeZone();
    // Local broken-down time of t; with readZone it picks up a changed zone first, as
    // localtime() does (the log's time stamps read the zone once a minute and pass false).
    static bool LocalTm(time_t t, std::tm& out, bool readZone = true);

    // Time from this value to now.
    long long GetElapsedSeconds() const;
    long long GetElapsedMSecs() const;
    long long GetElapsedUSecs() const;

    TimeClass operator+(const TimeClass& other) const;
    TimeClass operator-(const TimeClass& other) const;
    TimeClass operator+(long long seconds) const;
    TimeClass operator-(long long seconds) const;
    TimeClass operator+(double seconds) const;
    TimeClass operator-(double seconds) const;
    bool operator==(const TimeClass& other) const;
    bool operator!=(const TimeClass& other) const;
    bool operator<(const TimeClass& other) const;
    bool operator<=(const TimeClass& other) const;
    bool operator>(const TimeClass& other) const;
    bool operator>=(const TimeClass& other) const;

    // Records (text, now) when marking is on; the text is at most 255 characters.
    void MarkEvent(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Writes and clears the marks on every (every + 1)-th call.
    void LogEvents(unsigned int every);

    // The value.
    int64_t mSeconds = 0;
    int64_t mMicroseconds = 0;
    // Event marking; off unless a developer switches it on.
    bool mMarkEvents = false;

private:
    void LocalFields(int& year, int& month, int& day, int& hour, int& minute, int& second) const;
    bool PutUtcDateTime(int year, int month, int day, int hour, int minute, int second);

    Mutex mEventMutex;
    std::list<std::pair<std::string, TimeClass>> mEvents;
    std::atomic<uint32_t> mLogEventsCount{0};
};

// Measures the time since its creation.
class Stopwatch : public TimeClass {
public:
    Stopwatch();
    ~Stopwatch() override;
    // Seconds since the start, with the microseconds as a fraction.
    double GetElapsedTime() const;
};

// The process-wide event timer of the secure links (value 0, marking off).
extern TimeClass eventTimer;
