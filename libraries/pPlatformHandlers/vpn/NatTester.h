#pragma once
// The NAT tester: classifies the address translation in front of the device by sending binding
// requests (StunBind) from fresh local UDP ports to two test servers (two of the relays, handed
// over by the relay locations) and comparing the public endpoints the replies report. It also
// measures the largest datagram that reaches test server 1, hands NAT-mapped UDP sockets to the
// VPN set-up (GetMyMapping) and keeps its results per network in a cache file named after the
// default gateway's hardware address.
//
// A process-wide singleton, created on first use and never deleted. Tests run on the one-shot
// task "NatTester::DoTest" or on the caller's thread, one at a time. The VPN set-up handshake
// reads the results through VpnNatResults, which the tester registers once it has test servers:
// until then no test can run, and the handshake goes on without NAT information instead of
// waiting for an analysis that cannot come.
//
// Locks: mParamsMutex (recursive) before mResultsMutex; a test socket's own mutex before the
// results mutex before its send list's mutex.

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "Condition.h"
#include "IPAddr.h"
#include "IpDestination.h"
#include "Mutex.h"
#include "TimeClass.h"

class Binary;

class NatTester {
public:
    // Status bits.
    static constexpr uint16_t NAT_ENDPOINT_INDEPENDENT = 0x02;
    static constexpr uint16_t NAT_ADDRESS_DEPENDENT = 0x04;
    static constexpr uint16_t NAT_PORT_DEPENDENT = 0x08;
    static constexpr uint16_t NAT_PORT_INCREMENTAL = 0x10;
    static constexpr uint16_t NAT_HAIRPINNING = 0x20;
    static constexpr uint16_t NAT_ALG = 0x40;
    static constexpr uint16_t NAT_CALLER_PREFERRED = 0x80;

    static constexpr uint16_t kLocalStunPort = 29001;
    // The local ports of the binding tests.
    static constexpr uint16_t kFirstTestPort = 3000;
    static constexpr uint16_t kLastTestPort = 4000;
    // Pause after each request of an iteration, waits for the replies and their resends.
    static constexpr unsigned int kSendPauseMs = 100;
    static constexpr long long kReplyWaitMs = 1000;
    static constexpr int kResendBudget = 5;
    // A network tested this long ago (seconds) is tested again even when its NAT is known.
    static constexpr long long kRetestSeconds = 21599;
    // The condition bit of a completed classification.
    static constexpr unsigned int kAnalysisBit = 1;
    // Datagram sizes of the size test, largest first, and the wait for each answer.
    static constexpr uint32_t kTestLengths[3] = {1450, 1250, 1050};
    static constexpr unsigned int kSizeReplyWaitMs = 1000;
    static constexpr uint32_t kIpUdpHeaders = 28;
    // Stored in files written before the TCP ports were.
    static constexpr uint16_t kDefaultTcpPort = 443;

    struct TestResult {
        TestResult();
        TestResult(const TimeClass& sendTime, const tav::IPAddr& localIp, uint16_t localPort,
                   const tav::IPAddr& serverIp, uint16_t serverPort);

        TimeClass sendTime;
        TimeClass replyTime;
        tav::IPAddr localIp;
        uint16_t localPort = 0;
        tav::IPAddr natIp;
        uint16_t natPort = 0;
        tav::IPAddr serverIp;
        uint16_t serverPort = 0;
        bool received = false;
        uint16_t natStatus = 0;
    };
    // (local port, NAT port).
    using PortMap = std::pair<uint16_t, uint16_t>;

    virtual ~NatTester();

    static NatTester* GetSingleton();
    static NatTester* GetSingleton(const tav::IPAddr& serverIp, uint16_t serverTcpPort, uint16_t serverAPort,
                                   uint16_t serverBPort, const tav::IPAddr& altIp, uint16_t altTcpPort,
                                   uint16_t altPort);
    // The singleton when it exists, else null (it is not created).
    static NatTester* Existing();

    void Init(const tav::IPAddr& serverIp, uint16_t serverTcpPort, uint16_t serverAPort, uint16_t serverBPort,
              const tav::IPAddr& altIp, uint16_t altTcpPort, uint16_t altPort);
    void Update(const tav::IPAddr& serverIp, uint16_t serverTcpPort, uint16_t serverAPort, uint16_t serverBPort,
                const tav::IPAddr& altIp, uint16_t altTcpPort, uint16_t altPort);

    static uint16_t GetStatus();
    std::string GetNatStatusStr() const;
    static std::string StatusText(uint16_t status);
    void PutAnalysisComplete(bool complete);

    static void RunStunTest(bool clearAnalysis);
    static void DoTest(char* unused);
    bool RunTests(unsigned iterations, bool flag);
    bool RunStunTests(unsigned iterations, bool flag);
    unsigned GetNumberOfReplies() const;
    bool WaitOnResults(long long ms) const;
    void CheckResults(unsigned iterations);

    // --- Cache file, size test, mapping ---
    void Pack(Binary& out) const;
    // True on failure.
    bool UnPack(Binary& in);
    void SaveToCache();
    bool LoadFromCache();
    // The cache file of the network whose default gateway has this hardware address text.
    static std::string CachePath(const std::string& gatewayMac);
    void RunUdpSizeTest();
    // (descriptor or -1, false only when test server 1 did not answer at all).
    std::pair<int, bool> GetMyMapping(IpDestination& local, IpDestination& mapped, bool force);

    tav::IPAddr mServerIp;
    uint16_t mServerTcpPort = 0;
    uint16_t mServerAPort = 0;
    uint16_t mServerBPort = 0;
    tav::IPAddr mServerAltIp;
    uint16_t mServerAltTcpPort = 0;
    uint16_t mServerAltPort = 0;
    uint16_t mLocalStunPort = kLocalStunPort;
    uint32_t mMaxUdpSize = 0;
    uint16_t mNatStatus = 0;
    bool mAnalysisComplete = false;
    Condition mAnalysisCondition;
    tav::IPAddr mPublicIp;
    bool mNeedsNatTest = false;
    TimeClass mTestTimeStamp;
    mutable Mutex mParamsMutex;
    mutable Mutex mResultsMutex;
    std::map<uint32_t, TestResult> mTestResults;
    // Whether the last test's hairpin probe (a request to one test socket's public mapping)
    // reached that socket; read by the classification.
    bool mHairpinReached = false;

    // For tests: a tester of its own (not the singleton, no settings, no cache read).
    static NatTester* CreateForTest();

private:
    NatTester();
    // Registers the tester's results with the VPN set-up once it has servers.
    void RegisterResults();

    bool mIsSingleton = false;
    static NatTester* mSingleton;
    static Mutex mSingletonMutex;
};
