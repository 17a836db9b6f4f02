// Gateway services of the client services: the port forwards of each published LAN service on
// the tunnel interface, the registry changes that start and stop them, the debounced reload, the
// services a peer may reach, and the reports of published resources to the connect servers.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ClientServicesHost.h"
#include "Firewall.h"
#include "GatewayService.h"
#include "Log.h"
#include "Mutex.h"
#include "MutexLocker.h"
#include "NetworkAdapter.h"
#include "OsUtils.h"
#include "BaseOsUtils.h"
#include "UpdateClientCache.h"
#include "UpdateGateway.h"
#include "pClientServices.h"
#include "pIdentityInfo.h"

// Turns registry entries of published services into packet-filter forwards, and tells the connect
// servers whether those services answer. A registry change is stored first, then the forward is
// started or stopped where one is affected, then the host's policy flag is raised; a reload stops
// the old set, rereads the configuration and starts the new set. Reports run apart from this: they
// take the services of one identity, merge their statuses per domain and resource, compare them
// with what was last reported and send the domains that differ. Forward changes share one mutex,
// reports share one remembered state under another.
std::atomic<unsigned int> pClientServices::gLoadGatewayDelayMs{pClientServices::kLoadGatewayDelayMs};

namespace {

constexpr int kProtoTcp = 6;
constexpr int kProtoUdp = 17;
// Limit handed to CheckAccess for a remote TCP target. Probes run one after another while the
// report mutex is held, so a larger value lengthens the wait of the next report too.
constexpr unsigned int kProbeLimitMs = 1000;
constexpr long long kFullReportSeconds = 601;
// Messages that follow the last one by 199 ms or less are held back by kSendPauseMs. The pause is
// fixed, not the remainder: 150 ms after the last send the next goes out at about 250 ms, 10 ms
// after it at about 110 ms.
constexpr long long kSendSpacingMs = 199;
constexpr unsigned int kSendPauseMs = 100;

// The packet filter's rule file is read, changed and rewritten by each rule operation without a
// lock of its own: every forward change of this file goes through one mutex.
Mutex gForwardMutex;

const char* Bool(bool v) { return v ? "true" : "false"; }

std::string PortsText(const PortPairList& ports) {
    std::ostringstream text;
    text << ports;
    return text.str();
}

// The target of a forward: an IPv4 literal only (a host name in a file must not make root
// resolve and forward to wherever it points today).
bool ForwardTarget(const std::string& text, tav::IPAddr& out) {
    // The character check comes before the parse, so a host name is turned away without PutIPv4
    // seeing it. out is written on success only; on false the caller's address is unchanged.
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) return false;
    tav::IPAddr addr;
    if (!addr.PutIPv4(text) || !addr.IsValid()) return false;
    out = addr;
    return true;
}

// An empty list passes, since a service may use one protocol only. A pair is an inclusive range:
// 8000 to 8010 passes, while 0 to 80 and 90 to 80 fail.
bool SoundPorts(const PortPairList& ports) {
    return std::all_of(ports.begin(), ports.end(),
                       [](const auto& pair) { return pair.first >= 1 && pair.first <= pair.second; });
}

void RaisePolicyFlag() {
    // Without a running host there is nobody to tell, and the change in the registry stands all
    // the same.
    if (ClientServicesHost* host = ClientServicesHost::Get()) host->SetPolicyUpdate();
}

// The statuses last reported for the resources of one domain, in the order first seen.
struct msgs {
    // Parallel lists: statuses[i] belongs to resources[i], so both must grow together.
    std::vector<std::string> resources;
    std::vector<UpdateGateway::StatusEnum> statuses;
    // The order counts: the same resources in another order compare as a change and cause a send.
    // Services are walked in the name order of a std::map, which keeps the order stable from one
    // full report to the next.
    bool operator==(const msgs& other) const {
        return resources == other.resources && statuses == other.statuses;
    }
};
using DomainReports = std::map<DomainName, msgs>;

