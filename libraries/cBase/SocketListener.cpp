/*
 * Counts reports against remote addresses in one process-wide table and tells whether an address
 * is refused at the moment. Reports come in through the two AddBlockedAddress overloads, which
 * create an entry or raise its count and set its deadline; CheckBlockedAddress weighs the count
 * and the deadline against the current time and drops the entry once it has run out. Each of them
 * holds the table's mutex for the whole call, so a check cannot see a half-updated entry.
 */
#include "SocketListener.h"

#include "Log.h"
#include "MutexLocker.h"

std::map<tav::IPAddr, SocketListener::BlockingInfo>& SocketListener::mBlockedAddresses =
    *new std::map<tav::IPAddr, SocketListener::BlockingInfo>();
Mutex& SocketListener::mBlockedAddressesMutex = *new Mutex();
const TimeClass SocketListener::_IndefiniteBlock = [] {
    TimeClass t;
    t.mSeconds = 0;
    t.mMicroseconds = 0;
    return t;
}();

namespace {

// Now plus ms milliseconds, kept to the microsecond.
TimeClass DeadlineIn(uint32_t ms) {
    TimeClass t(0LL);
    t.mSeconds += ms / 1000;
    t.mMicroseconds += static_cast<int64_t>(ms % 1000) * 1000;
    // One carry is enough, since both parts are below a second. 1500 ms added at .700000 gives
    // 1200000 microseconds, which becomes one more second and 200000.
    if (t.mMicroseconds >= 1000000) {
        t.mSeconds += 1;
        t.mMicroseconds -= 1000000;
    }
    return t;
}

}  // namespace

SocketListener::BlockingInfo::BlockingInfo() : mBlockUntil(kDefaultBlockSeconds) {}

void SocketListener::AddBlockedAddress(const tav::IPAddr& address, uint32_t ms) {
    MutexLocker lock(&mBlockedAddressesMutex);
    auto it = mBlockedAddresses.find(address);
    logger.Write(Log::ERR, "SocketListener::AddBlockedAddress: Adding %s %s", address.GetStr().c_str(),
                 it == mBlockedAddresses.end() ? "adding to list" : "found in list");
    const TimeClass deadline = ms != 0 ? DeadlineIn(ms) : _IndefiniteBlock;
    if (it == mBlockedAddresses.end()) {
        BlockingInfo entry;
        entry.mBlockUntil = deadline;
        mBlockedAddresses.emplace(address, entry);
        return;
    }
    // The latest report sets the deadline, even when that shortens the block.
    it->second.mBlockUntil = deadline;
    it->second.mFailures += 1;
}

void SocketListener::AddBlockedAddress(const tav::IPAddr& address, const BlockingInfo& entry) {
    MutexLocker lock(&mBlockedAddressesMutex);
    auto it = mBlockedAddresses.find(address);
    if (it == mBlockedAddresses.end()) {
        mBlockedAddresses.emplace(address, entry);
        return;
    }
    // The count in entry matters for a new address only; a known one goes on from its own.
    it->second.mBlockUntil = entry.mBlockUntil;
    it->second.mThreshold = entry.mThreshold;
    it->second.mFailures += 1;
}

bool SocketListener::CheckBlockedAddress(const tav::IPAddr& address) {
    MutexLocker lock(&mBlockedAddressesMutex);
    auto it = mBlockedAddresses.find(address);
    if (it == mBlockedAddresses.end())
        return false;
    const BlockingInfo& entry = it->second;
    const TimeClass now(0LL);
    // Microseconds left until the deadline, negative once it has passed. Printed as a 64-bit
    // value: a block without end lies decades in the past and does not fit 32 bits.
    const long long left = (entry.mBlockUntil.mSeconds - now.mSeconds) * 1000000LL +
                           (entry.mBlockUntil.mMicroseconds - now.mMicroseconds);
    logger.Write(Log::ERR, "SocketListener::CheckBlockedAddress: Found entry, failures: %ld block time: %lld",
                 static_cast<long>(entry.mFailures), left);
    const bool indefinite = entry.mBlockUntil == _IndefiniteBlock;
    // With the defaults the first report leaves the count at 1 and the third reaches the threshold
    // of 3.
    if (entry.mFailures >= entry.mThreshold && (indefinite || entry.mBlockUntil > now))
        return true;
    // An entry below the threshold stays while its deadline runs, so that further reports add to
    // it.
    if (!indefinite && entry.mBlockUntil < now)
        mBlockedAddresses.erase(it);
    return false;
}
