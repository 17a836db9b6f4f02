// Service utilities of BaseOsUtils that keep no settings: port-pair list arithmetic, version
// comparison, the notices for the user and the architecture names.

#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>

#include "BaseOsUtils.h"
#include "IPAddr.h"
#include "MutexLocker.h"

// Holds four separate groups of helpers: port-range lists, version order, notices for the user and
// architecture names. Only the notices share changing state: two lists, one of notices to show and
// one of notices to withdraw, both guarded by mAppNotificationsMutex. A bind failure adds a text
// and a later success on the same address withdraws it by building the identical text. The lists
// and their mutex are never destroyed, so code running during process exit can still use them.
BaseOsUtils::AppNotificationList& BaseOsUtils::mAppNotifications = *new AppNotificationList;
BaseOsUtils::AppNotificationList& BaseOsUtils::mAppRescindNotifications = *new AppNotificationList;
Mutex& BaseOsUtils::mAppNotificationsMutex = *new Mutex;
// Gates only the two bind functions; AddAppNotification and RescindAppNotification work whatever
// its value.
std::atomic<bool> BaseOsUtils::mAppNotificationsEnabled{false};

// --- Port-pair lists ---

bool BaseOsUtils::IncludesPort(unsigned short port, const PortPairList& list)
{
    // Both ends of a range belong to it, so a pair 5000-5000 holds one port.
    return std::any_of(list.begin(), list.end(),
                       [port](const auto& pair) { return pair.first <= port && port <= pair.second; });
}

// Keeps the port's offset within its range: with 5000-5010 mapped to 6000-6010, port 5003 gives
// 6003. The first matching range wins, and 0 means no mapping. The end of the target range is not
// looked at, so check the lists with CongruentPortLists first.
unsigned short BaseOsUtils::GetMappedPort(unsigned short port, const PortPairList& from,
                                          const PortPairList& to)
{
    // Ranges without a partner at the same position in the other list are ignored.
    const std::size_t n = std::min(from.size(), to.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (from[i].first <= port && port <= from[i].second)
            return static_cast<unsigned short>(port + to[i].first - from[i].first);
    }
    return 0;
}

// Lists match when they have as many ranges and those at the same position are equally wide:
// 5000-5010 fits 6000-6010, both of width 10. The same ranges in another order may not match.
bool BaseOsUtils::CongruentPortLists(const PortPairList& a, const PortPairList& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto widthA = static_cast<unsigned short>(a[i].second - a[i].first);
        const auto widthB = static_cast<unsigned short>(b[i].second - b[i].first);
        if (widthA != widthB)
            return false;
    }
    return true;
}

// A strict order fit for sorting or for map keys: shorter lists come first, then the first
// differing port decides, start before end. Equal lists give false both ways round.
bool BaseOsUtils::LessThanCompare(const PortPairList& a, const PortPairList& b)
{
    if (a.size() != b.size())
        return a.size() < b.size();
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].first != b[i].first)
            return a[i].first < b[i].first;
        if (a[i].second != b[i].second)
            return a[i].second < b[i].second;
    }
    return false;
}

// --- Version texts ---

