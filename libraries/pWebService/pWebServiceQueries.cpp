// Account, device and peer queries and changes (GETACCOUNTS, GETDEVICES, GETPEERS, GETPOLICIES,
// GETDEVICESTATUS, GETIPADDRESSES, SETACCOUNT, ADDPEER, REMOVEPEER, DEVICEACTION,
// REGENERATEVPNADDRESSES), and the gateway and CNAME commands (GETGATEWAYS, GETCNAMES, ADDCNAME,
// DELETECNAME).

#include <exception>

#include "AccountsReply.h"
#include "BasePacketIntercept.h"
#include "CNameReply.h"
#include "DeviceStatusReply.h"
#include "DevicesReply.h"
#include "DnsCap.h"
#include "GatewaysReply.h"
#include "IPAddrPair.h"
#include "IPAddressesReply.h"
#include "Log.h"
#include "MutexLocker.h"
#include "PeersReply.h"
#include "PoliciesReply.h"
#include "PrivateAddressManager.h"
#include "SecureNamePair.h"
#include "pClientServices.h"
#include "pWebService.h"

namespace {

// Takes the base type, so the different reply classes built here share one way to JSON. The text
// is built in a local string and returned by value, so the reply object can be a local of the
// caller.
std::string Pack(const WebMessage& reply) {
    std::string out;
    reply.PackJSON(out);
    return out;
}

// Hand-written JSON for a status query that produced no entry. The daemon test compares the whole
// text, so the spaces and each \r\n are part of what clients see.
std::string NoActiveVpns() {
    return "{\"m\": \"WEBREPLYMSG\",\r\n\"ver\": \"2.0\",\r\n\"error\": \"No active VPNS\"}\r\n";
}

// Counts dots and adds one, so "alice.acme.tcom" gives 3 and "laptop.alice.acme.tcom" gives 4. The
// empty name is handled apart, because dots plus one would make it 1. A trailing dot counts as one
// more label.
size_t LabelCount(const std::string& name) {
    if (name.empty()) return 0;
    return static_cast<size_t>(std::count(name.begin(), name.end(), '.')) + 1;
}

}  // namespace

// --- Reply builders ---

std::string pWebService::GetAccounts(const std::string& error) {
    // The error text travels inside a normal accounts reply, so a caller can report a failure and
    // still send the list. An empty string means no error.
    AccountsReply reply;
    reply.mError = error;
    pClientServices::GetSingleton()->FillInMessage(reply);
    return Pack(reply);
}

std::string pWebService::GetDevices(const std::string& name, const std::string& error, const std::string& account) {
    logger.Write(Log::NOTSET, "Started ProcessGetDevices");
    DevicesReply reply(name);
    reply.mError = error;
    {
        // The lock covers only the filling of the reply from client services. The reply is a
        // local, so packing it after the block needs no lock and keeps the hold short.
        MutexLocker lock(&mWebServiceProcessMutex);
        pClientServices* services = pClientServices::GetSingleton();
        // The cast makes overload resolution see a WebMessage instead of a DevicesReply. Without
        // an account the one-argument form is called; otherwise the account is handed on to narrow
        // the query.
        if (account.empty())
            services->FillInMessage(static_cast<WebMessage&>(reply));
        else
            services->FillInMessage(static_cast<WebMessage&>(reply), account);
    }
    return Pack(reply);
}

std::string pWebService::GetPeers(const std::string& account) {
    PeersReply reply;
    {
        // Takes the same mutex as GetDevices, so device and peer replies are not filled at the
        // same time. A caller that already holds it must not come in here unless the mutex is
        // recursive.
        MutexLocker lock(&mWebServiceProcessMutex);
        pClientServices* services = pClientServices::GetSingleton();
        if (!account.empty())
            services->FillInMessage(reply, account);
        else
            services->FillInMessage(static_cast<WebMessage&>(reply));
    }
    return Pack(reply);
}

// --- Queries ---

std::string pWebService::ProcessGetAccounts(mg_connection* connection, const Request* request, const tav::IPAddr&,
                                            void*) {
    WebValidation v(connection, request, true);
    std::string hash;
    v.GetStr("hash", hash, "", false);
    // The token is checked before Validate, so a caller without access gets the plain refusal and
    // not a list of parameter errors. The other handlers keep this order too.
    if (!v.IsAuth(request)) return AccessRefusal();
    std::string out;
    if (!v.Validate(out)) return out;
    return GetAccounts("");
}

