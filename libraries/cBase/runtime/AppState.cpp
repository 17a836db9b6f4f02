/*
 * Keeps the application's condition as bits in one atomic word, lets threads wait on those bits,
 * and holds the DNS server list and the last-seen time check. Writers change the word under
 * mStateMutex through Change or Store; plain reads need no lock. There are two ways to be woken:
 * Store notifies WaitAnyState on each call, while mStateChanged is signalled by the individual
 * setters and serves WaitOnStateChange and WaitFor. The update bits act as requests: one thread
 * raises them, another takes them with the GetAndClear methods. Some setters call others with the
 * lock held, so mStateMutex has to allow re-entry by its owner.
 */
#include "AppState.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "BaseOsUtils.h"
#include "Log.h"
#include "MutexLocker.h"
#include "methodName.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* OnOff(bool on) {
    return on ? "ON" : "OFF";
}

const char* TrueFalse(bool value) {
    return value ? "true" : "false";
}

// Names of bits 0 to 14 as StateToStr prints them; the higher bits have none.
constexpr const char* kBitNames[] = {
    "visible",    "network-on",         "wifi-on",          "screen-on",
    "suspended",  "background",         "charging",         "proxy-active",
    "background-enabled", "active",     "stopping",         "update-network",
    "update-dns", "lost-vpn-service",   "vpn-update",
};

constexpr int64_t kSecondsPerDay = 86400;

}  // namespace

std::atomic<uint32_t> AppState::mStateValues{AppState::mDefaultState};
// Allocated once and never destroyed, so threads still running while the process exits can go on
// using these objects.
Mutex& AppState::mStateMutex = *new Mutex;
Condition& AppState::mStateChanged = *new Condition;
std::set<tav::IPAddr>& AppState::mDnsServers = *new std::set<tav::IPAddr>;
tav::IPAddr& AppState::mPrimaryIP = *new tav::IPAddr;

namespace {

// WaitAnyState's waiters. The word is stored before this mutex is taken to wake them, and a
// waiter tests the word under it, so a change is either seen by the test or wakes the wait.
std::mutex& gWordMutex = *new std::mutex;
std::condition_variable& gWordChanged = *new std::condition_variable;

}  // namespace

// Call with mStateMutex held. The order of locks is mStateMutex, then gWordMutex; WaitAnyState
// takes only the second, so the two cannot deadlock.
void AppState::Store(uint32_t word) {
    mStateValues.store(word);
    { std::lock_guard<std::mutex> lock(gWordMutex); }
    gWordChanged.notify_all();
}

// The load and the store are separate steps, so the caller must hold mStateMutex or a concurrent
// change to another bit could be lost. Returns whether the word changed, which callers use to
// decide on a signal.
bool AppState::Change(uint32_t bit, bool on) {
    const uint32_t before = mStateValues.load();
    const uint32_t after = on ? (before | bit) : (before & ~bit);
    if (after != before)
        Store(after);
    return after != before;
}

// One bit of the mask is enough here, unlike WaitOnState, which needs all of them. Returns the
// bits of the mask that are set, 0 when the time ran out with none.
uint32_t AppState::WaitAnyState(unsigned int ms, unsigned int mask) {
    std::unique_lock<std::mutex> lock(gWordMutex);
    gWordChanged.wait_for(lock, std::chrono::milliseconds(ms),
                          [mask] { return (mStateValues.load() & mask) != 0; });
    return mStateValues.load() & mask;
}

// The format must hold exactly one %s, filled with ON or OFF. The call is logged even when the bit
// already has that value; the signal goes out only on a change.
void AppState::SetLogged(uint32_t bit, bool on, const char* format) {
    MutexLocker lock(&mStateMutex);
    logger.Write(Log::INFO, format, OnOff(on));
    if (Change(bit, on))
        mStateChanged.Signal(bit);
}

void AppState::SetVisibility(bool on) {
    SetLogged(AppStateVisible, on, "AppState::SetVisibility: Called with [%s]");
}

