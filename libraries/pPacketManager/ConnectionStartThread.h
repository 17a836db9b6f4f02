#pragma once
// The queue of VPN connection requests. The DNS server, the tunnel table's reconnects and the
// VPN handshake queue requests here from their own threads; one thread hands them to client
// services (through the tunnel table's services) one at a time, in arrival order. A request
// already queued is not queued again; a VPN being reconnected keeps its saved private
// addresses. A refusal is reported back to the waiting DNS queries and to the security log.

#include <deque>
#include <set>
#include <string>
#include <utility>

#include "BaseThread.h"
#include "Condition.h"
#include "IPAddrPair.h"
#include "Mutex.h"
#include "SecureNamePair.h"

class ConnectionStartThread : public BaseThread {
public:
    using Request = std::pair<SecureNamePair, tav::IPAddrPair>;
    static constexpr unsigned int kIdleWaitMs = 10000;
    // The longest wait of a pass for a NAT analysis in progress.
    static constexpr unsigned int kNatAnalysisWaitMs = 500;
    static constexpr int kRefusedCode = 3;  // NameBlocked

    // Creates and starts the thread on first use, then queues the request.
    static void AddConnection(const Request& request);
    // The thread, once the first request made it; null before.
    static ConnectionStartThread* GetSingleton();

    ~ConnectionStartThread() override;
    std::string GetMyClassName() const override { return "ConnectionStartThread"; }
    void ThreadIterate() override;
    void StopNextLoop(bool join) override;

    // The queuing step, on the caller's thread.
    void _AddConnection(const Request& request);
    // The text of an address pair in the log ("" for the default pair).
    static std::string AddressText(const tav::IPAddrPair& pair);
    size_t NumQueued();

private:
    ConnectionStartThread() = default;

    std::deque<Request> mQueue;
    std::set<Request> mQueued;
    Mutex mMutex;
    Condition mCondition;

    static ConnectionStartThread* mSingleton;
    static Mutex mSingletonMutex;
};
