#pragma once
// What the app refresh of a server product needs beyond the registry client and the resource
// groups: the server identity's certificate, its sign-in, the enrolment of a per-domain identity,
// handing an enrolled identity to the client services, and waking the service host's server
// thread. The client services register themselves with GatewayService::SetVendraRefreshHost;
// without a host a refresh fails before it asks the registry anything.

#include <string>

class CertificateInfo;
class SecureName;

class VendraRefreshHost {
public:
    virtual ~VendraRefreshHost() = default;
    // The identity's certificate of "Tavoria-My", its description fields (region, org id and
    // short name) read; false when there is none.
    virtual bool LoadIdentityCertificate(const SecureName& identity, CertificateInfo& out) = 0;
    // Signs the identity in at the registry host with its certificate: 200 and a fresh access
    // token, else the status and the reason given.
    virtual int AuthenticateSdn(const SecureName& identity, const std::string& registryHost, std::string& token,
                                std::string& reason) = 0;
    // Enrols name with the account of the token, on behalf of the identity of cert, taking the
    // server time from the sign-in reply: 0 on success, else a registry error code.
    virtual int ActivateName(const CertificateInfo& cert, const SecureName& name, const std::string& token) = 0;
    // Clears the new identity's cached parameters, adds it to the client services and starts its
    // metadata collection.
    virtual void StartActivatedIdentity(const SecureName& name) = 0;
    // Signals bit 1 of the service host's server-thread condition.
    virtual void SignalServerThread() = 0;
};
