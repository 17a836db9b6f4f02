/*
 * Takes VPN connection requests from many threads and carries them out on one. AddConnection makes
 * the thread on first use and queues on the caller's thread; ThreadIterate takes requests from the
 * front, first tries to let a live link carry the pair, then asks the tunnel services, and reports
 * a refusal. mQueue keeps the order and mQueued the same requests for the duplicate test, so the
 * two must change together under mMutex. That mutex is released while a request is carried out.
 */
#include "ConnectionStartThread.h"

#include "BasePacketIntercept.h"
#include "CertStore.h"
#include "CertificateInfo.h"
#include "Log.h"
#include "MutexLocker.h"
#include "SIEM_Connection_Exception.h"
#include "SIEMlog.h"
#include "TunnelServices.h"
#include "VpnNatResults.h"
#include "UUID.h"
#include "VpnConnectionError.h"

ConnectionStartThread* ConnectionStartThread::mSingleton = nullptr;
Mutex ConnectionStartThread::mSingletonMutex;

void ConnectionStartThread::AddConnection(const Request& request) {
    ConnectionStartThread* thread;
    {
        // The lock covers the test and the creation together, so two first callers cannot make two
        // threads. It ends before the queuing step, so mSingletonMutex is not held while mMutex is
        // awaited.
        MutexLocker lock(&mSingletonMutex);
        if (mSingleton == nullptr) {
            mSingleton = new ConnectionStartThread();
            // The thread lives as long as the process: this reference is never given back.
            mSingleton->GetInstance();
            mSingleton->Start();
        }
        thread = mSingleton;
    }
    thread->_AddConnection(request);
}

ConnectionStartThread* ConnectionStartThread::GetSingleton() {
    MutexLocker lock(&mSingletonMutex);
    return mSingleton;
}

ConnectionStartThread::~ConnectionStartThread() = default;

std::string ConnectionStartThread::AddressText(const tav::IPAddrPair& pair) {
    const std::string text = "(" + pair.first.GetStr() + " -> " + pair.second.GetStr() + ")";
    // The default pair is known by its text. ThreadIterate uses the empty result as its test for a
    // request that brings no addresses.
    return text == "(0.0.0.0 -> 0.0.0.0)" ? std::string() : text;
}

void ConnectionStartThread::_AddConnection(const Request& request) {
    MutexLocker lock(&mMutex);
    const std::string& local = request.first.first;
    const std::string& peer = request.first.second;
    tav::IPAddrPair saved;
    // Saved addresses replace those of the request, and the duplicate test then looks for the
    // replaced form: two requests for one name pair with different addresses become a single
    // entry.
    if (BasePacketIntercept::GetReconnectVpn(request.first, saved)) {
        const Request reconnect(request.first, saved);
        if (mQueued.count(reconnect) == 0) {
            logger.Write(Log::INFO,
                         "ConnectionStartThread::_AddConnection: Found a reconnect VPN, use the saved IP Address pair "
                         "%s -> %s",
                         local.c_str(), peer.c_str());
            mQueue.push_back(reconnect);
            mQueued.insert(reconnect);
        }
    } else if (mQueued.count(request) == 0) {
        logger.Write(Log::INFO, "ConnectionStartThread::_AddConnection: New VPN for %s -> %s", local.c_str(),
                     peer.c_str());
        mQueue.push_back(request);
        mQueued.insert(request);
    } else {
        logger.Write(Log::INFO, "ConnectionStartThread::_AddConnection: Already working on %s -> %s", local.c_str(),
                     peer.c_str());
    }
    mCondition.Signal(1);
}

size_t ConnectionStartThread::NumQueued() {
    MutexLocker lock(&mMutex);
    return mQueue.size();
}

namespace {

// The refusal as a security event, under the organisation of the local identity.
void LogRefusal(const std::string& local, const std::string& peer) {
    const TimeClass now(0);
    CertificateInfo own(local, 0, CertStore::kMyStore);
    if (own.mOrgShortName.empty()) own.ExtractDescriptionInfo();
    SIEMlogger.Log(SIEM_Connection_Exception(tav::UUID(), now, own.mOrgShortName, local, "0", peer, "0", "0", false,
                                             now, ConnectionStartThread::kRefusedCode,
                                             VpnConnectionError::GetErrorCodeStr(
                                                 static_cast<VpnConnectionError::ErrorCode>(
                                                     ConnectionStartThread::kRefusedCode))));
}

}  // namespace

void ConnectionStartThread::ThreadIterate() {
    // A set-up needs the NAT analysis; a running one is given a moment to complete.
    VpnNatResults* nat = VpnNatResults::Get();
    if (!nat->AnalysisComplete()) nat->WaitForAnalysis(kNatAnalysisWaitMs);
    MutexLocker lock(&mMutex);
    while (!mQueue.empty() && !BaseThread::MyStopFlag()) {
        // A copy, because pop_front destroys the element while the names are still needed below.
        const Request request = mQueue.front();
        mQueue.pop_front();
        // Forgotten before the work starts, so the same request arriving while this one is carried
        // out is queued again and not taken for a duplicate.
        mQueued.erase(request);
        // Callers can go on queuing while the slow calls below run. Both ways back to the loop
        // test must take the lock again, since the test and the pops read the queue.
        lock.Unlock(&mMutex);

        const std::string& local = request.first.first;
        const std::string& peer = request.first.second;
        logger.Write(Log::EVENT, "ConnectionStartThread::ThreadIterate: Requesting %s -> %s %s", local.c_str(),
                     peer.c_str(), AddressText(request.second).c_str());
        // A new link to a peer that already has a live one: that link is asked to carry the
        // pair too, and answers the waiting lookups itself.
        if (AddressText(request.second).empty() && BasePacketIntercept::RequestNewSourceName(request.first, nullptr)) {
            lock.Lock(&mMutex);
            continue;
        }
        if (TunnelServices* services = TunnelServices::Get()) {
            w_in_addr first{}, second{};
            request.second.first.GetIPv4(first);
            request.second.second.GetIPv4(second);
            if (services->RequestReconnect(first, second, local, peer) == TunnelServices::kReconnectRefused) {
                logger.Write(Log::ERR, "ConnectionStartThread::ThreadIterate - VPN connection refused.");
                // The security event first: the waiting queries are answered last.
                LogRefusal(local, peer);
                BasePacketIntercept::VpnRefused(peer, kRefusedCode);
            }
        }
        lock.Lock(&mMutex);
    }
    lock.Unlock(&mMutex);
    // A new request or a stop signals the condition and ends this wait early; otherwise the next
    // pass comes after 10 s.
    mCondition.Wait(kIdleWaitMs, 0);
}

void ConnectionStartThread::StopNextLoop(bool) {
    // The caller's wish to join is not passed on. The stop is asked for before the signal, so that
    // the woken thread finds it.
    BaseThread::StopNextLoop(false);
    mCondition.Signal(1);
}
