// Version comparison, the notices for the user and the architecture names.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

#include "BaseOsUtils.h"
#include "LogCapture.h"

namespace {

// One row of the table: expected holds only the sign of the result, and malformed is the value the
// flag must have after the call.
struct VersionCase {
    const char* lhs;
    const char* rhs;
    int expected;
    bool malformed;
};

// Reduces a result to -1, 0 or 1, because a comparison of text identifiers is held only to its
// sign, not to a fixed size.
int Sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

}  // namespace

TEST(VersionCompare, Table)
{
    // Malformed rows carry an expected order too, so the numbers read before the conversion
    // stopped are checked as well. For example, twenty nines exceed the largest 64-bit value, the
    // left side stays 0.0.0, and against 1.0.0 that gives -1 with the flag set.
    const VersionCase cases[] = {
        {"1.2.3", "1.2.10", -1, false},           // numbers, not text
        {"1.2.10", "1.2.3", 1, false},
        {"1.2", "1.2.0", 0, false},               // padded to three numbers
        {"2", "1.9.9", 1, false},
        {"1.2.3.9", "1.2.3.1", 0, false},         // a fourth number is ignored
        {"1.2.3-alpha", "1.2.3", -1, false},      // a pre-release is older
        {"1.2.3", "1.2.3-alpha", 1, false},
        {"1.2.3+build5", "1.2.3", 0, false},      // build metadata ignored
        {"1.2.3-alpha+b1", "1.2.3-alpha+b2", 0, false},
        {"1.2.3-alpha.2", "1.2.3-alpha.10", -1, false},  // numeric identifiers by value
        {"1.2.3-alpha", "1.2.3-alpha.1", -1, false},     // fewer identifiers is older
        {"1.2.3-alpha.1", "1.2.3-alpha", 1, false},
        {"1.2.3-alpha", "1.2.3-beta", -1, false},        // text identifiers by bytes
        {"1.2.3-rc.1", "1.2.3-rc.1", 0, false},
        {"1.2.3-", "1.2.3", 0, false},            // an empty tag is no tag
        {"1.2.3-rc-1", "1.2.3-rc", 0, false},     // fields after the second are dropped
        {"1.2.3.", "1.2.3", 0, false},            // a trailing dot adds no field
        {"1.x.3", "1.0.0", 0, true},              // conversion stops at x: 1.0.0
        {"1..3", "1.0.0", 0, true},               // an empty field is malformed
        {"1.2.3", "v1.2.3", 1, true},             // the right side may be the malformed one
        {"99999999999999999999.0", "1.0", -1, true},  // does not fit 64 bits: stops, 0.0.0
        {"18446744073709551615", "18446744073709551614", 1, false},  // largest 64-bit value
        {"1.2.3-alpha.00012", "1.2.3-alpha.9", 1, false},  // leading zeros, then by value
    };
    for (const VersionCase& c : cases) {
        // Starts as the opposite of the expected value, so a call that never writes the flag fails
        // in both directions.
        bool malformed = !c.malformed;
        const int result = BaseOsUtils::VersionCompare(c.lhs, c.rhs, malformed);
        EXPECT_EQ(Sign(result), c.expected) << c.lhs << " vs " << c.rhs;
        EXPECT_EQ(malformed, c.malformed) << c.lhs << " vs " << c.rhs;
    }
}

// Numeric differences must come back as exactly -1 or 1, not as the distance: 3 against 10 gives
// -1 rather than -7, and pre-release numbers 7 against 9 give -1 rather than -2.
TEST(VersionCompare, MainVersionDifferencesAreExactlyOne)
{
    bool malformed = true;
    EXPECT_EQ(BaseOsUtils::VersionCompare("1.2.3", "1.2.10", malformed), -1);
    EXPECT_EQ(BaseOsUtils::VersionCompare("3.0", "1.2.10", malformed), 1);
    EXPECT_EQ(BaseOsUtils::VersionCompare("1.0-a.7", "1.0-a.9", malformed), -1);
    EXPECT_FALSE(malformed);
}

