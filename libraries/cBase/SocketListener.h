#pragma once
// The base of every listening service. This file holds its process-wide blocked-address table:
// remote addresses that misbehaved are reported here (by any thread, without a listener object)
// and every listener asks the table before it accepts a connection.

#include <cstdint>
#include <map>

#include "IPAddr.h"
#include "Mutex.h"
#include "TimeClass.h"

class SocketListener {
public:
    // One entry of the blocked-address table.
    class BlockingInfo {
    public:
        BlockingInfo();
        // End of the block; equal to _IndefiniteBlock for a block without end.
        TimeClass mBlockUntil;
        // Reports counted for the address.
        uint32_t mFailures = kDefaultFailures;
        // Reports needed before connections from the address are refused.
        uint32_t mThreshold = kDefaultThreshold;
    };

    static constexpr uint32_t kDefaultFailures = 1;
    static constexpr uint32_t kDefaultThreshold = 3;
    // Block time of a new entry until a report sets its own deadline.
    static constexpr long long kDefaultBlockSeconds = 10;

    // Reports the address; ms is the block time, 0 meaning without end. Any thread.
    static void AddBlockedAddress(const tav::IPAddr& address, uint32_t ms);
    // Reports the address with a prepared entry: a new address takes a copy of it, a known one
    // takes its deadline and threshold and counts one more failure.
    static void AddBlockedAddress(const tav::IPAddr& address, const BlockingInfo& entry);
    // True while connections from the address are to be refused. An entry whose deadline has
    // passed is removed here, so counting starts again.
    static bool CheckBlockedAddress(const tav::IPAddr& address);

    // The table and its lock; never destroyed, so that reports during process exit are safe.
    static std::map<tav::IPAddr, BlockingInfo>& mBlockedAddresses;
    static Mutex& mBlockedAddressesMutex;
    // A deadline equal to this value (the epoch) never expires.
    static const TimeClass _IndefiniteBlock;
};
