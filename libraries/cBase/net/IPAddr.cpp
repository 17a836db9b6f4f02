/*
 * Holds one IPv4 or IPv6 address as bytes in network order, with a family and an IPv6 scope id,
 * and converts it from and to text, sockaddr and packed blocks. Nearly every method branches on
 * the family first; IPv4 uses the first four bytes of mAddr, IPv6 all sixteen. Put sorts a text to
 * the IPv4 parser, the IPv6 parser or a host lookup. Two static values are shared by all
 * addresses: DiscoverIPv4Prefix sets them, and MakeIPv6 and BestVersion read them, so discovery
 * has to run before their results reflect the network.
 */
#include "IPAddr.h"

#include "ByteOrder.h"
#include "BaseOsUtils.h"
#include "Binary.h"
#include "Log.h"
#include "StringUtils.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace tav {

bool IPAddr::mUseIPv6 = false;
// The leading 96 bits that MakeIPv6 puts before the four IPv4 bytes; zero until DiscoverIPv4Prefix
// finds a prefix.
unsigned char IPAddr::mIPv4Prefix[12] = {};

namespace {

// Blocks of this format version or lower carry an address as the four bytes of an IPv4 address.
constexpr unsigned short kLastVersionOfBareIPv4 = 4;

// Host resolved by the NAT64 discovery: the well-known name that has only IPv4 addresses, so a
// DNS64 resolver answers it with addresses inside its NAT64 prefix.
constexpr const char* kNat64ProbeHost = "ipv4only.arpa";

// The most hexadecimal digits one IPv6 group may have.
constexpr std::size_t kMaxGroupDigits = 4;

// Tests the characters only; the shape of the dotted quad is checked in PutIPv4.
bool IsDigitOrDot(char c)
{
    return (c >= '0' && c <= '9') || c == '.';
}

// Reads a list of IPv6 groups "h:h:...:h" (an empty text is an empty list). Every group must
// have 1 to 4 hexadecimal digits and the list must hold nothing else, so that a stray "::", an
// over-long group or trailing text is refused instead of silently cut off.
std::optional<std::vector<std::uint16_t>> ReadGroups(std::string_view text)
{
    std::vector<std::uint16_t> groups;
    if (text.empty()) {
        return groups;
    }
    std::size_t pos = 0;
    while (true) {
        std::size_t end = text.find(':', pos);
        std::string_view group = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        // An empty group arises from a colon at either end or from two in a row. For "1:" the
        // search resumes at the end of the text, where substr yields an empty view, so the text is
        // refused.
        if (group.empty() || group.size() > kMaxGroupDigits) {
            return std::nullopt;
        }
        unsigned int value = 0;
        for (char c : group) {
            const int h = StringUtils::HexDigitValue(c);
            if (h < 0) {
                return std::nullopt;
            }
            // The group "1a" gives 1, then 1 * 16 + 10 = 26. Four digits reach at most 0xffff, so
            // the narrowing below loses nothing.
            value = value * 16 + static_cast<unsigned int>(h);
        }
        groups.push_back(static_cast<std::uint16_t>(value));
        if (end == std::string_view::npos) {
            return groups;
        }
        pos = end + 1;
    }
}

// Reads a decimal IPv4 number of a dotted quad: 1 to 3 digits, no leading zero (a leading zero
// means octal to other readers of the same text), at most 255.
std::optional<int> ReadOctet(std::string_view text)
{
    if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) {
        return std::nullopt;
    }
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    if (value > 255) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

IPAddr::IPAddr()
{
    mFamily = kFamilyIPv4;
}

// A null pointer or another family leaves the IPv4 default in place. The port is not kept. The
// caller's memory must hold the full structure that sa_family announces, because that many bytes
// are copied.
IPAddr::IPAddr(const sockaddr* sa)
{
    mFamily = kFamilyIPv4;
    if (sa == nullptr) {
        return;
    }
    if (sa->sa_family == AF_INET) {
        // Copying into a local structure avoids reading sa through a type or an alignment it may
        // not have.
        sockaddr_in in{};
        std::memcpy(&in, sa, sizeof(in));
        std::memcpy(mAddr, &in.sin_addr, 4);
    } else if (sa->sa_family == AF_INET6) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, sa, sizeof(in6));
        mFamily = kFamilyIPv6;
        std::memcpy(mAddr, &in6.sin6_addr, 16);
        mScopeId = in6.sin6_scope_id;
    }
}

