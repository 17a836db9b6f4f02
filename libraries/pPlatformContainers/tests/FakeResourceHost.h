#pragma once
// A stand-in for the client services' side of resource groups: registers and removes services
// in the real registry, records every call and report, fails the services it is told to, and
// knows a fixed set of identities.

#include "GatewayService.h"
#include "ResourceGroupHost.h"
#include "UpdateGateway.h"

#include <set>
#include <string>
#include <vector>

class FakeResourceHost : public ResourceGroupHost {
public:
    bool AddGatewayService(const GatewayService& service, const SecureName& identity) override {
        calls.push_back("add " + service.mServiceName);
        if (failOn.count(service.mServiceName) != 0)
            return false;
        return GatewayService::AddService(service, identity);
    }
    bool RemoveGatewayService(const std::string& name, const SecureName& owner) override {
        calls.push_back("remove " + name + " " + std::string(owner));
        GatewayService out;
        return GatewayService::RemoveService(name, owner, out);
    }
    bool AddGatewayServiceAccess(const std::string& name, const DomainName& pattern) override {
        calls.push_back("grant " + name + " " + std::string(pattern));
        return GatewayService::AddServiceAccess(name, pattern);
    }
    bool SendUpdateGatewayMsg(const SecureName& identity, UpdateGateway::StatusEnum status,
                              const std::string& group) override {
        reports.push_back(std::string(identity) + " " + UpdateGateway::StatusToString(status) + " " + group);
        return reportsGoThrough;
    }
    bool IsAnIdentity(const SecureName& name) override { return identities.count(name) != 0; }
    void GetIdentityNames(std::set<SecureName>& out) override { out = identities; }

    std::vector<std::string> calls;
    std::vector<std::string> reports;
    std::set<std::string> failOn;
    std::set<SecureName> identities;
    bool reportsGoThrough = true;
};
