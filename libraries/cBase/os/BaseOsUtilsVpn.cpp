// The fixed private address blocks and the VPN address blocks that the registry assigns, with
// their cache file and the background request that refreshes them.

#include <algorithm>
#include <cstdlib>

#include "BaseOsUtils.h"
#include "Binary.h"
#include "IPAddr.h"
#include "MutexLocker.h"
#include "OsUtils.h"
#include "RunFunctionThread.h"
#include "pPlatformService.h"

std::vector<AddressBlock>& BaseOsUtils::gVpnAddresses = *new std::vector<AddressBlock>;
Mutex& BaseOsUtils::gVpnAddressesMutex = *new Mutex;
TimeClass& BaseOsUtils::gVpnAddressesCacheTime = *new TimeClass;

namespace {

std::atomic<BaseOsUtils::VpnAddressRequest> gVpnAddressRequest{nullptr};
// Whether a request task has been started and has not yet ended: one at a time is enough, as
// every task asks the same servers.
std::atomic<bool> gVpnRequestPending{false};

void StartVpnRequestTask()
{
    if (gVpnRequestPending.exchange(true))
        return;
    // The task belongs to the task machinery from its start on.
    (new RunFunctionThread(&BaseOsUtils::RequestVpnAddresses, nullptr, "RequestVpnAddresses"))
        ->Start(nullptr);
}

AddressBlock Block(int a, int b, int c, int d, int ma, int mb, int mc, int md)
{
    tav::IPAddr address;
    tav::IPAddr netmask;
    address.PutIPv4(a, b, c, d);
    netmask.PutIPv4(ma, mb, mc, md);
    return AddressBlock(address, netmask);
}

std::vector<AddressBlock> BuiltInVpnBlocks()
{
    return {Block(100, 72, 0, 0, 255, 255, 0, 0), Block(100, 96, 0, 0, 255, 255, 0, 0)};
}

// A block text as the registry sends it: a dotted-quad IPv4 address, "/" and a prefix length of
// 0 to 32. Anything else is refused, so that a bad answer can neither become 0.0.0.0/0 nor make
// the address parser look a host name up.
bool ParseVpnBlock(const std::string& text, AddressBlock& out)
{
    const std::size_t slash = text.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 >= text.size() ||
        text.size() - slash - 1 > 2)
        return false;
    const std::string address = text.substr(0, slash);
    const std::string prefix = text.substr(slash + 1);
    if (!std::all_of(prefix.begin(), prefix.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const int bits = std::atoi(prefix.c_str());
    if (bits > 32)
        return false;
    int dots = 0;
    for (char c : address) {
        if (c == '.')
            ++dots;
        else if (c < '0' || c > '9')
            return false;
    }
    tav::IPAddr ip;
    if (dots != 3 || !ip.PutIPv4(address))
        return false;
    out = AddressBlock(ip, static_cast<unsigned int>(bits));
    return true;
}

bool IsAddressFamily(const tav::IPAddr& a)
{
    return a.mFamily == tav::NetAddr::kFamilyIPv4 || a.mFamily == tav::NetAddr::kFamilyIPv6 ||
           a.mFamily == tav::NetAddr::kFamilyIPv6Other;
}

bool SameBlocks(const std::vector<AddressBlock>& a, const std::vector<AddressBlock>& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!(a[i].mAddress == b[i].mAddress) || !(a[i].mNetmask == b[i].mNetmask))
            return false;
    }
    return true;
}

}  // namespace

// --- Private address blocks ---

const std::vector<AddressBlock>& BaseOsUtils::GetAllPrivateAddressBlocks()
{
    // Function-local statics are built once, thread-safely, on the first call.
    static const std::vector<AddressBlock> blocks = {
        Block(192, 168, 0, 0, 255, 255, 0, 0),
        Block(10, 128, 0, 0, 255, 0, 0, 0),
        Block(172, 16, 0, 0, 255, 240, 0, 0),
        Block(100, 72, 0, 0, 255, 255, 0, 0),
        Block(100, 96, 0, 0, 255, 255, 0, 0),
    };
    return blocks;
}

const std::vector<AddressBlock>& BaseOsUtils::GetWgPrivateAddressBlocks()
{
    static const std::vector<AddressBlock> blocks(GetAllPrivateAddressBlocks().begin(),
                                                  GetAllPrivateAddressBlocks().begin() + 3);
    return blocks;
}

// --- VPN address blocks ---

std::string BaseOsUtils::GetVpnAddressesCacheFile()
{
    return OsUtils::GetMyFullHome() + "/.tavoria/cache/VpnAddresses";
}

void BaseOsUtils::SetVpnAddressRequest(VpnAddressRequest request)
{
    gVpnAddressRequest.store(request);
}

std::vector<AddressBlock>& BaseOsUtils::GetVpnPrivateAddressBlocks()
{
    MutexLocker lock(&gVpnAddressesMutex);
    if (!gVpnAddresses.empty())
        return gVpnAddresses;
    ReadVpnAddressesFromCache();
    if (gVpnAddressesCacheTime.GetElapsedSeconds() > kVpnAddressesMaxAge)
        StartVpnRequestTask();
    if (gVpnAddresses.empty()) {
        gVpnAddresses = BuiltInVpnBlocks();
        WriteVpnAddressesToCache(kVpnBuiltInOffset);
    }
    return gVpnAddresses;
}