std::string pWebService::ProcessGetDevices(mg_connection* connection, const Request* request, const tav::IPAddr&,
                                           void*) {
    WebValidation v(connection, request, true);
    std::string name, account, hash;
    v.GetStr("name", name, "", false);
    v.GetStr("account", account, "", false);
    v.GetStr("hash", hash, "", false);
    if (!v.IsAuth(request)) return AccessRefusal();
    std::string out;
    // Both parameters were read as optional, so leaving them out is no error: an empty name and
    // account go on to GetDevices, which then asks without an account.
    if (!v.Validate(out)) return out;
    return GetDevices(name, "", account);
}

std::string pWebService::ProcessGetPeers(mg_connection* connection, const Request* request, const tav::IPAddr&, void*) {
    WebValidation v(connection, request, true);
    std::string account;
    v.GetStr("account", account, "", false);
    if (!v.IsAuth(request)) return AccessRefusal();
    std::string out;
    if (!v.Validate(out)) return out;
    return GetPeers(account);
}

std::string pWebService::ProcessGetPolicies(mg_connection* connection, const Request* request, const tav::IPAddr&,
                                            void*) {
    WebValidation v(connection, request, true);
    // No parameters are read, so there is nothing for Validate to report and the token check is
    // enough.
    if (!v.IsAuth(request)) return AccessRefusal();
    PoliciesReply reply;
    pClientServices::GetSingleton()->FillInMessage(static_cast<WebMessage&>(reply));
    return Pack(reply);
}

std::string pWebService::ProcessGetDeviceStatus(mg_connection* connection, const Request* request,
                                                const tav::IPAddr&, void*) {
    WebValidation v(connection, request, true);
    std::string name, account;
    v.GetStr("name", name, "", false);
    v.GetStr("account", account, "", false);
    if (!v.IsAuth(request)) return AccessRefusal();
    std::string out;
    if (!v.Validate(out)) return out;

    pClientServices* services = pClientServices::GetSingleton();
    // Three cases for the account: empty means the active identity, "*" means every locked
    // identity, and other text must match one identity's local name.
    if (account.empty()) account = static_cast<const std::string&>(services->mActiveIdentity);
    const bool all = account == "*";
    // Decides the shape of the answer. One name under one account gives a bare JSON object; a
    // missing name or account "*" gives an array, even when it holds a single entry.
    const bool list = all || name.empty();
    std::vector<pIdentityInfo*> identities;
    // The identities stay locked until UnlockIdentities below, since the loop reads through their
    // pointers. A return added in between would have to unlock them first.
    services->GetLockedIdentities(identities);
    std::map<SecureNamePair, tav::IPAddrPair> active;
    // The active links are needed only when no device was named; with a name the map stays empty
    // and is not looked at.
    if (name.empty()) BasePacketIntercept::GetActiveVpnPeers(active);
    std::string answer;
    // Adds one entry to the answer, or nothing when FillInMessage returns false. The first entry
    // of a list is preceded by "[" and later ones by ",", so two entries A and B grow to
    // "[A\n,B\n" and the closing bracket comes after the loop.
    const auto take = [&](DeviceStatusReply& reply, const std::string& identity) {
        if (!services->FillInMessage(static_cast<WebMessage&>(reply), identity)) return;
        const std::string json = Pack(reply);
        if (list) {
            answer += answer.empty() ? "[" : ",";
            answer += json + "\n";
        } else {
            answer += json;
        }
    };
    for (pIdentityInfo* identity : identities) {
        const SecureName& local = identity->mLocalName;
        // Both sides are compared as DomainName, so the equality of that class decides and not one
        // that SecureName may define.
        if (!all && !(static_cast<const DomainName&>(SecureName(account)) == static_cast<const DomainName&>(local)))
            continue;
        const std::string localText = static_cast<const std::string&>(local);
        // A named device is asked for once under each matching identity. With account "*" the
        // answer can therefore hold the same name several times, once for each identity that knows
        // it.
        if (!name.empty()) {
            DeviceStatusReply reply(name);
            take(reply, localText);
            continue;
        }
        for (const auto& [pair, addresses] : active) {
            // The first half of a pair is the local end and the second the peer. Only links whose
            // local end is this identity are reported here, and connectedAs records that end.
            if (!(static_cast<const DomainName&>(pair.first) == static_cast<const DomainName&>(local))) continue;
            DeviceStatusReply reply(static_cast<const std::string&>(pair.second));
            reply.connectedAs = static_cast<const std::string&>(pair.first);
            take(reply, localText);
        }
    }
    pClientServices::UnlockIdentities(identities);
    // Must come before the closing bracket is added: a list without entries would otherwise be
    // sent as a lone "]".
    if (answer.empty()) return NoActiveVpns();
    if (list) answer += "]";
    return answer;
}

