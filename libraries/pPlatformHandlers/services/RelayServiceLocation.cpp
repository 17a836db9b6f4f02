/*
 * Times relays, stores those that answer fastest first, and keeps one counted list per registrar.
 * A new list is measured together with the relays already held; then the preferred-relay setting
 * is read again, and the first two STUN-enabled relays go to the NAT tester. Dialling steps a
 * current index round the list, while validation moves it to a relay that still answers or asks
 * for more through the hook. An index equal to the list size marks that none answered. Slow work
 * such as connects and name lookups runs outside a location's own lock.
 */
#include "RelayServiceLocation.h"

#include <sys/time.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "AddressBlock.h"
#include "BaseOsUtils.h"
#include "Log.h"
#include "MutexLocker.h"
#include "NatTester.h"
#include "NetworkAdapter.h"
#include "ReleasableCondition.h"
#include "RunFunctionThread.h"
#include "VpnClientServices.h"
#include "VpnTunnelTable.h"
#include "methodName.h"
#include "pClientServices.h"

namespace {
const char* const kServiceKey = "Software\\Tavoria\\Sorvane Connection\\T-Sorvane Service";
const char* const kPreferredRelayValue = "PreferredRelay";

const char* TF(bool v) { return v ? "true" : "false"; }

// Both tables are keyed by this form, so registrar names match without regard to case. The cast to
// unsigned char is needed because tolower is undefined for a negative char.
std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A counted reference as client services hold it.
class LocationHandle : public ClientServicesHost::RelayLocation {
public:
    explicit LocationHandle(RelayServiceLocation* location) : mLocation(location) {}
    bool Initialized() const override { return mLocation->mInitialized; }
    SecureName Owner() const override { return mLocation->mOwner; }
    void UpdateList(bool force) override { mLocation->UpdateList(force); }
    // Gives back the reference and then destroys the handle, so the caller must not touch the
    // handle afterwards. The location lives on while the table or another holder still has a
    // reference.
    void Release() override {
        RelayServiceLocation::Release(mLocation);
        delete this;
    }
    IpDestination GetLocation(bool advance) override { return mLocation->GetLocation(advance); }
    // With three relays and the index at 3, the mark for no answer, this returns false; an empty
    // list gives false for any index.
    bool HasCurrentRelay() override {
        const std::vector<IpDestination> list = mLocation->GetAddresses();
        return mLocation->GetCurrentIndex() < list.size();
    }

private:
    RelayServiceLocation* mLocation;
};
}  // namespace

std::map<std::string, RelayServiceLocation*> RelayServiceLocation::gRelayLocations;
Mutex RelayServiceLocation::gRelayLocationsMutex;
std::map<std::string, TimeClass> RelayServiceLocation::gRelayRequestTimes;
RelayServiceLocation::RelayListHook RelayServiceLocation::RelayList = nullptr;

// --- StunSrvcParams ---

RelayServiceLocation::StunSrvcParams::StunSrvcParams(const tav::IPAddr& address, uint16_t tcp, uint16_t primary,
                                                     uint16_t alternate)
    : ipAddr(address), tcpPort(tcp), primaryPort(primary), alternatePort(alternate) {
    Derive();
}

void RelayServiceLocation::StunSrvcParams::Derive() {
    // STUN needs a valid address and two different non-zero ports: 3478 with 3479 enables it,
    // while 3478 twice or a zero port leaves it off. The result is stored, so changing a field
    // afterwards does not update it.
    stunEnabled = ipAddr.IsValid() && primaryPort != 0 && alternatePort != 0 && primaryPort != alternatePort;
}

bool RelayServiceLocation::StunSrvcParams::operator==(const StunSrvcParams& o) const {
    return ipAddr == o.ipAddr && tcpPort == o.tcpPort && primaryPort == o.primaryPort &&
           alternatePort == o.alternatePort && stunEnabled == o.stunEnabled;
}

void RelayServiceLocation::StunSrvcParams::DebugPrint(std::ostream& os, const std::string& prefix) const {
    os << prefix << "StunSrvcParams:\n";
    os << prefix << "ipAddr:          " << ipAddr.GetStr() << "\n";
    os << prefix << "tcpPort:         " << tcpPort << "\n";
    os << prefix << "primaryPort:     " << primaryPort << "\n";
    os << prefix << "alternatePort:   " << alternatePort << "\n";
    os << prefix << "stunEnabled:     " << TF(stunEnabled) << "\n";
}

// --- Construction ---