void AppState::SetNetworkConnection(bool on) {
    MutexLocker lock(&mStateMutex);
    // Used for the log only; the result of Change decides what happens next.
    const bool changed = (HasNetworkConnection() != on);
    logger.Write(Log::INFO, "AppState::SetNetworkConnection called with [%s] changed=[%s]", OnOff(on),
                 TrueFalse(changed));
    if (Change(AppStateNetworkOn, on)) {
        mStateChanged.Signal(AppStateNetworkOn);
        // Losing the network asks for an update just as gaining it does. This takes mStateMutex a
        // second time on the same thread.
        SetUpdateNetwork(true);
    }
}

void AppState::SetWifiState(bool on) {
    MutexLocker lock(&mStateMutex);
    logger.Write(Log::INFO, "AppState::SetWifiState called with [%s]", OnOff(on));
    if (Change(AppStateWifiOn, on)) {
        logger.Write(Log::EVENT, "AppState::SetWifiState: State changed to [%s]", OnOff(on));
        mStateChanged.Signal(AppStateWifiOn);
    }
}

void AppState::SetScreenOn(bool on) {
    SetLogged(AppStateScreenOn, on, "AppState::SetScreenOn:  called with [%s]");
}

void AppState::SetSuspended(bool on) {
    SetLogged(AppStateSuspended, on, "AppState::SetSuspended: Called with [%s]");
}

void AppState::SetIsInBackground(bool on) {
    SetLogged(AppStateBackground, on, "AppState::SetIsInBackground: Called with [%s]");
}

void AppState::SetCharging(bool on) {
    SetLogged(AppStateCharging, on, "AppState::SetCharging:  called with [%s]");
}

void AppState::SetActive(bool on) {
    SetLogged(AppStateActive, on, "AppState::SetActive:  called with [%s]");
}

void AppState::SetStopping(bool on) {
    MutexLocker lock(&mStateMutex);
    if (Change(AppStateStopping, on))
        mStateChanged.Signal(AppStateStopping);
}

void AppState::SetUpdateNetwork(bool on) {
    // While stopping, requests are dropped, both to raise the bit and to clear it.
    if (IsStopping())
        return;
    MutexLocker lock(&mStateMutex);
    const std::string name = methodName(__PRETTY_FUNCTION__);
    const uint32_t before = mStateValues.load();
    const bool current = (before & AppStateUpdateNetwork) != 0;
    logger.Write(Log::INFO, "%s: new state: %s current: %s changed: %s current mStateValues %x",
                 name.c_str(), OnOff(on), OnOff(current), TrueFalse(current != on), before);
    // Only raising the bit is signalled on mStateChanged; clearing it is silent there.
    if (Change(AppStateUpdateNetwork, on) && on) {
        logger.Write(Log::EVENT, "%s: State changed to [%x]", name.c_str(), mStateValues.load());
        mStateChanged.Signal(AppStateUpdateNetwork);
    }
}

// Does not signal mStateChanged; the new bit is seen by reading the word or through WaitAnyState.
void AppState::SetUpdateDns(bool on) {
    MutexLocker lock(&mStateMutex);
    logger.Write(Log::INFO, "AppState::SetUpdateDns called with [%s]", OnOff(on));
    Change(AppStateUpdateDns, on);
}

void AppState::SetLostVpnService(bool on) {
    MutexLocker lock(&mStateMutex);
    logger.Write(Log::INFO, "AppState::SetLostVpnService:  called with [%s] current mStateValues=[%x]",
                 OnOff(on), mStateValues.load());
    if (on)
        logger.Write(Log::EVENT, "AppState::SetLostVpnService true");
    Change(AppStateLostVpnService, on);
}

void AppState::SetVpnUpdate(bool on) {
    MutexLocker lock(&mStateMutex);
    logger.Write(Log::STATUS, "AppState::SetVpnUpdate: called with [%s]", OnOff(on));
    if (Change(AppStateVpnUpdate, on))
        mStateChanged.Signal(AppStateVpnUpdate);
}

// Test and clear happen under one lock, so two callers cannot both take the same request. A
// request raised afterwards stays for the next call.
bool AppState::GetAndClear(uint32_t bit) {
    MutexLocker lock(&mStateMutex);
    const bool was = Has(bit);
    Change(bit, false);
    return was;
}

bool AppState::GetAndClearUpdateNetwork() {
    return GetAndClear(AppStateUpdateNetwork);
}