struct ReportState {
    std::mutex mutex;  // one whole report at a time
    // False means that the two times below hold nothing usable yet; the next report sets both to
    // its own start.
    bool started = false;
    std::map<SecureName, DomainReports> sTrackCSMsgs;
    TimeClass lastSend;
    TimeClass lastReset;
};

ReportState& Reports() {
    // Allocated once and never deleted, so a report still running while static objects are
    // destroyed keeps a valid mutex and map.
    static ReportState* const state = new ReportState();
    return *state;
}

long long ElapsedMs(const TimeClass& since) {
    // The microsecond part may be negative and is made up by the seconds: from 5 s 900000 us to 6
    // s 50000 us gives 1000 - 850 = 150 ms. A clock set back gives a negative result, which the
    // sender treats as a very recent send.
    const TimeClass now = pClientServices::Now();
    return (now.mSeconds - since.mSeconds) * 1000LL + (now.mMicroseconds - since.mMicroseconds) / 1000;
}

bool IsLocalTarget(const std::string& target) {
    // Tested before the parse, so the wildcard address counts as local whatever IsValid says of
    // it.
    if (target == "0.0.0.0") return true;
    tav::IPAddr addr;
    if (target.find_first_not_of("0123456789.") != std::string::npos || !addr.PutIPv4(target) || !addr.IsValid())
        return false;
    unsigned char bytes[4] = {};
    addr.GetIPv4(bytes);
    return bytes[0] == 127 || addr == NetworkAdapter::GetPrimaryIPAddress(false);
}

// The probe of one published service: whether its target answers.
UpdateGateway::StatusEnum Probe(const GatewayService& service) {
    // A proxy service gets no port forward here and is reported up without a probe.
    if (service.mServiceType == "proxy") return UpdateGateway::UP;
    if (IsLocalTarget(service.mTargetIp)) {
        unsigned short busy = 0;
        // The answer is inverted on purpose: a local port that is still available has no listener,
        // so the service is DOWN. With both protocols present TCP alone decides, and the UDP ports
        // are looked at only when there is no TCP port.
        if (!service.mTargetTcpPorts.empty())
            return OsUtils::CheckPortsAvailable(service.mTargetTcpPorts, kProtoTcp, busy) ? UpdateGateway::DOWN
                                                                                         : UpdateGateway::UP;
        if (!service.mTargetUdpPorts.empty())
            return OsUtils::CheckPortsAvailable(service.mTargetUdpPorts, kProtoUdp, busy) ? UpdateGateway::DOWN
                                                                                         : UpdateGateway::UP;
        // Nothing to probe: counted as reachable, like a target with UDP ports only.
        return UpdateGateway::UP;
    }
    // A remote target is tried over TCP. One with UDP ports only falls through to UP, since no UDP
    // probe is made.
    if (!service.mTargetTcpPorts.empty())
        return BaseOsUtils::CheckAccess(service.GetTargetIPAddr(), service.mTargetTcpPorts, kProbeLimitMs)
                   ? UpdateGateway::UP
                   : UpdateGateway::DOWN;
    return UpdateGateway::UP;
}

std::string ProbedPorts(const GatewayService& service) {
    // Picks TCP before UDP as Probe does, so that the log names the ports that were tested. Keep
    // the two in step.
    return PortsText(service.mTargetTcpPorts.empty() ? service.mTargetUdpPorts : service.mTargetTcpPorts);
}

}  // namespace

// --- Forwards ---

bool pClientServices::ForwardIsSound(const GatewayService& service) {
    tav::IPAddr target;
    // Add, start and stop share this test, so a service refused by one is refused by the others.
    // The parsed address is dropped here; callers that need it parse again.
    return ForwardTarget(service.mTargetIp, target) && SoundPorts(service.mMappedTcpPorts) &&
           SoundPorts(service.mTargetTcpPorts) && SoundPorts(service.mMappedUdpPorts) &&
           SoundPorts(service.mTargetUdpPorts);
}