namespace {

// The fields between the delimiters, empty ones included; a trailing delimiter adds no empty
// last field and an empty text has no field.
std::vector<std::string> SplitFields(const std::string& text, char delimiter)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    // Example with '.': "1..2" gives "1", "" and "2", while "1.2." gives only "1" and "2", because
    // start then equals the size.
    while (start < text.size()) {
        const std::size_t end = text.find(delimiter, start);
        if (end == std::string::npos) {
            fields.push_back(text.substr(start));
            break;
        }
        fields.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return fields;
}

// Plain ASCII digits only, whatever the locale; a sign, a space or an empty field fails.
bool IsDigits(std::string_view text)
{
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Numbers that the text lacks stay 0, so "1.2" and "1.2.0" compare equal.
struct ParsedVersion {
    uint64_t numbers[3] = {0, 0, 0};
    std::string tag;  // empty: no pre-release tag
};

// Splits one version text into its numbers and its pre-release tag; sets malformed at the
// first main-version field that is not a decimal number that fits 64 bits.
ParsedVersion ParseVersion(std::string text, bool& malformed)
{
    // The part from '+' on goes first, so that a '-' inside it is not taken for the start of a
    // tag: "1.2.3-rc.1+b-7" leaves 1, 2, 3 and the tag "rc.1".
    ParsedVersion parsed;
    const std::size_t plus = text.find('+');
    if (plus != std::string::npos)
        text.erase(plus);
    const std::vector<std::string> parts = SplitFields(text, '-');
    const std::string main = parts.empty() ? std::string() : parts[0];
    if (parts.size() > 1)
        parsed.tag = parts[1];
    const std::vector<std::string> fields = SplitFields(main, '.');
    std::size_t index = 0;
    for (const std::string& field : fields) {
        if (!IsDigits(field)) {
            // Only ever set here, never cleared, so that one flag can serve both texts of a
            // comparison. Numbers already read are kept.
            malformed = true;
            break;
        }
        uint64_t value = 0;
        bool overflow = false;
        for (char c : field) {
            const auto digit = static_cast<uint64_t>(c - '0');
            // Tests before multiplying, since unsigned overflow would wrap unnoticed. With
            // 1844674407370955161 read so far, a next digit 5 just fits the 64-bit maximum and a 6
            // is refused.
            if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
                overflow = true;
                break;
            }
            value = value * 10 + digit;
        }
        if (overflow) {
            malformed = true;
            break;
        }
        if (index < 3)
            parsed.numbers[index] = value;
        ++index;
    }
    return parsed;
}

// Numeric order of two runs of digits of any length.
int CompareDigitRuns(std::string_view a, std::string_view b)
{
    // Without leading zeros the longer run is the larger number, and runs of equal length order as
    // text: "010" against "9" becomes "10" against "9" and gives 1. "0" and "000" both become
    // empty and are equal.
    const auto strip = [](std::string_view s) {
        const std::size_t nz = s.find_first_not_of('0');
        return nz == std::string_view::npos ? std::string_view() : s.substr(nz);
    };
    a = strip(a);
    b = strip(b);
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

// Negative, zero or positive as lhs is older than, equal to or newer than rhs. A malformed text
// does not stop the comparison, so check malformed before using the result.
int BaseOsUtils::VersionCompare(const std::string& lhs, const std::string& rhs, bool& malformed)
{
    malformed = false;
    const ParsedVersion left = ParseVersion(lhs, malformed);
    const ParsedVersion right = ParseVersion(rhs, malformed);
    for (int i = 0; i < 3; ++i) {
        if (left.numbers[i] != right.numbers[i])
            return left.numbers[i] < right.numbers[i] ? -1 : 1;
    }
    // With equal numbers, a version without a tag is newer than one with a tag: "1.2.0" comes
    // after "1.2.0-rc.1".
    if (left.tag.empty() || right.tag.empty()) {
        if (left.tag.empty() && right.tag.empty())
            return 0;
        return left.tag.empty() ? 1 : -1;
    }
    const std::vector<std::string> a = SplitFields(left.tag, '.');
    const std::vector<std::string> b = SplitFields(right.tag, '.');
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        // Two numeric fields compare as numbers, so "rc.2" comes before "rc.10"; as text it would
        // be the other way round.
        if (IsDigits(a[i]) && IsDigits(b[i])) {
            const int c = CompareDigitRuns(a[i], b[i]);
            if (c != 0)
                return c;
        } else {
            // This may return values other than -1, 0 and 1, so callers must test only the sign.
            const int c = a[i].compare(b[i]);
            if (c != 0)
                return c;
        }
    }
    // All shared fields are equal, so the tag with more of them is newer: "rc" comes before
    // "rc.1".
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return 0;
}

// --- Notices for the user ---

namespace {

// Compares the text alone and ignores the level. The caller must hold mAppNotificationsMutex.
bool HoldsText(const BaseOsUtils::AppNotificationList& list, const std::string& text)
{
    return std::any_of(list.begin(), list.end(), [&](const auto& e) { return e.second == text; });
}

// Must give the same text for a failure and a later success, since that text is what links the
// two. The address has to be the start of a full sockaddr_in or sockaddr_in6, because the casts
// read beyond a plain sockaddr for IPv6. Other families show port 0.
std::string BindText(const std::string& socketClass, const sockaddr& address)
{
    unsigned short port = 0;
    if (address.sa_family == AF_INET)
        port = ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    else if (address.sa_family == AF_INET6)
        port = ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    const tav::IPAddr ip(&address);
    return "Socket (" + socketClass + ") failed to bind to " + ip.GetStr() + " at port " +
           std::to_string(port) + ".";
}

// Part of the text by which a notice is found again, so both bind functions must append it.
constexpr const char* kBindAdvice =
    " Port may already be in use, check other running apps using this port. Try restarting app "
    "or restarting device.";

}  // namespace

// A text already waiting is not added twice; the first entry keeps its level even if the new one
// differs.
void BaseOsUtils::AddAppNotification(Log::LOG_LEVEL level, const std::string& text)
{
    MutexLocker lock(&mAppNotificationsMutex);
    if (!HoldsText(mAppNotifications, text))
        mAppNotifications.emplace_back(level, text);
}

// Drops the waiting notice, then records the withdrawal even if none was waiting. Both steps share
// one lock, so no other thread sees the notice in neither list midway.
void BaseOsUtils::RescindAppNotification(Log::LOG_LEVEL level, const std::string& text)
{
    MutexLocker lock(&mAppNotificationsMutex);
    std::erase_if(mAppNotifications, [&](const auto& e) { return e.second == text; });
    if (!HoldsText(mAppRescindNotifications, text))
        mAppRescindNotifications.emplace_back(level, text);
}

void BaseOsUtils::NotifyBindFailure(const std::string& socketClass, const sockaddr& address)
{
    if (!mAppNotificationsEnabled)
        return;
    const std::string text = BindText(socketClass, address);
    // For these two classes a failure goes only to the log, without the advice, and no notice is
    // added.
    if (socketClass == "UdpSocket" || socketClass == "StunUdpSocket") {
        logger.Write(Log::ERR, "%s", text.c_str());
        return;
    }
    AddAppNotification(Log::FATAL, text + kBindAdvice);
}

void BaseOsUtils::NotifyBindSuccess(const std::string& socketClass, const sockaddr& address)
{
    if (!mAppNotificationsEnabled)
        return;
    // The level and text repeat those of NotifyBindFailure; a change to the text on one side alone
    // would leave the old notice standing.
    RescindAppNotification(Log::FATAL, BindText(socketClass, address) + kBindAdvice);
}

// --- Client architectures ---

bool BaseOsUtils::mServerProductDevice = false;

std::string BaseOsUtils::ArchString(Arch arch)
{
    // Without a default case the compiler can warn when a new Arch value has no name here; values
    // outside the list fall through to "Unknown".
    switch (arch) {
    case ArchWindows64: return "Windows 64-bit";
    case ArchWindows32: return "Windows 32 bit";
    case ArchAndroid64: return "Android 64 bit";
    case ArchAndroid32: return "Android 32 bit";
    case ArchOsx64: return "OSX 64 bit";
    case ArchLinuxIntel64: return "Linux Intel 64-bit";
    case ArchLinuxIntel32: return "Linux Intel 32-bit";
    case ArchLinuxArm32: return "Linux ARM 32 bit";
    case ArchLinuxArm64: return "Linux ARM 64 bit";
    case ArchIos: return "IOS";
    case ArchPi32: return "PI 32 bit";
    case ArchRedhat64: return "Redhat 64 bit";
    case ArchRedhat32: return "Redhat 32 bit";
    case ArchPi64: return "PI 64 bit";
    }
    return "Unknown";
}