IPAddr::~IPAddr() = default;

// The family becomes 0 here, unlike in the default constructor, which leaves kFamilyIPv4. PutIPv6
// uses this state for a refused text.
void IPAddr::Reset()
{
    mFamily = 0;
    std::memset(mAddr, 0, sizeof(mAddr));
    mScopeId = 0;
}

std::string IPAddr::InstanceOf() const
{
    return "IPAddr";
}

void IPAddr::DebugPrint(std::ostream& os, const std::string& prefix) const
{
    os << prefix << InstanceOf() << "\n" << std::flush;
    os << prefix << "IP = " << GetStr() << "\n" << std::flush;
}

bool IPAddr::PutIPv4(int a, int b, int c, int d)
{
    const int parts[4] = {a, b, c, d};
    for (int v : parts) {
        // The cast folds both bounds into one test: -1 becomes 4294967295 and fails like 256 does.
        // All four parts are tested before the first write, so a refusal leaves the old value
        // whole.
        if (static_cast<unsigned int>(v) > 255u) {
            return false;
        }
    }
    mFamily = kFamilyIPv4;
    for (int i = 0; i < 4; ++i) {
        mAddr[i] = static_cast<unsigned char>(parts[i]);
    }
    mScopeId = 0;
    return true;
}

// Needs four readable bytes in network order, the first part of the dotted quad first.
void IPAddr::PutIPv4(const unsigned char* bytes)
{
    mFamily = kFamilyIPv4;
    std::memcpy(mAddr, bytes, 4);
}

void IPAddr::PutIPv4(w_in_addr addr)
{
    mFamily = kFamilyIPv4;
    std::memcpy(mAddr, &addr.s_addr, 4);
}

// Needs sixteen readable bytes in network order.
void IPAddr::PutIPv6(const unsigned char* bytes, unsigned int scope)
{
    mFamily = kFamilyIPv6;
    std::memcpy(mAddr, bytes, 16);
    mScopeId = scope;
}

// A text of digits and dots is an IPv4 address, one with a colon IPv6, anything else a host name.
// The dot alone does not decide, since host names have dots too; a text without dot or colon, such
// as "12", is looked up as a name.
bool IPAddr::Put(const std::string& text)
{
    const bool hasDot = text.find('.') != std::string::npos;
    if (hasDot && std::all_of(text.begin(), text.end(), IsDigitOrDot)) {
        return PutIPv4(text);
    }
    if (text.find(':') != std::string::npos) {
        return PutIPv6(text);
    }
    return PutHostName(text);
}

bool IPAddr::PutHostName(const std::string& name)
{
    // The lookup leaves the value alone when it finds nothing; starting from IPv4 0.0.0.0 makes
    // an unresolvable name read as no address rather than as the value held before.
    *this = IPAddr();
    // The lookup's result code is not needed, because IsValid judges the value it left. A name
    // that resolves to 169.254.x.x therefore also returns false.
    BaseOsUtils::GetHostByName(name, *this);
    return IsValid();
}

bool IPAddr::PutIPv4(const std::string& text)
{
    if (!std::all_of(text.begin(), text.end(), IsDigitOrDot)) {
        return PutHostName(text);
    }
    // Exactly four numbers; a text with fewer or more is refused rather than read in part.
    int octets[4] = {};
    std::string_view rest(text);
    for (int i = 0; i < 4; ++i) {
        const std::size_t dot = rest.find('.');
        const bool last = (i == 3);
        // Only the fourth number may lack a dot after it. "1.2.3" fails at i = 2, where the dot is
        // missing, and "1.2.3.4.5" at i = 3, where one is left over; an empty text fails at i = 0.
        if (last != (dot == std::string_view::npos)) {
            return false;
        }
        const auto octet = ReadOctet(last ? rest : rest.substr(0, dot));
        if (!octet) {
            return false;
        }
        // Numbers are gathered aside so that a refused text leaves the address as it was.
        octets[i] = *octet;
        if (!last) {
            rest = rest.substr(dot + 1);
        }
    }
    return PutIPv4(octets[0], octets[1], octets[2], octets[3]);
}

