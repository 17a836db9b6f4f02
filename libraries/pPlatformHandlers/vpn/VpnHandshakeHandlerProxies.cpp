// The handshake handler's proxy-VPN mode: the proxy servers (the user's and the ones our domains'
// resources name), the mode and the default server in the settings, the start of the proxy VPN
// and the monitor that restarts it or gives up.

#include <unistd.h>

#include <map>

#include "BaseOsUtils.h"
#include "CSSocketManager.h"
#include "Log.h"
#include "MutexLocker.h"
#include "NetworkAdapter.h"
#include "ProxyVpnHost.h"
#include "RunFunctionThread.h"
#include "VpnHandshakeHandler.h"
#include "methodName.h"
#include "pClientServices.h"
#include "tav_config.h"

// Keeps the set of proxy servers, the marks of those that are remote, the mode and the default
// server, and mirrors them in the settings. Switching the mode on starts a VPN to the chosen
// server and a monitor thread, which checks it at intervals, restarts or reconnects it, and stops
// the VPNs when the mode goes off or restarts keep failing. mProxyMutex guards lists, mode and
// default; functions that hold it call others that lock it again, so it must stay recursive.
// ForgetProxyServers saves the shortened list before it stops the VPNs of the removed servers.
std::atomic<bool> VpnHandshakeHandler::restart{false};

namespace {

const char* const kKey = VpnHandshakeHandler::kConnectionKey;

// Made on first use and never deleted, so a thread still running while the process exits does not
// meet a destroyed mutex. The other function-local statics here follow the same pattern.
Mutex& CheckHostMutex() {
    static Mutex* m = new Mutex();
    return *m;
}
std::string& CheckHost() {
    static std::string* host = new std::string(TAV_PROXY_CHECK_HOST);
    return *host;
}

// One monitor runs in the process at a time.
std::atomic<bool> sMonitorRunning{false};

// Consecutive failed starts of each local proxy server.
Mutex& FailureCountMutex() {
    static Mutex* m = new Mutex();
    return *m;
}
std::map<DomainName, std::uint32_t>& FailureCount() {
    static auto* counts = new std::map<DomainName, std::uint32_t>();
    return *counts;
}

}  // namespace

// Returns a copy made under the lock, so the caller can use it while another thread changes the
// host.
std::string VpnHandshakeHandler::ProxyCheckHost() {
    MutexLocker lock(&CheckHostMutex());
    return CheckHost();
}

// An empty name restores the built-in host, so the monitor never gets an empty name to resolve
// from here.
void VpnHandshakeHandler::SetProxyCheckHost(const std::string& host) {
    MutexLocker lock(&CheckHostMutex());
    CheckHost() = host.empty() ? std::string(TAV_PROXY_CHECK_HOST) : host;
}

// --- The lists ---

void VpnHandshakeHandler::_AddProxyServers(const std::vector<std::string>& names) {
    MutexLocker lock(&mProxyMutex);
    for (const std::string& name : names)
        if (!name.empty()) mProxyServers.insert(DomainName(name));
    SaveProxyServers();
}

// Leaves remote servers alone and collects only names that were really on the list. With A and B
// listed and B remote, deleting A, B and C removes A and stops only the VPN to A.
void VpnHandshakeHandler::_DeleteProxyServers(const std::vector<std::string>& names) {
    MutexLocker lock(&mProxyMutex);
    std::vector<DomainName> gone;
    for (const std::string& name : names)
        if (mRemoteProxyServers.count(DomainName(name)) == 0 && mProxyServers.erase(DomainName(name)) != 0)
            gone.emplace_back(name);
    ForgetProxyServers(gone);
}

void VpnHandshakeHandler::_ClearProxyServers() {
    MutexLocker lock(&mProxyMutex);
    // The remote servers keep their mark: client services' next reload lists them again.
    const std::vector<DomainName> gone(mProxyServers.begin(), mProxyServers.end());
    mProxyServers.clear();
    ForgetProxyServers(gone);
}

// Takes a server off the list whether it is local or remote, without touching its remote mark.
// StartProxyVPN uses it to drop a local server that keeps failing.
void VpnHandshakeHandler::RemoveProxyServer(const DomainName& name) {
    MutexLocker lock(&mProxyMutex);
    std::vector<DomainName> gone;
    if (mProxyServers.erase(name) != 0) gone.push_back(name);
    ForgetProxyServers(gone);
}