void pClientServices::StartGatewayService(const GatewayService& service) {
    // Nothing is set up in the packet filter for a proxy service, so the log line is all that
    // happens.
    if (service.mServiceType == "proxy") {
        logger.Write(Log::EVENT, "%s - Starting Proxy Forwarding Service [%s] vpnOnly: [%s]", "StartGatewayService",
                     service.mServiceName.c_str(), Bool(service.mVpnOnly));
        return;
    }
    logger.Write(Log::EVENT, "%s - Starting service [%s] vpnOnly: [%s]", "StartGatewayService",
                 service.mServiceName.c_str(), Bool(service.mVpnOnly));
    tav::IPAddr target;
    // Checked again although AddGatewayService has done so: services read from the configuration
    // arrive through EnableGatewayServices and have not passed that check.
    if (!ForwardIsSound(service) || !ForwardTarget(service.mTargetIp, target)) {
        logger.Write(Log::ERR, "StartGatewayService - service [%s] refused: target [%s] or its ports are not valid",
                     service.mServiceName.c_str(), service.mTargetIp.c_str());
        return;
    }
    // A protocol needs ports on both sides. Mapped TCP ports without target TCP ports make no TCP
    // forward, but a complete UDP pair is still set up.
    const bool tcp = !service.mMappedTcpPorts.empty() && !service.mTargetTcpPorts.empty();
    const bool udp = !service.mMappedUdpPorts.empty() && !service.mTargetUdpPorts.empty();
    if (!tcp && !udp) return;
    const std::string vpnIf = NetworkAdapter::GetVpnIFName();
    // The adapter is chosen by the route to the target, so two services may leave by different LAN
    // interfaces. An empty name skips the NAT rule but not the forward.
    const std::string lanIf = NetworkAdapter::GetRoutableAdapter(target).mName;
    // Taken after the adapter lookups and held over both protocols, so that no other forward
    // change falls between this service's TCP and UDP rules.
    MutexLocker lock(&gForwardMutex);
    if (tcp) {
        if (!lanIf.empty()) Firewall::CreatePortFilterNat(vpnIf, lanIf);
        Firewall::CreatePortForward(vpnIf, service.mMappedTcpPorts, target, service.mTargetTcpPorts, Firewall::TCP,
                                    service.mVpnOnly);
    }
    if (udp) {
        if (!lanIf.empty()) Firewall::CreatePortFilterNat(vpnIf, lanIf);
        Firewall::CreatePortForward(vpnIf, service.mMappedUdpPorts, target, service.mTargetUdpPorts, Firewall::UDP,
                                    service.mVpnOnly);
    }
}

void pClientServices::StopGatewayService(const GatewayService& service) {
    if (service.mServiceType == "proxy") {
        logger.Write(Log::EVENT, "%s - Stopping Proxy Forwarding Service [%s]", "StopGatewayService",
                     service.mServiceName.c_str());
        return;
    }
    logger.Write(Log::EVENT, "%s - Stopping service [%s]", "StopGatewayService", service.mServiceName.c_str());
    tav::IPAddr target;
    // An unsound service never had a forward.
    if (!ForwardIsSound(service) || !ForwardTarget(service.mTargetIp, target)) return;
    // The same conditions as in StartGatewayService, and the deletes below pass the same arguments
    // as its creates. A change to one side must be made on the other, or rules are left behind.
    const bool tcp = !service.mMappedTcpPorts.empty() && !service.mTargetTcpPorts.empty();
    const bool udp = !service.mMappedUdpPorts.empty() && !service.mTargetUdpPorts.empty();
    if (!tcp && !udp) return;
    const std::string vpnIf = NetworkAdapter::GetVpnIFName();
    MutexLocker lock(&gForwardMutex);
    if (tcp)
        Firewall::DeletePortForward(vpnIf, service.mMappedTcpPorts, target, service.mTargetTcpPorts, Firewall::TCP,
                                    service.mVpnOnly);
    if (udp)
        Firewall::DeletePortForward(vpnIf, service.mMappedUdpPorts, target, service.mTargetUdpPorts, Firewall::UDP,
                                    service.mVpnOnly);
}