std::string pWebService::ProcessGetIPAddresses(mg_connection* connection, const Request* request,
                                               const tav::IPAddr&, void*) {
    WebValidation v(connection, request, true);
    if (!v.IsAuth(request)) return AccessRefusal();
    IPAddressesReply reply;
    pClientServices::GetSingleton()->FillInMessage(reply);
    return Pack(reply);
}

// --- Changes ---

std::string pWebService::ProcessSetAccount(mg_connection* connection, const Request* request, const tav::IPAddr&,
                                           void*) {
    WebValidation v(connection, request, true);
    std::string name;
    v.GetStr("name", name, "", true);
    if (!v.IsAuth(request)) return AccessRefusal();
    std::string out;
    if (!v.Validate(out)) return out;
    pClientServices* services = pClientServices::GetSingleton();
    // The active identity is switched before the GUI update and before the reply is built, so both
    // are asked for after the change.
    services->SetActiveIdentity(SecureName(name));
    services->UpdateGui();
    return GetAccounts("");
}

namespace {

// Shared body of ADDPEER and REMOVEPEER. The caller constructs the validator, and this function
// reads the parameters, checks the token, makes the change and answers with the peers of the
// account.
std::string PeerChange(pWebService::WebValidation& v, const WebServer::Request* request, bool add) {
    std::string account, peer;
    v.GetStr("account", account, "", false);
    v.GetStr("peer", peer, "", false);
    if (!v.IsAuth(request)) return pWebService::AccessRefusal();
    std::string out;
    if (!v.Validate(out)) return out;
    pClientServices* services = pClientServices::GetSingleton();
    // An empty account stands for the active identity when the change is made. The reply below
    // still gets the account as it was sent, so an empty one leads GetPeers to its form without an
    // account.
    const SecureName identity = account.empty() ? services->mActiveIdentity : SecureName(account);
    if (add)
        services->AddPeer(identity, DomainName(peer));
    else
        services->RemovePeer(identity, DomainName(peer));
    // Gives the server's answer time to arrive, so the reply can show the new policy. The result
    // of the wait is not used: the peers are listed as they stand when it returns. GetPeers takes
    // the mutex only afterwards, so it is not held here during the wait.
    BaseMessage::WaitForMessage(mtype::UpdatePeerPolicy, pWebService::kServerAnswerWaitMs);
    if (add) logger.Write(Log::ERR, "Continuing with PeersReply");
    return pWebService::GetPeers(account);
}

}  // namespace

std::string pWebService::ProcessAddPeer(mg_connection* connection, const Request* request, const tav::IPAddr&, void*) {
    WebValidation v(connection, request, true);
    return PeerChange(v, request, true);
}

std::string pWebService::ProcessRemovePeer(mg_connection* connection, const Request* request, const tav::IPAddr&,
                                           void*) {
    WebValidation v(connection, request, true);
    return PeerChange(v, request, false);
}

std::string pWebService::ProcessDeviceAction(mg_connection* connection, const Request* request, const tav::IPAddr&,
                                             void* userData) {
    WebValidation v(connection, request, true);
    std::string action, sdn, peerSdn;
    v.GetStr("action", action, "", true);
    // Which names are required depends on the action: DISCONNECT needs only peerSdn, DELETE only
    // sdn, and other actions need both. A request with no parameters at all therefore reports
    // action, sdn and peerSdn, each on its own line.
    v.GetStr("sdn", sdn, "", action != "DISCONNECT");
    v.GetStr("peerSdn", peerSdn, "", action != "DELETE");
    if (!v.IsAuth(request)) return AccessRefusal();
    std::string out;
    if (!v.Validate(out)) return out;
    pClientServices* services = pClientServices::GetSingleton();
    std::string replyName;
    if (action == "CONNECT" && !peerSdn.empty()) {
        services->RequestConnection(SecureNamePair(SecureName(sdn), SecureName(peerSdn)));
        // The devices reply is asked for by the peer's full user name and not by the single
        // device. After DELETE the name stays empty.
        replyName = static_cast<const std::string&>(SecureName(peerSdn).GetFullUserName());
    } else if (action == "DISCONNECT" && !peerSdn.empty()) {
        logger.Write(Log::ERR, "pWebService: Requesting Disconnect: %s", peerSdn.c_str());
        services->RequestDisconnect(SecureName(peerSdn));
        replyName = static_cast<const std::string&>(SecureName(peerSdn).GetFullUserName());
    } else if (action == "DELETE") {
        // DeviceDeleted runs only when the deletion reported success and an object was registered.
        // The cast from void* is unchecked, so userData must be the pWebService itself.
        if (_DeleteDevice(sdn) && userData != nullptr) static_cast<pWebService*>(userData)->DeviceDeleted();
    }
    BaseMessage::WaitForMessage(mtype::UpdateDeviceInfo, kServerAnswerWaitMs);
    return GetDevices(replyName, "", "");
}