RelayServiceLocation::RelayServiceLocation(const SecureName& name)
    : NetworkServiceLocation(static_cast<const std::string&>(name), kService, kProtocolTcp), mOwner(name) {}

// The copy starts with a count of 1 that belongs to its maker, whatever the count of the source.
RelayServiceLocation::RelayServiceLocation(const RelayServiceLocation& other)
    : NetworkServiceLocation(other), mOwner(other.mOwner), mRefCount(1) {
    MutexLocker lock(&other.mMutex);
    mStunServices = other.mStunServices;
    mPreferredRelay = other.mPreferredRelay;
    mInitialized = other.mInitialized;
    logger.Write(Log::STATUS, "RelayServiceLocation::RelayServiceLocation: copy constructor: %p",
                 static_cast<void*>(this));
}

RelayServiceLocation::~RelayServiceLocation() {
    logger.Write(Log::STATUS, "RelayServiceLocation::~RelayServiceLocation: deleting: %p", static_cast<void*>(this));
}

bool RelayServiceLocation::operator==(const RelayServiceLocation& other) const {
    // Must return before the locking below, which would otherwise take the same mutex twice. The
    // reference count and mInitialized take no part in the comparison here.
    if (this == &other) return true;
    if (!(static_cast<const NetworkServiceLocation&>(*this) == other)) return false;
    if (!(mOwner == other.mOwner)) return false;
    // Both locks, lower address first.
    const RelayServiceLocation* first = this < &other ? this : &other;
    const RelayServiceLocation* second = this < &other ? &other : this;
    MutexLocker a(&first->mMutex);
    MutexLocker b(&second->mMutex);
    return mStunServices == other.mStunServices && mPreferredRelay == other.mPreferredRelay;
}

// --- A new list ---

void RelayServiceLocation::PutRelays(const std::map<IpDestination, RelayData>& relays,
                                     std::set<IpDestination>& removed) {
    const std::string method = methodName(__PRETTY_FUNCTION__);
    std::map<unsigned, RelayData> answered;
    // Measuring has to come before ClearAddresses, because it reads the addresses and STUN ports
    // held so far. Between the clearing and the refill the location is empty, so this belongs on a
    // copy that is not yet in the table.
    ValidateRelayAddresses(relays, answered);
    ClearAddresses();
    // Starts with every offered relay and loses each one that answered, which leaves the caller
    // the offered relays that did not. A relay held from before that fell silent and was not
    // offered again is not reported.
    for (const auto& [destination, data] : relays) removed.insert(destination);
    {
        MutexLocker lock(&mMutex);
        // The map is ordered by connect time in microseconds, so walking it fills mAddresses
        // fastest first: of answers at 18000 and 42000 us, the first lands at index 0.
        for (const auto& [us, data] : answered) {
            const IpDestination& relay = data.destination;
            removed.erase(relay);
            bool listed = false;
            for (const auto& d : mAddresses) listed = listed || d == relay;
            if (!listed) mAddresses.push_back(relay);
            mStunServices[relay.mHostName] =
                StunSrvcParams(relay.GetIp(), relay.mPort, data.stunPorts.first, data.stunPorts.second);
            logger.Write(Log::EVENT, "%s: %s -> %s @ %d stun: %d %d", method.c_str(), relay.mHostName.c_str(),
                         relay.GetIp().GetStr().c_str(), relay.mPort, data.stunPorts.first, data.stunPorts.second);
        }
    }
    CheckPreferredRelay();
    ExcludeRelayAddresses(true);
    {
        MutexLocker lock(&mMutex);
        mCurrentAddress = 0;
    }
    // The NAT tester's servers: the first two STUN-enabled relays by host name.
    const StunSrvcParams* found[2] = {nullptr, nullptr};
    // Copies let the logging and the tester run without the location's lock. An entry of found
    // that stays null means fewer than two relays qualified, and the tester is then not updated.
    StunSrvcParams copies[2];
    {
        MutexLocker lock(&mMutex);
        int n = 0;
        for (const auto& [name, params] : mStunServices) {
            if (!params.stunEnabled) continue;
            copies[n] = params;
            found[n] = &copies[n];
            if (++n == 2) break;
        }
    }
    std::ostringstream text;
    text << method << ": StunServices: \nPrimary: \n";
    if (found[0] != nullptr) found[0]->DebugPrint(text, "");
    text << "Secondary: \n";
    if (found[1] != nullptr) found[1]->DebugPrint(text, "");
    logger.Write(Log::EVENT, "%s", text.str().c_str());
    if (found[0] != nullptr && found[1] != nullptr) {
        NatTester* tester = NatTester::GetSingleton();
        tester->Update(copies[0].ipAddr, copies[0].tcpPort, copies[0].primaryPort, copies[0].alternatePort,
                       copies[1].ipAddr, copies[1].tcpPort, copies[1].alternatePort);
        if (tester->mNeedsNatTest) CheckNatStatus(true);
    }
}

