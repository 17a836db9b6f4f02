/*
 * Keeps each port of the range either in the queue of free ports or in the set of handed-out ones.
 * AssignPort moves a port from queue to set after a trial bind, and ReleasePort moves it back,
 * both under mPortMutex. Initialize takes no lock and forgets which ports are handed out.
 */
#include "PortProvider.h"

#include "Log.h"
#include "MutexLocker.h"
#include "OsUtils.h"

PortProvider::PortProvider(uint16_t first, uint16_t last) : mFirstPort(first), mLastPort(last) {
    Initialize();
}

PortProvider::~PortProvider() = default;

void PortProvider::Initialize() {
    mInUsePorts.clear();
    mAvailablePorts = {};
    // A wider counter, so that a range ending at 65535 ends too.
    for (uint32_t port = mFirstPort; port <= mLastPort; ++port)
        mAvailablePorts.push(static_cast<uint16_t>(port));
}

bool PortProvider::AssignPort(uint16_t& port, int protocol) {
    MutexLocker lock(&mPortMutex);
    if (!mAvailablePorts.empty()) {
        // Limits the search to one lap. A port that is held elsewhere goes to the back, and the
        // loop ends when this one is in front again, which relies on the queue holding no
        // duplicates.
        const uint16_t firstCandidate = mAvailablePorts.front();
        do {
            port = mAvailablePorts.front();
            mAvailablePorts.pop();
            if (OsUtils::CheckPortAvailable(port, protocol)) {
                mInUsePorts.insert(port);
                logger.Write(Log::STATUS, "PortProvider::AssignPort: %d available: %d inUse: %d", port,
                             static_cast<int>(mAvailablePorts.size()), static_cast<int>(mInUsePorts.size()));
                return true;
            }
            mAvailablePorts.push(port);
        } while (mAvailablePorts.front() != firstCandidate);
    }
    logger.Write(Log::CRITICAL, "PortProvider::AssignPort: out of available ports");
    return false;
}

void PortProvider::ReleasePort(uint16_t port) {
    MutexLocker lock(&mPortMutex);
    // Ignoring ports that are not in the set keeps a second release from queueing a port twice.
    if (port == 0 || mInUsePorts.count(port) == 0)
        return;
    logger.Write(Log::STATUS, "PortProvider::ReleasePort %d availablePorts: %d inUsePorts: %d", port,
                 static_cast<int>(mAvailablePorts.size()), static_cast<int>(mInUsePorts.size()));
    mInUsePorts.erase(port);
    mAvailablePorts.push(port);
}