void BaseOsUtils::ReadVpnAddressesFromCache()
{
    MutexLocker lock(&gVpnAddressesMutex);
    gVpnAddresses.clear();
    Binary block;
    if (!block.PackFromFile(GetVpnAddressesCacheFile())) {
        gVpnAddressesCacheTime = TimeClass();
        return;
    }
    try {
        // The file is always written as one whole block; anything else is damage, not a
        // payload to be read from its first byte.
        if (static_cast<long>(block.GetTotalSize()) != OsUtils::GetFSize(GetVpnAddressesCacheFile()))
            throw Binary::Exception();
        unsigned int count = 0;
        block.ReadULong(count);
        // Each block takes at least 10 bytes, so the data bounds the loop whatever the count.
        for (unsigned int i = 0; i < count; ++i) {
            AddressBlock entry;
            if (entry.UnPack(block) || !IsAddressFamily(entry.mAddress) || !IsAddressFamily(entry.mNetmask))
                throw Binary::Exception();
            gVpnAddresses.push_back(entry);
        }
        TimeClass confirmed;
        if (confirmed.UnPack(block))
            throw Binary::Exception();
        gVpnAddressesCacheTime = confirmed;
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR,
                     "BaseOsUtils::ReadVpnAddressesFromCache: damaged cache file %s, %u blocks read",
                     GetVpnAddressesCacheFile().c_str(), static_cast<unsigned int>(gVpnAddresses.size()));
    }
}

void BaseOsUtils::WriteVpnAddressesToCache(long long offsetSeconds)
{
    MutexLocker lock(&gVpnAddressesMutex);
    Binary block;
    block.WriteULong(static_cast<unsigned int>(gVpnAddresses.size()));
    for (const AddressBlock& entry : gVpnAddresses)
        entry.Pack(block);
    const TimeClass confirmed(offsetSeconds);
    confirmed.Pack(block);
    gVpnAddressesCacheTime = confirmed;
    if (block.UnPackToFile(GetVpnAddressesCacheFile()))
        logger.Write(Log::ERR, "BaseOsUtils::WriteVpnAddressesToCache: cannot write %s",
                     GetVpnAddressesCacheFile().c_str());
}

void BaseOsUtils::RequestVpnAddresses(char* /*arg*/)
{
    pPlatformService::WaitForReady();
    // Held across the request: readers of the list wait for the answer rather than hand out a
    // list that is about to change.
    MutexLocker lock(&gVpnAddressesMutex);
    _RequestVpnAddresses();
    gVpnRequestPending = false;
}

bool BaseOsUtils::_RequestVpnAddresses()
{
    if (!gVpnAddressesMutex.TryLock())
        return false;
    gVpnAddressesMutex.Unlock();

    std::vector<std::string> texts;
    const VpnAddressRequest request = gVpnAddressRequest.load();
    const int status = request ? request(texts) : kVpnRequestNoRegistrar;
    std::vector<AddressBlock> received;
    for (const std::string& text : texts) {
        AddressBlock entry;
        if (ParseVpnBlock(text, entry))
            received.push_back(entry);
        else
            logger.Write(Log::ERR, "BaseOsUtils::_RequestVpnAddresses: bad address block \"%s\" ignored",
                         text.c_str());
    }

    MutexLocker lock(&gVpnAddressesMutex);
    if (received.empty()) {
        if (status == kVpnRequestNoRegistrar || gVpnAddresses.empty())
            gVpnAddressesCacheTime = TimeClass(kVpnNoRegistrarOffset);
        else
            WriteVpnAddressesToCache(kVpnKeptListOffset);
        return false;
    }
    if (SameBlocks(received, gVpnAddresses)) {
        WriteVpnAddressesToCache(0);
        return false;
    }
    gVpnAddresses = received;
    WriteVpnAddressesToCache(0);
    return true;
}

bool BaseOsUtils::CheckVpnAddresses(bool force)
{
    // Set by client services, read and cleared by the status thread.
    static std::atomic<bool> forceOnNextCheck{false};
    if (force) {
        forceOnNextCheck = true;
        return false;
    }
    bool stale = false;
    bool loaded = false;
    {
        MutexLocker lock(&gVpnAddressesMutex);
        stale = gVpnAddressesCacheTime.GetElapsedSeconds() >= kVpnAddressesMaxAge;
        loaded = !gVpnAddresses.empty();
    }
    if (forceOnNextCheck.exchange(false) || stale) {
        // A loaded list is otherwise never asked for again: a forced or stale check refreshes
        // it in the background (an empty list is loaded, and refreshed when stale, below).
        if (loaded)
            StartVpnRequestTask();
        // The list is copied at once: the request task may replace it.
        const std::vector<AddressBlock> blocks = GetVpnPrivateAddressBlocks();
        return blocks.empty();
    }
    return false;
}
