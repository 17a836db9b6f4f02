/*
 * Runs one account's link to its connect server, from choosing an address to acting on the
 * server's messages. SetConnectAt picks the address, ClientHandshakeComplete checks the server's
 * certificate and sends the login, and the reply to it unlocks the full message dispatch. A link
 * that fails is marked lost and closed, not dialled again; a replacement is a new socket. Failure
 * counts and server addresses are therefore static, shared by the sockets under
 * gConnectFailuresMutex. Slow follow-up work after a login goes to one-shot tasks.
 */
#include "pCSSocket.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "AppState.h"
#include "AuditMessage.h"
#include "BaseMessage.h"
#include "BaseOsUtils.h"
#include "CSSocketManager.h"
#include "CertStore.h"
#include "CertificateInfo.h"
#include "ClientConnect.h"
#include "ClientConnectAck.h"
#include "ConnectLinkHost.h"
#include "Disconnect.h"
#include "ForwardInitiateConnection.h"
#include "InitiateOK.h"
#include "IpDestination.h"
#include "Log.h"
#include "LoginReply.h"
#include "MetricsData.h"
#include "MutexLocker.h"
#include "PeerInfoMsg.h"
#include "RelayListMsg.h"
#include "RunFunctionThread.h"
#include "SIEM_Connection_Exception.h"
#include "SIEMlog.h"
#include "UpdateClientCacheAck.h"
#include "UserNotification.h"
#include "VpnConnectionError.h"
#include "WillRequestConnection.h"
#include "WillRequestConnectionAck.h"
#include "pClientServices.h"

std::atomic<uint32_t> pCSSocket::mNumberOfSockets{0};
// Keyed by the local identity's name, so the back-off carries over from a failed socket to the one
// that replaces it.
std::map<SecureName, uint32_t> pCSSocket::gConnectFailures;
// Maps a server's host name to the address first resolved for it. An entry stays until repeated
// failures clear the whole map.
std::map<std::string, tav::IPAddr> pCSSocket::gCSLocationMap;
Mutex pCSSocket::gConnectFailuresMutex;

namespace {

// What the relay-list task owns: the list, how it came and the identity it is for.
struct RelayListJob {
    // Freeing the job does not free the list: the host that receives it takes ownership.
    RelayListMsg* message;
    bool viaUdp;
    std::string localName;
};

long long NowSeconds() { return static_cast<long long>(std::time(nullptr)); }

}  // namespace

// The server's common name doubles as the host name to dial, so mDestination and mServerName start
// from the same value.
pCSSocket::pCSSocket(bool useThreadPool, bool, const LinkParams& params)
    : SslSocket(useThreadPool, kFlagClient, params), mServerName(params.remoteCommonName) {
    // The address stays unset until the first attempt resolves the host name.
    mDestination.mPort = kConnectServerPort;
    mDestination.mProtocol = IpDestination::kProtocolTcp;
    mDestination.mHostName = mServerName;
    ++mNumberOfSockets;
}

pCSSocket::~pCSSocket() { --mNumberOfSockets; }

std::string pCSSocket::GetMyClassName() const { return "pCSSocket"; }

void pCSSocket::CloseSocket() { SslSocket::CloseSocket(); }

bool pCSSocket::DoOnIterate() { return SslSocket::DoOnIterate(); }

const std::string& pCSSocket::GetHostName() const { return mDestination.mHostName; }

void pCSSocket::HandleRaw(const char*, int, bool) {}

void pCSSocket::HandleIdentityUpdate(const std::string&, std::vector<std::pair<std::string, std::string>>&) {}

bool pCSSocket::ValidateCommonName(const std::string& cn) { return cn == GetRemoteName(); }

void pCSSocket::Init() {
    mIsClient = true;
    socketUsage |= TCP_ACTIVE | TCP_PEER;
}

// ---------------------------------------------------------------------------------------------
// Connecting

