// Address and MTU changes of network adapters, made with ifconfig, with the address registry
// kept in step.

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <list>
#include <map>
#include <string>
#include <string_view>

#include "BaseThread.h"
#include "Log.h"
#include "MutexLocker.h"
#include "NetworkAdapter.h"
#include "OsUtils.h"
#include "POpen.h"

using tav::IPAddr;

namespace {

// The MTU each interface had before _SetMTUs first changed it, by base name, until restored.
Mutex gMtuMutex;
std::map<std::string, unsigned int> gSavedMtus;

// Whether a listing line holds the address as a word of its own. A word "address%zone" (the
// form of scoped IPv6 addresses) counts too; a longer address that merely starts with it does
// not, so 10.1.1.1 is not found in 10.1.1.15.
bool LineShowsAddress(std::string_view line, std::string_view address) {
    constexpr std::string_view kBlanks = " \t";
    std::size_t pos = 0;
    while ((pos = line.find_first_not_of(kBlanks, pos)) != std::string_view::npos) {
        std::size_t end = line.find_first_of(kBlanks, pos);
        if (end == std::string_view::npos) end = line.size();
        std::string_view word = line.substr(pos, end - pos);
        if (const auto zone = word.find('%'); zone != std::string_view::npos)
            word = word.substr(0, zone);
        if (word == address) return true;
        pos = end;
    }
    return false;
}

// The interface's MTU as the kernel has it; 0 when it cannot be read.
unsigned int CurrentMtu(const std::string& name) {
    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return 0;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    const int rc = ::ioctl(sock, SIOCGIFMTU, &ifr);
    ::close(sock);
    return rc < 0 || ifr.ifr_mtu <= 0 ? 0 : static_cast<unsigned int>(ifr.ifr_mtu);
}

}  // namespace

bool NetworkAdapter::AddIP(const AddressInfo& info) {
    MutexLocker lock(&gAddrMutex);
    InsertIP(info);  // registers the block with the next free number unless already there
    const std::string address = info.mAddress.GetStr();
    // The address is both ends of the point-to-point link.
    const std::string command = "/sbin/ifconfig " + mName + " inet " + address + "  " + address +
                                " add netmask " + info.mNetmask.GetStr();
    logger.Write(Log::INFO, "AddIP: %s", command.c_str());
    OsUtils::System(command, true, 0);
    int attempts = 0;
    bool shown = CheckIP(mName, 0, address);
    while (!shown && attempts < kAddIpRetries) {
        BaseThread::ThreadSleep(kAddIpRetryPauseMs);
        OsUtils::System(command, true, 0);
        ++attempts;
        shown = CheckIP(mName, 0, address);
    }
    // The check after the last run counts like every other: an address that is there is added.
    if (!shown) {
        logger.Write(Log::ERR, "NetworkAdapter::AddIP Failed to add address %s to device %s",
                     address.c_str(), mName.c_str());
        return true;
    }
    logger.Write(Log::ERR, "NetworkAdapter::AddIP Added address %s to device %s in %d attempts",
                 address.c_str(), mName.c_str(), attempts);
    CreateRouteEntry(info.mAddress, info.mNetmask, info.mAddress);
    return false;
}

bool NetworkAdapter::CheckIP(const std::string& name, unsigned int /*unused*/,
                             const std::string& address) {
    if (address.empty()) return true;
    POpen tool("/sbin/ifconfig " + name, POpen::ModeReadData, false);
    // Every failed read ends the scan (one that never started fails at once), so it ends.
    std::string line;
    unsigned int wait = kCheckIpFirstLineWaitMs;
    while (tool.GetLine(line, wait) == POpen::ErrSuccess) {
        if (LineShowsAddress(line, address)) return true;
        wait = kCheckIpLineWaitMs;
    }
    return false;
}

bool NetworkAdapter::DeleteIP(const IPAddr& address) {
    MutexLocker lock(&gAddrMutex);
    auto blocks = gIpAddressMap.find(GetBaseName());
    if (blocks == gIpAddressMap.end()) return true;
    auto found = blocks->second.begin();
    while (found != blocks->second.end() && found->first.mAddress != address) ++found;
    if (found == blocks->second.end()) return true;
    const AddressBlock block = found->first;
    const int number = found->second;
    DeleteRouteEntry(block.mAddress, block.mNetmask, block.mAddress);
    OsUtils::System("/sbin/ifconfig " + mName + " " + address.GetStr() + " delete ", true, 0);
    RemoveAddrNum(number);
    blocks->second.erase(block);
    return false;
}

int NetworkAdapter::DeleteAllIPAddresses() {
    MutexLocker lock(&gAddrMutex);
    for (;;) {
        auto blocks = gIpAddressMap.find(GetBaseName());
        if (blocks == gIpAddressMap.end() || blocks->second.empty()) break;
        // A DeleteIP that keeps the block would otherwise be asked again for ever.
        if (DeleteIP(blocks->second.begin()->first.mAddress)) break;
    }
    return 0;
}

void NetworkAdapter::SetMTU(unsigned int mtu) const {
    OsUtils::System("ifconfig " + mName + " mtu " + std::to_string(mtu), true, 0);
}

void NetworkAdapter::_SetMTUs(unsigned int mtu) {
    // The refresh may rebuild the list at any time; the commands run on a copy.
    std::list<NetworkAdapter> adapters;
    {
        MutexLocker lock(&ourAdaptersMutex);
        adapters = ourLocalAdapters;
    }
    MutexLocker lock(&gMtuMutex);
    const bool restore = mtu == kRestoreMtu;
    for (const auto& adapter : adapters) {
        if (!adapter.mValid || adapter.IsVpnAdapter()) continue;
        const std::string base = adapter.GetBaseName();
        auto saved = gSavedMtus.find(base);
        if (restore) {
            if (saved != gSavedMtus.end()) adapter.SetMTU(saved->second);
            continue;
        }
        if (saved == gSavedMtus.end()) {
            if (const unsigned int current = CurrentMtu(base); current != 0)
                gSavedMtus.emplace(base, current);
        }
        adapter.SetMTU(mtu);
    }
    if (restore) gSavedMtus.clear();
}
