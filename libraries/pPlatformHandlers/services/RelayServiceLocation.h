#pragma once
// The relays of one registrar: the addresses ordered by how fast they answered a TCP connect,
// the STUN service of each, and an optional preferred relay from the settings. A class-wide
// table maps each registrar to its current location and holds one reference to it; readers take
// a further reference (GetRelayServiceLocation) and give it back (Release). A location in the
// table is not changed any more except for its current index: a new list goes to a copy that
// then replaces it.
//
// The class also keeps the list in a cache file per registrar, excludes the relays from the
// default VPN's routes, re-validates the list periodically and after failures, asks client
// services for a new list through the hook RelayList, and hands two relays to the NAT tester as
// its test servers.
//
// Locks: gRelayLocationsMutex (the table, the request times and every reference count) before a
// location's own lock (the list and mStunServices).

#include <cstdint>
#include <map>
#include <ostream>
#include <set>
#include <string>

#include "ClientServicesHost.h"
#include "IPAddr.h"
#include "IpDestination.h"
#include "Mutex.h"
#include "NetworkServiceLocation.h"
#include "RelayData.h"
#include "SecureName.h"
#include "TimeClass.h"

class Binary;
class RelayListMsg;

class RelayServiceLocation : public NetworkServiceLocation {
public:
    static constexpr const char* kService = "trl";
    static constexpr uint8_t kProtocolTcp = 6;
    // The validation window and the wait on each pending relay within it.
    static constexpr long long kValidateWindowMs = 1499;
    static constexpr unsigned kValidatePollMs = 30;
    // The connect limits of ValidateCurrentAddress: the first relay, the later ones on a retry.
    static constexpr long kCurrentConnectSeconds = 2;
    static constexpr long kRetryConnectSeconds = 5;
    // A list this short is asked for again when the last request is this old.
    static constexpr size_t kShortList = 2;
    static constexpr long long kShortListRefreshSeconds = 30;
    // The pause between relay-list requests of one registrar.
    static constexpr long long kRequestPauseSeconds = 10;
    // A registrar's cache is not read twice within this many seconds.
    static constexpr long long kCacheReloadSeconds = 4;
    // NAT checks: at most kMaxChecks runs whose starts lie within kCheckWindowSeconds; a test
    // task starts at most once every kTaskPauseSeconds and tries for kTaskRetrySeconds.
    static constexpr int kMaxChecks = 3;
    static constexpr long long kCheckWindowSeconds = 900;
    static constexpr long long kTaskPauseSeconds = 59;
    static constexpr long long kTaskRetrySeconds = 29;
    static constexpr unsigned kTaskRetryPauseMs = 10000;

    class StunSrvcParams {
    public:
        StunSrvcParams() = default;
        StunSrvcParams(const tav::IPAddr& address, uint16_t tcpPort, uint16_t primaryPort, uint16_t alternatePort);
        bool operator==(const StunSrvcParams& other) const;
        void Pack(Binary& out) const;
        // Reads a cache entry; throws Binary::Exception when it is cut short before its ports.
        void UnPack(Binary& in);
        void DebugPrint(std::ostream& os, const std::string& prefix) const;

        tav::IPAddr ipAddr;
        uint16_t tcpPort = 0;
        uint16_t primaryPort = 0;
        uint16_t alternatePort = 0;
        bool stunEnabled = false;

    private:
        void Derive();
    };

    using RelayListHook = void (*)(const SecureName& owner, const std::string& service, uint8_t protocol,
                                   RelayServiceLocation* location);

    explicit RelayServiceLocation(const SecureName& name);
    RelayServiceLocation(const RelayServiceLocation& other);
    RelayServiceLocation& operator=(const RelayServiceLocation&) = delete;
    ~RelayServiceLocation() override;

    bool operator==(const RelayServiceLocation& other) const;

    void PutRelays(const std::map<IpDestination, RelayData>& relays, std::set<IpDestination>& removed);
    void ValidateRelayAddresses(const std::map<IpDestination, RelayData>& relays,
                                std::map<unsigned, RelayData>& answered) const;
    void CheckPreferredRelay();
    void ExcludeRelayAddresses(bool apply);
    IpDestination GetLocation(bool advance) const override;
    bool ValidateCurrentAddress() const override;
    void UpdateList(bool force) const override;
    void ClearAddresses() override;
    bool HasRelay(const tav::IPAddr& address) const;
    void SaveToCache(const std::string& registrar);
    bool LoadFromCache(const std::string& registrar);
    // Reads a cache block into this location (false: cut short or malformed); the file's flag,
    // when present, goes to ignorePublicAddress.
    bool UnPackCache(Binary& block, bool& hasFlag, bool& ignorePublicAddress);
    void PackCache(Binary& block) const;
    void DebugPrint(std::ostream& os, const std::string& prefix) const;

    // --- STUN services and the NAT check ---
    bool StunIsEnabled() const;
    void CheckNatStatus(bool reset);
    static void RequestStunServices(char* location);
    bool RequestStunServices();

    // --- The table ---
    static RelayServiceLocation* GetRelayServiceLocation(const std::string& registrar);
    static void AddRelayServiceLocation(const std::string& registrar, RelayServiceLocation* location);
    static void RemoveRelayServiceLocation(const std::string& registrar);
    // Gives back one reference (deletes the location at the last).
    static void Release(RelayServiceLocation* location);
    static unsigned GetLastRequestedSeconds(const std::string& registrar);
    static void SetLastRequestedTimeCurrent(const std::string& registrar);
    static void SetRelayListCallback(RelayListHook hook);
    static void ExcludeKnownRelays(bool restart);
    static void ValidateRelays(char* unused);
    static void ReloadRelays(char* relayAddress);
    // The cache file of a registrar (empty when the name cannot name a file).
    static std::string CachePath(const std::string& registrar);
    // A counted handle for client services (holds the caller's reference).
    static ClientServicesHost::RelayLocation* Handle(RelayServiceLocation* location);

    // An identity's relay list for its registrar: measured on a copy of the current location,
    // which replaces it when it differs; the cache is written, the connect server told which
    // relays did not answer (or asked again after 5 s when none did), and the NAT re-tested.
    static void TakeRelayList(const SecureName& local, const std::string& registrar, RelayListMsg& list);
    // An identity's start: the registrar's cached list enters the table; false without one.
    static bool LoadRelaysFromCache(const SecureName& local, const std::string& registrar);
    // The wait before asking again when no relay of a list answered (tests shorten it).
    static unsigned gNoRelayRetryMs;

    // For tests: the NAT-check statics back to their start; a starter that takes the location
    // copy of each NAT test task in place of the task (null: the task).
    static void ResetNatCheckForTest();
    using StunTaskStarter = void (*)(RelayServiceLocation* copy);
    static StunTaskStarter gStunTaskStarterForTest;

    SecureName mOwner;
    int mRefCount = 1;
    std::map<std::string, StunSrvcParams> mStunServices;
    IpDestination mPreferredRelay;
    mutable bool mInitialized = false;

    static std::map<std::string, RelayServiceLocation*> gRelayLocations;
    static Mutex gRelayLocationsMutex;
    static std::map<std::string, TimeClass> gRelayRequestTimes;
    static RelayListHook RelayList;
};

// Starts the relay reload after a test server or relay stopped answering (the task
// "RelayServiceLoaction::ReloadRelays").
void ReloadRelaysAfterFailure(const tav::IPAddr& failed);
