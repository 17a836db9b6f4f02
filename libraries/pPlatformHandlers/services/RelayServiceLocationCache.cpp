// Relay locations: the per-registrar cache file, the relay-list hand-over of an identity, and the
// choice of the NAT tester's servers with the rate-limited NAT check.

#include <cctype>
#include <chrono>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "AuditMessage.h"
#include "BaseThread.h"
#include "Binary.h"
#include "DropRelayMsg.h"
#include "FindRelayMsg.h"
#include "IdentityConnectHost.h"
#include "Log.h"
#include "MutexLocker.h"
#include "NatTester.h"
#include "OsUtils.h"
#include "RelayListMsg.h"
#include "RelayServiceLocation.h"
#include "RunFunctionThread.h"
#include "VpnHandshakeHandler.h"
#include "methodName.h"
#include "pClientServices.h"

namespace {
const char* TF(bool v) { return v ? "true" : "false"; }

// The cast to unsigned char matters because std::tolower is undefined for a negative char, which a
// byte above 127 would be where char is signed.
std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The rate limit of CheckNatStatus, shared by all locations.
Mutex gCheckMutex;
// Stamped when a check starts a test task, or by the first call, so the window in CheckNatStatus
// runs from the latest start and not from the first of a series. gCheckMutex guards it together
// with the flag and the count.
TimeClass gLastCheck;
bool gLastCheckSet = false;
int gCheckCount = 0;

// When the last accepted NAT test task began (65 s before the first use).
Mutex gTimeMutex;
// Guarded by gTimeMutex. RequestStunServices uses it twice: to turn away a task that comes too
// soon after the last accepted one, and to decide when a failing task gives up.
TimeClass gLastRequest;
bool gLastRequestSet = false;

// Sends a message on the identity's connect-server socket, when it has one.
void SendOnAccount(const SecureName& local, const BaseMessage& message) {
    IdentityConnectHost* host = IdentityConnectHost::Get();
    if (host == nullptr) return;
    // The socket from GetSocket is held only for this one send and must be handed back through
    // ReleaseSocket. Without a host or a socket the message is dropped silently, so callers can't
    // count on delivery.
    if (pCSSocket* socket = host->GetSocket(local)) {
        host->SendMessage(socket, message);
        host->ReleaseSocket(socket);
    }
}
}  // namespace

// The pause in milliseconds, so 5000 is 5 seconds, before TakeRelayList asks for other relays when
// none of the offered ones was kept.
unsigned RelayServiceLocation::gNoRelayRetryMs = 5000;
// When set, CheckNatStatus hands the location copy to this function instead of starting a thread,
// and the function then owns the copy.
RelayServiceLocation::StunTaskStarter RelayServiceLocation::gStunTaskStarterForTest = nullptr;

// --- The cache file ---

std::string RelayServiceLocation::CachePath(const std::string& registrar) {
    // Lower-casing comes first so that "Reg.Example.com" and "reg.example.com" share one cache
    // file. An empty result means that there is no usable path, and both SaveToCache and
    // LoadFromCache test for it.
    const std::string name = Lower(registrar);
    // The name becomes one file name: host-name characters only, never "." or "..".
    if (name.empty() || name.size() > 253 || name[0] == '.') return "";
    for (const char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) return "";
    const std::string home = OsUtils::GetMyFullHome();
    if (home.empty()) return "";
    return home + "/.tavoria/cache/RelayLocations/" + name;
}

// The field order is the file format and must match UnPack exactly. The TCP port stays last
// because UnPack treats it as optional.
void RelayServiceLocation::StunSrvcParams::Pack(Binary& out) const {
    ipAddr.Pack(out);
    out.WriteUShort(primaryPort);
    out.WriteUShort(alternatePort);
    out.WriteByte(stunEnabled ? 1 : 0);
    out.WriteUShort(tcpPort);
}