void pClientServices::EnableGatewayServices() {
    std::map<std::string, GatewayService> services;
    GatewayService::GetAllServices(services);
    for (const auto& [name, service] : services) StartGatewayService(service);
}

void pClientServices::DisableGatewayServices() {
    static std::mutex _ipForwardMutex;
    static bool systemIpForward = false;
    static bool checkIpForward = false;
    {
        // The forwarding state is sampled once, at the first call in the process, and taken as the
        // system's own setting. If it was on then, this and later calls leave it on; otherwise
        // each call turns it off.
        std::lock_guard<std::mutex> g(_ipForwardMutex);
        if (!checkIpForward) {
            systemIpForward = Firewall::GetIpForwardStatus() == 1;
            checkIpForward = true;
        }
        if (!systemIpForward) Firewall::DisableIpForward();
    }
    std::map<std::string, GatewayService> services;
    GatewayService::GetAllServices(services);
    for (const auto& [name, service] : services) StopGatewayService(service);
}

void pClientServices::LoadGatewayServices() {
    // The order matters: the stop works from the registry as it was loaded before. After
    // ReadAllConfig a service that was dropped or changed in the files would no longer be known by
    // its old ports, and its forward would stay.
    DisableGatewayServices();
    GatewayService::ReadAllConfig();
    EnableGatewayServices();
    RaisePolicyFlag();
}

void pClientServices::LoadGatewayServicesThreadFunction(char*) {
    static std::atomic<unsigned long> _id{0};
    // Never destroyed: a reload may still sleep under it while the process exits.
    static Mutex& loadGatewaySvc = *new Mutex;
    // The number is drawn before the wait, so a later request makes it stale. With three requests
    // in a burst, numbers 1 and 2 find the counter at 3 after their sleep and give up; number 3
    // still matches and reloads.
    const unsigned long n = ++_id;
    {
        // The sleeps are taken in turn under the lock, so a burst of requests waits one delay
        // after another. The lock is released before the reload itself.
        MutexLocker lock(&loadGatewaySvc);
        std::this_thread::sleep_for(std::chrono::milliseconds(gLoadGatewayDelayMs.load()));
    }
    if (_id.load() == n) {
        logger.Write(Log::ERR, "LoadGatewayServicesThreadFunction calling LoadGatewayServices");
        LoadGatewayServices();
        _id = 0;
    } else {
        logger.Write(Log::ERR, "LoadGatewayServicesThreadFunction LoadGatewayServices not needed");
    }
}

// --- Registry changes ---

bool pClientServices::AddGatewayService(const GatewayService& service, const SecureName& owner) {
    // Proxy services are exempt because their target and ports are not used for a forward.
    if (service.mServiceType != "proxy" && !ForwardIsSound(service)) {
        logger.Write(Log::ERR, "pClientServices::AddGatewayService - refused service [%s]: target [%s] or its ports "
                     "are not valid", service.mServiceName.c_str(), service.mTargetIp.c_str());
        return false;
    }
    // Stored before it is started: when the registry refuses the service or the owner, no forward
    // is made and the policy is not touched.
    if (!GatewayService::AddService(service, owner)) return false;
    StartGatewayService(service);
    RaisePolicyFlag();
    return true;
}

bool pClientServices::RemoveGatewayService(const std::string& name, const SecureName& owner) {
    // Filled by RemoveService. The registry is asked first, and this copy then supplies the ports
    // and target needed to delete the forward.
    GatewayService removed;
    if (!GatewayService::RemoveService(name, owner, removed)) return false;
    StopGatewayService(removed);
    RaisePolicyFlag();
    return true;
}

