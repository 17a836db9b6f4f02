#pragma once
// The process-wide state of a program as one 32-bit word of flags: whether the network is up,
// whether the process is suspended for system sleep or is stopping, and the one-shot requests
// (update the network, update DNS, VPN service lost, VPNs changed) that one thread raises and
// another consumes with the matching GetAndClear call. Threads can wait until flags change.
// Getters read the word without a lock; every change happens under mStateMutex and signals
// mStateChanged with the bits that changed (where the setter's comment says so).

#include <atomic>
#include <cstdint>
#include <list>
#include <set>
#include <string>

#include "Condition.h"
#include "IPAddr.h"
#include "Mutex.h"

// Bit values of AppState::mStateValues.
enum AppStateBit : unsigned int {
    AppStateVisible = 0x1,
    AppStateNetworkOn = 0x2,
    AppStateWifiOn = 0x4,
    AppStateScreenOn = 0x8,
    AppStateSuspended = 0x10,
    AppStateBackground = 0x20,
    AppStateCharging = 0x40,
    AppStateProxyActive = 0x80,
    AppStateBackgroundEnabled = 0x100,
    AppStateActive = 0x200,
    AppStateStopping = 0x400,
    AppStateUpdateNetwork = 0x800,
    AppStateUpdateDns = 0x1000,
    AppStateLostVpnService = 0x2000,
    AppStateVpnUpdate = 0x4000,
};

class AppState {
public:
    AppState() = delete;

    static bool IsVisible() { return Has(AppStateVisible); }
    static bool HasNetworkConnection() { return Has(AppStateNetworkOn); }
    static bool IsWifiOn() { return Has(AppStateWifiOn); }
    static bool IsScreenOn() { return Has(AppStateScreenOn); }
    static bool IsSuspended() { return Has(AppStateSuspended); }
    static bool IsInBackground() { return Has(AppStateBackground); }
    static bool IsCharging() { return Has(AppStateCharging); }
    static bool IsActive() { return Has(AppStateActive); }
    static bool IsStopping() { return Has(AppStateStopping); }
    static bool IsUpdateNetwork() { return Has(AppStateUpdateNetwork); }
    static bool IsUpdateDns() { return Has(AppStateUpdateDns); }
    static bool IsLostVpnService() { return Has(AppStateLostVpnService); }
    static bool IsVpnUpdate() { return Has(AppStateVpnUpdate); }

    // Each setter logs its call (SetStopping excepted) and signals its bit when it changed.
    static void SetVisibility(bool on);
    // Also raises update-network when the bit changed.
    static void SetNetworkConnection(bool on);
    static void SetWifiState(bool on);
    static void SetScreenOn(bool on);
    static void SetSuspended(bool on);
    static void SetIsInBackground(bool on);
    static void SetCharging(bool on);
    static void SetActive(bool on);
    static void SetStopping(bool on);
    // Ignored once stopping is set; signals only when the bit becomes set.
    static void SetUpdateNetwork(bool on);
    // Never signals.
    static void SetUpdateDns(bool on);
    // Never signals.
    static void SetLostVpnService(bool on);
    static void SetVpnUpdate(bool on);

    // One-shot consumers: the bit's value, cleared.
    static bool GetAndClearUpdateNetwork();
    static bool GetAndClearUpdateDns();
    static bool GetAndClearLostVpnService();
    static bool GetAndClearVpnUpdate();

    // Sets the mask bits and signals exactly the newly set ones.
    static void EnableStates(unsigned int mask);
    // Clears the mask bits and signals exactly the ones that were set.
    static void DisableStates(unsigned int mask);

    // The signalled bits of the mask (any bit when it is 0), or 0 after ms. Like every
    // Condition wait it clears the whole signal word when it returns, so waiters on different
    // masks can take each other's bits; the word itself always shows the current flags.
    static uint32_t WaitOnStateChange(unsigned int ms, unsigned int mask);
    // Until any mask bit is set in the word: the mask bits then set, or 0 when ms pass first.
    // It waits on the word itself, not on mStateChanged's signal word, so no other waiter can
    // take a change from it: a loop that must run once for every raised request (the tunnel
    // table's update loop and its vpn-update bit) wakes for each one at once.
    static uint32_t WaitAnyState(unsigned int ms, unsigned int mask);
    // Until every mask bit is set: the word, or 0 when the time-out (from the call) ends first.
    static uint32_t WaitOnState(unsigned int mask);
    static uint32_t WaitOnState(unsigned int ms, unsigned int mask);
    // Until every mask bit is clear: the word, or 0 when the time-out ends first.
    static uint32_t WaitOffState(unsigned int mask);
    static uint32_t WaitOffState(unsigned int ms, unsigned int mask);

    // "0x", the word in lower-case hexadecimal, then a blank and the name of each set bit from
    // 0 to 14.
    static std::string StateToStr();

    // The DNS servers: each text that is an address literal (IPv4 or IPv6) is kept, the others
    // are skipped, duplicates collapse. A set that differs from the current one replaces it and
    // is logged; SetDnsServers then also raises update-dns and update-network.
    static void SetDnsServers(std::list<std::string> const& servers);
    static void _SetDnsServers(std::list<std::string> const& servers, bool notify);
    static void GetDnsServers(std::set<tav::IPAddr>& out);

    // The last-seen rule: whether a device last seen at lastSeen (seconds since the epoch, cut
    // to 32 bits) counts as unseen at now, given the allowed days: more than maxDays x 86400
    // seconds (product taken in 64 bits) have passed. A time in the future never does.
    static bool IsPastLastSeenLimit(uint32_t lastSeen, uint32_t maxDays, int64_t now);
    // Writes now (cut to 32 bits) as kLastSeenTimestampValue under kLastSeenKey in the default
    // settings file.
    static void SaveLastSeen();
    // False while that value is missing, else the rule above at now with kLastSeenMaxDaysValue
    // (default kDefaultLastSeenMaxDays, written back when missing).
    static bool IsPastLastSeenLimit();
    static constexpr const char* kLastSeenKey = "Software\\Tavoria\\Sorvane Connection";
    static constexpr const char* kLastSeenTimestampValue = "LastSeenTimestamp";
    static constexpr const char* kLastSeenMaxDaysValue = "LastSeenMaxDays";
    static constexpr uint32_t kDefaultLastSeenMaxDays = 30;

    // Visible, network-on and screen-on.
    static constexpr uint32_t mDefaultState = 11;
    static std::atomic<uint32_t> mStateValues;
    // Never destroyed, as threads may still use them while the process exits.
    // Recursive: SetNetworkConnection calls SetUpdateNetwork while holding it.
    static Mutex& mStateMutex;
    static Condition& mStateChanged;
    // Guarded by mStateMutex.
    static std::set<tav::IPAddr>& mDnsServers;
    // The device's primary address as the service host recorded it at start-up.
    static tav::IPAddr& mPrimaryIP;

private:
    static bool Has(uint32_t bit) { return (mStateValues.load() & bit) != 0; }
    // Stores the word and wakes WaitAnyState's waiters; every change of the word goes through it.
    static void Store(uint32_t word);
    // Sets or clears bit under the mutex (which the caller holds); true when it changed.
    static bool Change(uint32_t bit, bool on);
    // Sets or clears bit with the usual log line and a signal on change.
    static void SetLogged(uint32_t bit, bool on, const char* format);
    static bool GetAndClear(uint32_t bit);
    static uint32_t WaitFor(bool timed, unsigned int ms, unsigned int mask, bool wantSet);
};