void RelayServiceLocation::StunSrvcParams::UnPack(Binary& in) {
    try {
        // A true result from the address's UnPack means failure, here and in UnPackCache. It is
        // turned into an exception so that every kind of bad record leaves by the same path.
        if (ipAddr.UnPack(in)) throw Binary::Exception();
        in.ReadUShort(primaryPort);
        in.ReadUShort(alternatePort);
        // The byte is read only to move past it, since the fields behind it would otherwise be
        // read one byte off.
        unsigned char stored = 0;
        in.ReadByte(stored);
        tcpPort = 0;
        // With fewer than two bytes left the port stays 0 and the record is still accepted.
        if (in.ReadAvail() >= 2) in.ReadUShort(tcpPort);
        // Never taken from the file: derived again from the other fields.
        Derive();
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "StunSrvcParams::UnPack Binary exception");
        // Rethrown so that UnPackCache drops the whole file instead of keeping a half-read
        // service.
        throw;
    }
}

// Writes a count and the addresses, a count and the named services, then one flag. UnPackCache
// reads the same order, so a new field can only go at the end, where older data simply runs out.
void RelayServiceLocation::PackCache(Binary& block) const {
    MutexLocker lock(&mMutex);
    block.WriteUShort(static_cast<unsigned short>(mAddresses.size()));
    for (const auto& d : mAddresses) d.Pack(block);
    block.WriteUShort(static_cast<unsigned short>(mStunServices.size()));
    for (const auto& [name, params] : mStunServices) {
        block.WriteString(name);
        params.Pack(block);
    }
    VpnHandshakeHandler* handler = VpnHandshakeHandler::GetSingleton();
    block.WriteBool(handler != nullptr && handler->mIgnorePublicAddress.load());
}

// Everything is first read into local variables and stored only once the whole block has been read
// without error, so a damaged file leaves this location as it was. The services and the flag are
// optional, and hasFlag tells the caller whether ignorePublicAddress was really read.
bool RelayServiceLocation::UnPackCache(Binary& block, bool& hasFlag, bool& ignorePublicAddress) {
    hasFlag = false;
    try {
        unsigned short n = 0;
        block.ReadUShort(n);
        std::vector<IpDestination> addresses;
        for (unsigned i = 0; i < n; ++i) {
            IpDestination d;
            if (d.UnPack(block)) return false;
            addresses.push_back(d);
        }
        std::map<std::string, StunSrvcParams> services;
        bool hasServices = false;
        if (block.ReadAvail() >= 2) {
            hasServices = true;
            unsigned short m = 0;
            block.ReadUShort(m);
            for (unsigned i = 0; i < m; ++i) {
                std::string name;
                block.ReadString(name);
                StunSrvcParams params;
                params.UnPack(block);
                services[name] = params;
            }
        }
        if (block.ReadAvail() >= 1) {
            block.ReadBool(ignorePublicAddress);
            hasFlag = true;
        }
        if (block.GetError()) return false;
        MutexLocker lock(&mMutex);
        // Addresses are merged: one already listed is skipped and keeps its place, and new ones go
        // to the end. The services below are replaced as a whole, but only if the file had that
        // section.
        for (const auto& d : addresses) {
            bool listed = false;
            for (const auto& e : mAddresses) listed = listed || e == d;
            if (!listed) mAddresses.push_back(d);
        }
        if (hasServices) mStunServices = services;
        return true;
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "RelayServiceLocation::LoadFromCache Binary exception.");
        return false;
    }
}

void RelayServiceLocation::SaveToCache(const std::string& registrar) {
    const std::string path = CachePath(registrar);
    logger.Write(Log::EVENT, "%s a path: %s", methodName(__PRETTY_FUNCTION__).c_str(), path.c_str());
    if (path.empty()) return;
    Binary block;
    PackCache(block);
    block.UnPackToFile(path);
}