// The old value is cleared first and, unlike with a refused dotted quad, is not kept on failure:
// each false return leaves the reset state.
bool IPAddr::PutIPv6(const std::string& input)
{
    Reset();
    std::string text = input;
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) {
        text.pop_back();
    }
    // The letter in the log tells the failing check: A for characters, scope or a lone colon at an
    // end, B for the groups, C for too many groups around "::". It returns false so that callers
    // can return its result directly.
    auto refuse = [&](char which) {
        Reset();
        logger.Write(Log::ERR, "tav::IPAddr::PutIPv6 %c: Bad format: '%s'", which, text.c_str());
        return false;
    };

    // The address part and the scope: "%" must be followed by a decimal scope id and nothing
    // else (interface names are not taken).
    std::string_view addr(text);
    unsigned long long scope = 0;
    if (text.size() < 2) {
        return refuse('A');
    }
    // A dot is not admitted, so the mixed form with a dotted quad at the end is refused.
    for (char c : text) {
        if (c != ':' && c != '%' && StringUtils::HexDigitValue(c) < 0) {
            return refuse('A');
        }
    }
    const std::size_t percent = text.find('%');
    if (percent != std::string::npos) {
        std::string_view digits = std::string_view(text).substr(percent + 1);
        // Ten digits are enough for 4294967295 and cannot overflow the 64-bit sum. The range check
        // after the loop then catches values such as 4294967296, which also has ten digits.
        if (digits.empty() || digits.size() > 10) {
            return refuse('A');
        }
        for (char c : digits) {
            if (c < '0' || c > '9') {
                return refuse('A');
            }
            scope = scope * 10 + static_cast<unsigned long long>(c - '0');
        }
        if (scope > 0xffffffffULL) {
            return refuse('A');
        }
        addr = addr.substr(0, percent);
    }
    // The size test has to stand first, as addr[1] and addr[size - 2] need two characters. A colon
    // at either end is accepted only as half of "::", so "::1" passes and ":1::2" does not.
    if (addr.size() < 2 || (addr.front() == ':' && addr[1] != ':') ||
        (addr.back() == ':' && addr[addr.size() - 2] != ':')) {
        return refuse('A');
    }

    std::array<std::uint16_t, 8> words{};
    const std::size_t gap = addr.find("::");
    if (gap != std::string_view::npos) {
        std::string_view head = addr.substr(0, gap);
        std::string_view tail = addr.substr(gap + 2);
        if (!tail.empty() && tail.front() == ':') {
            return refuse('B');
        }
        const auto h = ReadGroups(head);
        const auto t = ReadGroups(tail);
        if (!h || !t) {
            return refuse('B');
        }
        // "::" must stand for at least one zero group, which leaves at most seven written ones.
        if (h->size() + t->size() > 7) {
            return refuse('C');
        }
        std::copy(h->begin(), h->end(), words.begin());
        // The tail is aligned to the end and the gap keeps its zeros: "1::2:3" puts 1 in words[0],
        // 2 in words[6] and 3 in words[7].
        std::copy(t->begin(), t->end(), words.end() - static_cast<std::ptrdiff_t>(t->size()));
    } else {
        const auto all = ReadGroups(addr);
        if (!all || all->size() != 8) {
            return refuse('B');
        }
        std::copy(all->begin(), all->end(), words.begin());
    }

    // The high byte goes first: the group 12ab is stored as 0x12, 0xab.
    for (std::size_t i = 0; i < 8; ++i) {
        mAddr[2 * i] = static_cast<unsigned char>(words[i] >> 8);
        mAddr[2 * i + 1] = static_cast<unsigned char>(words[i] & 0xff);
    }
    mScopeId = static_cast<unsigned int>(scope);
    mFamily = kFamilyIPv6;
    if (std::all_of(std::begin(mAddr), std::end(mAddr), [](unsigned char b) { return b == 0; })) {
        // The unspecified address is no address to use.
        Reset();
        return false;
    }
    return true;
}