void RelayServiceLocation::ValidateRelayAddresses(const std::map<IpDestination, RelayData>& relays,
                                                  std::map<unsigned, RelayData>& answered) const {
    const std::string method = methodName(__PRETTY_FUNCTION__);
    // Candidates are the offered relays plus those already held, so a known relay that still
    // answers stays even when the new list omits it. Its STUN ports are carried along because
    // PutRelays wipes mStunServices before storing the result.
    std::map<IpDestination, RelayData> all = relays;
    {
        MutexLocker lock(&mMutex);
        for (const auto& d : mAddresses) {
            if (all.count(d) != 0) continue;
            RelayData data;
            data.destination = d;
            if (auto it = mStunServices.find(d.mHostName); it != mStunServices.end())
                data.stunPorts = {it->second.primaryPort, it->second.alternatePort};
            all[d] = data;
        }
    }
    struct Pending {
        RelayData data;
        ReleasableCondition* condition;
    };
    std::vector<Pending> pending;
    // One thread per relay lets the connects run side by side, so a slow relay does not use up the
    // time of the others. Each result comes back through that relay's own condition.
    for (const auto& [destination, data] : all) {
        ReleasableCondition* condition = ReleasableCondition::Create();
        RelayData entry = data;
        entry.destination = destination;
        pending.push_back({entry, condition});
        auto* item = new NetworkServiceLocation::CheckAddressData(condition, destination);
        (new RunFunctionThread(&NetworkServiceLocation::ValidateAddress, reinterpret_cast<char*>(item),
                               "RelayServiceLocation::ValidateAddress"))
            ->Start(nullptr);
    }
    const auto start = std::chrono::steady_clock::now();
    const auto elapsedMs = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    };
    // The window is checked between passes, and a pass waits up to 30 ms on each silent relay.
    // With ten pending, a pass takes about 300 ms, so the loop can end that much after the 1499
    // ms.
    while (!pending.empty() && elapsedMs() <= kValidateWindowMs) {
        for (auto it = pending.begin(); it != pending.end(); ++it) {
            // The word is the result: 0 means no answer yet, kValidateFailed a failed connect, and
            // another value the connect time that becomes the sort key.
            const unsigned word = it->condition->Wait(kValidatePollMs, 0);
            if (word == 0) continue;
            if (word == NetworkServiceLocation::kValidateFailed) {
                logger.Write(Log::EVENT, "%s Dropping %s", method.c_str(), it->data.destination.mHostName.c_str());
            } else {
                RelayData data = it->data;
                data.value = word;
                answered[word] = data;
                logger.Write(Log::EVENT, "%s Confirmed %s @ %d us", method.c_str(),
                             it->data.destination.mHostName.c_str(), word);
            }
            ReleasableCondition::ReleaseInstance(it->condition);
            pending.erase(it);
            // Erasing invalidates the iterator, so the scan starts over with the relays still
            // pending.
            break;
        }
    }
    // Relays still pending count as not answering and stay out of answered. Releasing here and in
    // the loop gives back each condition created above exactly once.
    for (auto& p : pending) {
        logger.Write(Log::EVENT, "%s Dropping %s (timed out)", method.c_str(), p.data.destination.mHostName.c_str());
        ReleasableCondition::ReleaseInstance(p.condition);
    }
}