bool RelayServiceLocation::LoadFromCache(const std::string& registrar) {
    static Mutex loadTimeMutex;
    static std::map<std::string, TimeClass> loadTimeMap;
    const std::string name = Lower(registrar);
    {
        // The time is noted before the file is read, so a failed load also counts. Until
        // kCacheReloadSeconds have passed, another call for the same registrar returns false
        // without looking at the file, whichever location object asks.
        MutexLocker lock(&loadTimeMutex);
        auto it = loadTimeMap.find(name);
        if (it != loadTimeMap.end() && pClientServices::ElapsedSeconds(it->second) <= kCacheReloadSeconds) return false;
        loadTimeMap[name] = pClientServices::Now();
    }
    const std::string path = CachePath(name);
    logger.Write(Log::INFO, "RelayServiceLocation::LoadFromCache: Loading from cache %s", path.c_str());
    Binary block;
    if (path.empty() || !block.PackFromFile(path)) {
        logger.Write(Log::INFO, "RelayServiceLocation::LoadFromCache: %s PackFromFile failed", path.c_str());
        return false;
    }
    // The address count alone takes two bytes, so a shorter file can't hold even an empty list.
    if (block.ReadAvail() < 2) {
        logger.Write(Log::EVENT, "RelayServiceLocation::LoadFromCache: %s Failed ReadAvail: %d", path.c_str(),
                     block.ReadAvail());
        return false;
    }
    bool hasFlag = false, ignorePublic = false;
    if (!UnPackCache(block, hasFlag, ignorePublic)) return false;
    // A file that ends before the flag leaves the handler's present setting alone.
    if (hasFlag) {
        if (VpnHandshakeHandler* handler = VpnHandshakeHandler::GetSingleton()) handler->mIgnorePublicAddress = ignorePublic;
    }
    ExcludeRelayAddresses(true);
    StunSrvcParams servers[2];
    size_t count = 0;
    {
        // The two servers are copied out under the lock, and the tester is then set up without it.
        // The map is ordered by name, so these are the first two names and not the first two
        // relays of the address list.
        MutexLocker lock(&mMutex);
        count = mStunServices.size();
        auto it = mStunServices.begin();
        for (int i = 0; i < 2 && it != mStunServices.end(); ++i, ++it) servers[i] = it->second;
    }
    if (count >= 2) {
        NatTester* tester = NatTester::GetSingleton(servers[0].ipAddr, servers[0].tcpPort, servers[0].primaryPort,
                                                    servers[0].alternatePort, servers[1].ipAddr, servers[1].tcpPort,
                                                    servers[1].alternatePort);
        if (tester->mNeedsNatTest)
            (new RunFunctionThread(&NatTester::DoTest, nullptr, "NatTester::DoTest"))->Start(nullptr);
    }
    // A file can be read correctly and still yield no address. That counts as not loaded, so
    // LoadRelaysFromCache won't register an empty location.
    return !GetAddresses().empty();
}

// --- An identity's relay list ---

void RelayServiceLocation::TakeRelayList(const SecureName& local, const std::string& registrar, RelayListMsg& list) {
    // Works on a copy of the registered location, so other users of the current one never see it
    // half changed. Each location obtained or created here is given back through Release on every
    // path, including the early return.
    RelayServiceLocation* current = GetRelayServiceLocation(registrar);
    RelayServiceLocation* fresh = nullptr;
    if (current != nullptr) {
        fresh = new RelayServiceLocation(*current);
    } else {
        fresh = new RelayServiceLocation(local);
        // Registers the plain addresses before PutRelays does its work, so that a lookup for this
        // registrar finds something meanwhile. If no offered relay is kept, this placeholder is
        // what stays registered.
        auto* placeholder = new RelayServiceLocation(*fresh);
        placeholder->PutAddresses(list.relays);
        AddRelayServiceLocation(registrar, placeholder);
        Release(placeholder);
    }
    std::map<IpDestination, RelayData> relays;
    list.GetRelayMap(relays);
    std::set<IpDestination> removed;
    fresh->PutRelays(relays, removed);
    if (current != nullptr) {
        // An unchanged list ends here: no file is written, no message is sent and no STUN test is
        // run. A first list has nothing to compare with and always goes on.
        const bool same = *current == *fresh;
        Release(current);
        if (same) {
            Release(fresh);
            return;
        }
    }
    fresh->SaveToCache(registrar);
    if (!removed.empty()) {
        std::vector<std::string> names;
        for (const auto& d : removed) names.push_back(d.mHostName);
        SendOnAccount(local, DropRelayMsg(local, names));
    }
    // With 3 relays offered and 2 removed, 2 < 3 and the new location is registered; with 3 of 3
    // removed, other relays are requested instead. An empty offer needs its own test because 0 < 0
    // is false.
    if (relays.empty() || removed.size() < relays.size()) {
        AddRelayServiceLocation(registrar, fresh);
    } else {
        // This blocks the calling thread for the whole pause, so the caller should hold no lock
        // that others need.
        std::this_thread::sleep_for(std::chrono::milliseconds(gNoRelayRetryMs));
        tav::IPAddr none;
        none.PutIPv4(0, 0, 0, 0);
        SendOnAccount(local, FindRelayMsg(static_cast<const std::string&>(local), none));
    }
    Release(fresh);
    NatTester::RunStunTest(true);
}