// A family other than these two, or too many bits for it, yields the default IPv4 value. For IPv4
// that equals a mask of 0 bits, so a caller who must tell them apart has to check the range
// beforehand.
IPAddr IPAddr::MakeNetmask(unsigned int bits, unsigned short family)
{
    IPAddr mask;
    if (family == kFamilyIPv6 && bits <= 128) {
        mask.mFamily = kFamilyIPv6;
    } else if (family != kFamilyIPv4 || bits > 32) {
        return mask;
    }
    // Bits are set from the top of each byte. For 20 bits, bytes 0 and 1 fill up and i = 16 to 19
    // add 0x80, 0x40, 0x20 and 0x10 to byte 2, giving 255.255.240.0.
    for (unsigned int i = 0; i < bits; ++i) {
        mask.mAddr[i / 8] = static_cast<unsigned char>(mask.mAddr[i / 8] | (0x80u >> (i % 8)));
    }
    return mask;
}

// On a family mismatch this getter and the two after it return false and leave out untouched.
bool IPAddr::GetIPv4(w_in_addr& out) const
{
    if (mFamily != kFamilyIPv4) {
        return false;
    }
    std::memcpy(&out.s_addr, mAddr, 4);
    return true;
}

bool IPAddr::GetIPv4(unsigned char* out) const
{
    if (mFamily != kFamilyIPv4) {
        return false;
    }
    std::memcpy(out, mAddr, 4);
    return true;
}

bool IPAddr::GetIPv6(unsigned char* out) const
{
    if (mFamily != kFamilyIPv6) {
        return false;
    }
    std::memcpy(out, mAddr, 16);
    return true;
}

std::string IPAddr::GetStr() const
{
    if (mFamily == kFamilyIPv4) {
        char buf[16];
        std::snprintf(buf, sizeof(buf), "%d.%d.%d.%d", mAddr[0], mAddr[1], mAddr[2], mAddr[3]);
        return buf;
    }
    if (mFamily != kFamilyIPv6) {
        return std::string();
    }
    unsigned int groups[8];
    for (int i = 0; i < 8; ++i) {
        groups[i] = (static_cast<unsigned int>(mAddr[2 * i]) << 8) | mAddr[2 * i + 1];
    }
    // The longest run of zero groups (the first of equally long runs; one group counts).
    int bestStart = -1;
    int bestLen = 0;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0) {
            ++j;
        }
        // The strict comparison keeps the first of equal runs. Groups 1 0 0 2 0 0 0 3 have a run
        // of 2 at index 1 and one of 3 at index 4, so the text is "1:0:0:2::3".
        if (j - i > bestLen) {
            bestStart = i;
            bestLen = j - i;
        }
        i = j;
    }
    std::string out;
    char buf[8];
    for (int i = 0; i < 8; ++i) {
        if (i == bestStart) {
            out += "::";
            // Stops on the last zero group of the run; the loop's own increment steps past it.
            i += bestLen - 1;
            continue;
        }
        // After "::" the separator is already there, and a second one would make the text
        // unreadable for PutIPv6.
        if (!out.empty() && out.back() != ':') {
            out += ':';
        }
        std::snprintf(buf, sizeof(buf), "%x", groups[i]);
        out += buf;
    }
    if (mScopeId != 0) {
        out += '%';
        out += std::to_string(mScopeId);
    }
    return out;
}

bool IPAddr::IsValid() const
{
    if (mFamily == kFamilyIPv4) {
        const bool zero = mAddr[0] == 0 && mAddr[1] == 0 && mAddr[2] == 0 && mAddr[3] == 0;
        // A self-assigned IPv4 address counts as not valid, while for IPv6 only the all-zero
        // address is refused and link-local ones pass.
        const bool autoConf = mAddr[0] == 169 && mAddr[1] == 254;
        return !zero && !autoConf;
    }
    if (mFamily == kFamilyIPv6) {
        return !std::all_of(std::begin(mAddr), std::end(mAddr), [](unsigned char b) { return b == 0; });
    }
    logger.Write(Log::ERR,
                 "Unexpected mFamily in tav::IPAddr::IsValid().  mFamily is %d.  Returning not valid",
                 static_cast<int>(mFamily));
    return false;
}

