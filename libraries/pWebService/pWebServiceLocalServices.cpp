// Local-service commands: the device's gateway services and their access lists
// (GETLOCALSERVICES, SETLOCALSERVICE, ADDLOCALSERVICEACCESS, REMOVELOCALSERVICEACCESS,
// REMOVELOCALSERVICE). Every answer lists all services as they are after the change.

#include <algorithm>
#include <sstream>

#include "GatewayService.h"
#include "LocalServicesReply.h"
#include "Log.h"
#include "pClientServices.h"
#include "pWebService.h"

namespace {

constexpr const char* kResourceError = "Gateway Services installed as resources cannot be edited.";
constexpr const char* kChangeError = "Error making changes to Gateway Service.";

// An absent list parameter arrives as empty text, and then the list is left as it is.
void ReadPorts(const std::string& text, PortPairList& list) {
    if (text.empty()) return;
    std::istringstream in(text);
    in >> list;
}

}  // namespace

// Ownership is granted without looking at the arguments, so a handler has to call this after its
// own IsAuth test. The handlers use the returned object to carry an error text to
// GetLocalServicesReply.
pWebService::remoteAccess pWebService::CheckRemoteAccess(mg_connection*, const Request*, const tav::IPAddr&) {
    // Only requests that passed the token check get here: they come from the services' owner.
    remoteAccess access;
    access.isOwner = true;
    return access;
}

// The services are read afresh at this point, so it has to be called after the change. A refused
// change gets the same list together with an error, which lets a client redraw from a single kind
// of answer.
std::string pWebService::GetLocalServicesReply(const remoteAccess& access) {
    LocalServicesReply reply;
    GatewayService::GetAllServices(reply.services);
    reply.isOwner = access.isOwner;
    if (!access.error.empty()) reply.mError = access.error;
    std::string out;
    reply.PackJSON(out);
    return out;
}

// Brings a domain of one to four labels to three. "olvesta" becomes "*.*.olvesta", "acme.olvesta"
// becomes "*.acme.olvesta", and "mac1.ann.acme.olvesta" loses its first label and becomes
// "ann.acme.olvesta". Three labels, more than four, and an empty text are returned unchanged.
// Adding and removing both go through here, so the same input leads to the same entry.
std::string pWebService::WidenAccessDomain(const std::string& domain) {
    // Labels are counted as dots plus one; the empty text is handled apart, or it would count as
    // one label and become a bare wildcard pattern.
    const size_t labels = domain.empty() ? 0 : static_cast<size_t>(std::count(domain.begin(), domain.end(), '.')) + 1;
    if (labels == 1) return "*.*." + domain;
    if (labels == 2) return "*." + domain;
    if (labels == 4) return domain.substr(domain.find('.') + 1);
    return domain;
}

std::string pWebService::ProcessGetLocalServices(mg_connection* connection, const Request* request,
                                                 const tav::IPAddr& client, void*) {
    WebValidation v(connection, request, true);
    if (!v.IsAuth(request)) return AccessRefusal();
    return GetLocalServicesReply(CheckRemoteAccess(connection, request, client));
}