// Only the sign is asserted here, since a byte comparison may answer with any size of number. In
// the second case 'r' sorts after 'b', so rc is newer than beta.
TEST(VersionCompare, TextIdentifiersAnswerTheByteComparisonsOwnSign)
{
    bool malformed = true;
    EXPECT_LT(BaseOsUtils::VersionCompare("1.0.0-alpha", "1.0.0-beta", malformed), 0);
    EXPECT_GT(BaseOsUtils::VersionCompare("1.0.0-rc", "1.0.0-beta", malformed), 0);
    // A numeric identifier against a text one compares as bytes: "1" < "a".
    EXPECT_LT(BaseOsUtils::VersionCompare("1.0.0-1", "1.0.0-a", malformed), 0);
    EXPECT_FALSE(malformed);
}

TEST(AppNotifications, AddKeepsOneEntryPerTextWithTheFirstLevel)
{
    // The notice list is static and shared by the whole test process, so the text carries the pid
    // to keep it distinct from other notices.
    const std::string text = "notice-add-" + std::to_string(::getpid());
    BaseOsUtils::AddAppNotification(Log::WARNING, text);
    BaseOsUtils::AddAppNotification(Log::FATAL, text);
    int found = 0;
    for (const auto& [level, t] : BaseOsUtils::mAppNotifications) {
        if (t == text) {
            ++found;
            // The second add came with FATAL; finding WARNING shows that it neither replaced the
            // entry nor raised its level.
            EXPECT_EQ(level, Log::WARNING);
        }
    }
    EXPECT_EQ(found, 1);
}

// Covers two paths: a notice that was raised leaves the active list and enters the rescinded one,
// while a notice that was never raised is still recorded there. Rescinding the same text again at
// another level must not add a second record.
TEST(AppNotifications, RescindRemovesTheNoticeAndRecordsItOnce)
{
    const std::string raised = "notice-raised-" + std::to_string(::getpid());
    const std::string never = "notice-never-" + std::to_string(::getpid());
    BaseOsUtils::AddAppNotification(Log::FATAL, raised);
    BaseOsUtils::RescindAppNotification(Log::FATAL, raised);
    BaseOsUtils::RescindAppNotification(Log::ERR, never);
    BaseOsUtils::RescindAppNotification(Log::FATAL, never);
    const auto count = [](const BaseOsUtils::AppNotificationList& list, const std::string& t) {
        int n = 0;
        // The comparison yields 0 or 1, so the sum is the number of entries with this text.
        for (const auto& e : list)
            n += e.second == t;
        return n;
    };
    EXPECT_EQ(count(BaseOsUtils::mAppNotifications, raised), 0);
    EXPECT_EQ(count(BaseOsUtils::mAppRescindNotifications, raised), 1);
    EXPECT_EQ(count(BaseOsUtils::mAppRescindNotifications, never), 1);
    for (const auto& [level, t] : BaseOsUtils::mAppRescindNotifications) {
        if (t == never) {
            // The level of the first rescind stays; the later FATAL one does not overwrite it.
            EXPECT_EQ(level, Log::ERR);
        }
    }
}