void RelayServiceLocation::CheckPreferredRelay() {
    std::string value;
    BaseOsUtils::GetRegistryString(BaseOsUtils::GetDefaultHKey(), kServiceKey, kPreferredRelayValue, value, "");
    logger.Write(Log::EVENT, "RelayServiceLocation::CheckPreferredRelay: %s", value.c_str());
    // Stays empty unless the setting passes the checks below, and is stored either way, so
    // removing or breaking the setting also drops an earlier preference.
    IpDestination preferred;
    if (!value.empty()) {
        const size_t at = value.find('@');
        if (at == std::string::npos) {
            logger.Write(Log::ERR, "RelayServiceLocation::CheckPreferredRelay: Invalid Syntax: \"%s\" - should be %s",
                         value.c_str(), "relay-name@relay-port");
        } else {
            // For relay1@443 the name is relay1 and the port 443. Text that is no number makes
            // atoi return 0, which the range check turns down just as it does 70000.
            const std::string name = value.substr(0, at);
            const int port = std::atoi(value.c_str() + at + 1);
            tav::IPAddr address;
            // A literal address is taken as it is, and anything else is looked up as a host name.
            // The lock is taken only later, so a slow lookup does not block readers of the list.
            if (!address.Put(name) || !address.IsValid()) BaseOsUtils::GetHostByName(name, address);
            if (address.IsValid() && port > 0 && port <= 0xFFFF) {
                preferred = IpDestination(address, static_cast<uint16_t>(port), kProtocolTcp, name);
                logger.Write(Log::EVENT, "RelayServiceLocation::CheckPreferredRelay: preferred relay: %s -> %s@%d",
                             name.c_str(), address.GetStr().c_str(), port);
            }
        }
    }
    MutexLocker lock(&mMutex);
    mPreferredRelay = preferred;
}

void RelayServiceLocation::ExcludeRelayAddresses(bool apply) {
    VpnTunnelTable* table = VpnTunnelTable::Get();
    const bool active = table != nullptr && table->ProxyVpnIsActive();
    logger.Write(Log::EVENT, "%s VPN active: %s", methodName(__PRETTY_FUNCTION__).c_str(), TF(active));
    if (!active) return;
    std::vector<AddressBlock> blocks;
    {
        // Addresses are gathered under the lock and handed to the adapter after it is released.
        MutexLocker lock(&mMutex);
        for (const auto& d : mAddresses) blocks.emplace_back(d.GetIp(), 32u);
    }
    if (NetworkAdapter* adapter = NetworkAdapter::FindVpnAdapter()) adapter->_AddRouteExclusions(blocks, apply);
}

IpDestination RelayServiceLocation::GetLocation(bool) const {
    MutexLocker lock(&mMutex);
    // A valid preferred relay wins even over an empty list, and leaves the index where it was.
    if (mPreferredRelay.GetIp().IsValid()) return mPreferredRelay;
    if (mAddresses.empty()) return IpDestination();
    // Of three relays, index 1 moves to 2 and index 2 wraps to 0. The no-answer mark 3 wraps to 0
    // as well, so dialling resumes with the first relay.
    mCurrentAddress = mCurrentAddress + 1 >= mAddresses.size() ? 0 : mCurrentAddress + 1;
    return mAddresses[mCurrentAddress];
}

bool RelayServiceLocation::ValidateCurrentAddress() const {
    static Mutex lastUpdateMutex;
    // Shared by all locations and started at the first call, so a short list is not asked for
    // again during the first 30 seconds, and a refresh for one registrar postpones that of
    // another.
    static TimeClass lastUpdate = pClientServices::Now();
    const std::string method = methodName(__PRETTY_FUNCTION__);
    const auto test = [](const IpDestination& d, long seconds) {
        timeval timeout{seconds, 0};
        return d.Validate(true, &timeout);
    };
    std::vector<IpDestination> list;
    uint32_t index = 0;
    {
        MutexLocker lock(&mMutex);
        list = mAddresses;
        index = mCurrentAddress;
    }
    bool refresh = list.empty() || index >= list.size();
    {
        // Held across the age check and the new stamp, so two threads cannot both find the stamp
        // old and ask twice. An empty list or an index past the end asks whatever the age.
        MutexLocker lock(&lastUpdateMutex);
        if (!refresh && list.size() <= kShortList && pClientServices::ElapsedSeconds(lastUpdate) > kShortListRefreshSeconds)
            refresh = true;
        if (refresh) {
            UpdateList(false);
            lastUpdate = pClientServices::Now();
        }
    }
    if (refresh) {
        index = 0;
        if (list.empty()) {
            MutexLocker lock(&mMutex);
            mCurrentAddress = 0;
            return false;
        }
    }
    while (index < list.size() && !test(list[index], kCurrentConnectSeconds)) ++index;
    logger.Write(Log::EVENT, "%s currentAddress: %d size: %d", method.c_str(), index, static_cast<int>(list.size()));
    if (index < list.size()) {
        MutexLocker lock(&mMutex);
        mCurrentAddress = index;
        return true;
    }
    // Nothing from the index onwards answered, so a new list is requested and the whole snapshot
    // tried again, including the relays before the index. With three relays and index 1, the
    // limits are 2 s each for relays 1 and 2, then 2 s for relay 0 and 5 s each for 1 and 2: 16 s
    // in total.
    UpdateList(false);
    for (index = 0; index < list.size(); ++index) {
        if (test(list[index], index == 0 ? kCurrentConnectSeconds : kRetryConnectSeconds)) {
            MutexLocker lock(&mMutex);
            mCurrentAddress = index;
            return true;
        }
    }
    MutexLocker lock(&mMutex);
    // One past the end records the failure; the next validation then asks for a list and starts
    // again at 0.
    mCurrentAddress = static_cast<uint32_t>(list.size());
    return false;
}