// The location is registered only after a successful load. False can also mean that this
// registrar's cache was tried a short while ago.
bool RelayServiceLocation::LoadRelaysFromCache(const SecureName& local, const std::string& registrar) {
    auto* location = new RelayServiceLocation(local);
    const bool loaded = location->LoadFromCache(registrar);
    if (loaded) {
        logger.Write(Log::EVENT, "RelayServiceLocation::LoadRelaysFromCache: %s: %d relays", registrar.c_str(),
                     static_cast<int>(location->GetAddresses().size()));
        AddRelayServiceLocation(registrar, location);
        NatTester::GetSingleton();
    }
    Release(location);
    return loaded;
}

// --- STUN services and the NAT check ---

bool RelayServiceLocation::StunIsEnabled() const {
    MutexLocker lock(&mMutex);
    int n = 0;
    for (const auto& [name, params] : mStunServices)
        if (params.stunEnabled) ++n;
    // Two servers are the minimum because RequestStunServices tests against a pair. That method
    // also needs an address with the service's host name, so true here doesn't promise that it
    // finds both.
    return n >= 2;
}

void RelayServiceLocation::ResetNatCheckForTest() {
    {
        // The inner block lets go of gCheckMutex before gTimeMutex is taken, so the two are never
        // held together here.
        MutexLocker lock(&gCheckMutex);
        gLastCheckSet = false;
        gCheckCount = 0;
    }
    MutexLocker lock(&gTimeMutex);
    gLastRequestSet = false;
}

// Starts a background NAT test if one is needed and the limit allows it. Only a started task
// raises the count, so calls that return early use up nothing. The mutex is held throughout, which
// keeps two callers from both taking the last free slot.
void RelayServiceLocation::CheckNatStatus(bool reset) {
    const std::string method = methodName(__PRETTY_FUNCTION__);
    MutexLocker lock(&gCheckMutex);
    if (!gLastCheckSet) {
        gLastCheck = pClientServices::Now();
        gLastCheckSet = true;
    }
    if (reset) {
        gCheckCount = 0;
        gLastCheck = TimeClass();
    }
    // After a quiet time longer than the window the count starts again at 0. Within the window,
    // kMaxChecks started tasks block further ones until the window has run out or a caller passes
    // reset.
    if (pClientServices::ElapsedSeconds(gLastCheck) > kCheckWindowSeconds)
        gCheckCount = 0;
    else if (gCheckCount >= kMaxChecks)
        return;
    NatTester* tester = NatTester::GetSingleton();
    const bool stun = StunIsEnabled();
    logger.Write(Log::EVENT, "%s: NatTester: %p NatAnalysis complete: %s StunIsEnabled: %s _checkCount: %d",
                 method.c_str(), static_cast<void*>(tester), TF(tester->mAnalysisComplete), TF(stun), gCheckCount);
    if (!stun) {
        std::ostringstream text;
        DebugPrint(text, "");
        logger.Write(Log::EVENT, "%s\n%s", method.c_str(), text.str().c_str());
    }
    // A finished analysis with an endpoint-independent result is final here; other finished
    // results are tested again.
    if (tester->mAnalysisComplete && (NatTester::GetStatus() & NatTester::NAT_ENDPOINT_INDEPENDENT) != 0) return;
    if (!stun) return;
    logger.Write(Log::EVENT, tester->mAnalysisComplete
                                 ? "RelayServiceLocation::CheckNatStatus: NatTester: Retesting NAT (previous NAT not "
                                   "'endpoint independent')"
                                 : "RelayServiceLocation::CheckNatStatus: NatTester: Testing NAT");
    // The task gets its own heap copy, since this object may change or go away while the test
    // runs.
    if (gStunTaskStarterForTest != nullptr) {
        gStunTaskStarterForTest(new RelayServiceLocation(*this));
    } else {
        (new RunFunctionThread(&RelayServiceLocation::RequestStunServices,
                               reinterpret_cast<char*>(new RelayServiceLocation(*this)),
                           "RelayServiceLocation::RequestStunServices",
                               [](char* location) { delete reinterpret_cast<RelayServiceLocation*>(location); }))
            ->Start(nullptr);
    }
    ++gCheckCount;
    gLastCheck = pClientServices::Now();
}