// Called with mProxyMutex held and the names already erased. They are passed in because
// StopProxyVPNs walks the current list and would no longer find them.
void VpnHandshakeHandler::ForgetProxyServers(const std::vector<DomainName>& gone) {
    // Read before saving, which turns the mode off when no server is left.
    const bool enabled = mProxyState == kProxyEnabled;
    SaveProxyServers();
    // A server taken off the list while the mode is on may carry the device's traffic: its VPN
    // goes with it, or the traffic would keep flowing through a proxy the user removed.
    if (enabled) StopProxyVpnsTo(gone);
}

// Only marks the name as remote. It does not appear among the servers until it is also added to
// mProxyServers, and nothing is saved here.
void VpnHandshakeHandler::_AddRemoteProxyServer(const std::string& name) {
    if (name.empty()) return;
    MutexLocker lock(&mProxyMutex);
    mRemoteProxyServers.insert(DomainName(name));
}

// Erases the remote servers through their marks before clearing the marks; the other way round
// they would stay listed and count as local. Settings and running VPNs are left as they are.
void VpnHandshakeHandler::_ClearRemoteProxyServers() {
    MutexLocker lock(&mProxyMutex);
    for (const DomainName& server : mRemoteProxyServers) mProxyServers.erase(server);
    mRemoteProxyServers.clear();
}

void VpnHandshakeHandler::ClearRemoteProxyServers() { _ClearRemoteProxyServers(); }

void VpnHandshakeHandler::AddRemoteProxyServer(const std::string& server) { _AddRemoteProxyServer(server); }

void VpnHandshakeHandler::AddProxyServers(const std::vector<std::string>& servers) { _AddProxyServers(servers); }

void VpnHandshakeHandler::GetProxyServers(std::set<DomainName>& all, std::set<DomainName>& remote) const {
    MutexLocker lock(&mProxyMutex);
    all = mProxyServers;
    remote = mRemoteProxyServers;
}

// Splits the listed servers by their mark. With A and B listed and B and C marked remote, local
// gets A and remote gets B; C is left out because it is not listed.
void VpnHandshakeHandler::_GetProxyStatus(std::string& state, std::vector<std::string>& local,
                                          std::vector<std::string>& remote, std::string& defaultServer) {
    MutexLocker lock(&mProxyMutex);
    state = mProxyState;
    defaultServer = mDefaultProxyServer;
    local.clear();
    remote.clear();
    for (const DomainName& server : mProxyServers) {
        if (server.empty()) continue;
        (mRemoteProxyServers.count(server) != 0 ? remote : local).push_back(server);
    }
}

// --- Settings ---

void VpnHandshakeHandler::SaveProxyServers() {
    std::vector<std::string> local, remote;
    std::string state, defaultServer;
    {
        // The values are copied under the lock and written from the copies, so the four settings
        // describe one state of the lists.
        MutexLocker lock(&mProxyMutex);
        _GetProxyStatus(state, local, remote, defaultServer);
    }
    const std::string& hive = BaseOsUtils::GetDefaultHKey();
    if (local.empty() && remote.empty()) {
        // Must come before the deletion: _SetProxyState writes the mode and the default server
        // when they change, and those values would otherwise reappear after being deleted.
        _SetProxyState(kProxyDisabled, "");
        for (const char* value : {kProxyStateValue, kDefaultProxyServerValue, kProxyServersValue, kProxyServersRemoteValue})
            BaseOsUtils::DeleteRegistryValue(hive, kKey, value);
        return;
    }
    // An empty list is stored as the one empty string it reads back as.
    BaseOsUtils::SetRegistryMultiString(hive, kKey, kProxyServersValue, local.empty() ? std::vector<std::string>{""} : local);
    BaseOsUtils::SetRegistryMultiString(hive, kKey, kProxyServersRemoteValue,
                                        remote.empty() ? std::vector<std::string>{""} : remote);
    BaseOsUtils::SetRegistryString(hive, kKey, kDefaultProxyServerValue, defaultServer);
    BaseOsUtils::SetRegistryString(hive, kKey, kProxyStateValue, state);
}