bool AppState::GetAndClearUpdateDns() {
    logger.Write(Log::INFO, "AppState::GetAndClearUpdateDns() called");
    return GetAndClear(AppStateUpdateDns);
}

bool AppState::GetAndClearLostVpnService() {
    logger.Write(Log::INFO, "AppState::GetAndClearLostVpnService() called");
    return GetAndClear(AppStateLostVpnService);
}

bool AppState::GetAndClearVpnUpdate() {
    return GetAndClear(AppStateVpnUpdate);
}

void AppState::EnableStates(unsigned int mask) {
    MutexLocker lock(&mStateMutex);
    const uint32_t before = mStateValues.load();
    // Signals only bits that were off: with 0x5 in the word and a mask of 0x6, the word becomes
    // 0x7 and 0x2 is signalled.
    const uint32_t newlySet = mask & ~before;
    Store(before | mask);
    if (newlySet != 0)
        mStateChanged.Signal(newlySet);
}

void AppState::DisableStates(unsigned int mask) {
    MutexLocker lock(&mStateMutex);
    const uint32_t before = mStateValues.load();
    // With 0x7 in the word and a mask of 0xA, the word becomes 0x5 and only 0x2 is signalled.
    const uint32_t cleared = mask & before;
    Store(before & ~mask);
    if (cleared != 0)
        mStateChanged.Signal(cleared);
}

// Passes on the answer of mStateChanged without looking at the word. Bits are signalled for being
// cleared as well as set, so the caller has to read the word to learn the direction.
uint32_t AppState::WaitOnStateChange(unsigned int ms, unsigned int mask) {
    return mStateChanged.Wait(ms, mask);
}

// Waits until all bits of the mask are set, or all are clear when wantSet is false, and returns
// the whole word as it was then. An untimed wait has no other way out; a timed one gives 0 once ms
// have passed.
uint32_t AppState::WaitFor(bool timed, unsigned int ms, unsigned int mask, bool wantSet) {
    const auto start = Clock::now();
    auto reached = [&](uint32_t word) { return wantSet ? (word & mask) == mask : (word & mask) == 0; };
    for (;;) {
        long long remaining = 0;
        {
            MutexLocker lock(&mStateMutex);
            const uint32_t word = mStateValues.load();
            if (reached(word))
                return word;
            if (timed) {
                const long long elapsed =
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
                // Counted from the start of the call, so wakeups that do not settle the matter
                // cannot stretch the wait: with ms 1000 and 300 elapsed, 700 remain. The signed
                // type lets an overrun show as negative.
                remaining = static_cast<long long>(ms) - elapsed;
                if (remaining <= 0)
                    return 0;
            }
            // Old signals must not count as a change seen by this wait.
            mStateChanged.ResetSignals(mask);
        }
        // Whatever ended the wait, the word decides at the top of the loop; a wait that ran out
        // finds no time left there and answers 0 unless the bits are there by now (also bits
        // that another waiter's return took from the signal word).
        if (timed)
            mStateChanged.Wait(static_cast<unsigned int>(remaining), mask);
        else
            mStateChanged.WaitOnSignal(mask);
    }
}

uint32_t AppState::WaitOnState(unsigned int mask) {
    return WaitFor(false, 0, mask, true);
}

uint32_t AppState::WaitOnState(unsigned int ms, unsigned int mask) {
    return WaitFor(true, ms, mask, true);
}

uint32_t AppState::WaitOffState(unsigned int mask) {
    return WaitFor(false, 0, mask, false);
}

uint32_t AppState::WaitOffState(unsigned int ms, unsigned int mask) {
    return WaitFor(true, ms, mask, false);
}

// Loads the word once so that the number and the names agree. A word of 0x5 gives "0x5 visible
// wifi-on". The position of a name in kBitNames is its bit number, so a new name must go at the
// index of its bit.
std::string AppState::StateToStr() {
    const uint32_t word = mStateValues.load();
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%x", word);
    std::string text = hex;
    for (unsigned int bit = 0; bit < std::size(kBitNames); ++bit)
        if (word & (1u << bit))
            text += std::string(" ") + kBitNames[bit];
    return text;
}