// For IPv4 the whole 127.x.x.x range counts as well as 169.254.x.x. For IPv6 the first two bytes
// must be exactly fe 80, and the loopback address is not included.
bool IPAddr::IsLinkLocal() const
{
    if (mFamily == kFamilyIPv4) {
        return mAddr[0] == 127 || (mAddr[0] == 169 && mAddr[1] == 254);
    }
    if (IsIPv6Family()) {
        return mAddr[0] == 0xfe && mAddr[1] == 0x80;
    }
    return false;
}

bool IPAddr::IsLocalHost() const
{
    if (mFamily == kFamilyIPv4) {
        return mAddr[0] == 127 && mAddr[1] == 0 && mAddr[2] == 0 && mAddr[3] == 1;
    }
    if (IsIPv6Family()) {
        static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        static constexpr unsigned char kLinkLocalOne[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0,
                                                            0,    0,    0, 0, 0, 0, 0, 1};
        return std::memcmp(mAddr, kLoopback, 16) == 0 || std::memcmp(mAddr, kLinkLocalOne, 16) == 0;
    }
    return false;
}

unsigned int IPAddr::Bit(unsigned int n) const
{
    unsigned int last = 0;
    if (mFamily == kFamilyIPv4) {
        n %= 32;
        last = 3;
    } else if (IsIPv6Family()) {
        n %= 128;
        last = 15;
    } else {
        return 0;
    }
    return (mAddr[last - n / 8] >> (n % 8)) & 1u;
}

unsigned int IPAddr::GetNetmaskSize() const
{
    auto trailingZeros = [](std::uint32_t w) -> unsigned int {
        // __builtin_ctz is undefined for 0, so a word without ones is counted as 32 zeros by hand.
        return w == 0 ? 32u : static_cast<unsigned int>(__builtin_ctz(w));
    };
    if (mFamily == kFamilyIPv4) {
        return 32 - trailingZeros(LoadBE32(mAddr));
    }
    if (mFamily == kFamilyIPv6) {
        unsigned int zeros = 0;
        for (int i = 0; i < 4; ++i) {
            // Adding up the words works for a contiguous mask: 40 bits give 0 + 24 + 32 + 32 = 88
            // zeros, and 128 - 88 = 40.
            zeros += trailingZeros(LoadBE32(mAddr + 4 * i));
        }
        return 128 - zeros;
    }
    return 0;
}

// The caller owns the result and must release it with free. port is in host byte order. Families
// other than kFamilyIPv4 and kFamilyIPv6 give null.
sockaddr* IPAddr::MakeSockaddr(unsigned short port) const
{
    if (mFamily == kFamilyIPv4) {
        auto* sin = static_cast<sockaddr_in*>(std::calloc(1, sizeof(sockaddr_in)));
        if (sin == nullptr) {
            logger.Write(Log::ERR, "IPAddr::MakeSockaddr: malloc failed.");
            return nullptr;
        }
        sin->sin_family = AF_INET;
        sin->sin_port = htons(port);
        std::memcpy(&sin->sin_addr, mAddr, 4);
        return reinterpret_cast<sockaddr*>(sin);
    }
    if (mFamily == kFamilyIPv6) {
        auto* sin6 = static_cast<sockaddr_in6*>(std::calloc(1, sizeof(sockaddr_in6)));
        if (sin6 == nullptr) {
            logger.Write(Log::ERR, "IPAddr::MakeSockaddr: malloc failed.");
            return nullptr;
        }
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(port);
        sin6->sin6_flowinfo = 0;
        std::memcpy(&sin6->sin6_addr, mAddr, 16);
        sin6->sin6_scope_id = mScopeId;
        return reinterpret_cast<sockaddr*>(sin6);
    }
    return nullptr;
}

