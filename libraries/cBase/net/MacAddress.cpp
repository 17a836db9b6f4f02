/*
 * Keeps a hardware address in the first six bytes of mAddr, reads it from text, a link-level
 * socket address or a message block, and writes it as text or packed bytes. The constructors set
 * the family to kFamilyLink, by which NetAddr::GetStr picks the colon form. Comparisons look at
 * the six bytes alone.
 */
#include "MacAddress.h"

#include "Binary.h"
#include "LinkAddress.h"
#include "Log.h"

#include <cstdio>
#include <cstring>

namespace {

// Blocks of this format version or lower carry a hardware address as a u32 length and the bytes.
constexpr unsigned short kLastVersionOfCountedMac = 4;

int NibbleOf(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    // Not a hexadecimal digit: its own low four bits.
    return static_cast<unsigned char>(c) & 0x0f;
}

}  // namespace

MacAddress::MacAddress()
{
    mFamily = kFamilyLink;
}

MacAddress::MacAddress(const sockaddr* linkLevel)
{
    mFamily = kFamilyLink;
    unsigned char bytes[platform::kHardwareAddressSize];
    if (platform::LinkLevelHardwareAddress(linkLevel, bytes)) {
        std::memcpy(mAddr, bytes, kSize);
    }
}

// Two digits make a byte wherever the colons stand, so "1:23" gives 0x12 and the lone 3 is
// dropped. Other separators count as digits: '-' is 0x2d and gives d. Bytes the text does not
// reach stay 0, and text after the sixth byte is ignored.
MacAddress::MacAddress(const std::string& text)
{
    mFamily = kFamilyLink;
    unsigned int count = 0;
    int high = -1;
    for (char c : text) {
        if (count == kSize) {
            break;
        }
        if (c == ':') {
            continue;
        }
        if (high < 0) {
            high = NibbleOf(c);
            continue;
        }
        mAddr[count++] = static_cast<unsigned char>((high << 4) | NibbleOf(c));
        high = -1;
    }
}

MacAddress::~MacAddress() = default;

std::string MacAddress::GetStr() const
{
    // Twelve digits, five colons and the closing zero make 18 bytes.
    char buf[3 * kSize];
    std::snprintf(buf, sizeof(buf), "%02x:%02x:%02x:%02x:%02x:%02x", mAddr[0], mAddr[1], mAddr[2],
                  mAddr[3], mAddr[4], mAddr[5]);
    return buf;
}

// Calls on a non-const object pick this overload; without the cast it would call itself without
// end.
std::string MacAddress::GetStr()
{
    return static_cast<const MacAddress&>(*this).GetStr();
}

MacAddress::operator std::string() const
{
    return GetStr();
}

void MacAddress::Get(unsigned char* out) const
{
    std::memcpy(out, mAddr, kSize);
}

bool MacAddress::operator!=(const MacAddress& other) const
{
    return std::memcmp(mAddr, other.mAddr, kSize) != 0;
}

// Bytes compare as unsigned from the first on, so 00:ff:00:00:00:00 sorts before
// 01:00:00:00:00:00.
bool MacAddress::operator<(const MacAddress& other) const
{
    return std::memcmp(mAddr, other.mAddr, kSize) < 0;
}

bool MacAddress::operator>(const MacAddress& other) const
{
    return std::memcmp(mAddr, other.mAddr, kSize) > 0;
}

MacAddress MacAddress::operator^(const MacAddress& other) const
{
    MacAddress out;
    for (unsigned int i = 0; i < kSize; ++i) {
        out.mAddr[i] = static_cast<unsigned char>(mAddr[i] ^ other.mAddr[i]);
    }
    return out;
}

void MacAddress::Pack(Binary& out) const
{
    out.WriteBytes(mAddr, kSize, false);
}

bool MacAddress::UnPack(Binary& in)
{
    // Clearing the whole area leaves zeros behind a counted address of fewer than six bytes. After
    // a failure the old address is gone too.
    std::memset(mAddr, 0, sizeof(mAddr));
    bool failed = false;
    try {
        if (in.GetVersion() <= kLastVersionOfCountedMac) {
            unsigned int n = 0;
            in.ReadULong(n);
            // A length beyond the address area is refused rather than written past it.
            if (n > kAddrSize) {
                failed = true;
            } else {
                // A count of up to 16 fits the area, though the other methods here use only the
                // first six bytes.
                in.ReadBytes(mAddr, n);
            }
        } else {
            in.ReadBytes(mAddr, kSize);
        }
    } catch (const Binary::Exception&) {
        failed = true;
    }
    if (failed || in.GetError()) {
        logger.Write(Log::ERR, "MacAddr::UnPack Binary exception");
        return true;
    }
    return false;
}

std::ostream& operator<<(std::ostream& os, const MacAddress& mac)
{
    os << mac.GetStr() << "\n" << std::flush;
    os << std::hex;
    os.fill('0');
    return os;
}
