#include "AddressBlock.h"

#include "ByteOrder.h"
#include "Binary.h"
#include "Log.h"
#include "OsUtils.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

using tav::IPAddr;
using tav::NetAddr;
using tav::LoadBE32;
using tav::StoreBE32;

namespace {

// The largest number of host bits `RestrictBlock` gives: a block keeps at least one network bit.
constexpr unsigned int kMaxHostBits = 31;

// Random addresses drawn before `GenerateAddress` gives up on a block in which no address passes
// (a block of one or two addresses, or one whose fixed first byte is 0 or 255). In any block of
// four or more addresses at least half the addresses pass, so this is never reached there.
constexpr int kGenerateAddressTries = 1000;

// The 32-bit number RestrictBlock works on: the whole IPv4 address, or the last four bytes of
// an IPv6 address.
std::uint32_t Low32(const IPAddr& a)
{
    return LoadBE32(a.mFamily == NetAddr::kFamilyIPv4 ? a.mAddr : a.mAddr + 12);
}

std::int64_t RoundUp(std::int64_t v, std::int64_t f)
{
    return (v + f - 1) / f * f;
}

std::int64_t RoundDown(std::int64_t v, std::int64_t f)
{
    return v / f * f;
}

}  // namespace

AddressBlock::AddressBlock(const IPAddr& address, const IPAddr& netmask)
    : mAddress(address), mNetmask(netmask)
{
}

AddressBlock::AddressBlock(const IPAddr& address, unsigned int prefixBits)
    : mAddress(address),
      mNetmask(IPAddr::MakeNetmask(prefixBits, address.mFamily == NetAddr::kFamilyIPv4
                                                   ? NetAddr::kFamilyIPv4
                                                   : NetAddr::kFamilyIPv6))
{
}

AddressBlock::AddressBlock(const std::string& text)
{
    const std::size_t slash = text.find('/');
    if (slash == std::string::npos) {
        return;
    }
    IPAddr address;
    address.mFamily = 0;
    address.Put(text.substr(0, slash));
    const unsigned int bits = static_cast<unsigned int>(std::atoi(text.c_str() + slash + 1));
    *this = AddressBlock(address, bits);
}

AddressBlock& AddressBlock::operator=(const AddressBlock& other)
{
    if (this != &other) {
        mAddress = other.mAddress;
        mNetmask = other.mNetmask;
    }
    return *this;
}

AddressBlock::~AddressBlock() = default;

void AddressBlock::DebugPrint(std::ostream& os, const std::string& prefix) const
{
    os << prefix << "<< class AddressBlock >>\n" << std::flush;
    os << prefix << "address = " << mAddress.GetStr() << "\n" << std::flush;
    os << prefix << "netmask = " << mNetmask.GetStr() << "\n" << std::flush;
}

void AddressBlock::Pack(Binary& out) const
{
    mAddress.Pack(out);
    mNetmask.Pack(out);
}

bool AddressBlock::UnPack(Binary& in)
{
    const bool addressFailed = mAddress.UnPack(in);
    const bool netmaskFailed = mNetmask.UnPack(in);
    if (addressFailed || netmaskFailed || in.GetError()) {
        logger.Write(Log::ERR, "AddressBlock::UnPack Binary exception");
        return true;
    }
    return false;
}

std::string AddressBlock::GetBlockString() const
{
    return mAddress.GetStr() + "/" + std::to_string(mNetmask.GetNetmaskSize());
}

void AddressBlock::GetAddrString(std::string& out) const
{
    out = mAddress.GetStr();
}

void AddressBlock::GetMaskString(std::string& out) const
{
    out = mNetmask.GetStr();
}

bool AddressBlock::operator<(const AddressBlock& other) const
{
    if (mAddress != other.mAddress) {
        return mAddress < other.mAddress;
    }
    return mNetmask < other.mNetmask;
}

bool AddressBlock::IsRoutable(const IPAddr& a) const
{
    return (a & mNetmask) == (mAddress & mNetmask);
}

bool AddressBlock::IsMutuallyRoutable(const AddressBlock& other) const
{
    return IsRoutable(other.mAddress) && other.IsRoutable(mAddress) && mAddress != other.mAddress;
}

bool AddressBlock::HasOverlap(const AddressBlock& other) const
{
    const unsigned int mine = mAddress.mFamily;
    const unsigned int theirs = other.mAddress.mFamily;
    if ((mine == NetAddr::kFamilyIPv6 && theirs != NetAddr::kFamilyIPv6) ||
        (mine == NetAddr::kFamilyIPv4 && theirs != NetAddr::kFamilyIPv4)) {
        return false;
    }
    unsigned int bits = 0;
    if (mNetmask.mFamily == NetAddr::kFamilyIPv4) {
        bits = 32;
    } else if (mNetmask.mFamily == NetAddr::kFamilyIPv6) {
        bits = 128;
    } else {
        return true;
    }
    for (unsigned int n = 0; n < bits; ++n) {
        if (mNetmask.Bit(n) && other.mNetmask.Bit(n) && mAddress.Bit(n) != other.mAddress.Bit(n)) {
            return false;
        }
    }
    return true;
}