void pCSSocket::SetConnectAt() {
    // Counts failed lookups in a row over all links of the process; a usable address on any link
    // sets it back to zero.
    static std::atomic<uint32_t> _badIPCount{0};
    const std::string host = mDestination.mHostName;
    tav::IPAddr address;
    bool cached = false;
    {
        MutexLocker lock(&gConnectFailuresMutex);
        if (auto it = gCSLocationMap.find(host); it != gCSLocationMap.end()) {
            address = it->second;
            cached = true;
        }
    }
    // A cached address spares the lookup. The destination is rebuilt from it, so the port and
    // protocol are set again along with the address.
    if (cached) {
        mDestination = IpDestination(address, kConnectServerPort, IpDestination::kProtocolTcp, host);
        logger.Write(Log::INFO, "pCSSocket::SetConnectAt: Found previous ConnectServer IP address for [%s] of  [%s]",
                     host.c_str(), address.GetStr().c_str());
    } else {
        // Runs after the lock is released, so a slow name lookup does not hold up other links that
        // need the failure counts or the cache.
        address = mDestination.GetIp();
        logger.Write(Log::EVENT, "pCSSocket::SetConnectAt: Resolved ConnectServer: %s ip: %s", host.c_str(),
                     address.GetStr().c_str());
    }
    PutRemoteCommonName(host);
    if (!address.IsValid()) {
        const uint32_t count = ++_badIPCount;
        logger.Write(Log::ERR, "pCSSocket::SetConnectAt: Cannot resolve ConnectServer: %s count: %d", host.c_str(),
                     static_cast<int>(count));
        // No address to dial: the attempt fails here rather than at a connect to the
        // unspecified address (which would reach this machine).
        ConnectionFailed();
        // ConnectionFailed has counted the attempt; this marks the link lost and closes it, so no
        // connect is started.
        Reconnect(true);
        return;
    }
    _badIPCount = 0;
    {
        // The lock was released during the lookup, so another link may have stored this host
        // meanwhile. The second find keeps that first entry.
        MutexLocker lock(&gConnectFailuresMutex);
        if (gCSLocationMap.find(host) == gCSLocationMap.end()) {
            logger.Write(Log::ERR, "pCSSocket::SetConnectAt: Saving ConnectServer IP address for [%s] as [%s]",
                         host.c_str(), address.GetStr().c_str());
            gCSLocationMap[host] = address;
        }
    }
    std::unique_ptr<sockaddr, decltype(&std::free)> remote(address.BestVersion().MakeSockaddr(mDestination.mPort),
                                                           &std::free);
    SetPeer(remote.get());
    mLinkParams.PutRemoteAddress(remote.get());
    mState = SSL_SOCKET_CONNECTING;
}

// Accepts the server only when its certificate is present, valid, marked for the connection
// service and issued to the requested name. The base class completes the handshake and the login
// is sent only after all four checks pass.
void pCSSocket::ClientHandshakeComplete() {
    const std::string requested = GetRemoteName();
    CertificateInfo peer;
    bool ok = false;
    int err = 0;
    const bool haveCert = GetRemoteCertificate(peer);
    // A usage of zero is taken as a description not yet read. It has to be read before the usage
    // bit is tested below, or the test would refuse the certificate.
    if (haveCert && peer.mUsage == 0) peer.ExtractDescriptionInfo();
    if (!haveCert) {
        logger.Write(Log::ERR, "ClientHandshake error:Failed to retrieve remote certificate.");
    } else if (!peer.IsValidTavoriaCert(err, true)) {
        logger.Write(Log::ERR, "ClientHandshake error:Invalid tavoria certificate.");
    } else if ((peer.mUsage & kConnectionServiceUsage) == 0) {
        logger.Write(Log::ERR, "ClientHandshake error:Expected a ConnnectionService cert for %s", requested.c_str());
    } else if (peer.GetCommonName() != requested) {
        logger.Write(Log::ERR,
                     "ClientHandshake error:SSL cert common name and requested common name do not match, %s vs %s",
                     peer.GetCommonName().c_str(), requested.c_str());
    } else {
        ok = true;
    }
    if (!ok) {
        mLost = true;
        CloseSocket();
        // A refused certificate counts like a failed connect, so the back-off grows instead of the
        // same server being dialled at the short interval.
        IncrementConnectFailures();
        return;
    }
    SslSocket::ClientHandshakeComplete();
    logger.Write(Log::INFO, "CSSocket::ClientHandshakeComplete(%p): Formed with %s for %s - %d ms",
                 static_cast<void*>(this), mServerName.c_str(), GetLocalName().c_str(),
                 static_cast<int>(mConnectTime.GetElapsedMSecs()));
    // The count is cleared when TLS is up, before the login is answered. A login refused later
    // therefore adds nothing to the back-off.
    ZeroConnectFailures();
    SendClientConnect();
}