// Adds or changes one gateway service from single ports, port lists or both. The service is put
// together first, then the token and the parameters are checked, and only after that is it handed
// to client services.
std::string pWebService::ProcessSetLocalService(mg_connection* connection, const Request* request,
                                                const tav::IPAddr& client, void*) {
    WebValidation v(connection, request, true);
    std::string name, udpMapped, udpTarget, tcpMapped, tcpTarget, targetIp, serviceType, sdn;
    unsigned short mappedUdp = 0, targetUdp = 0, mappedTcp = 0, targetTcp = 0;
    bool vpnOnly = false, allowAll = false;
    v.GetStr("serviceName", name, "", true);
    // A mapped port starts at 1, which leaves 0 free to mean "not given" in the tests further
    // down; a target port may be 0.
    const bool hasMappedUdp = v.GetUInt16("mappedUdpPort", mappedUdp, 1, 65535, 0, false);
    const bool hasTargetUdp = v.GetUInt16("targetUdpPort", targetUdp, 0, 65535, 0, false);
    const bool hasMappedTcp = v.GetUInt16("mappedTcpPort", mappedTcp, 1, 65535, 0, false);
    const bool hasTargetTcp = v.GetUInt16("targetTcpPort", targetTcp, 0, 65535, 0, false);
    const bool hasUdpMapped = v.GetStr("udpMappedPortList", udpMapped, "", false);
    const bool hasUdpTarget = v.GetStr("udpTargetPortList", udpTarget, "", false);
    const bool hasTcpMapped = v.GetStr("tcpMappedPortList", tcpMapped, "", false);
    const bool hasTcpTarget = v.GetStr("tcpTargetPortList", tcpTarget, "", false);
    // At least one complete pair of mapped and target is needed, for UDP or TCP, as single ports
    // or as lists. The inner checks pass false because a missing pair is no error by itself; the
    // outermost passes true. mappedTcpPort with targetTcpPort is enough, while mappedUdpPort alone
    // is not.
    v.CheckOr(v.CheckOr(v.CheckAnd(hasMappedUdp, hasTargetUdp, false), v.CheckAnd(hasMappedTcp, hasTargetTcp, false),
                        false),
              v.CheckOr(v.CheckAnd(hasUdpMapped, hasUdpTarget, false), v.CheckAnd(hasTcpMapped, hasTcpTarget, false),
                        false),
              true);
    v.GetStr("targetIp", targetIp, "", true);
    v.GetBool("vpnOnly", vpnOnly, false, false);
    v.GetBool("allowAll", allowAll, false, false);
    v.GetLowerStr("serviceType", serviceType, "none", false);
    v.GetStr("sdn", sdn, "", true);

    // A local object filled from values not yet validated; it has no effect outside this method
    // until AddGatewayService is called below.
    GatewayService service;
    service.mServiceName = name;
    ReadPorts(udpMapped, service.mMappedUdpPorts);
    ReadPorts(udpTarget, service.mTargetUdpPorts);
    ReadPorts(tcpMapped, service.mMappedTcpPorts);
    ReadPorts(tcpTarget, service.mTargetTcpPorts);
    // A single port is stored as a range of one, so 8080 becomes the pair 8080 to 8080. It is
    // appended after the ports read from the lists, and the mapped and target lists grow together.
    if (mappedUdp != 0) {
        service.mMappedUdpPorts.emplace_back(mappedUdp, mappedUdp);
        service.mTargetUdpPorts.emplace_back(targetUdp, targetUdp);
    }
    if (mappedTcp != 0) {
        service.mMappedTcpPorts.emplace_back(mappedTcp, mappedTcp);
        service.mTargetTcpPorts.emplace_back(targetTcp, targetTcp);
    }
    service.mTargetIp = targetIp;
    (void)service.GetTargetIPAddr();
    service.mVpnOnly = vpnOnly;
    service.mAllowAll = allowAll;
    service.mServiceType = serviceType;
    // A service built from a request is marked as not being a resource; names that already belong
    // to a resource are turned away below.
    service.mIsResouce = false;
    service.AddOwner(SecureName(sdn));

    if (!v.IsAuth(request)) return AccessRefusal();
    std::string out;
    if (!v.Validate(out)) return out;
    // The tests run in order and the first that fails sets the message: no owner, then a resource,
    // then a change that client services refused. Because they are chained, a resource's name does
    // not reach AddGatewayService.
    remoteAccess access = CheckRemoteAccess(connection, request, client);
    if (sdn.empty())
        access.error = "Owner not provided.";
    else if (GatewayService::IsResource(name))
        access.error = kResourceError;
    else if (!pClientServices::AddGatewayService(service, SecureName(sdn)))
        access.error = kChangeError;
    return GetLocalServicesReply(access);
}

namespace {

// Common body of the add and remove commands, which differ in the final call alone. It reads its
// parameters through the caller's validation object, so parameter errors are collected there and
// reported by Validate before anything changes.
std::string AccessChange(pWebService::WebValidation& v, mg_connection* connection,
                         const WebServer::Request* request, const tav::IPAddr& client, bool add) {
    std::string name, domain, sdn;
    v.GetStr("serviceName", name, "", true);
    v.GetStr("domain", domain, "", true);
    v.GetStr("sdn", sdn, "", true);
    // Widened for removal as well: access added for "acme.olvesta" is stored as "*.acme.olvesta",
    // and removing it by the short form has to look for that same text.
    domain = pWebService::WidenAccessDomain(domain);
    if (!v.IsAuth(request)) return pWebService::AccessRefusal();
    std::string out;
    if (!v.Validate(out)) return out;
    pWebService::remoteAccess access = pWebService::CheckRemoteAccess(connection, request, client);
    // Access lists of services installed as resources are fixed here too; the request is answered
    // with the list and the error.
    if (GatewayService::IsResource(name)) {
        access.error = kResourceError;
    } else {
        const bool changed = add ? pClientServices::AddGatewayServiceAccess(name, DomainName(domain))
                                 : pClientServices::RemoveGatewayServiceAccess(name, DomainName(domain));
        if (!changed) access.error = kChangeError;
    }
    return pWebService::GetLocalServicesReply(access);
}

}  // namespace

std::string pWebService::ProcessAddLocalServiceAccess(mg_connection* connection, const Request* request,
                                                      const tav::IPAddr& client, void*) {
    WebValidation v(connection, request, true);
    return AccessChange(v, connection, request, client, true);
}

std::string pWebService::ProcessRemoveLocalServiceAccess(mg_connection* connection, const Request* request,
                                                         const tav::IPAddr& client, void*) {
    WebValidation v(connection, request, true);
    return AccessChange(v, connection, request, client, false);
}

// Removes a service by name on behalf of the given owner. As with the other changes, a resource is
// refused before client services are asked, and the reply lists what is left.
std::string pWebService::ProcessRemoveLocalService(mg_connection* connection, const Request* request,
                                                   const tav::IPAddr& client, void*) {
    WebValidation v(connection, request, true);
    std::string name, sdn;
    v.GetStr("serviceName", name, "", true);
    v.GetStr("sdn", sdn, "", true);
    logger.Write(Log::ERR, "REMOVELOCALSERVICE %s", name.c_str());
    if (!v.IsAuth(request)) return AccessRefusal();
    std::string out;
    if (!v.Validate(out)) return out;
    remoteAccess access = CheckRemoteAccess(connection, request, client);
    if (GatewayService::IsResource(name))
        access.error = kResourceError;
    else if (!pClientServices::RemoveGatewayService(name, SecureName(sdn)))
        access.error = kChangeError;
    return GetLocalServicesReply(access);
}