unsigned int AddressBlock::RestrictBlock(const IPAddr& low, const IPAddr& high)
{
    if (low > high || low.mFamily != high.mFamily ||
        (low.mFamily != NetAddr::kFamilyIPv4 && low.mFamily != NetAddr::kFamilyIPv6)) {
        return 0;
    }
    // Signed 64-bit arithmetic, so that neither rounding up near the top nor stepping below 0
    // wraps into a block outside the range.
    const std::int64_t L = Low32(low);
    const std::int64_t H = Low32(high);
    if (H < L) {
        return 0;
    }
    unsigned int i = 0;
    std::int64_t S = L;
    while (true) {
        const std::int64_t P = std::int64_t{1} << i;  // size of a block of i host bits
        const std::int64_t F = P * 2;                 // size of the next larger block
        const std::int64_t U = RoundUp(L, F);
        if (U > H) {
            S = RoundUp(L, P);
            break;
        }
        std::int64_t G = RoundDown(H, F);
        if (G + F - 1 != H) {
            G -= F;
        }
        if (G < L) {
            S = RoundDown(H, P);
            if (S + P - 1 != H) {
                S -= P;
            }
            break;
        }
        // A block of F addresses fits in the range.
        ++i;
        if (i == kMaxHostBits) {
            S = U;
            break;
        }
    }

    const std::uint32_t maskWord = static_cast<std::uint32_t>(0xffffffffULL << i);
    IPAddr netmask;
    IPAddr start;
    if (low.mFamily == NetAddr::kFamilyIPv4) {
        StoreBE32(netmask.mAddr, maskWord);
        StoreBE32(start.mAddr, static_cast<std::uint32_t>(S));
    } else {
        netmask.mFamily = NetAddr::kFamilyIPv6;
        if (mNetmask.mFamily == NetAddr::kFamilyIPv6) {
            std::memcpy(netmask.mAddr, mNetmask.mAddr, 12);
        } else {
            // No IPv6 mask to keep the first bytes of: the block lies inside low's /96.
            std::memset(netmask.mAddr, 0xff, 12);
        }
        StoreBE32(netmask.mAddr + 12, maskWord);
        start = low;
        start.mScopeId = 0;
        StoreBE32(start.mAddr + 12, static_cast<std::uint32_t>(S));
    }
    mNetmask = netmask;
    mAddress = start & netmask;
    return i;
}

bool AddressBlock::GetLargestBlock(const std::set<AddressBlock>& used)
{
    logger.Write(Log::EVENT, "GetLargestBlocks: For: %s/%s", mAddress.GetStr().c_str(),
                 mNetmask.GetStr().c_str());

    // The used ranges that meet this block, by start; of two with one start the wider counts.
    std::map<IPAddr, IPAddr> ranges;
    for (const AddressBlock& block : used) {
        if (!HasOverlap(block)) {
            continue;
        }
        const IPAddr start = block.mAddress & block.mNetmask;
        const IPAddr end = start | ~block.mNetmask;
        auto [it, inserted] = ranges.emplace(start, end);
        if (!inserted && it->second < end) {
            it->second = end;
        }
    }

    const IPAddr blockEnd = (mAddress & mNetmask) | ~mNetmask;
    IPAddr cursor = mAddress & mNetmask;
    bool cursorPastEnd = false;
    unsigned int best = 1;
    AddressBlock scratch;
    auto tryGap = [&](const IPAddr& low, const IPAddr& high) {
        const unsigned int i = scratch.RestrictBlock(low, high);
        if (i > best) {
            *this = scratch;
            best = i;
        }
    };

    // Every free gap between the used ranges is searched, each gap ending before the next used
    // address, so the block found never shares an address with a used block.
    for (const auto& [start, end] : ranges) {
        if (cursor < start) {
            tryGap(cursor, start.Increment(-1));
        }
        if (end >= blockEnd) {
            cursorPastEnd = true;
            break;
        }
        const IPAddr next = end.Increment(1);
        if (cursor < next) {
            cursor = next;
        }
    }
    if (!cursorPastEnd && cursor <= blockEnd) {
        tryGap(cursor, blockEnd);
    }
    return best >= 2;
}

void AddressBlock::GenerateAddress()
{
    std::size_t size = 0;
    if (mNetmask.mFamily == NetAddr::kFamilyIPv4) {
        size = 4;
    } else if (mNetmask.mFamily == NetAddr::kFamilyIPv6) {
        size = 16;
    } else {
        return;
    }
    for (int attempt = 0; attempt < kGenerateAddressTries; ++attempt) {
        IPAddr candidate;
        candidate.mFamily = mNetmask.mFamily;
        OsUtils::Random(candidate.mAddr, size);
        candidate = (mAddress & mNetmask) | (candidate & ~mNetmask);
        const unsigned char first = candidate.mAddr[0];
        const unsigned char last = candidate.mAddr[size - 1];
        if (first != 0 && first != 255 && last != 0 && last != 255) {
            mAddress = candidate;
            return;
        }
    }
}
