#pragma once
// What the identity tests share: a home and settings file of their own for every test, and a
// connect-server host that counts the sockets the records remove.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>

#include "BaseOsUtils.h"
#include "IdentityConnectHost.h"
#include "Log.h"
#include "SecureName.h"
#include "TestSupport.h"

namespace servicestest {

class CountingHost : public IdentityConnectHost {
public:
    void RemoveSocket(const SecureName& name) override {
        std::lock_guard<std::mutex> g(mMutex);
        ++mRemoved[name];
    }
    bool IsConnected(const SecureName&) override { return false; }
    int Removed(const std::string& name) {
        std::lock_guard<std::mutex> g(mMutex);
        auto it = mRemoved.find(SecureName(name));
        return it == mRemoved.end() ? 0 : it->second;
    }

private:
    std::mutex mMutex;
    std::map<SecureName, int> mRemoved;
};

// HOME and the settings file point into a temporary folder; INFO lines reach the log listener.
class IdentityTest : public ::testing::Test {
protected:
    void SetUp() override {
        BaseOsUtils::SetDefaultHKey(mHome.Path() + "/settings.ini");
        mOldLevel = logger.GetLogLevel();
        logger.SetLogLevel(Log::INFO, false);
        IdentityConnectHost::Set(&mHost);
    }
    void TearDown() override {
        IdentityConnectHost::Set(nullptr);
        logger.SetLogLevel(mOldLevel, false);
        BaseOsUtils::SetDefaultHKey("");
    }

    testsupport::TempHome mHome;
    CountingHost mHost;
    Log::LOG_LEVEL mOldLevel = Log::ERR;
};

}  // namespace servicestest
