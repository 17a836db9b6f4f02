/*
 * Keeps one device's flag words and its ids per organisation, and moves them to and from binary
 * blocks and the registry settings. The typed setters and getters go through SetBit and GetBit,
 * which touch the first word alone; further words just pass through Pack and UnPack. The mutex
 * guards the id map but not the flag words, so callers must serialise access to those.
 * LoadDeviceIds fills the map from the settings, CreateNewDeviceId makes an id and stores it
 * through PutDeviceId, and a changed map reaches the settings again through StashDeviceIds.
 */
#include "DeviceInfo.h"

#include <cstdio>

#include "BaseOsUtils.h"
#include "Binary.h"
#include "Log.h"
#include "MutexLocker.h"
#include "Rand.h"

namespace {

// Bit 15 tells a reader that another word follows, so it cannot hold a setting; the flags below
// stop at bit 10.
constexpr unsigned short kMore = 0x8000;
constexpr int kPolicyBit = 0;
constexpr int kTcpOnlyBit = 1;
constexpr int kBeaconBit = 2;
// The type takes two bits, 3 and 4, low bit first, which is why PutDeviceType refuses values above
// 3.
constexpr int kTypeShift = 3;
constexpr int kServerBit = 9;
constexpr int kDomainServerBit = 10;
const char* const kAll = "all";
const char* const kDeviceIdValue = "DeviceId";

}  // namespace

// The braces make a list of two words, 0 and 1, which Pack writes as 0x8000 and 0x0001.
DeviceInfo::DeviceInfo() : bits{0, 1} {}

DeviceInfo::DeviceInfo(const DeviceInfo& other) : bits(other.bits) {
    // Only the source needs locking, as no one else can see the new object yet; the mutex itself
    // is not copied.
    MutexLocker lock(&other.mMutex);
    mDeviceIdMap = other.mDeviceIdMap;
}

DeviceInfo& DeviceInfo::operator=(const DeviceInfo& other) {
    if (this == &other)
        return *this;
    bits = other.bits;
    MutexLocker mine(&mMutex);
    MutexLocker theirs(&other.mMutex);
    mDeviceIdMap = other.mDeviceIdMap;
    return *this;
}

DeviceInfo::~DeviceInfo() = default;

void DeviceInfo::SetBit(int bit, bool on) {
    // A failed UnPack can leave the list empty, so the first word is made on demand. GetBit reads
    // an empty list as all flags off.
    if (bits.empty())
        bits.push_back(0);
    if (on)
        bits[0] = static_cast<unsigned short>(bits[0] | (1u << bit));
    else
        bits[0] = static_cast<unsigned short>(bits[0] & ~(1u << bit));
}

bool DeviceInfo::GetBit(int bit) const { return !bits.empty() && (bits[0] & (1u << bit)) != 0; }

void DeviceInfo::PutPolicy(Policy policy) { SetBit(kPolicyBit, policy == HIDDEN); }
DeviceInfo::Policy DeviceInfo::GetPolicy() const { return GetBit(kPolicyBit) ? HIDDEN : VISIBLE; }
void DeviceInfo::PutTcpOnly(bool on) { SetBit(kTcpOnlyBit, on); }
bool DeviceInfo::GetTcpOnly() const { return GetBit(kTcpOnlyBit); }
void DeviceInfo::PutBeaconEnabled(bool on) { SetBit(kBeaconBit, on); }
bool DeviceInfo::GetBeaconEnabled() const { return GetBit(kBeaconBit); }
void DeviceInfo::PutServer(bool on) { SetBit(kServerBit, on); }
bool DeviceInfo::GetServer() const { return GetBit(kServerBit); }
void DeviceInfo::PutDomainServerEnabled(bool on) { SetBit(kDomainServerBit, on); }
bool DeviceInfo::GetDomainServerEnabled() const { return GetBit(kDomainServerBit); }

void DeviceInfo::PutDeviceType(Services::DeviceType type) {
    if (static_cast<unsigned int>(type) > 3)
        return;
    // Type 2, for instance, clears bit 3 and sets bit 4; GetDeviceType joins them again as 0 | 2.
    SetBit(kTypeShift, (type & 1) != 0);
    SetBit(kTypeShift + 1, (type & 2) != 0);
}

Services::DeviceType DeviceInfo::GetDeviceType() const {
    int type = (GetBit(kTypeShift) ? 1 : 0) | (GetBit(kTypeShift + 1) ? 2 : 0);
    return static_cast<Services::DeviceType>(type);
}

void DeviceInfo::Pack(Binary& out) const {
    for (std::size_t i = 0; i < bits.size(); ++i) {
        // The mark is stripped first and then set from the position alone, so a stray bit 15 in a
        // stored word cannot make a reader expect one word too many.
        unsigned short word = bits[i] & static_cast<unsigned short>(~kMore);
        if (i + 1 < bits.size())
            word |= kMore;
        out.WriteUShort(word);
    }
    MutexLocker lock(&mMutex);
    if (out.GetVersion() >= kFirstVersionWithIdMap) {
        out.WriteUShort(static_cast<unsigned short>(mDeviceIdMap.size()));
        for (const auto& [organisation, id] : mDeviceIdMap) {
            out.WriteString(organisation);
            out.WriteString(id);
        }
    } else {
        // An older block has room for a single id, so the ids of the other organisations are not
        // sent.
        auto it = mDeviceIdMap.find(kAll);
        out.WriteString(it == mDeviceIdMap.end() ? std::string() : it->second);
    }
}

