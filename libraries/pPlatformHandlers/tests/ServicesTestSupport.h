#pragma once
// What the identity tests share: a home and settings file of their own for every test, a
// connect-server host that counts the sockets the records remove, and one that hands out a
// single account socket and records what is sent on it.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BaseMessage.h"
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
    // The account has no socket: nothing to hand out, log in or send on.
    pCSSocket* GetSocket(const SecureName&) override { return nullptr; }
    void ReleaseSocket(pCSSocket*) override {}
    bool SendMessage(pCSSocket*, const BaseMessage&) override { return false; }
    bool IsLoggedIn(pCSSocket*) override { return false; }
    void SendUpdateClientCache(pCSSocket*, const SecureName&, bool) override {}
    int Removed(const std::string& name) {
        std::lock_guard<std::mutex> g(mMutex);
        auto it = mRemoved.find(SecureName(name));
        return it == mRemoved.end() ? 0 : it->second;
    }

private:
    std::mutex mMutex;
    std::map<SecureName, int> mRemoved;
};

// The connect-server manager with at most one socket (an opaque token; a record never looks
// inside one): it checks that every reference taken is given back and keeps a copy of every
// message of type T sent on it.
template <class T>
class TokenSocketHost : public IdentityConnectHost {
public:
    void RemoveSocket(const SecureName&) override {}
    bool IsConnected(const SecureName&) override { return mHasSocket; }
    pCSSocket* GetSocket(const SecureName&) override {
        std::lock_guard<std::mutex> g(mMutex);
        if (!mHasSocket) return nullptr;
        ++mReferences;
        return Token();
    }
    void ReleaseSocket(pCSSocket* socket) override {
        std::lock_guard<std::mutex> g(mMutex);
        EXPECT_EQ(socket, Token());
        --mReferences;
    }
    bool SendMessage(pCSSocket* socket, const BaseMessage& message) override {
        std::lock_guard<std::mutex> g(mMutex);
        EXPECT_EQ(socket, Token());
        mSentTypes.push_back(message.GetType());
        if (const auto* kept = dynamic_cast<const T*>(&message)) mSent.push_back(std::make_unique<T>(*kept));
        return true;
    }
    void SendUpdateClientCache(pCSSocket* socket, const SecureName& name, bool init) override {
        std::lock_guard<std::mutex> g(mMutex);
        EXPECT_EQ(socket, Token());
        EXPECT_FALSE(init);
        mCacheRequests.push_back(name);
    }
    // The token stands for a socket whose login has not been acknowledged.
    bool IsLoggedIn(pCSSocket*) override { return false; }
    pCSSocket* Token() { return reinterpret_cast<pCSSocket*>(&mTokenStorage); }

    bool mHasSocket = true;
    int mReferences = 0;
    std::vector<int> mSentTypes;
    std::vector<std::unique_ptr<T>> mSent;
    std::vector<SecureName> mCacheRequests;

private:
    std::mutex mMutex;
    int mTokenStorage = 0;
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