void pCSSocket::SendClientConnect() {
    SslSocket::SendMessage(ClientConnect(GetLocalName()), TRANSPORT_TCP);
    // Time of the login request, not of its acceptance; the uptime in the keep-alive log is
    // measured from here.
    mLoginTime = NowSeconds();
}

void pCSSocket::ConnectionFailed() {
    SslSocket::ConnectionFailed();
    std::string address = "NULL";
    int port = 0;
    if (const sockaddr* remote = mLinkParams.GetRemoteAddress()) {
        address = tav::IPAddr(remote).GetStr();
        port = BaseOsUtils::GetSockaddrPort(*remote);
    }
    // On the path from SetConnectAt no address was dialled, yet the attempt still counts, so an
    // unresolvable name also backs off.
    const uint32_t count = IncrementConnectFailures();
    logger.Write(Log::ERR, "pCSSocket::ConnectionFailed %s with - %s -> %s:%d, count: %d", GetLocalName().c_str(),
                 mServerName.c_str(), address.c_str(), port, static_cast<int>(count));
    const CertificateInfo own = GetLocalCertInfo();
    // The lookup is refreshed only while our own certificate is usable. SetConnectAt still prefers
    // an address in gCSLocationMap, so the refreshed one is used only when the cache has no entry
    // for the host.
    if (own.GetX509() != nullptr && own.IsValidTimeFrame()) {
        mDestination.UpdateNameResolution();
    } else {
        // A wrong clock is enough to make a good certificate look expired: the identity stays and
        // renewal decides.
        logger.Write(Log::ERR, "pCSSocket::ConnectionFailed %s: own certificate missing or outside its validity period",
                     GetLocalName().c_str());
    }
}

// Does not dial: it ends this link and signals the state change. The argument makes no difference.
void pCSSocket::Reconnect(bool) { SocketLost(); }

void pCSSocket::TcpTimeout() {
    socketUsage &= static_cast<uint16_t>(~TCP_ACTIVE);
    logger.Write(Log::ERR, "pCSSocket::TcpTimeout");
    Socket::TcpTimeout();
}

void pCSSocket::SocketLost() {
    // Read before the close below, so the audit record and the metric cover only a link that was
    // still valid when it was lost.
    if (IsValid()) {
        AuditMessage("CSSocket", TimeClass(0), GetLocalName(), GetRemoteName(), "Socket Lost").LogMessage(auditLogger);
        MutexLocker lock(&MetricsData::gMetricsMutex);
        ++MetricsData::gCurrentMetrics.mCSSocketData.SocketLost;
    }
    mLost = true;
    CloseSocket();
    // Signalled last, so whoever wakes on it finds the link already marked lost and closed.
    AppState::mStateChanged.Signal(AppStateUpdateNetwork);
}

// ---------------------------------------------------------------------------------------------
// Failure counts and back-off

uint32_t pCSSocket::IncrementConnectFailures() {
    // One attempt per socket: a failure reported by more than one layer counts once.
    if (mFailureCounted.exchange(true)) {
        // A repeated report returns the current count without raising it. The index operator
        // creates a zero entry when the counts were cleared in between.
        MutexLocker lock(&gConnectFailuresMutex);
        return gConnectFailures[SecureName(GetLocalName())];
    }
    MutexLocker lock(&gConnectFailuresMutex);
    uint32_t& count = gConnectFailures[SecureName(GetLocalName())];
    // Tests the count before it is raised: with a threshold of 3, the fifth failure is the first
    // to clear the cache. Addresses of all hosts go, so the next attempts resolve again and can
    // find a server that has moved.
    if (count > kFailuresBeforeResolve) gCSLocationMap.clear();
    return ++count;
}

void pCSSocket::ZeroConnectFailures() {
    MutexLocker lock(&gConnectFailuresMutex);
    // Leaves an entry of zero instead of erasing it. OkayToReconnect then still applies the short
    // delay, while a name with no entry may reconnect at once.
    gConnectFailures[SecureName(GetLocalName())] = 0;
}