bool pClientServices::AddGatewayServiceAccess(const std::string& name, const DomainName& pattern) {
    // Access patterns are not among the values a forward is built from, so the running forward is
    // left alone and only the policy is renewed.
    if (!GatewayService::AddServiceAccess(name, pattern)) return false;
    RaisePolicyFlag();
    return true;
}

bool pClientServices::RemoveGatewayServiceAccess(const std::string& name, const DomainName& pattern) {
    if (!GatewayService::RemoveServiceAccess(name, pattern)) return false;
    RaisePolicyFlag();
    return true;
}

bool pClientServices::RemoveGatewayServiceOwner(const std::string& name, const SecureName& owner) {
    // Drops one owner and leaves the forward as it is; RemoveGatewayService is the call that stops
    // one.
    if (!GatewayService::RemoveServiceOwner(name, owner)) return false;
    RaisePolicyFlag();
    return true;
}

// --- What a peer may reach ---

void pClientServices::GetAuthorizedServices(const SecureName& local, const SecureName& peer,
                                            std::map<std::string, GatewayService>& out) {
    std::map<std::string, GatewayService> services;
    // Works on a copy of the registry. Matches are added to out, which is not cleared first, so a
    // caller can collect over several calls.
    GatewayService::GetAllServices(services);
    for (const auto& [name, service] : services) {
        // Two ways in: the peer belongs to the same user as local and local owns the service, or
        // the service's own access rules allow the peer.
        const bool sameUser =
            service.mOwners.count(local) != 0 && peer.GetFullUserName() == local.GetFullUserName();
        if (!sameUser && !service.IsAllowed(peer)) continue;
        std::string ports = "TCP: [ (mapped)" + PortsText(service.mMappedTcpPorts) + " --> " +
                            PortsText(service.mTargetTcpPorts) + " (target) ]";
        if (!service.mTargetUdpPorts.empty())
            ports += "UDP: [ (mapped) " + PortsText(service.mMappedUdpPorts) + " --> " +
                     PortsText(service.mTargetUdpPorts) + " (target) ]";
        logger.Write(Log::EVENT,
                     "pClientServices::GetAuthorizedServices() [%s] is authorized to access [%s] on %s using ports %s",
                     peer.GetLowerCase().c_str(), name.c_str(), service.mTargetIp.c_str(), ports.c_str());
        out[name] = service;
    }
}

// --- Reports to the connect servers ---

void pClientServices::ResetGatewayReports() {
    // Waits for a report in progress. Afterwards nothing counts as reported, so the next report
    // sends each domain it can, and both timers start afresh.
    ReportState& state = Reports();
    std::lock_guard<std::mutex> g(state.mutex);
    state.sTrackCSMsgs.clear();
    state.started = false;
}