bool DeviceInfo::UnPack(Binary& in) {
    try {
        bits.clear();
        unsigned short word = 0;
        // The words 0x8002 and 0x0001 give bits {2, 1}: the mark on the first keeps the loop
        // going, its absence on the second ends it.
        do {
            in.ReadUShort(word);
            bits.push_back(static_cast<unsigned short>(word & ~kMore));
        } while ((word & kMore) != 0);
        MutexLocker lock(&mMutex);
        if (in.GetVersion() >= kFirstVersionWithIdMap) {
            unsigned short n = 0;
            in.ReadUShort(n);
            for (unsigned short i = 0; i < n; ++i) {
                std::string organisation;
                std::string id;
                in.ReadString(organisation);
                in.ReadString(id);
                mDeviceIdMap.emplace(organisation, id);
            }
        } else if (bits.size() >= 2) {
            // An older block with a single flag word is taken to carry no id.
            std::string id;
            in.ReadString(id);
            mDeviceIdMap.emplace(kAll, id);
        }
    } catch (const Binary::Exception&) {
        logger.Write(Log::FATAL, "DeviceInfo::UnPack exception");
        return true;
    }
    return in.GetError();
}

void DeviceInfo::PutDeviceId(const std::string& organisation, const std::string& deviceId) {
    MutexLocker lock(&mMutex);
    mDeviceIdMap[organisation] = deviceId;
    logger.Write(Log::INFO, "DeviceInfo::PutDeviceId added %s:%s", organisation.c_str(), deviceId.c_str());
}

std::string DeviceInfo::GetDeviceId(const std::string& organisation) {
    MutexLocker lock(&mMutex);
    auto it = mDeviceIdMap.find(organisation);
    // The fallback may add an empty "all" entry. Pack sends it like the others, while
    // StashDeviceIds leaves it out.
    std::string id = it != mDeviceIdMap.end() ? it->second : mDeviceIdMap[kAll];
    logger.Write(Log::INFO, "DeviceInfo::GetDeviceId() %s -> %s", organisation.c_str(), id.c_str());
    return id;
}

void DeviceInfo::CreateNewDeviceId(const std::string& organisation) {
    unsigned char random[15] = {};
    Rand::Random(random, sizeof random);
    std::string chars;
    for (unsigned char byte : random) {
        // The byte is taken as signed and widened, as the ids stored so far were made.
        auto widened = static_cast<unsigned int>(static_cast<int>(static_cast<signed char>(byte)));
        // Byte 200 is -56 when signed and 4294967240 when widened; the remainder by 36 is 20,
        // which gives 'K'.
        unsigned int r = widened % 36;
        chars += static_cast<char>(r < 10 ? '0' + r : 'A' + r - 10);
    }
    PutDeviceId(organisation, chars.substr(0, 5) + "-" + chars.substr(5, 5) + "-" + chars.substr(10, 5));
}

void DeviceInfo::StashDeviceIds() const {
    MutexLocker lock(&mMutex);
    std::vector<std::string> entries;
    for (const auto& [organisation, id] : mDeviceIdMap) {
        if (id.empty() || organisation == "0" || organisation == kAll) {
            logger.Write(Log::EVENT, "DeviceInfo::StashDeviceIds() NOT Saving %s:%s", organisation.c_str(), id.c_str());
            continue;
        }
        logger.Write(Log::EVENT, "DeviceInfo::StashDeviceIds() Saving %s:%s", organisation.c_str(), id.c_str());
        entries.push_back(organisation + ":" + id);
    }
    BaseOsUtils::SetRegistryMultiString(BaseOsUtils::GetDefaultHKey(), BaseOsUtils::ConnectionSettingsKey,
                                        kDeviceIdValue, entries);
}

bool DeviceInfo::IsValidDeviceId(const std::string& id) {
    // The length is tested first, so positions 5 and 11 exist when they are read.
    if (id.size() != 17 || id[5] != '-' || id[11] != '-')
        return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        if (i == 5 || i == 11)
            continue;
        char c = id[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')))
            return false;
    }
    return true;
}

void DeviceInfo::LoadDeviceIds(const std::set<std::string>& organisations) {
    MutexLocker lock(&mMutex);
    // The settings replace the map, so ids not stashed before this call are dropped.
    mDeviceIdMap.clear();
    std::vector<std::string> entries;
    BaseOsUtils::GetRegistryMultiString(BaseOsUtils::GetDefaultHKey(), BaseOsUtils::ConnectionSettingsKey,
                                        kDeviceIdValue, entries, {});
    for (const std::string& entry : entries) {
        std::string organisation = kAll;
        std::string id = entry;
        if (auto colon = entry.find(':'); colon != std::string::npos) {
            organisation = entry.substr(0, colon);
            id = entry.substr(colon + 1);
        }
        if (!IsValidDeviceId(id))
            continue;
        // A bare "AAAAA-BBBBB-CCCCC" has no colon and counts as "all": with organisations x and y
        // given it is stored under both, with none given under "all". A later entry for the same
        // organisation overwrites an earlier one.
        if (organisation == kAll && !organisations.empty()) {
            for (const std::string& o : organisations)
                mDeviceIdMap[o] = id;
        } else {
            mDeviceIdMap[organisation] = id;
        }
    }
}

void DeviceInfo::LoadDeviceIds() { LoadDeviceIds({}); }

void DeviceInfo::DebugPrint(std::ostream& os, std::string indent) {
    os << indent << "DeviceInfo\n";
    for (std::size_t i = 0; i < bits.size(); ++i) {
        char word[8];
        std::snprintf(word, sizeof word, "%x", bits[i]);
        os << indent << "  bits[" << i << "] =         x" << word << "\n";
    }
    MutexLocker lock(&mMutex);
    os << indent << "mDeviceIdMap:\n";
    for (const auto& [organisation, id] : mDeviceIdMap) {
        os << indent << "Organization: =  " << organisation << "\n";
        os << indent << "DeviceId: =      " << id << "\n";
    }
}