// The limit itself is not yet past it: with 30 days, 2592000 seconds give false and 2592001 give
// true.
bool AppState::IsPastLastSeenLimit(uint32_t lastSeen, uint32_t maxDays, int64_t now) {
    const int64_t elapsed = now - static_cast<int64_t>(lastSeen);
    // A clock set back to before the last save counts as not past the limit.
    if (elapsed < 0)
        return false;
    // In 64 bits: a 32-bit product wraps from 49711 days on, and a large value meant as "never"
    // would then revoke every identity.
    const int64_t limit = static_cast<int64_t>(maxDays) * static_cast<int64_t>(kSecondsPerDay);
    return elapsed > limit;
}

namespace {

int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void AppState::SaveLastSeen() {
    // Stored as unsigned 32-bit seconds, a range that lasts until the year 2106.
    BaseOsUtils::SetRegistryULong(BaseOsUtils::GetDefaultHKey(), kLastSeenKey, kLastSeenTimestampValue,
                                  static_cast<uint32_t>(NowSeconds()));
}

bool AppState::IsPastLastSeenLimit() {
    const std::string hive = BaseOsUtils::GetDefaultHKey();
    // Without a saved time there is nothing to measure from. Going on with a last-seen of 0 would
    // count the days since 1970 and exceed any ordinary limit.
    if (!BaseOsUtils::CheckRegistryValExists(hive, kLastSeenKey, kLastSeenTimestampValue))
        return false;
    unsigned int lastSeen = 0;
    unsigned int maxDays = 0;
    BaseOsUtils::GetRegistryULong(hive, kLastSeenKey, kLastSeenTimestampValue, lastSeen, 0);
    BaseOsUtils::GetRegistryULong(hive, kLastSeenKey, kLastSeenMaxDaysValue, maxDays, kDefaultLastSeenMaxDays);
    return IsPastLastSeenLimit(lastSeen, maxDays, NowSeconds());
}

void AppState::SetDnsServers(std::list<std::string> const& servers) {
    _SetDnsServers(servers, true);
}

// Replaces the server list when the set of addresses differs. With notify false the list still
// changes, but no update is requested.
void AppState::_SetDnsServers(std::list<std::string> const& servers, bool notify) {
    MutexLocker lock(&mStateMutex);
    // A set sorts and removes duplicates, so the same servers in another order or listed twice do
    // not count as a change.
    std::set<tav::IPAddr> fresh;
    for (const std::string& text : servers) {
        // Literals only: a name here would mean a resolver call while the state lock is held.
        const bool v6 = text.find(':') != std::string::npos;
        const bool v4 = !text.empty() && text.find_first_not_of("0123456789.") == std::string::npos;
        tav::IPAddr address;
        // Entries that do not parse are left out without a log line. If none parse, the empty set
        // replaces the old list.
        if (((v6 && address.PutIPv6(text)) || (v4 && address.PutIPv4(text))) && address.IsValid())
            fresh.insert(address);
    }
    // The sizes are compared first because std::equal would otherwise read past the end of a
    // shorter mDnsServers.
    if (fresh.size() == mDnsServers.size() && std::equal(fresh.begin(), fresh.end(), mDnsServers.begin()))
        return;
    std::string record = "AppState::SetDnsServers: (servers changed)\nNew Servers\n";
    for (const tav::IPAddr& address : fresh)
        record += "[" + address.GetStr() + "]";
    record += "\nOld Servers\n";
    for (const tav::IPAddr& address : mDnsServers)
        record += "[" + address.GetStr() + "]";
    record += "\n";
    logger.WriteStr(Log::EVENT, record);
    // The old addresses move into fresh and are released when the function returns.
    mDnsServers.swap(fresh);
    if (notify) {
        // The list is in place and the DNS bit is raised before update-network is signalled, so a
        // thread woken by that signal finds both ready.
        SetUpdateDns(true);
        SetUpdateNetwork(true);
    }
}

// Hands out a copy made under the lock, so the caller can walk it while another thread replaces
// the list.
void AppState::GetDnsServers(std::set<tav::IPAddr>& out) {
    MutexLocker lock(&mStateMutex);
    out = mDnsServers;
}
