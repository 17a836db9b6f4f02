/*
 * Gives each test an empty gateway-service registry and a host that notes withdrawals. SetUp
 * clears the static registry before registering the host. TearDown unregisters the host while it
 * is still alive, then clears the registry again, so neither entries nor a dangling pointer reach
 * the next test. Withdrawals are logged and then passed on to the registry, so a test can check
 * both the request and its effect.
 */
#pragma once
// A clean registry in a home of its own for every test, and a stand-in for the client services
// that records the withdrawals it is asked for and knows a fixed set of identities.

#include "GatewayService.h"
#include "GatewayServiceHost.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

class FakeClientServices : public GatewayServiceHost {
public:
    void RemoveGatewayServiceOwner(const std::string& name, const SecureName& owner) override {
        withdrawals.emplace_back(name, owner);
        GatewayService::RemoveServiceOwner(name, owner);
    }
    bool IsAnIdentity(const SecureName& name) override { return identities.count(name) != 0; }

    std::vector<std::pair<std::string, std::string>> withdrawals;
    std::set<SecureName> identities;
};

class GatewayServiceFixture : public ::testing::Test {
protected:
    void SetUp() override {
        GatewayService::gGatewayServices.clear();
        GatewayService::SetHost(&host);
    }
    void TearDown() override {
        GatewayService::SetHost(nullptr);
        GatewayService::gGatewayServices.clear();
    }

    static GatewayService Service(const std::string& name, unsigned short tcp, const std::string& owner,
                                  const std::string& pattern = "") {
        GatewayService s;
        s.mServiceName = name;
        // A single port is a pair with equal ends: 222 becomes {222, 222}.
        s.mMappedTcpPorts = {{tcp, tcp}};
        s.mTargetTcpPorts = {{22, 22}};
        s.mTargetIp = "192.168.1.9";
        s.mServiceType = "ssh";
        s.mOwners.insert(SecureName(owner));
        if (!pattern.empty())
            s.mDomains.insert(DomainName(pattern));
        return s;
    }
    static std::set<std::string> Names() {
        std::set<std::string> names;
        for (const auto& [name, service] : GatewayService::gGatewayServices)
            names.insert(name);
        return names;
    }
    std::string FileOf(const std::string& name) const { return GatewayService::ConfigFolder() + "/" + name; }
    static bool Exists(const std::string& path) {
        struct stat st {};
        // lstat does not follow links, so a symbolic link counts as existing even when its target
        // is missing.
        return ::lstat(path.c_str(), &st) == 0;
    }

    testsupport::TempHome home;
    FakeClientServices host;
};
