/*
 * Keeps a set of service rights as a byte array and converts it between letters, hexadecimal text,
 * a counted binary block and a cache file. Global flags and the device class come first, then one
 * nibble per service, whose position depends on the number of extra global bytes. The stream
 * operators choose the text form by mFormat, while Pack and UnPack serve the binary form and the
 * cache. All writers leave out the zero bytes at the end, and all readers clear the set before
 * filling it. The device type setting is read once and then kept in static variables, and one
 * static mutex serialises cache file access.
 */
#include "Services.h"

#include "StringUtils.h"
#include "Binary.h"
#include "Log.h"
#include "BaseOsUtils.h"
#include "MutexLocker.h"
#include "OsUtils.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string_view>
#include <vector>

// The setting text used by SetDeviceType(); empty as long as no recognised text has been read.
std::string Services::mDeviceType;
// Shared by all sets, because two objects may use the same cache name and so the same file.
Mutex Services::cacheMutex;

namespace {

// Byte 0: global flags and the device class.
constexpr unsigned char kFlagI = 0x01;
constexpr unsigned char kFlagV = 0x02;
constexpr unsigned char kFlagE = 0x04;
constexpr unsigned char kFlagT = 0x08;
constexpr unsigned char kFlagB = 0x10;
// The class is a two-bit field, not two flags: SERVER has both bits set and COMPUTER has none.
// Compare the masked value with a class; testing for the kClassMobile bit alone would also match a
// server.
constexpr unsigned char kClassMask = 0x60;
constexpr unsigned char kClassCloud = 0x20;
constexpr unsigned char kClassMobile = 0x40;
constexpr unsigned char kClassServer = 0x60;
constexpr unsigned char kExtension = 0x80;
// Byte 1: two more global flags; with the extension bit its high nibble counts the extra global
// bytes.
constexpr unsigned char kFlagQ = 0x01;
constexpr unsigned char kFlagD = 0x02;

// Bit offsets of the three rights inside a service's nibble.
constexpr unsigned int kRightAccess = 0;
constexpr unsigned int kRightVpnOnly = 1;
constexpr unsigned int kRightDefaultDevice = 2;

// The same letters as kGlobalLetters plus the comma, because a text may start directly with its
// service fields.
constexpr std::string_view kFirstLetters = ",ivetblmcsxqd";
constexpr std::string_view kGlobalLetters = "ivetblmcsqdx";

// The cache file of a name: this folder below the home directory, then this prefix and the name.
constexpr const char* kCacheFolder = "/.tavoria/cache/";
constexpr const char* kCacheFilePrefix = "svc-lic-";

constexpr const char* kDeviceTypeValue = "DeviceType";

// The texts of the "DeviceType" setting that name a type; any other text names none.
bool MatchDeviceType(const std::string& text, Services::DeviceType& type)
{
    // Only these exact spellings count, so "Mobile" matches nothing. Without a match type keeps
    // the caller's value, which both callers use as their default.
    if (text == "computer" || text == "COMPUTER" || text == "laptop" || text == "LAPTOP" ||
        text == "desktop" || text == "DESKTOP") {
        type = Services::COMPUTER;
    } else if (text == "mobile" || text == "MOBILE") {
        type = Services::MOBILE;
    } else if (text == "cloud" || text == "CLOUD") {
        type = Services::CLOUD;
    } else if (text == "server" || text == "SERVER") {
        type = Services::SERVER;
    } else {
        return false;
    }
    return true;
}

// Reads "DeviceType" under the connection settings of the default settings file; a missing value
// gets def written back.
std::string ReadDeviceTypeSetting(const char* def)
{
    std::string text;
    BaseOsUtils::GetRegistryString(BaseOsUtils::GetDefaultHKey(), BaseOsUtils::ConnectionSettingsKey, kDeviceTypeValue,
                       text, def);
    return text;
}

// A name that stays one file inside the cache folder.
bool IsPlainFileName(const std::string& name)
{
    return name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

std::string CacheFilePath(const std::string& name)
{
    return OsUtils::GetMyFullHome() + kCacheFolder + kCacheFilePrefix + name;
}

// The most hexadecimal digits the hexadecimal form can carry.
constexpr std::size_t kMaxHexDigits = 2 * Services::kBytes;

// Rights texts are read leniently: a character that is no hexadecimal digit counts as 0.
int HexDigitOrZero(int c)
{
    return std::max(0, StringUtils::HexDigitValue(c));
}

}  // namespace

Services::Services() = default;

// The format has to be set before the extraction, because operator>> picks its parser by it.
Services::Services(const std::string& text, IOFormat format) : mFormat(format)
{
    std::istringstream is(text);
    is >> *this;
}

Services::Services(const Services& other) : mFormat(other.mFormat)
{
    std::memcpy(mRights, other.mRights, kBytes);
}

Services& Services::operator=(const Services& other)
{
    mFormat = other.mFormat;
    // memmove keeps self-assignment defined, where source and target are the same bytes.
    std::memmove(mRights, other.mRights, kBytes);
    return *this;
}

Services::~Services() = default;

void Services::Clear()
{
    std::memset(mRights, 0, kBytes);
}

Services& Services::operator|=(const Services& other)
{
    // Bytes are combined by position, so the service nibbles of the two sets line up only when
    // both have the same number of extra global bytes.
    for (unsigned int i = 0; i < kBytes; ++i) {
        mRights[i] = static_cast<unsigned char>(mRights[i] | other.mRights[i]);
    }
    return *this;
}

bool Services::operator!=(const Services& other) const
{
    // Compares the rights only; two sets that differ just in their text format count as equal.
    return std::memcmp(mRights, other.mRights, kBytes) != 0;
}

void Services::SetBit(bool on, unsigned short bit)
{
    // A bit outside the set is ignored here and reads as false in TestBit. Inside it, bit 20 is
    // byte 2, mask 0x10.
    if (bit >= kBits) {
        return;
    }
    const unsigned char mask = static_cast<unsigned char>(1u << (bit % 8));
    unsigned char& byte = mRights[bit / 8];
    byte = on ? static_cast<unsigned char>(byte | mask) : static_cast<unsigned char>(byte & ~mask);
}

bool Services::TestBit(unsigned short bit) const
{
    if (bit >= kBits) {
        return false;
    }
    return (mRights[bit / 8] >> (bit % 8)) & 1u;
}

unsigned int Services::ExtraGlobalBytes() const
{
    // Between 0 and 15. Without the extension bit the high nibble of byte 1 belongs to service 1
    // and must not be read as a count.
    return (mRights[0] & kExtension) ? static_cast<unsigned int>(mRights[1] >> 4) : 0u;
}

void Services::SetRight(bool on, unsigned short serviceId, unsigned int offset)
{
    // Service 0 has no rights of its own: without extra global bytes its nibble is the low half of
    // byte 1, where the q and d flags lie.
    if (serviceId == 0) {
        logger.Write(Log::ERR, "ServiceId == %d not allowed.", static_cast<int>(serviceId));
        return;
    }
    // Skips byte 0 and the extra global bytes, then four bits per service. With no extra bytes,
    // access for service 3 is bit 8 + 12 + 0 = 20, the high nibble of byte 2. The extra byte count
    // must be final before rights are set, since a later change would move every service. The sum
    // is range-checked before it is narrowed, so a large id cannot wrap round to a low bit.
    const unsigned int bit = 8 + 8 * ExtraGlobalBytes() + 4u * serviceId + offset;
    if (bit < kBits) {
        SetBit(on, static_cast<unsigned short>(bit));
    }
}

void Services::SetAccess(bool on, unsigned short serviceId)
{
    SetRight(on, serviceId, kRightAccess);
}

void Services::SetVpnOnly(bool on, unsigned short serviceId)
{
    SetRight(on, serviceId, kRightVpnOnly);
}

void Services::SetDefaultDeviceOnly(bool on, unsigned short serviceId)
{
    SetRight(on, serviceId, kRightDefaultDevice);
}

Services::DeviceType Services::GetDeviceType() const
{
    switch (mRights[0] & kClassMask) {
    case kClassCloud:
        return CLOUD;
    case kClassServer:
        return SERVER;
    case kClassMobile:
        return MOBILE;
    default:
        return COMPUTER;
    }
}

void Services::SetDeviceType(DeviceType type)
{
    unsigned char bits = 0;
    switch (type) {
    case MOBILE:
        bits = kClassMobile;
        break;
    case CLOUD:
        bits = kClassCloud;
        break;
    case SERVER:
        bits = kClassServer;
        break;
    default:
        break;
    }
    // The old class is cleared first; otherwise changing from CLOUD to MOBILE would give 0x60,
    // which is SERVER.
    mRights[0] = static_cast<unsigned char>((mRights[0] & ~kClassMask) | bits);
}

Services::DeviceType Services::GetMyDeviceType()
{
    static std::string _myDevicetype;
    static DeviceType _myDeviceEnum = COMPUTER;
    // A non-empty text marks the setting as read, so later changes of the setting are not noticed.
    // An unrecognised text is kept too and leaves the type at COMPUTER.
    if (!_myDevicetype.empty()) {
        return _myDeviceEnum;
    }
    _myDevicetype = ReadDeviceTypeSetting("computer");
    MatchDeviceType(_myDevicetype, _myDeviceEnum);
    return _myDeviceEnum;
}

void Services::SetDeviceType()
{
    if (mDeviceType.empty()) {
        mDeviceType = ReadDeviceTypeSetting("");
    }
    DeviceType type = COMPUTER;
    if (!mDeviceType.empty() && !MatchDeviceType(mDeviceType, type)) {
        // Emptying the text makes the next call read the setting again, unlike GetMyDeviceType,
        // which keeps its first answer.
        mDeviceType.clear();
        type = COMPUTER;
    }
    logger.Write(Log::EVENT, "Services::SetDeviceType() - mDeviceType is %s", mDeviceType.c_str());
    SetDeviceType(type);
}

std::string Services::EnumAsString(DeviceType type)
{
    // These texts are among those MatchDeviceType accepts, so they can serve as the setting. A
    // value outside the enumeration gives an empty string.
    switch (type) {
    case COMPUTER:
        return "computer";
    case MOBILE:
        return "mobile";
    case CLOUD:
        return "cloud";
    case SERVER:
        return "server";
    }
    return std::string();
}

unsigned int Services::UsedBytes() const
{
    // Searches from the top for the last byte that is not zero. Zero bytes in between still count:
    // if only byte 2 is set the result is 3, and an empty set gives 0.
    unsigned int n = kBytes;
    while (n > 0 && mRights[n - 1] == 0) {
        --n;
    }
    return n;
}

void Services::Pack(Binary& out) const
{
    // The count goes first, so UnPack knows how many bytes follow; an empty set is just a count of
    // 0.
    const unsigned int n = UsedBytes();
    out.WriteUShort(static_cast<unsigned short>(n), false);
    out.WriteBytes(mRights, n, false);
}

bool Services::UnPack(Binary& in)
{
    // A count below kBytes fills only the low bytes, so the rest must be zero beforehand. The
    // result is true on failure and false on success.
    Clear();
    try {
        unsigned short count = 0;
        in.ReadUShort(count);
        if (count > kBytes) {
            logger.Write(Log::WARNING, "Service   Unpack error, #bytes exceeded maximum\n");
            // The surplus bytes are consumed, so the fields after the set are read in place.
            std::vector<unsigned char> all(count);
            in.ReadBytes(all.data(), count);
            std::memcpy(mRights, all.data(), kBytes);
        } else {
            in.ReadBytes(mRights, count);
        }
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Services::UnPack Binary exception");
        return true;
    }
    // Read errors can show up in two ways, as an exception or as this error state, and both give
    // the same result.
    if (in.GetError()) {
        logger.Write(Log::ERR, "Services::UnPack Binary exception");
        return true;
    }
    return false;
}

void Services::DumpGlobalFlags(std::ostream& os) const
{
    const unsigned char g = mRights[0];
    if (g & kFlagI) {
        os << 'i';
    }
    if (g & kFlagV) {
        os << 'v';
    }
    if (g & kFlagE) {
        os << 'e';
    }
    if (g & kFlagT) {
        os << 't';
    }
    if (g & kFlagB) {
        os << 'b';
    }
    switch (g & kClassMask) {
    case kClassCloud:
        os << 'c';
        break;
    case kClassMobile:
        os << 'm';
        break;
    case kClassServer:
        os << 's';
        break;
    default:
        // A class letter is always written, so the text never starts with a comma, even without
        // flags.
        os << 'l';
        break;
    }
    if (g & kExtension) {
        // The count is at most 15 and so a single hexadecimal digit, which is exactly what
        // ReadLetters takes after the x. The stream is put back to decimal afterwards.
        os << 'x' << std::hex << ExtraGlobalBytes() << std::dec;
    }
    if (mRights[1] & kFlagQ) {
        os << 'q';
    }
    if (mRights[1] & kFlagD) {
        os << 'd';
    }
}

void Services::WriteLetters(std::ostream& os) const
{
    const unsigned int used = UsedBytes();
    if (used == 0) {
        os << 'l';
        return;
    }
    DumpGlobalFlags(os);
    // The first byte that holds services. The letters show nothing of the extra global bytes above
    // byte 1, whereas the hexadecimal form writes all used bytes.
    const unsigned int first = ExtraGlobalBytes() + 1;
    if (used <= first) {
        return;
    }
    // Byte first + j holds services 2j (low nibble) and 2j + 1 (high nibble).
    const unsigned int last = used - 1;
    for (unsigned int byte = first; byte <= last; ++byte) {
        for (unsigned int half = 0; half < 2; ++half) {
            const unsigned int service = 2 * (byte - first) + half;
            const unsigned int nibble = (mRights[byte] >> (4 * half)) & 0x0f;
            // Leaves out an empty last field. With access for service 1 only, byte 1 is 0x10 and
            // the text is l,,a: one comma for service 0, one for service 1.
            if (byte == last && half == 1 && (nibble & 0x07) == 0) {
                break;
            }
            os << ',';
            // The comma of service 0 is still needed to keep the numbering, but its bits were
            // already written as global flags.
            if (service == 0) {
                continue;
            }
            if (nibble & (1u << kRightAccess)) {
                os << 'a';
            }
            if (nibble & (1u << kRightVpnOnly)) {
                os << 'v';
            }
            if (nibble & (1u << kRightDefaultDevice)) {
                os << 'd';
            }
        }
    }
}

void Services::WriteHex(std::ostream& os) const
{
    static constexpr char kHex[] = "0123456789abcdef";
    // The highest byte comes first, so the text reads as one large number: byte 0 = 0x41 and byte
    // 1 = 0x10 give 1041. An empty set writes nothing.
    for (unsigned int n = UsedBytes(); n > 0; --n) {
        os << kHex[mRights[n - 1] >> 4] << kHex[mRights[n - 1] & 0x0f];
    }
}

void Services::ReadLetters(std::istream& is)
{
    Clear();
    int c = is.peek();
    // A text that starts with any other character leaves the set empty and consumes nothing.
    if (c == std::char_traits<char>::eof() || kFirstLetters.find(static_cast<char>(c)) == std::string_view::npos) {
        return;
    }
    // Global letters may come in any order, and the last class letter wins. They are all read
    // before the first comma, so the extra byte count is known when SetRight works out positions.
    while ((c = is.peek()) != std::char_traits<char>::eof() &&
           kGlobalLetters.find(static_cast<char>(c)) != std::string_view::npos) {
        is.get();
        switch (c) {
        case 'i':
            mRights[0] |= kFlagI;
            break;
        case 'v':
            mRights[0] |= kFlagV;
            break;
        case 'e':
            mRights[0] |= kFlagE;
            break;
        case 't':
            mRights[0] |= kFlagT;
            break;
        case 'b':
            mRights[0] |= kFlagB;
            break;
        case 'l':
            SetDeviceType(COMPUTER);
            break;
        case 'c':
            SetDeviceType(CLOUD);
            break;
        case 'm':
            SetDeviceType(MOBILE);
            break;
        case 's':
            SetDeviceType(SERVER);
            break;
        case 'q':
            mRights[1] |= kFlagQ;
            break;
        case 'd':
            mRights[1] |= kFlagD;
            break;
        case 'x': {
            mRights[0] |= kExtension;
            const int digit = is.get();
            if (digit != std::char_traits<char>::eof()) {
                // The character after x is taken as the count even if it is also a flag letter: in
                // xcd the c means 12 and only the d is a flag. The low nibble is kept for a q or d
                // read earlier.
                mRights[1] = static_cast<unsigned char>((mRights[1] & 0x0f) | (HexDigitOrZero(digit) << 4));
            }
            break;
        }
        default:
            break;
        }
    }
    unsigned short service = 0;
    bool firstField = true;
    while (is.peek() == ',') {
        is.get();
        // The first comma opens service 0 and each further one the next service, so l,,a gives
        // access to service 1. Letters in the field of service 0 reach SetRight, which logs and
        // drops them.
        if (!firstField) {
            ++service;
        }
        firstField = false;
        while ((c = is.peek()) == 'a' || c == 'v' || c == 'd') {
            is.get();
            if (c == 'a') {
                SetAccess(true, service);
            } else if (c == 'v') {
                SetVpnOnly(true, service);
            } else {
                SetDefaultDeviceOnly(true, service);
            }
        }
    }
}

void Services::ReadHex(std::istream& is)
{
    std::string word;
    is >> word;
    if (word.size() % 2 != 0) {
        // Padding on the left keeps the value: 141 becomes 0141, that is byte 1 = 0x01 and byte 0
        // = 0x41.
        word.insert(word.begin(), '0');
    }
    Clear();
    if (word.size() < 2) {
        return;
    }
    if (word.size() > kMaxHexDigits) {
        // Drops digits at the front, which are the highest bytes, so the global flags and the low
        // services survive.
        word.erase(0, word.size() - kMaxHexDigits);
    }
    const std::size_t count = word.size() / 2;
    for (std::size_t i = 0; i < count; ++i) {
        // The first pair of digits is the highest byte, so the array is filled from count - 1 down
        // to 0.
        mRights[count - 1 - i] =
            static_cast<unsigned char>((HexDigitOrZero(word[2 * i]) << 4) | HexDigitOrZero(word[2 * i + 1]));
    }
}

bool Services::WriteToCache(const std::string& name) const
{
    // An empty name returns false without touching the disk, while a refused name is logged and
    // returns true.
    if (name.empty()) {
        return false;
    }
    if (!IsPlainFileName(name)) {
        logger.Write(Log::ERR, "Services::WriteToCache refused name '%s'", name.c_str());
        return true;
    }
    OsUtils::CreateDirectory(OsUtils::GetMyFullHome() + kCacheFolder, "");
    Binary block;
    Pack(block);
    // Packing is done before the lock is taken, so that only the file access is serialised.
    MutexLocker lock(&cacheMutex);
    return block.UnPackToFile(CacheFilePath(name));
}

bool Services::ReadFromCache(const std::string& name)
{
    if (!IsPlainFileName(name)) {
        logger.Write(Log::ERR, "Services::ReadFromCache refused name '%s'", name.c_str());
        return false;
    }
    try {
        MutexLocker lock(&cacheMutex);
        Binary block;
        // When the file cannot be loaded the set keeps its old rights, because UnPack, which
        // clears it, has not run yet.
        if (!block.PackFromFile(CacheFilePath(name))) {
            return false;
        }
        return UnPack(block);
    } catch (const std::exception& e) {
        logger.Write(Log::ERR, "Services::ReadFromCache exception: %s", e.what());
        return false;
    }
}

void Services::DebugPrint(std::ostream& os, std::string prefix) const
{
    os << prefix << "services = " << *this << "\n" << std::flush;
}

std::ostream& operator<<(std::ostream& os, const Services& services)
{
    // The format belongs to the set and not to the stream, so reader and writer must use sets of
    // the same format.
    if (services.mFormat == Services::HEX) {
        services.WriteHex(os);
    } else {
        services.WriteLetters(os);
    }
    return os;
}

std::istream& operator>>(std::istream& is, Services& services)
{
    if (services.mFormat == Services::HEX) {
        services.ReadHex(is);
    } else {
        services.ReadLetters(is);
    }
    return is;
}
