// The connection-start queue: requests go to client services (here the tunnel table's doubled
// services) one at a time, duplicates are queued once, a VPN being reconnected keeps its saved
// addresses and a refusal reaches the waiting DNS queries.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "BasePacketIntercept.h"
#include "ConnectionStartThread.h"
#include "InterceptTestSupport.h"
#include "Log.h"
#include "LogCapture.h"
#include "MutexLocker.h"
#include "TestSupport.h"

using namespace intercepttest;

namespace {

// Services whose first request waits at a gate, so that the test can queue behind it.
class GatedServices : public FakeServices {
public:
    int RequestReconnect(w_in_addr local, w_in_addr remote, const std::string& localName,
                         const std::string& remoteName) override {
        {
            std::unique_lock<std::mutex> lock(gateMutex);
            ++entered;
            gateChanged.notify_all();
            gateChanged.wait(lock, [&] { return open; });
        }
        tav::IPAddr l, r;
        l.PutIPv4(local);
        r.PutIPv4(remote);
        {
            std::lock_guard<std::mutex> lock(mutex);
            addresses.push_back(l.GetStr() + "-" + r.GetStr());
        }
        return FakeServices::RequestReconnect(local, remote, localName, remoteName);
    }
    void WaitEntered(int n) {
        std::unique_lock<std::mutex> lock(gateMutex);
        gateChanged.wait(lock, [&] { return entered >= n; });
    }
    void Open() {
        std::lock_guard<std::mutex> lock(gateMutex);
        open = true;
        gateChanged.notify_all();
    }

    std::mutex gateMutex;
    std::condition_variable gateChanged;
    int entered = 0;
    bool open = false;
    std::vector<std::string> addresses;
};

ConnectionStartThread::Request Req(const std::string& local, const std::string& peer, const std::string& a = "",
                                   const std::string& b = "") {
    tav::IPAddrPair pair;
    if (!a.empty()) pair = tav::IPAddrPair(Ip(a), Ip(b), MacAddress());
    return {SecureNamePair(SecureName(local), SecureName(peer)), pair};
}

class ConnectionStartQueue : public ::testing::Test {
protected:
    // The thread would outlive the process's statics: it is stopped before the process ends.
    static void TearDownTestSuite() {
        if (ConnectionStartThread* thread = ConnectionStartThread::GetSingleton()) {
            thread->StopNextLoop(false);
            testsupport::WaitFor([&] { return !BaseThread::IsRunning(thread); }, 20000);
        }
    }
    void SetUp() override {
        logger.SetLogLevel(Log::INFO, false);
        TunnelServices::Set(&services);
    }
    void TearDown() override {
        services.Open();
        if (ConnectionStartThread* thread = ConnectionStartThread::GetSingleton())
            testsupport::WaitFor([&] { return thread->NumQueued() == 0; }, 10000);
        TableScope::Reset();
        TunnelServices::Set(nullptr);
        logger.SetLogLevel(Log::NONE, false);
    }
    testsupport::TempHome home;
    GatedServices services;
};

}  // namespace

TEST_F(ConnectionStartQueue, DuplicatesAreQueuedOnceAndRequestsGoOutInOrder) {
    LogCapture log;
    ConnectionStartThread::AddConnection(Req("desk.alice.acme.tav", "first.bob.acme.tav"));
    services.WaitEntered(1);  // the thread now waits inside the first request
    ConnectionStartThread::AddConnection(Req("desk.alice.acme.tav", "pc.bob.acme.tav"));
    ConnectionStartThread::AddConnection(Req("desk.alice.acme.tav", "pc.bob.acme.tav"));
    // The same names with other addresses are another request.
    ConnectionStartThread::AddConnection(Req("desk.alice.acme.tav", "pc.bob.acme.tav", "100.72.0.1", "100.72.9.9"));
    EXPECT_EQ(ConnectionStartThread::GetSingleton()->NumQueued(), 2u);
    services.Open();
    ASSERT_TRUE(testsupport::WaitFor([&] { return services.Copy(services.reconnects).size() == 3; }, 10000));
    EXPECT_EQ(services.Copy(services.reconnects),
              (std::vector<std::string>{"desk.alice.acme.tav>first.bob.acme.tav", "desk.alice.acme.tav>pc.bob.acme.tav",
                                        "desk.alice.acme.tav>pc.bob.acme.tav"}));
    EXPECT_EQ(services.Copy(services.addresses),
              (std::vector<std::string>{"0.0.0.0-0.0.0.0", "0.0.0.0-0.0.0.0", "100.72.0.1-100.72.9.9"}));
    EXPECT_EQ(log.Count(Log::INFO, ".*Already working on desk.alice.acme.tav -> pc.bob.acme.tav.*"), 1);
    // The address text is left out for a new VPN's default pair.
    EXPECT_EQ(log.Count(Log::EVENT, ".*Requesting desk.alice.acme.tav -> first.bob.acme.tav $"), 1);
    EXPECT_EQ(log.Count(Log::EVENT, ".*Requesting desk.alice.acme.tav -> pc.bob.acme.tav \\(100.72.0.1 -> 100.72.9.9\\)$"),
              1);
}

TEST_F(ConnectionStartQueue, AReconnectKeepsItsSavedAddressesAndARefusalReachesTheWaitingQueries) {
    services.Open();
    services.reconnectAnswer = TunnelServices::kReconnectRefused;
    {
        MutexLocker lock(&BasePacketIntercept::reconnectVpnListMutex);
        BasePacketIntercept::reconnectVpnList.emplace(
            SecureNamePair(SecureName("desk.alice.acme.tav"), SecureName("nas.bob.acme.tav")),
            tav::IPAddrPair(Ip("100.72.0.5"), Ip("100.72.9.5"), MacAddress()));
    }
    ConnectionStartThread::AddConnection(Req("desk.alice.acme.tav", "nas.bob.acme.tav", "100.72.0.7", "100.72.9.7"));
    ASSERT_TRUE(testsupport::WaitFor([&] { return services.Copy(services.callBacks).size() == 1; }, 10000));
    EXPECT_EQ(services.Copy(services.addresses), std::vector<std::string>{"100.72.0.5-100.72.9.5"});
    // Refused: the DNS side hears of it with NameBlocked.
    EXPECT_EQ(services.Copy(services.callBacks), std::vector<std::string>{"nas.bob.acme.tav=0.0.0.0/3"});
}