// Walks one address through the flag off, then on, then a successful bind, and last a UDP socket.
// The order matters: the flag and the notice list are static, so each step starts from what the
// one before left behind.
TEST(AppNotifications, BindNoticesFollowTheEnableFlag)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // The port is stored in network byte order; without htons the text would show another number
    // than 4500 on a little-endian machine.
    sa.sin_port = htons(4500);
    ASSERT_EQ(inet_pton(AF_INET, "198.18.0.7", &sa.sin_addr), 1);
    const auto& address = reinterpret_cast<const sockaddr&>(sa);
    const std::string expected =
        "Socket (SocketListener) failed to bind to 198.18.0.7 at port 4500. Port may already be "
        "in use, check other running apps using this port. Try restarting app or restarting "
        "device.";
    // Looks the text up afresh on each call, and answers true only if the entry found also has
    // level FATAL.
    const auto raised = [&] {
        for (const auto& e : BaseOsUtils::mAppNotifications)
            if (e.second == expected)
                return e.first == Log::FATAL;
        return false;
    };

    BaseOsUtils::mAppNotificationsEnabled = false;
    BaseOsUtils::NotifyBindFailure("SocketListener", address);
    EXPECT_FALSE(raised());

    BaseOsUtils::mAppNotificationsEnabled = true;
    BaseOsUtils::NotifyBindFailure("SocketListener", address);
    EXPECT_TRUE(raised());
    // A successful bind with the same socket name and address takes the earlier notice back.
    BaseOsUtils::NotifyBindSuccess("SocketListener", address);
    EXPECT_FALSE(raised());

    // UDP sockets only log.
    {
        // The capture lives only in this block, around the one call whose log line is counted.
        LogCapture log;
        BaseOsUtils::NotifyBindFailure("UdpSocket", address);
        EXPECT_EQ(log.Count(Log::ERR, "Socket \\(UdpSocket\\) failed to bind to 198.18.0.7 at port 4500\\."), 1);
    }
    // The flag is still on here, so the missing notice comes from the kind of socket and not from
    // the flag.
    for (const auto& e : BaseOsUtils::mAppNotifications) {
        EXPECT_EQ(e.second.find("(UdpSocket)"), std::string::npos);
    }
    // Turned off again so that later tests in this process do not raise notices by accident.
    BaseOsUtils::mAppNotificationsEnabled = false;
}

TEST(AppNotifications, BindTextOfAnIPv6Address)
{
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(53);
    ASSERT_EQ(inet_pton(AF_INET6, "::1", &sa.sin6_addr), 1);
    BaseOsUtils::mAppNotificationsEnabled = true;
    LogCapture log;
    BaseOsUtils::NotifyBindFailure("StunUdpSocket", reinterpret_cast<const sockaddr&>(sa));
    BaseOsUtils::mAppNotificationsEnabled = false;
    // The pattern leaves the address text open and fixes only the socket name, the port and the
    // single ERR line.
    EXPECT_EQ(log.Count(Log::ERR, "Socket \\(StunUdpSocket\\) failed to bind to .* at port 53\\."), 1);
}

// Builds the codes from plain numbers, so the test ties each name to its numeric value and fails
// if the enumeration is renumbered. The names are compared exactly, including the mix of "64-bit"
// and "64 bit".
TEST(ArchString, NamesEveryCodeAndUnknownOtherwise)
{
    EXPECT_EQ(BaseOsUtils::ArchString(BaseOsUtils::Arch(1)), "Windows 64-bit");
    EXPECT_EQ(BaseOsUtils::ArchString(BaseOsUtils::Arch(2)), "Windows 32 bit");
    EXPECT_EQ(BaseOsUtils::ArchString(BaseOsUtils::Arch(5)), "OSX 64 bit");
    EXPECT_EQ(BaseOsUtils::ArchString(BaseOsUtils::Arch(6)), "Linux Intel 64-bit");
    EXPECT_EQ(BaseOsUtils::ArchString(BaseOsUtils::Arch(9)), "Linux ARM 64 bit");
    EXPECT_EQ(BaseOsUtils::ArchString(BaseOsUtils::Arch(10)), "IOS");
    EXPECT_EQ(BaseOsUtils::ArchString(BaseOsUtils::Arch(14)), "PI 64 bit");
    // 0 and 15 lie just outside the range of named codes tested above, 1 to 14.
    EXPECT_EQ(BaseOsUtils::ArchString(BaseOsUtils::Arch(0)), "Unknown");
    EXPECT_EQ(BaseOsUtils::ArchString(BaseOsUtils::Arch(15)), "Unknown");
}