std::string pWebService::ProcessRegenerateVpnAddresses(mg_connection* connection, const Request* request,
                                                       const tav::IPAddr& client, void* userData) {
    WebValidation v(connection, request, true);
    if (!v.IsAuth(request)) return AccessRefusal();
    try {
        PrivateAddressManager::GetSingleton()->CreatePrivateAddresses(true, true);
    } catch (const std::exception& e) {
        logger.Write(Log::FATAL,
                     "pWebService::ProcessRegenerateVpnAddresses - caught exception from "
                     "PrivateAddressManager::CreatePrivateAddresses: %s",
                     e.what());
    }
    // Hands over the same request, so the token is checked a second time there before the
    // addresses are listed.
    return ProcessGetIPAddresses(connection, request, client, userData);
}

// --- Gateways and CNAMEs ---

std::string pWebService::ProcessGetGateways(mg_connection* connection, const Request* request, const tav::IPAddr&,
                                            void*) {
    WebValidation v(connection, request, true);
    if (!v.IsAuth(request)) return AccessRefusal();
    GatewaysReply reply;
    pClientServices::GetSingleton()->FillInMessage(reply);
    return Pack(reply);
}

namespace {

// Common answer of the three CNAME commands: the list is filled anew, so after an add or delete it
// is read once the change call has returned.
std::string CNames() {
    CNameReply reply;
    pClientServices::GetSingleton()->FillInMessage(reply);
    return Pack(reply);
}

}  // namespace

std::string pWebService::ProcessGetCNames(mg_connection* connection, const Request* request, const tav::IPAddr&,
                                          void*) {
    WebValidation v(connection, request, true);
    if (!v.IsAuth(request)) return AccessRefusal();
    return CNames();
}

std::string pWebService::ProcessAddCName(mg_connection* connection, const Request* request, const tav::IPAddr&,
                                         void*) {
    WebValidation v(connection, request, true);
    std::string cname, target;
    v.GetStr("cname", cname, "", true);
    v.GetStr("target", target, "", true);
    if (!v.IsAuth(request)) return AccessRefusal();
    std::string out;
    if (!v.Validate(out)) return out;
    DnsCap::CNameTargets current;
    DnsCap::GetLocalCNames(current);
    const std::set<DomainName> secureTopLevels = SecureName::GetTopLevelNames();
    const std::string top = DomainName(target).GetTopLevel();
    // A target under a secure top level must name a device, which takes four labels:
    // "alice.acme.tcom" has 3 and is refused, "laptop.alice.acme.tcom" has 4 and passes. Targets
    // under other top levels may have any number of labels.
    if (secureTopLevels.count(DomainName(top)) != 0 && LabelCount(target) != 4) {
        CNameReply reply;
        reply.mError =
            "Invalid target. Since target is a secure TLD, you must provide the full Secure Domain Name "
            "(device.user.example.tcom)";
        return Pack(reply);
    }
    // Starts from the targets the name already has, so the list passed on holds the old ones and
    // the new one. For an unknown name operator[] yields an empty list, and the entry it inserts
    // stays in this local map.
    std::vector<SecureName> targets = current[DomainName(cname)];
    targets.push_back(SecureName(target));
    DnsCap::GetSingleton()->_AddLocalCName(DomainName(cname), targets);
    return CNames();
}

std::string pWebService::ProcessDeleteCName(mg_connection* connection, const Request* request, const tav::IPAddr&,
                                            void*) {
    WebValidation v(connection, request, true);
    std::string cname;
    v.GetStr("cname", cname, "", true);
    if (!v.IsAuth(request)) return AccessRefusal();
    std::string out;
    if (!v.Validate(out)) return out;
    // Whether the name existed is not checked here; either way the client gets the current list.
    DnsCap::GetSingleton()->_DeleteLocalCName(DomainName(cname));
    return CNames();
}