void pCSSocket::ZeroAllConnectFailures() {
    // With the entries gone, each name may reconnect immediately, whatever its earlier back-off
    // was.
    MutexLocker lock(&gConnectFailuresMutex);
    gConnectFailures.clear();
}

long long pCSSocket::ReconnectDelayMs(uint32_t count) {
    // Below one step the division would give 0 and so no delay at all; the short back-off keeps a
    // minimum wait.
    if (count < kFailuresPerStep) return kShortBackOffMs;
    // Integer division makes the delay rise in stairs: if a step were 5 failures, counts 5 to 9
    // would wait one kBackOffStepMs and 10 to 14 two, up to kMaxBackOffMs.
    return std::min(static_cast<long long>(count / kFailuresPerStep) * kBackOffStepMs, kMaxBackOffMs);
}

bool pCSSocket::OkayToReconnect() const {
    MutexLocker lock(&gConnectFailuresMutex);
    const auto it = gConnectFailures.find(SecureName(GetLocalName()));
    if (it == gConnectFailures.end()) return true;
    // Measured from mConnectTime of this socket, so time already spent on the attempt counts
    // towards the delay.
    return mConnectTime.GetElapsedMSecs() > ReconnectDelayMs(it->second);
}

// ---------------------------------------------------------------------------------------------
// Settings

bool pCSSocket::SaveBlockedStateToRegistry(const SecureName& name, bool blocked) const {
    // Shared by all links: each call reads, edits and writes back the whole list, and two at once
    // could lose one name's change.
    static Mutex _saveStateMutex;
    MutexLocker lock(&_saveStateMutex);
    const std::string hive = BaseOsUtils::GetDefaultHKey();
    std::vector<std::string> names;
    BaseOsUtils::GetRegistryMultiString(hive, kConnectionKey, kBlockedValue, names, {});
    // Names are stored in lower case, so a different spelling of the same name neither adds a
    // second entry nor misses the one to remove.
    const std::string lower = name.GetLowerCase();
    const auto found = std::find(names.begin(), names.end(), lower);
    bool changed = false;
    if (blocked && found == names.end()) {
        names.push_back(lower);
        changed = true;
    } else if (!blocked && found != names.end()) {
        names.erase(found);
        changed = true;
    }
    BaseOsUtils::SetRegistryMultiString(hive, kConnectionKey, kBlockedValue, names);
    return changed;
}

void pCSSocket::SaveDestinationToRegistry() const {
    // The key is built from the host, then the service and protocol, as in host\_service._tcp, so
    // each server has its own entry.
    const std::string key = std::string(IpDestination::kSrvLocationsKey) + mDestination.mHostName + "\\_" +
                            IpDestination::kConnectService +
                            (mDestination.mProtocol == IpDestination::kProtocolTcp ? "._tcp" : "._udp");
    const std::string hive = BaseOsUtils::GetDefaultHKey();
    BaseOsUtils::SetRegistryString(hive, key, "Name", mDestination.mHostName);
    BaseOsUtils::SetRegistryString(hive, key, "IPAddress", mDestination.GetIp().GetStr());
    BaseOsUtils::SetRegistryULong(hive, key, "Port", mDestination.mPort);
}

// ---------------------------------------------------------------------------------------------
// Messages

void pCSSocket::HandleMessage(BaseMessage* msg, bool overTcp) {
    // False means the message was only lent to the handlers and is freed here; true means its
    // ownership has moved on. A handler that keeps the pointer must make the dispatch return true,
    // or it is freed twice.
    if (!_HandleMessage(msg, overTcp) && msg != nullptr) delete msg;
}

