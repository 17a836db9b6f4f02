// The manager's reconnect check on sockets that never dialled: which it keeps (still connecting,
// or within the back-off of their name) and which it closes and reopens.

#include <gtest/gtest.h>

#include "AppState.h"
#include "BaseThread.h"
#include "CSSocketManager.h"
#include "LinkParams.h"
#include "Log.h"
#include "LogCapture.h"
#include "MutexLocker.h"
#include "TestSupport.h"
#include "pCSSocket.h"
#include "ConnectLinkHost.h"
#include "pPlatformService.h"

#include <atomic>
#include <thread>

namespace {

TEST(ReconnectCheck, ASocketStaysWhileConnectingOrBackingOffAndIsReplacedAfterwards) {
    const Log::LOG_LEVEL old = logger.GetLogLevel();
    logger.SetLogLevel(Log::INFO, false);
    // The reopen tasks find the process stopping and open nothing.
    AppState::SetStopping(true);
    const struct {
        const char* name;
        int state;
        uint32_t failures;  // 0: no entry
        long long createdSecsAgo;
        bool kept;
    } cases[] = {
        {"lost, fourth failure, 1 s old", SslSocket::SSL_CLOSING_SOCKET, 4, 1, true},
        {"lost, fourth failure, 3 s old", SslSocket::SSL_CLOSING_SOCKET, 4, 3, false},
        {"lost, fifth failure, 3 s old", SslSocket::SSL_CLOSING_SOCKET, 5, 3, true},
        {"connecting, 2 s old", SslSocket::SSL_SOCKET_CONNECTING, 0, 2, true},
        {"connecting, 9 s old", SslSocket::SSL_SOCKET_CONNECTING, 0, 9, false},
    };
    const std::string name = "laptop.alice.acme.tcom";
    const BasicCrypto::AccountId account("alice@acme.tcom", "us", "org1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pCSSocket::ZeroAllConnectFailures();
        if (c.failures != 0) {
            MutexLocker lock(&pCSSocket::gConnectFailuresMutex);
            pCSSocket::gConnectFailures[SecureName(name)] = c.failures;
        }
        CSSocketManager manager;
        auto* socket = new pCSSocket(false, false, LinkParams(name, 0, "connect.acme.tcom", nullptr));
        socket->GetInstance();  // the test's own reference
        socket->GetInstance();  // the manager's
        socket->SetState(c.state);
        socket->mConnectTime = TimeClass(-c.createdSecsAgo);
        manager.mSockets.insert_or_assign(account, socket);
        manager.mRegisteredNames.insert_or_assign(SecureName(name), account);
        manager.mRegisteredAccounts[account].insert(SecureName(name));
        LogCapture log;
        manager._CheckForReconnect();
        EXPECT_EQ(manager.mSockets.at(account), c.kept ? socket : nullptr);
        EXPECT_EQ(log.Count(Log::EVENT, "CSSocketManager::_CheckForReconnect - calling OpenSocket\\(laptop.alice.acme.tcom\\)"),
                  c.kept ? 0 : 1);
        EXPECT_EQ(log.Count(Log::EVENT, "CSSocketManager::_CheckForReconnect: Need to reconnect \\[laptop.alice.acme.tcom\\].*"),
                  c.kept ? 0 : 1);
        // The registered names stay either way.
        EXPECT_TRUE(manager.IsRegistered(SecureName(name)));
        socket->CloseSocket();
        BaseThread::ReleaseInstance(socket, "");
    }
    pCSSocket::ZeroAllConnectFailures();
    // Give the reopen tasks their turn while the process still counts as stopping (a late one
    // finds no certificate of the name here and opens nothing either).
    BaseThread::ThreadSleep(500);
    AppState::SetStopping(false);
    logger.SetLogLevel(old, false);
}

// Chooses the local name it is given.
class ChoosingHost : public ConnectLinkHost {
public:
    bool GetIdentityForPeer(const DomainName&, SecureName&) override { return true; }
};

TEST(WaitForStartAndConnect, ALockedManagerLetsTheCallerGoOnAndAnUnconnectedNameTimesOut) {
    const Log::LOG_LEVEL old = logger.GetLogLevel();
    logger.SetLogLevel(Log::INFO, false);
    ChoosingHost host;
    ConnectLinkHost::Set(&host);
    pPlatformService::bRunning = true;
    pPlatformService::gPlatformReady = true;
    CSSocketManager manager;
    SecureName local("laptop.alice.acme.tcom");
    LogCapture log;
    {
        // Another thread holds the manager lock: the caller does not wait for it.
        std::atomic<bool> held{false}, release{false};
        std::thread holder([&] {
            manager.Lock().Lock();
            held = true;
            while (!release) BaseThread::ThreadSleep(10);
            manager.Lock().Unlock();
        });
        ASSERT_TRUE(testsupport::WaitFor([&] { return held.load(); }, 10000));
        EXPECT_TRUE(manager.WaitForStartAndConnect(2000, "pc.bob.acme.tcom", local));
        release = true;
        holder.join();
    }
    EXPECT_EQ(log.Count(Log::INFO, "pClientServices::WaitForStartAndConnect \\[laptop.alice.acme.tcom\\] Okay to connect.*"), 1);
    // Free lock, but the name has no link: the caller's limit ends the wait.
    EXPECT_FALSE(manager.WaitForStartAndConnect(300, "pc.bob.acme.tcom", local));
    EXPECT_EQ(log.Count(Log::ERR, "pClientServices::WaitForStartAndConnect \\[laptop.alice.acme.tcom\\] Timed out waiting for CSocket"), 1);
    pPlatformService::bRunning = false;
    pPlatformService::gPlatformReady = false;
    ConnectLinkHost::Set(nullptr);
    logger.SetLogLevel(old, false);
}

}  // namespace
