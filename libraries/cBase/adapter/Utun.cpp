/*
 * Opens a tunnel interface, sets its MTU through ioctl calls and shares its descriptor among
 * adapter copies. Init enters the first reference in gFdCountMap under the interface name,
 * assignment adds one for a copy that takes over the descriptor, and the destructor gives one
 * back. The map is touched only under gFdCountMapMutex, because copies may end on different
 * threads.
 */
#include "Utun.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "DefaultVpnRoutes.h"
#include "Log.h"
#include "MutexLocker.h"
#include "TunDevice.h"

std::map<std::string, int> Utun::gFdCountMap;
Mutex Utun::gFdCountMapMutex;

Utun::Utun(bool /*unused*/) : NetworkAdapter() {
    mValid = Init();
    mIsVpnAdapter = true;
}

// The base starts fresh instead of being copied, because operator= counts a reference only when
// the two descriptors differ.
Utun::Utun(const Utun& other) : NetworkAdapter() {
    logger.Write(Log::EVENT, "Utun::CopyConstructor");
    *this = other;  // through the virtual assignment, which takes the descriptor reference
}

Utun& Utun::operator=(const Utun& other) {
    if (this == &other) return *this;
    // Both descriptors are noted before the base assignment, which may overwrite mFd. After Init
    // the count is 1; a first copy raises it to 2.
    const int sourceFd = other.mFd;
    const int ownFd = mFd;
    NetworkAdapter::operator=(other);
    MutexLocker lock(&gFdCountMapMutex);
    int& count = gFdCountMap[mName];  // created at 0 when absent
    if (sourceFd != ownFd) ++count;
    logger.Write(Log::EVENT, "Utun::Operator=: ifName: %s fdCount: %d", mName.c_str(), count);
    return *this;
}

Utun::~Utun() {
    MutexLocker lock(&gFdCountMapMutex);
    auto it = gFdCountMap.find(mName);
    if (it == gFdCountMap.end()) return;
    // A count of 0 comes from assigning between adapters with equal descriptors, such as two
    // unopened ones; no reference was taken, so nothing is closed.
    if (it->second == 0) {
        gFdCountMap.erase(it);
        return;
    }
    logger.Write(Log::EVENT, "Utun:~Utun: Called ifName: %s mFd: %d gFdCount: %d", mName.c_str(),
                 mFd, it->second);
    // With one copy the count goes from 2 to 1 and the descriptor stays open; the next destructor
    // reaches 0 and closes it.
    if (--it->second == 0) {
        logger.Write(Log::EVENT, "Utun:~Utun: Releasing %s and Closing mFd %d", mName.c_str(), mFd);
        if (mFd >= 0) ::close(mFd);
        gFdCountMap.erase(it);
    }
}

NetworkAdapter* Utun::Duplicate() const { return new Utun(*this); }

int Utun::_RestartInterface() {
    std::vector<AddressBlock> exclusions;
    GetRouteExclusions(exclusions);
    return DefaultVpnRoutes::Apply(mName, gDefaultVpnIsActive, exclusions);
}

bool Utun::Init() {
    CleanupOldInterface();
    std::string name;
    int error = 0;
    mFd = platform::OpenTunDevice(name, error);
    if (mFd < 0) {
        logger.Write(Log::ERR, "Utun::Init ioctl CTLIOCGINFO failed: %d", error);
        mFd = -1;
        return false;
    }
    // The name must be set before SetMtu, which addresses the interface by mName.
    mName = name;
    mValid = true;
    vpnName = mName;
    mIsVpnAdapter = true;
    if (!SetMtu(kMtu)) {
        logger.Write(Log::ERR, "Utun::SetMtu failed.");
        ::close(mFd);
        mFd = -1;
        mValid = false;
        return false;
    }
    logger.Write(Log::EVENT, "Utun::Init Completed for %s", mName.c_str());
    MutexLocker lock(&gFdCountMapMutex);
    // Counted only after every step has worked, so the failure paths close the descriptor
    // themselves and leave no entry behind.
    ++gFdCountMap[mName];
    return true;
}

bool Utun::SetMtu(unsigned int mtu) {
    const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        logger.Write(Log::ERR, "Utun::SetMtu SIOCGIFMTU failed: %d", errno);
        return false;
    }
    ifreq ifr{};
    // Copies at most IFNAMSIZ - 1 characters into the zeroed struct, so the name stays
    // NUL-terminated.
    std::strncpy(ifr.ifr_name, mName.c_str(), IFNAMSIZ - 1);
    // The MTU read here is overwritten below; the call only shows that the interface can be
    // queried.
    if (::ioctl(sock, SIOCGIFMTU, &ifr) < 0) {
        logger.Write(Log::ERR, "Utun::SetMtu SIOCGIFMTU failed: %d", errno);
        ::close(sock);
        return false;
    }
    ifr.ifr_mtu = static_cast<int>(mtu);
    if (::ioctl(sock, SIOCSIFMTU, &ifr) < 0) {
        logger.Write(Log::ERR, "Utun::SetMtu SIOCSIFMTU failed: %d", errno);
        ::close(sock);
        return false;
    }
    ::close(sock);
    return true;
}

// Our tunnel interfaces are never made persistent, so each one goes away with the last
// descriptor of the process that opened it: no stale interface of ours can outlive a run.
// Interfaces of other programs (whatever their MTU) are not ours to change, so nothing is
// removed here.
void Utun::CleanupOldInterface() {}