bool pCSSocket::_HandleMessage(BaseMessage* msg, bool overTcp) {
    if (msg == nullptr) return false;
    const int type = static_cast<int>(msg->GetType());
    if (type == mtype::KeepAlive || type == mtype::KeepAliveAck) {
        // fetch_add returns the old value, so the first keep-alive is logged and then one in every
        // kKeepAliveLogEvery. The message itself still goes on to the dispatch below.
        const uint32_t before = mKeepAliveCount.fetch_add(1);
        if (before % kKeepAliveLogEvery == 0) {
            // Shown as hours, minutes and seconds: 3725 seconds gives 3725 / 3600 = 1, 62 % 60 = 2
            // and 3725 % 60 = 5, so 1:02:05.
            const long long up = NowSeconds() - mLoginTime.load();
            logger.Write(Log::EVENT, "pCSSocket %s KeepAlive count: %d, uptime: %01d:%02d:%02d", GetLocalName().c_str(),
                         static_cast<int>(before + 1), static_cast<int>(up / 3600), static_cast<int>(up / 60 % 60),
                         static_cast<int>(up % 60));
        }
    }
    // Until a login is accepted, only its reply is handled here. Everything else goes to the base
    // class, so set-up requests and account updates do not reach the host early.
    if (mAwaitingConnectAck) {
        if (type == mtype::ClientConnectAck) {
            HandleClientConnectAck(static_cast<ClientConnectAck*>(msg));
            return false;
        }
        SslSocket::HandleMessage(msg, overTcp);
        return true;
    }
    ConnectLinkHost* host = ConnectLinkHost::Get();
    const SecureName own(GetLocalName());
    switch (type) {
        case mtype::ForwardInitiateConnection: {
            auto* forward = static_cast<ForwardInitiateConnection*>(msg);
            // A refused request gets no answer: it is skipped and freed by HandleMessage.
            if (IsValidForwardInitiateConnection(*forward))
                host->HandleInitiateConnection(forward->initiateConnectionMssg, this, forward->packetSourceAddress, true);
            return false;
        }
        case mtype::InitiateOK: host->HandleInitiateOK(*static_cast<InitiateOK*>(msg), this, true); return false;
        case mtype::WillRequestConnection:
            host->HandleWillRequestConnection(*static_cast<WillRequestConnection*>(msg), this, true);
            return false;
        case mtype::WillRequestConnectionAck:
            host->HandleWillRequestConnectionAck(*static_cast<WillRequestConnectionAck*>(msg), this, true);
            return false;
        // A reply can also come after the login, for example to revoke names or to end the link,
        // and takes the same path.
        case mtype::ClientConnectAck: HandleClientConnectAck(static_cast<ClientConnectAck*>(msg)); return false;
        case mtype::InvalidateKeyMsg: return false;
        // Returns true because the list travels on in a task that outlives this call.
        case mtype::RelayListMsg: HandleRelayListMsg(static_cast<RelayListMsg*>(msg), !overTcp); return true;
        case mtype::UpdateAccountInfo:
        case mtype::UpdatePeerPolicy:
        case mtype::UpdateDeviceInfo:
        case mtype::UpdateGroupInfo:
        case mtype::UpdateJoinRequest:
        case mtype::UpdateAccountSettings:
        case mtype::UpdateStatusMessage:
        case mtype::UpdateImage:
        case mtype::UpdatePeerAlias:
        case mtype::UpdateSecurityPolicy:
        // All the update types above share this call; the host must finish with the message before
        // it returns.
        case mtype::UpdateMetaData: host->ProcessUpdateMessage(own, msg); return false;
        case mtype::VpnConnectionError: HandleVpnConnectionError(static_cast<VpnConnectionError*>(msg)); return false;
        case mtype::PeerInfoMsg: host->ProcessPeerInfoMsg(own, static_cast<PeerInfoMsg*>(msg)); return false;
        case mtype::UpdateClientCacheAck: HandleUpdateClientCacheAck(static_cast<UpdateClientCacheAck*>(msg)); return false;
        default: SslSocket::HandleMessage(msg, overTcp); return true;
    }
}

bool pCSSocket::IsValidForwardInitiateConnection(const ForwardInitiateConnection& m) const {
    const InitiateConnection& request = m.initiateConnectionMssg;
    // A request without signatures is refused before the host is asked.
    if (request.signatures.empty()) return false;
    return ConnectLinkHost::Get()->ConnectionAllowed(request.requestedPeerName, request.myCommonName);
}