// Fills the lists and the mode from the settings without starting a VPN or a monitor.
void VpnHandshakeHandler::LoadProxyServers() {
    const std::string& hive = BaseOsUtils::GetDefaultHKey();
    // Values that are not there are not read: reading would store their defaults, which the
    // empty lists below would delete again.
    std::vector<std::string> local, remote;
    if (BaseOsUtils::CheckRegistryValExists(hive, kKey, kProxyServersValue))
        BaseOsUtils::GetRegistryMultiString(hive, kKey, kProxyServersValue, local, {""});
    if (BaseOsUtils::CheckRegistryValExists(hive, kKey, kProxyServersRemoteValue))
        BaseOsUtils::GetRegistryMultiString(hive, kKey, kProxyServersRemoteValue, remote, {""});
    MutexLocker lock(&mProxyMutex);
    mProxyServers.clear();
    // Empty names are skipped because the stored form of an empty list is one empty string, which
    // has to load as no server.
    for (const std::string& name : local)
        if (!name.empty()) mProxyServers.insert(DomainName(name));
    // A remote name goes into both sets: one makes it a server, the other marks where it came
    // from.
    for (const std::string& name : remote) {
        if (name.empty()) continue;
        mRemoteProxyServers.insert(DomainName(name));
        mProxyServers.insert(DomainName(name));
    }
    // Mode and default server are read only when there is a server to use them with; a missing
    // mode counts as disabled.
    if (!mProxyServers.empty()) {
        std::string defaultServer;
        BaseOsUtils::GetRegistryString(hive, kKey, kDefaultProxyServerValue, defaultServer, "");
        BaseOsUtils::GetRegistryString(hive, kKey, kProxyStateValue, mProxyState, kProxyDisabled);
        mDefaultProxyServer = defaultServer;
    } else {
        for (const char* value : {kProxyStateValue, kDefaultProxyServerValue, kProxyServersValue, kProxyServersRemoteValue})
            BaseOsUtils::DeleteRegistryValue(hive, kKey, value);
    }
}

// --- The mode ---

void VpnHandshakeHandler::_SetProxyState(const std::string& state, const std::string& defaultServer) {
    logger.Write(Log::EVENT, "%s _state: %s _servers: %s", methodName(__PRETTY_FUNCTION__).c_str(), state.c_str(),
                 defaultServer.c_str());
    // Held throughout, also across the first start's wait: the web API sees one change at a time.
    MutexLocker lock(&mProxyMutex);
    // A request that changes nothing returns early, so it neither interrupts a working VPN nor
    // writes to the settings.
    if (state == mProxyState && DomainName(defaultServer) == mDefaultProxyServer)
        return;
    if (state == kProxyEnabled) {
        // Choosing another server first stops the VPNs to the listed ones. Enabling with an
        // unchanged default has no earlier choice to replace and skips this.
        if (!(DomainName(defaultServer) == mDefaultProxyServer)) StopProxyVPNs();
        mProxyState = state;
        mDefaultProxyServer = defaultServer;
        // The start may drop a failing server, which changes the default and, with an empty list,
        // the mode. The lines below therefore write the members, not the arguments.
        _StartAndMonitorProxyVpn();
    } else {
        mProxyState = state;
        mDefaultProxyServer = defaultServer;
        StopProxyVPNs();
    }
    const std::string& hive = BaseOsUtils::GetDefaultHKey();
    BaseOsUtils::SetRegistryString(hive, kKey, kProxyStateValue, mProxyState);
    BaseOsUtils::SetRegistryString(hive, kKey, kDefaultProxyServerValue, mDefaultProxyServer);
}

// Waits while _SetProxyState holds the mutex, so the monitor sees the mode only before or after a
// complete change.
std::string VpnHandshakeHandler::ProxyStateNow() const {
    MutexLocker lock(&mProxyMutex);
    return mProxyState;
}

void VpnHandshakeHandler::StopProxyVPNs() {
    std::vector<DomainName> servers;
    {
        MutexLocker lock(&mProxyMutex);
        // The names are copied so that the set is not being walked while VPNs are deleted.
        servers.assign(mProxyServers.begin(), mProxyServers.end());
    }
    StopProxyVpnsTo(servers);
}

// StartProxyVPN connects to a server's CNAME target when it has one, so the VPN has to be deleted
// under that same name. All names are resolved first and the deletions follow.
void VpnHandshakeHandler::StopProxyVpnsTo(const std::vector<DomainName>& servers) {
    std::vector<std::string> targets;
    {
        MutexLocker lock(&mProxyMutex);
        for (const DomainName& server : servers) {
            DomainName target;
            targets.push_back(ProxyHasCName(server, target) ? std::string(target) : std::string(server));
        }
    }
    for (const std::string& target : targets) DeleteProxyVpn(target);
}

// The result of the first start is not needed: if it fails, the monitor finds no active VPN and
// tries again.
void VpnHandshakeHandler::_StartAndMonitorProxyVpn() {
    StartProxyVPN(kProxyStartWaitMs);
    StartProxyMonitor();
}

// Prefers the default server and otherwise takes the first in the set's order. The result is empty
// when there is neither, and remote is then false.
DomainName VpnHandshakeHandler::ChooseProxyServer(bool& remote) const {
    MutexLocker lock(&mProxyMutex);
    DomainName server;
    if (!mDefaultProxyServer.empty())
        server = mDefaultProxyServer;
    else if (!mProxyServers.empty())
        server = *mProxyServers.begin();
    remote = !server.empty() && mRemoteProxyServers.count(server) != 0;
    return server;
}

