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
    AppState::SetStopping(false);
    logger.SetLogLevel(old, false);
}

}  // namespace