void pCSSocket::HandleClientConnectAck(ClientConnectAck* ack) {
    const std::string local = GetLocalName();
    const LoginReply reply = LoginReply::Decide(ack, GetRemoteName(), local);
    // Leaves before the audit record and the metric, so only a reply that decides something is
    // recorded.
    if (reply.action == LoginReply::WAIT_FOR_REPLY) return;
    const long long t = mConnectTime.GetElapsedMSecs();
    AuditMessage("CSSocket", TimeClass(0), local, GetHostName(),
                 "HandleConnectAck code " + ClientConnectAck::GetReplyCodeStr(ack->mReplyCode) + " connect time " +
                     std::to_string(t) + " ms")
        .LogMessage(auditLogger);
    {
        MutexLocker lock(&MetricsData::gMetricsMutex);
        MetricsData::IncrementMap(MetricsData::gCurrentMetrics.mCSSocketData.ConnectTime, static_cast<uint32_t>(t));
    }
    ConnectLinkHost* host = ConnectLinkHost::Get();
    switch (reply.action) {
        case LoginReply::COMPLETE_LOGIN:
            // A reply that lists no names stands for the link's own identity, which the empty name
            // selects.
            if (ack->names.empty()) {
                HandleClientConnectAck_CONNECTED(ack, "");
                break;
            }
            // One link serves all names of the account, so each listed name runs the login steps
            // and is then registered with the manager.
            for (const SecureName& name : ack->names) {
                HandleClientConnectAck_CONNECTED(ack, name.GetLowerCase());
                CSSocketManager::RegisterName(name);
            }
            break;
        case LoginReply::RECONNECT:
            // Has to go out before the close below, while the link can still send.
            SslSocket::SendMessage(::Disconnect(), TRANSPORT_TCP);
            // Ended here, so that the account never has two links while the manager opens the new one.
            mLost = true;
            CloseSocket();
            CSSocketManager::ReconnectSocket(SecureName(local));
            break;
        case LoginReply::BAD_SOFTWARE_VERSION: pClientServices::GetSingleton()->BadSoftwareVersion(); break;
        case LoginReply::REVOKE_NAMES: host->ProcessRevokeSecureNames(ack->names); break;
        case LoginReply::DISCONNECT_IDENTITY_VPNS: host->DisconnectIdentityVpns(SecureName(local)); break;
        case LoginReply::DROP_LINK:
        // The waiting case has already returned above, so in practice only DROP_LINK gets here.
        case LoginReply::WAIT_FOR_REPLY: SocketLost(); break;
    }
}

// Runs the steps that follow an accepted login for one name: restore or drop its VPN links, store
// its blocked state, and refresh relays and cache where needed.
void pCSSocket::HandleClientConnectAck_CONNECTED(ClientConnectAck* ack, std::string name) {
    mAccepted = true;
    if (name.empty()) name = GetLocalName();
    if (name.empty()) return;
    logger.Write(Log::EVENT, "pCSSocket::HandleClientConnectAck_CONNECTED called for [%s]", name.c_str());
    ConnectLinkHost* host = ConnectLinkHost::Get();
    const SecureName secure(name);
    const bool blocked = ack->mNameBlocked;
    if (blocked) {
        // A blocked name still completes the login; only its VPN links are taken down.
        host->DisconnectIdentityVpns(secure);
    } else {
        host->ReconnectVpns(secure, true);
        (new RunFunctionThread(&pCSSocket::RunCollectMetadata, nullptr, "pCSSocket::HandleClientConnectAck_CONNECTED"))
            ->Start(nullptr);
    }
    if (SaveBlockedStateToRegistry(secure, blocked)) {
        logger.Write(Log::ERR, "pCSSocket::HandleClientConnectAck_CONNECTED - [%s] is newly [%s].", name.c_str(),
                     blocked ? "blocked" : "unblocked");
        if (blocked) {
            // Static, so all names and links share one notice period. A reply that blocks several
            // names at once shows the user a single notice.
            static Mutex lastBlockedMutex;
            static TimeClass lastBlocked;
            logger.Write(Log::DEBUG1, "pCSSocket::HandleClientConnectAck_CONNECTED - blocked ? [%d]", 1);
            MutexLocker lock(&lastBlockedMutex);
            if (lastBlocked.GetElapsedSeconds() < kBlockedNoticeSecs) {
                logger.Write(Log::DEBUG1, "supressing user notification for being blocked");
            } else {
                logger.Write(Log::DEBUG1, "issuing user notification for being blocked");
                // Set only when a notice is shown, so suppressed ones do not extend the quiet
                // period.
                lastBlocked.SetCurrentTime();
                UserNotification::ShowBlockedNotification();
            }
        }
    }
    if (!host->HasValidRelay(secure)) host->RequestRelayList(secure);
    SaveDestinationToRegistry();
    if (pClientServices::GetSingleton()->NeedsClientCacheUpdate(secure, static_cast<long>(ack->mCacheTimeToLive))) {
        logger.Write(Log::INFO, "CSSocket::HandleClientConnectAck_CONNECTED Calling SendUpdateClientCache for [%s]",
                     name.c_str());
        (new RunFunctionThread(&pCSSocket::RequestCacheUpdate, reinterpret_cast<char*>(new std::string(name)),
                               "pCSSocket::RequestCacheUpdate"))
            ->Start(nullptr);
        // A stale cache asks for relays too, even when the check above found a valid one.
        host->RequestRelayList(secure);
    }
    AppState::SaveLastSeen();
    // From the next message on, the full dispatch applies. With several names this is already
    // cleared after the first.
    mAwaitingConnectAck = false;
}