// Queues a connection to the chosen server and waits for it. The wait also happens when nothing
// could be queued, so a missing server or identity counts as a failed start and does not return at
// once.
bool VpnHandshakeHandler::StartProxyVPN(int waitMs) {
    bool remote = false;
    const DomainName server = ChooseProxyServer(remote);
    if (!server.empty()) {
        DomainName target;
        if (!ProxyHasCName(server, target)) target = server;
        SecureName identity;
        if (FindProxyIdentity(SecureName(target).GetFullUserName(), identity))
            QueueProxyConnection(identity, SecureName(target));
    }
    // A remote server gets the caller's full wait and is never dropped for failing, since the
    // failure count below covers only local ones.
    if (remote) return WaitForProxyConnect(waitMs);

    // A local server (or none) gets the short wait, and is dropped after repeated failures.
    const bool connected = WaitForProxyConnect(kLocalProxyWaitMs);
    bool drop = false;
    {
        // The counter's lock is released before mProxyMutex is taken below. _SetProxyState arrives
        // here already holding mProxyMutex, so taking the two in the opposite order could deadlock
        // with the monitor thread.
        MutexLocker lock(&FailureCountMutex());
        if (connected) {
            // One success clears the count, so only failures in a row lead to a drop. A new entry
            // starts at 0 and the first failure makes it 1.
            FailureCount().erase(server);
        } else if (++FailureCount()[server] >= kLocalProxyMaxFailures) {
            // Forgotten with the server: one added again starts from no failure.
            FailureCount().erase(server);
            drop = true;
        }
    }
    if (drop) {
        MutexLocker lock(&mProxyMutex);
        // Cleared before RemoveProxyServer saves, so the settings do not keep a dropped server as
        // the default.
        if (mDefaultProxyServer == server) mDefaultProxyServer = DomainName();
        RemoveProxyServer(server);
    }
    return connected;
}

// --- The monitor ---

void VpnHandshakeHandler::MonitorProxyVPN(char* handler) {
    VpnHandshakeHandler* self = handler != nullptr ? reinterpret_cast<VpnHandshakeHandler*>(handler) : GetSingleton();
    self->_MonitorProxyVPN();
}

void VpnHandshakeHandler::_MonitorProxyVPN() {
    static const std::string method = "VpnHandshakeHandler::MonitorProxyVPN()";
    bool expected = false;
    // The exchange lets exactly one thread through. Each enabling change starts a new monitor
    // thread, which ends here if one is running; that one reads the mode and server afresh and
    // carries on.
    if (!sMonitorRunning.compare_exchange_strong(expected, true)) {
        logger.Write(Log::EVENT, "MonitorProxyVPN is already running");
        return;
    }
    int interval = kMonitorIntervalMs;
    unsigned int failures = 0;
    // Starting at the limit makes the first healthy check log at once. After that the count runs
    // from 0: with a limit of 10, one check logs and the next nine are silent.
    unsigned int healthy = kMonitorHealthyLogEvery;
    while (ProxyStateNow() == kProxyEnabled) {
        ProxySleep(interval);
        const tav::IPAddr proxy = ProxyVpnAddress();
        // An active VPN with a valid address is tested by resolving a host name. Anything else is
        // treated as not connected and goes to the reconnect step below.
        if (DefaultVpnIsActive() && proxy.IsValid()) {
            const tav::IPAddr resolved = ResolveProxyCheckHost();
            logger.Write(Log::EVENT, "%s proxy: %s resolved: %s", method.c_str(), proxy.GetStr().c_str(),
                         resolved.GetStr().c_str());
            // A pending restart request overrides a good lookup and sends the check down the
            // broken path.
            if (resolved.IsValid() && !restart.load()) {
                if (healthy < kMonitorHealthyLogEvery - 1) {
                    ++healthy;
                } else {
                    logger.Write(Log::EVENT, "%s Proxy is up and active.", method.c_str());
                    healthy = 0;
                }
                interval = kMonitorIntervalMs;
                failures = 0;
                continue;
            }
            // Cleared before the restart, so one request causes one restart and a request made
            // meanwhile is kept for the next check.
            restart.store(false);
            // Holds the number of failures before this one, so the first broken check sees 0 and
            // is still allowed a restart.
            const unsigned int earlier = failures++;
            if (earlier < kMonitorMaxRestarts) {
                logger.Write(Log::EVENT, "%s Proxy is broken - restarting", method.c_str());
                StopProxyVPNs();
                ProxySleep(kMonitorRestartPauseMs);
                // The wait grows with each failure: the first gets one monitor interval plus the
                // base, the third gets three intervals plus the base. The same value is the pause
                // before the next check.
                interval = static_cast<int>(earlier + 1) * kMonitorIntervalMs + kMonitorRestartBaseMs;
                StartProxyVPN(interval);
                continue;
            }
            logger.Write(Log::EVENT, "%s Proxy connect has failed 5 times in a row - giving up", method.c_str());
            StopProxyVPNs();
            {
                // In memory only: the setting keeps "enabled" until the next change.
                MutexLocker lock(&mProxyMutex);
                mProxyState = kProxyDisabled;
            }
            // Released on this way out as well; otherwise no later monitor could run in the
            // process.
            sMonitorRunning.store(false);
            return;
        }
        // The mode is read again because it may have been switched off during the sleep, and a
        // reconnect would then bring up an unwanted VPN.
        if (ProxyStateNow() == kProxyEnabled) {
            logger.Write(Log::EVENT, "%s Proxy is not connected, reconnecting ...", method.c_str());
            interval = kMonitorReconnectMs;
            StartProxyVPN(kMonitorReconnectMs);
            // A lost connection is not a broken proxy: reconnecting restarts the count, so giving
            // up takes an unbroken run of failed checks on an active VPN.
            failures = 0;
        }
    }
    logger.Write(Log::EVENT, "%s Proxy is disabled.", method.c_str());
    // Stops the listed servers once more, which covers a VPN this loop queued while the mode was
    // being switched off.
    StopProxyVPNs();
    sMonitorRunning.store(false);
}

