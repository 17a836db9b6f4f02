/*
 * Finds out how the NAT in front of this machine maps UDP ports, by sending STUN requests from
 * several sockets to two ports of one server and to an alternate address, then comparing the
 * public ports reported back. DoTest decides whether a test is due; RunTests runs it, with
 * CheckResults turning the replies into status bits, and saves the outcome. The server addresses
 * must be known first, or the test refuses to run. mParamsMutex guards addresses and status,
 * mResultsMutex the replies; where both are needed, mParamsMutex is taken first. RegisterResults
 * publishes the singleton to the VPN set-up.
 */
#include "NatTester.h"

#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <thread>
#include <set>
#include <vector>

#include "AuditMessage.h"
#include "BaseOsUtils.h"
#include "Binary.h"
#include "Log.h"
#include "MutexLocker.h"
#include "RunFunctionThread.h"
#include "Socket.h"
#include "StunUdpSocket.h"
#include "VpnNatResults.h"

namespace {
const char* const kServiceKey = "Software\\Tavoria\\Sorvane Connection\\T-Sorvane Service";
const char* const kLocalStunPortValue = "LocalStunPort";

const char* TF(bool v) { return v ? "true" : "false"; }

void SleepMs(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

TimeClass NowTime() {
    TimeClass t;
    t.SetCurrentTime();
    return t;
}

// The VPN set-up's view of the tester.
class NatTesterResults : public VpnNatResults {
public:
    // The tester is held by plain pointer and must outlive this object.
    explicit NatTesterResults(NatTester* tester) : mTester(tester) {}
    bool AnalysisComplete() override { return mTester->mAnalysisComplete; }
    // Returns at once when the analysis is complete, otherwise after CheckResults signals
    // kAnalysisBit or the time runs out. It does not say which, so the caller has to ask
    // AnalysisComplete afterwards.
    void WaitForAnalysis(unsigned int ms) override {
        if (!mTester->mAnalysisComplete) mTester->mAnalysisCondition.Wait(ms, NatTester::kAnalysisBit);
    }
    std::uint32_t GetNatStatus() override { return NatTester::GetStatus(); }
    std::string GetNatStatusStr() override { return mTester->GetNatStatusStr(); }
    std::uint32_t GetMaxUdpSize() override { return mTester->mMaxUdpSize; }
    tav::IPAddr GetNatPublicAddress() override {
        MutexLocker lock(&mTester->mParamsMutex);
        return mTester->mPublicIp;
    }
    // The source starts with port 0, and its port is reported only when there is a socket: fd -1
    // gives localPort 0. The public address and port are copied whether or not an answer came, so
    // check ok before using them.
    Mapping GetMyMapping(const tav::IPAddr& local, bool force) override {
        IpDestination from(local, 0, IpDestination::kProtocolUdp, "");
        IpDestination mapped;
        const auto [fd, answered] = mTester->GetMyMapping(from, mapped, force);
        Mapping m;
        m.ok = answered;
        m.fd = fd;
        m.localPort = fd == -1 ? 0 : from.mPort;
        m.publicAddress = mapped.GetIp();
        m.publicPort = mapped.mPort;
        return m;
    }

private:
    NatTester* mTester;
};

// Sends one request from its socket and records it for a resend.
void SendAndRecord(StunUdpSocket* socket, const StunBind& bind, const IpDestination& to,
                   std::vector<StunUdpSocket::SendInfo>& sent, Mutex& sentMutex, const char* what) {
    // The bind is recorded together with its socket, so a resend carries the same cookie and its
    // answer still belongs to the same entry of the results.
    socket->SendMessage(bind, to);
    {
        MutexLocker lock(&sentMutex);
        sent.emplace_back(socket, bind, to);
    }
    logger.Write(Log::INFO, "NatTester::RunTest: %s%s:%d", what, to.GetIp().GetStr().c_str(), to.mPort);
}

// The socket must first let go of the message vector and its mutex, as both are locals of
// RunStunTests. The reference taken with GetInstance goes last, because the socket may be deleted
// once it is released.
void CloseTestSocket(StunUdpSocket* socket) {
    socket->PutMessageVector(nullptr, nullptr);
    socket->Detach();
    socket->CloseSocket();
    BaseThread::ReleaseInstance(socket, "");
}
}  // namespace

NatTester* NatTester::mSingleton = nullptr;
Mutex NatTester::mSingletonMutex;

// --- TestResult ---

NatTester::TestResult::TestResult() : sendTime(NowTime()) {}

NatTester::TestResult::TestResult(const TimeClass& send, const tav::IPAddr& lIp, uint16_t lPort,
                                  const tav::IPAddr& sIp, uint16_t sPort)
    : sendTime(send), localIp(lIp), localPort(lPort), serverIp(sIp), serverPort(sPort) {}

// --- Creation and servers ---

NatTester::NatTester() = default;
NatTester::~NatTester() = default;

// A tester made here is separate from the singleton and belongs to the caller. Without
// mIsSingleton set, RegisterResults does nothing for it, so it cannot become the VPN set-up's
// source of results.
NatTester* NatTester::CreateForTest() { return new NatTester(); }

// Unlike GetSingleton, this never creates the tester; it returns null until one has been made.
NatTester* NatTester::Existing() {
    MutexLocker lock(&mSingletonMutex);
    return mSingleton;
}

NatTester* NatTester::GetSingleton() {
    MutexLocker lock(&mSingletonMutex);
    if (mSingleton != nullptr) return mSingleton;
    auto* tester = new NatTester();
    // Must be set before the cache is loaded below, since RegisterResults returns early without
    // it.
    tester->mIsSingleton = true;
    const std::string& hive = BaseOsUtils::GetDefaultHKey();
    unsigned int stored = kLocalStunPort;
    BaseOsUtils::GetRegistryULong(hive, kServiceKey, kLocalStunPortValue, stored, kLocalStunPort);
    // The stored port is brought back to kLocalStunPort when it differs, and the tester uses the
    // constant in either case.
    if (stored != kLocalStunPort) BaseOsUtils::SetRegistryULong(hive, kServiceKey, kLocalStunPortValue, kLocalStunPort);
    tester->mLocalStunPort = kLocalStunPort;
    if (tester->LoadFromCache()) {
        AuditMessage("Stun", NowTime(), "Loaded From Cache", "", "Test Results, NAT Status: " + tester->GetNatStatusStr())
            .LogMessage(auditLogger);
        if (!tester->mNeedsNatTest) tester->RegisterResults();
    } else {
        logger.Write(Log::ERR, "NatTester::LoadFromCache: failed, running NatTest");
    }
    // Set only after the cache has been read, so Existing never hands out a tester that is still
    // being filled.
    mSingleton = tester;
    return tester;
}

NatTester* NatTester::GetSingleton(const tav::IPAddr& serverIp, uint16_t serverTcpPort, uint16_t serverAPort,
                                   uint16_t serverBPort, const tav::IPAddr& altIp, uint16_t altTcpPort,
                                   uint16_t altPort) {
    // GetSingleton() below takes this mutex again on the same thread, so Mutex has to allow
    // relocking by its holder. A tester that exists goes through Update, which refuses incomplete
    // addresses and saves to the cache; a new one goes through Init, which stores what it is
    // given.
    MutexLocker lock(&mSingletonMutex);
    if (mSingleton != nullptr) {
        mSingleton->Update(serverIp, serverTcpPort, serverAPort, serverBPort, altIp, altTcpPort, altPort);
        return mSingleton;
    }
    NatTester* tester = GetSingleton();
    tester->Init(serverIp, serverTcpPort, serverAPort, serverBPort, altIp, altTcpPort, altPort);
    return tester;
}

void NatTester::Init(const tav::IPAddr& serverIp, uint16_t serverTcpPort, uint16_t serverAPort, uint16_t serverBPort,
                     const tav::IPAddr& altIp, uint16_t altTcpPort, uint16_t altPort) {
    {
        MutexLocker lock(&mParamsMutex);
        mServerIp = serverIp;
        mServerTcpPort = serverTcpPort;
        mServerAPort = serverAPort;
        mServerBPort = serverBPort;
        mServerAltIp = altIp;
        mServerAltTcpPort = altTcpPort;
        mServerAltPort = altPort;
    }
    // Results are published once both servers have an address and a UDP port. The TCP ports and
    // the second port do not matter here, though RunStunTests does insist on the second port.
    if (serverIp.IsValid() && serverAPort != 0 && altIp.IsValid() && altPort != 0) RegisterResults();
}

void NatTester::Update(const tav::IPAddr& serverIp, uint16_t serverTcpPort, uint16_t serverAPort,
                       uint16_t serverBPort, const tav::IPAddr& altIp, uint16_t altTcpPort, uint16_t altPort) {
    // One missing value rejects the whole set, so a partial answer never replaces a complete one.
    if (!serverIp.IsValid() || !altIp.IsValid() || serverTcpPort == 0 || serverAPort == 0 || serverBPort == 0 ||
        altTcpPort == 0 || altPort == 0)
        return;
    // Held across both calls, so that no other update comes between setting the values and saving
    // them. Init locks it again on the same thread.
    MutexLocker lock(&mParamsMutex);
    Init(serverIp, serverTcpPort, serverAPort, serverBPort, altIp, altTcpPort, altPort);
    SaveToCache();
}

void NatTester::RegisterResults() {
    if (!mIsSingleton) return;
    static NatTesterResults* registered = nullptr;
    static Mutex registerMutex;
    MutexLocker lock(&registerMutex);
    // Registered once per process and kept from then on; later calls find it in place and change
    // nothing.
    if (registered == nullptr) {
        registered = new NatTesterResults(this);
        VpnNatResults::Set(registered);
    }
}

// --- Status ---

uint16_t NatTester::GetStatus() {
    // Being static, this always answers for the singleton and creates it if there is none yet.
    NatTester* tester = GetSingleton();
    MutexLocker lock(&tester->mParamsMutex);
    return tester->mNatStatus;
}

// Names follow the order of the table and are joined with " & ": endpoint independent plus
// hairpinning gives "NAT_ENDPOINT_INDEPENDENT & NAT_HAIRPINNING". A status of 0 gives an empty
// text, and bits outside the table are left out.
std::string NatTester::StatusText(uint16_t status) {
    static const std::pair<uint16_t, const char*> kNames[] = {
        {NAT_ENDPOINT_INDEPENDENT, "NAT_ENDPOINT_INDEPENDENT"}, {NAT_ADDRESS_DEPENDENT, "NAT_ADDRESS_DEPENDENT"},
        {NAT_PORT_DEPENDENT, "NAT_PORT_DEPENDENT"},             {NAT_PORT_INCREMENTAL, "NAT_PORT_INCREMENTAL"},
        {NAT_HAIRPINNING, "NAT_HAIRPINNING"},                   {NAT_ALG, "NAT_ALG"},
        {NAT_CALLER_PREFERRED, "NAT_CALLER_PREFERRED"}};
    std::string text;
    for (const auto& [bit, name] : kNames) {
        if ((status & bit) == 0) continue;
        if (!text.empty()) text += " & ";
        text += name;
    }
    return text;
}

std::string NatTester::GetNatStatusStr() const {
    MutexLocker lock(&mParamsMutex);
    return StatusText(mNatStatus);
}

// Only the flag changes here. Threads waiting on mAnalysisCondition are woken by CheckResults, not
// by this call.
void NatTester::PutAnalysisComplete(bool complete) {
    logger.Write(Log::INFO, "PutAnalysisComplete (current) %s --> %s (new)", TF(mAnalysisComplete), TF(complete));
    mAnalysisComplete = complete;
}

// --- Tests ---

void NatTester::RunStunTest(bool clearAnalysis) {
    // Cleared before the thread starts, so DoTest finds wasComplete false and cannot skip the
    // test.
    if (clearAnalysis) GetSingleton()->PutAnalysisComplete(false);
    (new RunFunctionThread(&NatTester::DoTest, nullptr, "NatTester::DoTest"))->Start(nullptr);
}

void NatTester::DoTest(char*) {
    NatTester* tester = GetSingleton();
    const bool wasComplete = tester->mAnalysisComplete;
    // Set before the load, so a test is due unless loading the cache clears the flag.
    tester->mNeedsNatTest = true;
    tester->LoadFromCache();
    const bool stale = tester->mTestTimeStamp.GetElapsedSeconds() > kRetestSeconds;
    // The test is skipped only if the cache needs none, an analysis was already complete on entry
    // and the last test is no older than kRetestSeconds.
    if (tester->mNeedsNatTest || !wasComplete || stale) {
        if (tester->RunTests(3, true))
            logger.Write(Log::EVENT, "NatTester: Test finished");
        else
            logger.Write(Log::EVENT, "NatTester: DoTest Analysis did not complete.");
        return;
    }
    logger.Write(Log::EVENT, "NatTester: Skipping test. mNeedsNatTest is [false] Last Test was @ [%s]",
                 tester->mTestTimeStamp.GetDateTime(false).c_str());
}

// The size test, the new time stamp and the save all depend on a completed STUN test; after a
// failure the old stamp stays, so the results keep their age. The save comes last, after the
// values it follows have been set.
bool NatTester::RunTests(unsigned iterations, bool flag) {
    const bool ok = RunStunTests(iterations, flag);
    if (ok) {
        RunUdpSizeTest();
        mNeedsNatTest = false;
        mTestTimeStamp = NowTime();
        SaveToCache();
    }
    return ok;
}

bool NatTester::RunStunTests(unsigned iterations, bool) {
    static Mutex runningTestMutex;
    static std::atomic<int> processing{0};
    logger.Write(Log::INFO, "NatTester::RunTest: _processing: %d", processing.load());
    // A second caller gets false at once and does not wait for the running test. From here on,
    // each return has to unlock and lower the counter itself.
    if (!runningTestMutex.TryLock()) {
        logger.Write(Log::EVENT, "NatTester::RunTest is already running (locked) _processing: %d ", processing.load());
        return false;
    }
    ++processing;
    tav::IPAddr server, alt;
    uint16_t portA = 0, portB = 0, altPort = 0;
    {
        // The test takes several waits, so it works on a copy: an Update in the meantime neither
        // blocks nor mixes old and new servers.
        MutexLocker lock(&mParamsMutex);
        server = mServerIp;
        portA = mServerAPort;
        portB = mServerBPort;
        alt = mServerAltIp;
        altPort = mServerAltPort;
    }
    if (!server.IsValid() || portA == 0 || portB == 0 || !alt.IsValid() || altPort == 0) {
        runningTestMutex.Unlock();
        --processing;
        logger.Write(Log::EVENT,
                     "NatTester::RunTest cannot run now. Unlocked. _processing: [%d] mServerAPort: [%d] mServerBPort: "
                     "[%d] mServerAltPort: [%d] mServerIp.IsValid: [%s], mServerAltIp.IsValid: [%s]",
                     processing.load(), portA, portB, altPort, TF(server.IsValid()), TF(alt.IsValid()));
        return false;
    }
    logger.Write(Log::INFO, "NatTester::RunTest: server: %s portA: %d portB: %d altServer: %s lServerAltPort: %d",
                 server.GetStr().c_str(), portA, portB, alt.GetStr().c_str(), altPort);
    {
        MutexLocker lock(&mResultsMutex);
        mTestResults.clear();
    }
    const int family = (server.mFamily != tav::NetAddr::kFamilyIPv4) ? AF_INET6 : AF_INET;
    std::vector<StunUdpSocket*> sockets;
    std::vector<uint16_t> ports;
    std::vector<StunUdpSocket::SendInfo> sent;
    Mutex sentMutex;
    for (unsigned i = 0; i < iterations; ++i) {
        uint16_t port = 0;
        // A port of the system's choice when the provider has none to give.
        if (!Socket::GetNewPort(port)) port = 0;
        ports.push_back(port);
        auto* socket = new StunUdpSocket(mTestResults, mResultsMutex, port, false, family);
        socket->GetInstance();
        sockets.push_back(socket);
        // Tells the socket where the sent requests are listed; CloseTestSocket takes this back
        // before the list goes out of scope.
        socket->PutMessageVector(&sent, &sentMutex);
        socket->Start();
        SendAndRecord(socket, StunBind(false), IpDestination(server, portA, IpDestination::kProtocolUdp, ""), sent,
                      sentMutex, "NatTester: Sending to ");
        SleepMs(kSendPauseMs);
        SendAndRecord(socket, StunBind(false), IpDestination(server, portB, IpDestination::kProtocolUdp, ""), sent,
                      sentMutex, "NatTester: Sending to ");
        SleepMs(kSendPauseMs);
        SendAndRecord(socket, StunBind(true), IpDestination(alt, altPort, IpDestination::kProtocolUdp, ""), sent,
                      sentMutex, "NatTester: Sending to altIP ");
        SleepMs(kSendPauseMs);
    }
    // Waits once more than it resends: a budget of 2 would mean three waits and two resends. The
    // loop ends early as soon as every request is answered.
    for (int budget = kResendBudget;; --budget) {
        if (WaitOnResults(kReplyWaitMs) || budget == 0) break;
        std::vector<StunUdpSocket::SendInfo> again;
        {
            MutexLocker lock(&mResultsMutex);
            MutexLocker list(&sentMutex);
            for (const auto& info : sent)
                if (!mTestResults[info.bind.mCookie].received) again.push_back(info);
        }
        // Sent from a copy, after both locks have been released.
        for (const auto& info : again) info.socket->SendMessage(info.bind, info.destination);
    }

    // Hairpinning: a request sent to one test socket's public mapping from another socket.
    bool hairpin = false;
    TestResult mappedEntry;
    {
        MutexLocker lock(&mResultsMutex);
        // Takes the first answered entry in cookie order that has a public port. If there is none,
        // the probe is skipped and hairpin stays false.
        for (const auto& [cookie, entry] : mTestResults)
            if (entry.received && entry.natPort != 0) {
                mappedEntry = entry;
                break;
            }
    }
    if (mappedEntry.received) {
        // The probe keeps its results in a map of its own, so its entry does not count among those
        // CheckResults evaluates. The test sockets are still open at this point, because the probe
        // is aimed at the mapping of one of them.
        std::map<uint32_t, TestResult> probeResults;
        Mutex probeMutex;
        uint16_t probePort = 0;
        auto* probe = new StunUdpSocket(probeResults, probeMutex, probePort, false, family);
        probe->GetInstance();
        probe->Start();
        Condition* condition = nullptr;
        StunBind request(false);
        probe->SendMessage(request, IpDestination(mappedEntry.natIp, mappedEntry.natPort, IpDestination::kProtocolUdp, ""),
                           condition);
        for (int i = 0; i < 5 && !hairpin; ++i) {
            // The wait comes before the lock, so the probe can record its reply meanwhile. Five
            // rounds of 100 ms bound it to about half a second.
            if (condition != nullptr) condition->Wait(100, 0);
            MutexLocker lock(&probeMutex);
            hairpin = probeResults[request.mCookie].received;
        }
        CloseTestSocket(probe);
    }

    sent.clear();
    for (size_t i = 0; i < sockets.size(); ++i) {
        CloseTestSocket(sockets[i]);
        // Port 0 was the system's choice and never came from the provider, so there is nothing to
        // give back.
        if (ports[i] != 0) Socket::ReleasePort(ports[i]);
    }
    logger.Write(Log::INFO, "PutAnalysisComplete (current) %s --> %s (new)", TF(mAnalysisComplete), "false");
    mAnalysisComplete = false;
    // Has to be set before CheckResults, which starts the status from 0 and adds the hairpinning
    // bit from this flag.
    mHairpinReached = hairpin;
    CheckResults(iterations);
    runningTestMutex.Unlock();
    --processing;
    logger.Write(Log::EVENT, "NatTester::RunTest - Done. Success [%s]  _processing: [%d]", TF(mAnalysisComplete),
                 processing.load());
    if (mAnalysisComplete) RegisterResults();
    return mAnalysisComplete;
}

unsigned NatTester::GetNumberOfReplies() const {
    MutexLocker lock(&mResultsMutex);
    unsigned n = 0;
    for (const auto& [cookie, entry] : mTestResults)
        if (entry.received) ++n;
    return n;
}

// Looks first and then sleeps in steps of 100 ms, with the lock free while it sleeps. A limit of
// 250 means four looks and three sleeps, 300 ms in all; a limit of 0 is a single look. An empty
// map counts as fully answered.
bool NatTester::WaitOnResults(long long ms) const {
    for (long long waited = 0;; waited += 100) {
        {
            MutexLocker lock(&mResultsMutex);
            bool all = true;
            for (const auto& [cookie, entry] : mTestResults) all = all && entry.received;
            if (all) return true;
        }
        if (waited >= ms) return false;
        SleepMs(100);
    }
}

void NatTester::CheckResults(unsigned iterations) {
    MutexLocker params(&mParamsMutex);
    mNatStatus = 0;
    logger.Write(Log::INFO, "PutAnalysisComplete (current) %s --> %s (new)", TF(mAnalysisComplete), "false");
    mAnalysisComplete = false;
    MutexLocker results(&mResultsMutex);
    const size_t n = mTestResults.size();
    if (mHairpinReached) mNatStatus |= NAT_HAIRPINNING;
    // With fewer entries than sockets there is nothing to judge: the analysis stays incomplete,
    // nobody is signalled, and the status holds the hairpinning bit at most.
    if (n < iterations) return;
    std::set<PortMap> preferred;
    std::map<PortMap, unsigned> counts;
    if (!mTestResults.empty()) mPublicIp = mTestResults.begin()->second.natIp;
    for (const auto& [cookie, entry] : mTestResults) {
        logger.Write(Log::INFO, "NatTester: result %u: local %d -> %s:%d seen as %s:%d received %s bits 0x%02x", cookie,
                     entry.localPort, entry.serverIp.GetStr().c_str(), entry.serverPort, entry.natIp.GetStr().c_str(),
                     entry.natPort, TF(entry.received), entry.natStatus);
        // Results are grouped by local and public port, so a count says how many requests from one
        // socket were seen behind the same public port.
        const PortMap key(entry.localPort, entry.natPort);
        if ((entry.natStatus & NAT_CALLER_PREFERRED) != 0)
            preferred.insert(key);
        else
            ++counts[key];
        mNatStatus |= entry.natStatus;
    }
    // The loop may have added this bit from single entries, so it is settled again here. It is
    // cleared only if the lowest preferred pair also turned up among the ordinary ones.
    if (preferred.empty() || counts.count(*preferred.begin()) == 0)
        mNatStatus |= NAT_CALLER_PREFERRED;
    else
        mNatStatus &= static_cast<uint16_t>(~NAT_CALLER_PREFERRED);
    unsigned one = 0, two = 0, three = 0, four = 0;
    for (const auto& [key, count] : counts) {
        // A public port of 0 means no mapping is known, so such a pair says nothing about the NAT.
        if (key.second == 0) continue;
        if (count == 1) ++one;
        if (count == 2) ++two;
        if (count == 3) ++three;
        if (count == 4) ++four;
    }
    logger.Write(Log::INFO, "NatTester: oneCount: %d twoCount: %d threeCount: %d fourCount: %d iterations: %d", one,
                 two, three, four, iterations);
    // Half is rounded up: 3 iterations need 2. Three sockets whose three ordinary replies each
    // show one public port give three pairs with a count of 3, which passes as endpoint
    // independent.
    const unsigned half = (iterations + 1) / 2;
    if (three + four >= half) mNatStatus |= NAT_ENDPOINT_INDEPENDENT;
    if (four >= half) mNatStatus &= static_cast<uint16_t>(~NAT_CALLER_PREFERRED);
    if (one == iterations && two == 2 * one)
        mNatStatus |= NAT_ADDRESS_DEPENDENT;
    else if (counts.size() == n)
        mNatStatus |= NAT_PORT_DEPENDENT;
    logger.Write(Log::INFO, "PutAnalysisComplete (current) %s --> %s (new)", TF(mAnalysisComplete), "true");
    mAnalysisComplete = true;
    mNeedsNatTest = false;
    // Signalled after the flag is set, so a woken thread finds the analysis complete. Both mutexes
    // are still held, so its request for the status waits until this method returns.
    mAnalysisCondition.Signal(kAnalysisBit);
}