void RelayServiceLocation::UpdateList(bool) const {
    // Set before the hook runs and even without a hook, so it shows that a list was asked for, not
    // that one arrived.
    mInitialized = true;
    if (RelayList != nullptr)
        RelayList(mOwner, mService, mProtocol, const_cast<RelayServiceLocation*>(this));
}

void RelayServiceLocation::ClearAddresses() {
    // Held over both clears, so a reader under this lock does not find addresses whose STUN
    // services are already gone.
    MutexLocker lock(&mMutex);
    mStunServices.clear();
    NetworkServiceLocation::ClearAddresses();
}

bool RelayServiceLocation::HasRelay(const tav::IPAddr& address) const {
    MutexLocker lock(&mMutex);
    for (const auto& d : mAddresses)
        if (d.GetIp() == address) return true;
    return false;
}

void RelayServiceLocation::DebugPrint(std::ostream& os, const std::string& prefix) const {
    {
        MutexLocker lock(&mMutex);
        os << prefix << "RelayServiceLocation: \n";
        os << prefix << "mRefCount:          " << mRefCount << "\n";
        os << prefix << "mStunServices:      \n";
        for (const auto& [name, params] : mStunServices) params.DebugPrint(os, prefix + "  ");
        os << prefix << "mPreferredRelay:    " << mPreferredRelay << "\n";
        os << prefix << "mInitialized:       " << TF(mInitialized) << "\n";
    }
    NetworkServiceLocation::DebugPrint(os, prefix);
}

// --- The table ---

RelayServiceLocation* RelayServiceLocation::GetRelayServiceLocation(const std::string& registrar) {
    MutexLocker lock(&gRelayLocationsMutex);
    auto it = gRelayLocations.find(Lower(registrar));
    if (it == gRelayLocations.end() || it->second == nullptr) return nullptr;
    // Raised under the same lock that Release takes to lower it, so the location cannot be deleted
    // between the lookup and this line.
    ++it->second->mRefCount;
    return it->second;
}

void RelayServiceLocation::Release(RelayServiceLocation* location) {
    if (location == nullptr) return;
    bool last = false;
    {
        MutexLocker lock(&gRelayLocationsMutex);
        last = --location->mRefCount <= 0;
    }
    // Deleting after the lock is released keeps destruction from holding up the table.
    if (last) delete location;
}

void RelayServiceLocation::AddRelayServiceLocation(const std::string& registrar, RelayServiceLocation* location) {
    RelayServiceLocation* old = nullptr;
    {
        MutexLocker lock(&gRelayLocationsMutex);
        RelayServiceLocation*& slot = gRelayLocations[Lower(registrar)];
        // Adding the location already in the slot must not raise the count again, since the table
        // gives back one reference per slot. Otherwise the table takes its own reference, and the
        // caller still has to release theirs.
        if (slot == location) return;
        ++location->mRefCount;
        old = slot;
        slot = location;
    }
    // Release takes the table lock itself, so the old location is given back only after the block
    // above has let go of it.
    Release(old);
}

void RelayServiceLocation::RemoveRelayServiceLocation(const std::string& registrar) {
    RelayServiceLocation* old = nullptr;
    {
        MutexLocker lock(&gRelayLocationsMutex);
        auto it = gRelayLocations.find(Lower(registrar));
        if (it == gRelayLocations.end()) return;
        old = it->second;
        gRelayLocations.erase(it);
    }
    Release(old);
}