IPAddr IPAddr::MakeIPv4() const
{
    if (mFamily == kFamilyIPv4) {
        return *this;
    }
    IPAddr v4;
    // The IPv4 address sits in the last four bytes, where MakeIPv6 puts it; the prefix and the
    // scope are dropped.
    std::memcpy(v4.mAddr, mAddr + 12, 4);
    return v4;
}

IPAddr IPAddr::MakeIPv6() const
{
    if (IsIPv6Family()) {
        return *this;
    }
    IPAddr v6;
    v6.mFamily = kFamilyIPv6;
    const bool zero = mFamily == kFamilyIPv4 && mAddr[0] == 0 && mAddr[1] == 0 && mAddr[2] == 0 &&
                      mAddr[3] == 0;
    if (!zero) {
        std::memcpy(v6.mAddr, mIPv4Prefix, 12);
        std::memcpy(v6.mAddr + 12, mAddr, 4);
    }
    return v6;
}

// Loopback stays IPv4 even when IPv6 is in use, because behind the NAT64 prefix it would no longer
// name this machine.
IPAddr IPAddr::BestVersion() const
{
    if (IsLocalHost() || !mUseIPv6) {
        return MakeIPv4();
    }
    return MakeIPv6();
}

IPAddr IPAddr::Increment(int n) const
{
    IPAddr out(*this);
    if (mFamily == kFamilyIPv4) {
        StoreBE32(out.mAddr, LoadBE32(mAddr) + static_cast<std::uint32_t>(n));
        out.mScopeId = 0;
    } else if (mFamily == kFamilyIPv6) {
        StoreBE32(out.mAddr + 12, LoadBE32(mAddr + 12) + static_cast<std::uint32_t>(n));
        out.mScopeId = 0;
    }
    return out;
}

namespace {

// Applies op byte by byte when both operands are of the same kind, the two IPv6 families counting
// as one. Mixed operands yield the default IPv4 value, not an error. Scope ids are not carried
// into the result.
template <typename Op>
IPAddr Combine(const IPAddr& a, const IPAddr& b, Op op)
{
    IPAddr out;
    auto isV6 = [](const IPAddr& x) {
        return x.mFamily == NetAddr::kFamilyIPv6 || x.mFamily == NetAddr::kFamilyIPv6Other;
    };
    if (a.mFamily == NetAddr::kFamilyIPv4 && b.mFamily == NetAddr::kFamilyIPv4) {
        for (int i = 0; i < 4; ++i) {
            out.mAddr[i] = static_cast<unsigned char>(op(a.mAddr[i], b.mAddr[i]));
        }
    } else if (isV6(a) && isV6(b)) {
        out.mFamily = NetAddr::kFamilyIPv6;
        for (int i = 0; i < 16; ++i) {
            out.mAddr[i] = static_cast<unsigned char>(op(a.mAddr[i], b.mAddr[i]));
        }
    }
    return out;
}

}  // namespace

IPAddr IPAddr::operator&(const IPAddr& other) const
{
    return Combine(*this, other, [](unsigned x, unsigned y) { return x & y; });
}

IPAddr IPAddr::operator|(const IPAddr& other) const
{
    return Combine(*this, other, [](unsigned x, unsigned y) { return x | y; });
}

IPAddr IPAddr::operator^(const IPAddr& other) const
{
    return Combine(*this, other, [](unsigned x, unsigned y) { return x ^ y; });
}

IPAddr IPAddr::operator~() const
{
    IPAddr out;
    if (mFamily == kFamilyIPv4) {
        for (int i = 0; i < 4; ++i) {
            // The byte is widened to int before the inversion, so the cast is needed to cut the
            // result back: 0xf0 becomes 0x0f.
            out.mAddr[i] = static_cast<unsigned char>(~mAddr[i]);
        }
    } else if (IsIPv6Family()) {
        out.mFamily = kFamilyIPv6;
        for (int i = 0; i < 16; ++i) {
            out.mAddr[i] = static_cast<unsigned char>(~mAddr[i]);
        }
    }
    return out;
}