// Looks up the host when the task runs, so a host registered after the login is the one used.
void pCSSocket::RunCollectMetadata(char*) { ConnectLinkHost::Get()->AsyncCollectAndSendMetadata(); }

void pCSSocket::HandleRelayListMsg(RelayListMsg* msg, bool viaUdp) {
    // Copies the local name, because the link may be gone by the time the task runs.
    auto* job = new RelayListJob{msg, viaUdp, GetLocalName()};
    logger.Write(Log::EVENT, "pCSSocket::HandleRelayListMsg for %s, %d relays returned", GetLocalName().c_str(),
                 msg != nullptr ? static_cast<int>(msg->relays.size()) : 0);
    (new RunFunctionThread(&pCSSocket::RunRelayListJob, reinterpret_cast<char*>(job),
                           "pClientServices::HandleRelayListMsg"))
        ->Start(nullptr);
}

void pCSSocket::RunRelayListJob(char* arg) {
    // Frees the job on every way out; the list inside it belongs to the host after the call below.
    std::unique_ptr<RelayListJob> job(reinterpret_cast<RelayListJob*>(arg));
    if (!job) return;
    ConnectLinkHost::Get()->HandleRelayListMsg(SecureName(job->localName), job->message, job->viaUdp);
}

void pCSSocket::HandleVpnConnectionError(VpnConnectionError* error) {
    if (error == nullptr) return;
    const TimeClass now(0);
    const std::string text = error->GetErrorCodeStr();
    AuditMessage("VpnConnect", now, error->requesterName, error->peerName, "VpnConnection Error: " + text)
        .LogMessage(auditLogger);
    // The empty address together with the error code lets queries waiting for this peer end
    // without an address.
    ConnectLinkHost::Get()->CheckCallBack(error->peerName, tav::IPAddr(), error->errorCode);
    // The peer's name is unknown or offline to the connect server: a link we still hold with it
    // was made with a session that has ended (the peer may have been killed and started again).
    // The link checks that the peer still answers over it, and ends when it does not.
    if (error->errorCode == VpnConnectionError::NameNotFound || error->errorCode == VpnConnectionError::NameOffline)
        ConnectLinkHost::Get()->CheckPeerLink(SecureName(error->requesterName), SecureName(error->peerName));
    if (error->errorCode == VpnConnectionError::VerificationFailure) RevokeAndRequestCacheUpdate(error->requesterName);
    // Loaded only for the organisation's short name in the security event below.
    CertificateInfo own(error->requesterName, 0, CertStore::kMyStore);
    // An empty short name is taken as a description not yet read, so it is read before the event
    // is built.
    if (own.mOrgShortName.empty()) own.ExtractDescriptionInfo();
    SIEMlogger.Log(SIEM_Connection_Exception(error->uuid, now, own.mOrgShortName, error->requesterName, "0",
                                             error->peerName, "0", "0", false, now, error->errorCode, text));
}