bool pClientServices::SendUpdateGatewayMsg(const SecureName& identity, UpdateGateway::StatusEnum status,
                                           std::string resource) {
    // The mutex stays held through probes, pauses and sends, so a second report waits for the
    // first to finish. An empty resource selects all of the identity's resources. The result is
    // false only when an UpdateGateway could not be sent; having nothing to send is true.
    ReportState& state = Reports();
    std::lock_guard<std::mutex> g(state.mutex);
    if (!state.started) {
        state.lastSend = Now();
        state.lastReset = state.lastSend;
        state.started = true;
    }
    const std::string who = identity.GetLowerCase();

    // 1. The entry and its state before this report.
    DomainReports snapshot;
    auto found = state.sTrackCSMsgs.find(identity);
    if (found == state.sTrackCSMsgs.end()) {
        found = state.sTrackCSMsgs.emplace(identity, DomainReports()).first;
    } else {
        snapshot = found->second;
        // A full report rebuilds the statuses from nothing, so resources that are no longer
        // published drop out. A report for one resource keeps the others, because the message
        // carries the domain's whole list.
        if (resource.empty()) found->second.clear();
    }
    DomainReports& entry = found->second;

    // 2. Now and then a full report goes out whatever was sent before.
    bool forced = false;
    // Only a full report can be forced. Emptying the snapshot makes each domain look new to the
    // comparison in step 8, so unchanged statuses are sent as well.
    if (resource.empty() && ElapsedSeconds(state.lastReset) >= kFullReportSeconds) {
        snapshot.clear();
        state.lastReset = Now();
        forced = true;
    }
    logger.Write(Log::INFO, "SendUpdateGatewayMsg [%s] - Send Updates regardless of state [%s] %s", who.c_str(),
                 Bool(forced), resource.empty() ? "for all resources" : ("for [" + resource + "]").c_str());
    const DomainReports before = snapshot;

    // 3. to 7. The statuses of the selected services, merged per domain and resource.
    std::map<std::string, GatewayService> services;
    GatewayService::GetAllServices(services);
    bool troubled = false;
    for (const auto& [name, service] : services) {
        // Skips services that are not published as resources or that this identity does not own.
        if (!service.mIsResouce || service.mOwners.count(identity) == 0) continue;
        if (!resource.empty() && resource != service.mResourceGroup) continue;
        // VERIFY asks for a probe; any other status is taken as given for the selected services,
        // so REMOVE is reported without touching the network.
        const UpdateGateway::StatusEnum now = status == UpdateGateway::VERIFY ? Probe(service) : status;
        std::string reason = "[" + UpdateGateway::StatusToString(now) + "]";
        if (now == UpdateGateway::DOWN)
            reason += " because [" + service.mTargetIp + ":" + ProbedPorts(service) + "] is not reachable.";
        if (now == UpdateGateway::DOWN || now == UpdateGateway::PARTIALLY_UP) troubled = true;
        const Log::LOG_LEVEL isLevel = troubled ? Log::EVENT : Log::INFO;
        const std::string domain = service.mResourceDomain;
        const std::string& group = service.mResourceGroup;

        auto record = entry.find(service.mResourceDomain);
        // First service of this domain in the entry: its status is taken as it is, with nothing to
        // merge.
        if (record == entry.end()) {
            msgs fresh;
            fresh.resources.push_back(group);
            fresh.statuses.push_back(now);
            entry.emplace(service.mResourceDomain, std::move(fresh));
            if (now == UpdateGateway::DOWN)
                logger.Write(isLevel, "SendUpdateGatewayMsg [%s] - Resource [%s] is %s", domain.c_str(), group.c_str(),
                             reason.c_str());
            continue;
        }
        msgs& m = record->second;
        const auto at = std::find(m.resources.begin(), m.resources.end(), group);
        if (at == m.resources.end()) {
            logger.Write(isLevel, "SendUpdateGatewayMsg [%s] - Resource [%s] is %s", domain.c_str(), group.c_str(),
                         reason.c_str());
            m.resources.push_back(group);
            m.statuses.push_back(now);
            continue;
        }
        const size_t index = static_cast<size_t>(at - m.resources.begin());
        // Guards the pairing of the two lists before the status is used by index.
        if (index >= m.statuses.size()) continue;
        UpdateGateway::StatusEnum& old = m.statuses[index];
        // Several services may share one resource group. With one UP and a later one DOWN the
        // group becomes PARTIALLY_UP; a third service, UP or DOWN, matches none of these branches
        // and leaves it so.
        if (now == UpdateGateway::DOWN && old == UpdateGateway::UP) {
            old = UpdateGateway::PARTIALLY_UP;
            logger.Write(Log::EVENT,
                         "SendUpdateGatewayMsg [%s] - Resource [%s] will be considered [PARTIALLY_UP]. Port [%s] is "
                         "[DOWN] but others are [UP].",
                         domain.c_str(), group.c_str(), reason.c_str());
        } else if (now == UpdateGateway::UP && old == UpdateGateway::DOWN) {
            old = UpdateGateway::PARTIALLY_UP;
            logger.Write(Log::EVENT,
                         "SendUpdateGatewayMsg [%s] - Resource [%s] will be considered [PARTIALLY_UP].Port [%s] is "
                         "[UP] even though other ports are [DOWN].",
                         domain.c_str(), group.c_str(), ProbedPorts(service).c_str());
        } else if (now == UpdateGateway::REMOVE) {
            old = UpdateGateway::REMOVE;
        } else if (now == UpdateGateway::DOWN && old == UpdateGateway::DOWN) {
            logger.Write(isLevel, "SendUpdateGatewayMsg [%s] - Resource [%s] is %s", domain.c_str(), group.c_str(),
                         reason.c_str());
        }
    }

    // 8. One UpdateGateway per domain whose statuses changed.
    if (entry.empty()) {
        logger.Write(Log::INFO, "SendUpdateGatewayMsg [%s] - No updates to send to ConnectServer (no resources)",
                     who.c_str());
        return true;
    }
    std::set<DomainName> sent;
    bool ok = true;
    for (const auto& [domain, m] : entry) {
        SecureName sender;
        if (!GatewayService::GetIdentityForService(domain, sender)) continue;
        // Scoped to one turn of the loop: pinned may be used until the end of this turn and not
        // after it.
        pIdentityInfo::IdentityDeleteLocker locker;
        pIdentityInfo* pinned = GetLockedIdentity(sender, locker);
        if (pinned == nullptr) continue;
        const std::string senderText = sender.GetLowerCase();
        const auto old = before.find(domain);
        // Compares with the state before this report. A domain without an earlier record is sent,
        // as is each one after a forced reset.
        if (m.resources.empty() || m.resources.size() != m.statuses.size() ||
            (old != before.end() && old->second == m)) {
            logger.Write(Log::INFO, "SendUpdateGatewayMsg [%s] - No updates to send to ConnectServer (up-to-date)",
                         senderText.c_str());
            continue;
        }
        UpdateGateway message(static_cast<const std::string&>(sender));
        message.resources = m.resources;
        message.status = m.statuses;
        if (ElapsedMs(state.lastSend) <= kSendSpacingMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(kSendPauseMs));
        if (!pinned->SendMessage(message)) {
            logger.Write(Log::ERR, "SendUpdateGatewayMsg [%s] - Failed to send [UpdateGateway] message to ConnectServer",
                         senderText.c_str());
            ok = false;
            // One failure ends the round; the domains after it are not tried and are handled by
            // the rollback below.
            break;
        }
        sent.insert(domain);
        state.lastSend = Now();
        logger.Write(Log::EVENT, "SendUpdateGatewayMsg [%s] - Success! UpdateGateway message sent to CS.",
                     senderText.c_str());
        std::ostringstream debug;
        message.DebugPrint(debug, "");
        logger.Write(Log::METRICS, "SendUpdateGatewayMsg [%s] - %s", senderText.c_str(), debug.str().c_str());
        // Follows each gateway message that went out. Its own failure does not change the result
        // or bring the domain back for sending.
        UpdateClientCache cache(static_cast<const std::string&>(sender));
        cache.mInit = true;
        if (pinned->SendMessage(cache))
            logger.Write(Log::EVENT, "SendUpdateGatewayMsg [%s] - Success! UpdateClientCache message sent to CS.",
                         senderText.c_str());
    }
    if (!ok) {
        // What was not sent was not reported: those domains go back to their state before this
        // report, so that the next report sends them instead of finding them up-to-date.
        for (auto it = entry.begin(); it != entry.end();) {
            // Example: with domains a, b and c changed and b failing, a keeps its new statuses
            // while b and c return to the old ones.
            if (sent.count(it->first) != 0) {
                ++it;
                continue;
            }
            const auto previous = snapshot.find(it->first);
            // No earlier state means that the domain is new or that the report was forced. Erasing
            // it makes the next report treat it as new and send it.
            if (previous == snapshot.end()) {
                it = entry.erase(it);
            } else {
                it->second = previous->second;
                ++it;
            }
        }
    }
    return ok;
}