// --- Neighbours ---

bool VpnHandshakeHandler::ProxyHasCName(const DomainName& name, DomainName& target) {
    ProxyVpnHost* host = ProxyVpnHost::Get();
    return host != nullptr && host->HasCName(name, target);
}

// Needs an identity that has this peer and is connected at the moment. The identity may be filled
// in even when the result is false, so callers must go by the result.
bool VpnHandshakeHandler::FindProxyIdentity(const DomainName& peerUser, SecureName& identity) {
    pClientServices* services = pClientServices::GetSingleton();
    if (services == nullptr || !services->GetIdentityForPeer(peerUser, identity, true)) return false;
    return CSSocketManager::GetSingleton()->IsConnected(identity);
}

void VpnHandshakeHandler::QueueProxyConnection(const SecureName& identity, const SecureName& target) {
    if (ProxyVpnHost* host = ProxyVpnHost::Get()) host->AddConnection(identity, target);
}

// Without a host the full time is still spent before reporting failure, so the callers' retry
// loops keep their pace.
bool VpnHandshakeHandler::WaitForProxyConnect(int ms) {
    if (ProxyVpnHost* host = ProxyVpnHost::Get()) return host->WaitForProxyConnect(static_cast<unsigned int>(ms));
    ProxySleep(ms);
    return false;
}

tav::IPAddr VpnHandshakeHandler::ProxyVpnAddress() {
    if (ProxyVpnHost* host = ProxyVpnHost::Get()) return host->GetProxyVpnAddress();
    tav::IPAddr none;
    none.PutIPv4(0, 0, 0, 0);
    return none;
}

bool VpnHandshakeHandler::DefaultVpnIsActive() { return NetworkAdapter::gDefaultVpnIsActive.load(); }

// The lookup's result is not checked here; the monitor judges success by whether the returned
// address is valid.
tav::IPAddr VpnHandshakeHandler::ResolveProxyCheckHost() {
    tav::IPAddr address;
    BaseOsUtils::GetHostByName(ProxyCheckHost(), address);
    return address;
}

void VpnHandshakeHandler::DeleteProxyVpn(const std::string& name) {
    if (ProxyVpnHost* host = ProxyVpnHost::Get()) host->DeleteVpn(name);
}

// Converts to the microseconds usleep takes, so 500 ms becomes 500000. Zero and negative times
// return at once, which also keeps a negative value from turning into a huge unsigned one.
void VpnHandshakeHandler::ProxySleep(int ms) {
    if (ms > 0) ::usleep(static_cast<useconds_t>(ms) * 1000);
}

// Passes this handler to the thread as its argument, so the handler has to outlive the monitor.
void VpnHandshakeHandler::StartProxyMonitor() {
    auto* task = new RunFunctionThread(&VpnHandshakeHandler::MonitorProxyVPN, reinterpret_cast<char*>(this),
                                       "VpnHandshakeHandler::MonitorProxyVPN");
    task->Start(nullptr);
}