bool IPAddr::operator!=(const IPAddr& other) const
{
    if (mFamily != other.mFamily) {
        return true;
    }
    // For IPv4 the other twelve bytes are left out, since PutIPv4 does not clear what an earlier
    // IPv6 value left there.
    const std::size_t n = (mFamily == kFamilyIPv4) ? 4 : 16;
    if (std::memcmp(mAddr, other.mAddr, n) != 0) {
        return true;
    }
    return mScopeId != other.mScopeId;
}

bool IPAddr::operator==(const IPAddr& other) const
{
    return !(*this != other);
}

// Orders by family, then by address, then by IPv6 scope. Network byte order makes memcmp agree
// with numeric order. The other three order operators are built on this one, so a change here
// changes them all.
bool IPAddr::operator<=(const IPAddr& other) const
{
    if (mFamily != other.mFamily) {
        return mFamily < other.mFamily;
    }
    if (mFamily == kFamilyIPv4) {
        return std::memcmp(mAddr, other.mAddr, 4) <= 0;
    }
    const int c = std::memcmp(mAddr, other.mAddr, 16);
    if (c != 0) {
        return c < 0;
    }
    return mScopeId <= other.mScopeId;
}

bool IPAddr::operator>=(const IPAddr& other) const
{
    return other <= *this;
}

bool IPAddr::operator<(const IPAddr& other) const
{
    // Expands to "not other <= *this", which is strict because equal values satisfy <=.
    return !(*this >= other);
}

bool IPAddr::operator>(const IPAddr& other) const
{
    return !(*this <= other);
}

void IPAddr::Pack(Binary& out) const
{
    // A block of an old format version (an answer to an old peer) has room for the four bytes
    // of an IPv4 address only, which is all its reader takes: an IPv6 address goes as IPv4.
    if (out.GetVersion() <= kLastVersionOfBareIPv4) {
        const IPAddr v4 = MakeIPv4();
        out.WriteBytes(v4.mAddr, 4, false);
        return;
    }
    // The family byte goes first because UnPack decides from it how many bytes follow: 4 for IPv4,
    // 16 and the scope for IPv6, none for any other family. Both methods must change together.
    out.WriteByte(static_cast<unsigned char>(mFamily & 0xff), false);
    if (mFamily == kFamilyIPv4) {
        out.WriteBytes(mAddr, 4, false);
    } else if (IsIPv6Family()) {
        out.WriteBytes(mAddr, 16, false);
        out.WriteULong(mScopeId, false);
    }
}

// Returns true on failure, the reverse of the Put methods. The fields are filled while reading, so
// after a failure the value may be partly overwritten.
bool IPAddr::UnPack(Binary& in)
{
    try {
        if (in.GetVersion() <= kLastVersionOfBareIPv4) {
            in.ReadBytes(mAddr, 4);
            mFamily = kFamilyIPv4;
        } else {
            unsigned char family = 0;
            in.ReadByte(family);
            mFamily = family;
            if (mFamily == kFamilyIPv4) {
                std::memset(mAddr + 4, 0, sizeof(mAddr) - 4);
                in.ReadBytes(mAddr, 4);
            } else if (IsIPv6Family()) {
                in.ReadBytes(mAddr, 16);
                in.ReadULong(mScopeId);
            }
        }
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "IPAddr::UnPack Binary exception");
        return true;
    }
    // A read can fail without throwing, so the error state is checked as well as the exception.
    if (in.GetError()) {
        logger.Write(Log::ERR, "IPAddr::UnPack Binary exception");
        return true;
    }
    return false;
}

// Success needs an IPv6 answer; its first 12 bytes become the prefix, which takes the prefix to be
// 96 bits long with the IPv4 address in the last four bytes. Otherwise only the flag is cleared:
// an earlier prefix stays, and MakeIPv6 goes on using it when called directly.
void IPAddr::DiscoverIPv4Prefix(char*)
{
    IPAddr probe;
    if (BaseOsUtils::GetHostByName(kNat64ProbeHost, probe) == 0 && probe.mFamily == kFamilyIPv6) {
        std::memcpy(mIPv4Prefix, probe.mAddr, sizeof(mIPv4Prefix));
        mUseIPv6 = true;
    } else {
        mUseIPv6 = false;
    }
}

}  // namespace tav
