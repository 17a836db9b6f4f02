#pragma once
// A named service of the maker's network with an ordered list of destinations and a current
// position in it: hands out the current destination, moves on, reloads the list (through the
// service lookup of IpDestination) when it is used up, and tests destinations in parallel so
// that the fastest can be preferred. Relay locations derive from it and bring their own list.
//
// The recursive mutex guards the list and the index; it is never held while a lookup runs, so
// other threads keep reading the old list meanwhile. Operations on two locations take both
// mutexes lower address first.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "IpDestination.h"
#include "Mutex.h"

class ReleasableCondition;

class NetworkServiceLocation {
public:
    // The connect time-out of one reachability test: 1.5 s.
    static constexpr long kValidateTimeoutSeconds = 1;
    static constexpr long kValidateTimeoutMicroseconds = 500000;
    // The signal word of a failed test (all bits set); any other word is the connect time in µs.
    static constexpr uint32_t kValidateFailed = 0xFFFFFFFFu;

    // The work item of one reachability test: the condition to signal (one reference held for
    // the item's life) and the destination to test.
    class CheckAddressData {
    public:
        CheckAddressData(ReleasableCondition* condition, const IpDestination& destination);
        CheckAddressData(const CheckAddressData& other);
        CheckAddressData& operator=(const CheckAddressData&) = delete;
        ~CheckAddressData();

        ReleasableCondition* mCondition;
        IpDestination mDestination;
    };

    NetworkServiceLocation(const std::string& name, const std::string& service, uint8_t protocol);
    NetworkServiceLocation(const NetworkServiceLocation& other);
    NetworkServiceLocation& operator=(const NetworkServiceLocation& other);
    virtual ~NetworkServiceLocation();

    // Same destinations (in any order, current index aside), name, service and protocol.
    bool operator==(const NetworkServiceLocation& other) const;

    // A copy of the current destination; with advance, first moves on to the next one that
    // ValidateCurrentAddress accepts. Past the end the list is reloaded (UpdateList(true)) and
    // its first entry given. Empty when the name is empty or there is no destination.
    virtual IpDestination GetLocation(bool advance) const;
    // Appends the destination and makes it current, unless an equal one is listed already.
    void Add(const IpDestination& destination);
    // Replaces the list by these destinations in random order; the index stays.
    void PutAddresses(const std::vector<IpDestination>& destinations) const;
    virtual void ClearAddresses();
    // Whether the current index lies inside the list.
    virtual bool ValidateCurrentAddress() const;
    // Looks the service up (without the mutex) and makes the result the list, index 0.
    virtual void UpdateList(bool wait) const;

    // The task function of one reachability test: data is a heap CheckAddressData that this
    // function owns and deletes. Signals the connect time in µs, or kValidateFailed.
    static void ValidateAddress(char* data);

    void DebugPrint(std::ostream& os, const std::string& prefix) const;

    // Read-only views for the owner and for tests.
    std::vector<IpDestination> GetAddresses() const;
    uint32_t GetCurrentIndex() const;

    std::string mName;
    std::string mService;
    uint8_t mProtocol;

protected:
    // For derived locations that keep their own order (relays): the list, its index, its lock.
    mutable Mutex mMutex;
    mutable std::vector<IpDestination> mAddresses;
    mutable uint32_t mCurrentAddress = 0;
};