unsigned RelayServiceLocation::GetLastRequestedSeconds(const std::string& registrar) {
    MutexLocker lock(&gRelayLocationsMutex);
    auto it = gRelayRequestTimes.find(Lower(registrar));
    // A registrar seen for the first time is stamped now and reported as 60 seconds old, past the
    // 10-second pause, so its first request is not held back.
    if (it == gRelayRequestTimes.end()) {
        gRelayRequestTimes[Lower(registrar)] = pClientServices::Now();
        return 60;
    }
    const long long seconds = pClientServices::ElapsedSeconds(it->second);
    // The call that finds the pause over also restarts the clock: after 12 s it returns 12 and
    // stamps the time, after 4 s it returns 4 and leaves the stamp alone.
    if (seconds > kRequestPauseSeconds - 1) it->second = pClientServices::Now();
    return static_cast<unsigned>(seconds);
}

void RelayServiceLocation::SetLastRequestedTimeCurrent(const std::string& registrar) {
    MutexLocker lock(&gRelayLocationsMutex);
    gRelayRequestTimes[Lower(registrar)] = pClientServices::Now();
}

void RelayServiceLocation::SetRelayListCallback(RelayListHook hook) { RelayList = hook; }

void RelayServiceLocation::ExcludeKnownRelays(bool restart) {
    MutexLocker lock(&gRelayLocationsMutex);
    logger.Write(Log::EVENT, "%s entries: %d", methodName(__PRETTY_FUNCTION__).c_str(),
                 static_cast<int>(gRelayLocations.size()));
    for (auto& [registrar, location] : gRelayLocations) location->ExcludeRelayAddresses(false);
    if (restart) NetworkAdapter::RestartVpnInterface();
}

void RelayServiceLocation::ValidateRelays(char*) {
    bool empty = false;
    {
        MutexLocker lock(&gRelayLocationsMutex);
        empty = gRelayLocations.empty();
    }
    // Client services pin their identities and then take the table lock: they are asked for
    // lists without it.
    if (empty) {
        if (pClientServices* services = pClientServices::GetSingleton()) services->_UpdateRelayLists();
        return;
    }
    MutexLocker lock(&gRelayLocationsMutex);
    const std::string method = methodName(__PRETTY_FUNCTION__);
    for (auto& [registrar, location] : gRelayLocations) {
        // Comparing the index before and after separates a relay that kept answering from a
        // switch. If relay 0 is silent and relay 1 answers, the index goes from 0 to 1 and the
        // STUN test is run again.
        const uint32_t before = location->GetCurrentIndex();
        const bool valid = location->ValidateCurrentAddress();
        logger.Write(Log::EVENT, "%s ValidateCurrentAddress returned %s", method.c_str(), TF(valid));
        if (valid && location->GetCurrentIndex() == before) {
            location->CheckNatStatus(false);
        } else if (valid) {
            logger.Write(Log::EVENT, "RelayServiceLocation::ValidateRelays - Relay address changed. Retesting NAT.");
            NatTester::RunStunTest(true);
        } else {
            logger.Write(Log::EVENT,
                         "RelayServiceLocation::ValidateRelays - No valid relay addresses found. Request more relays "
                         "and retest NAT.");
            NatTester::GetSingleton()->PutAnalysisComplete(false);
            location->CheckNatStatus(true);
        }
    }
}

void RelayServiceLocation::ReloadRelays(char* relayAddress) {
    // Takes ownership of the address that ReloadRelaysAfterFailure allocated, so it is freed on
    // every return.
    std::unique_ptr<tav::IPAddr> failed(reinterpret_cast<tav::IPAddr*>(relayAddress));
    if (!failed) return;
    MutexLocker lock(&gRelayLocationsMutex);
    if (gRelayLocations.empty()) return;
    RelayServiceLocation* first = gRelayLocations.begin()->second;
    if (first->HasRelay(*failed)) first->UpdateList(false);
}

// The address is copied to the heap because the thread may run after the caller's reference is
// gone. The caller does not wait for the table lock or the request.
void ReloadRelaysAfterFailure(const tav::IPAddr& failed) {
    (new RunFunctionThread(&RelayServiceLocation::ReloadRelays, reinterpret_cast<char*>(new tav::IPAddr(failed)),
                           "RelayServiceLoaction::ReloadRelays"))
        ->Start(nullptr);
}

// Null passes through, so the result of a lookup that found nothing can be wrapped directly.
ClientServicesHost::RelayLocation* RelayServiceLocation::Handle(RelayServiceLocation* location) {
    return location == nullptr ? nullptr : new LocationHandle(location);
}

// A destination without a valid address is dropped here, before a thread is started for it.
void VpnClientServices::ReloadRelays(const IpDestination& dialled) {
    if (dialled.GetIp().IsValid()) ReloadRelaysAfterFailure(dialled.GetIp());
}