void RelayServiceLocation::RequestStunServices(char* argument) {
    // Takes ownership of the copy made by CheckNatStatus, so each return below frees it.
    std::unique_ptr<RelayServiceLocation> location(reinterpret_cast<RelayServiceLocation*>(argument));
    if (!location) return;
    {
        MutexLocker lock(&gTimeMutex);
        if (gLastRequestSet && pClientServices::ElapsedSeconds(gLastRequest) <= kTaskPauseSeconds) return;
        gLastRequest = pClientServices::Now();
        gLastRequestSet = true;
    }
    // The loop ends on success, on a stop request or when kTaskRetrySeconds have passed since
    // gLastRequest. The stop flag is looked at once per round, so a stop waits for the running
    // test and the pause.
    while (!BaseThread::MyStopFlag()) {
        if (location->RequestStunServices()) break;
        std::ostringstream text;
        location->DebugPrint(text, "");
        logger.Write(Log::EVENT, "RequestStunServices Failed:\n%s", text.str().c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(kTaskRetryPauseMs));
        MutexLocker lock(&gTimeMutex);
        if (pClientServices::ElapsedSeconds(gLastRequest) > kTaskRetrySeconds) break;
    }
}

bool RelayServiceLocation::RequestStunServices() {
    IpDestination relays[2];
    StunSrvcParams params[2];
    int n = 0;
    {
        MutexLocker lock(&mMutex);
        // Takes the first two relays, in address order, that have an enabled service under their
        // host name. Stopping at n == 2 also keeps the index inside the two-element arrays.
        for (const auto& d : mAddresses) {
            auto it = mStunServices.find(d.mHostName);
            if (it == mStunServices.end() || !it->second.stunEnabled) continue;
            relays[n] = d;
            params[n] = it->second;
            if (++n == 2) break;
        }
    }
    if (n < 2) return false;
    NatTester* tester = NatTester::GetSingleton(params[0].ipAddr, params[0].tcpPort, params[0].primaryPort,
                                                params[0].alternatePort, params[1].ipAddr, params[1].tcpPort,
                                                params[1].alternatePort);
    const std::string source = relays[0].mHostName + " " + relays[1].mHostName;
    // Taken before the tests, so the audit entry carries their start time whether they pass or
    // fail.
    TimeClass now;
    now.SetCurrentTime();
    if (tester->RunTests(3, true)) {
        AuditMessage("Stun", now, source, "", "Test Results, NAT Status: " + tester->GetNatStatusStr())
            .LogMessage(auditLogger);
        return true;
    }
    std::ostringstream text;
    text << "RelayServiceLocation::RequestStunServices:: RunTest Failed:\nparam1.ipAddr: " << params[0].ipAddr.GetStr()
         << "\nparam1.primaryPort: " << params[0].primaryPort << "\nparam1.alternatePort: " << params[0].alternatePort
         << "\nparam2.ipAddr: " << params[1].ipAddr.GetStr() << "\nparam2.primaryPort: " << params[1].primaryPort;
    logger.Write(Log::EVENT, "%s", text.str().c_str());
    AuditMessage("Stun", now, source, "", "Test Failed").LogMessage(auditLogger);
    return false;
}
