/*
 * Sends binding requests, pairs the replies with them by cookie, and answers the requests and
 * health probes of others. SendMessage enters a request in the owner's result map before the
 * datagram goes out. On the receiving side HandleRaw unpacks a datagram, HandleMessage passes it
 * on by type, and HandleStunReply completes the map entry and may send a second request to an
 * alternate port. The result map and the retry list are reached through pointers that Detach and
 * PutMessageVector change under locks.
 */
#include "StunUdpSocket.h"

#include <cstring>
#include <memory>

#include "BaseMessage.h"
#include "BaseOsUtils.h"
#include "Binary.h"
#include "Log.h"
#include "MutexLocker.h"
#include "NetworkAdapter.h"
#include "OsUtils.h"
#include "StunReply.h"
#include "ThreadPool.h"
#include "mtype.h"

namespace {
TimeClass NowTime() {
    TimeClass t;
    t.SetCurrentTime();
    return t;
}

const char* const kSettingsKey = "Software\\Tavoria\\Sorvane Connection";
const char* const kNagiosRequestValue = "NagiosRequest";
const char* const kNagiosSrcIpValue = "NagiosSrcIp";

// Serialises every hand-over of a send list.
Mutex& MethodMutex() {
    // Created on first use and never deleted, so a hand-over late in process exit still finds a
    // live mutex.
    static Mutex* m = new Mutex();
    return *m;
}
}  // namespace

// --- SendInfo ---

StunUdpSocket::SendInfo::SendInfo() : bind(false) {}

StunUdpSocket::SendInfo::SendInfo(StunUdpSocket* s, const StunBind& b, const IpDestination& d)
    : socket(s), bind(b), destination(d) {
    if (socket != nullptr) socket->GetInstance();
}

// Starts from an empty object, so the assignment finds a null socket and has nothing to release.
StunUdpSocket::SendInfo::SendInfo(const SendInfo& other) : SendInfo() { *this = other; }

StunUdpSocket::SendInfo& StunUdpSocket::SendInfo::operator=(const SendInfo& other) {
    if (this == &other) return *this;
    // The new reference is taken before the old one is given back: when both sides name the same
    // socket, its count cannot reach zero in between.
    if (other.socket != nullptr) other.socket->GetInstance();
    if (socket != nullptr) BaseThread::ReleaseInstance(socket, "");
    socket = other.socket;
    bind = other.bind;
    destination = other.destination;
    return *this;
}

StunUdpSocket::SendInfo::~SendInfo() {
    if (socket != nullptr) BaseThread::ReleaseInstance(socket, "");
}

// --- The socket ---

StunUdpSocket::StunUdpSocket(std::map<uint32_t, NatTester::TestResult>& results, Mutex& resultsMutex,
                             uint16_t& port, bool poolFlag, int family)
    : UdpSocket(port, poolFlag, family), mResults(&results), mResultsMutex(&resultsMutex) {
    Init();
}

StunUdpSocket::~StunUdpSocket() = default;

std::string StunUdpSocket::GetMyClassName() const { return "StunUdpSocket"; }

void StunUdpSocket::SocketLost() { CloseSocket(); }

void StunUdpSocket::Init() {
    const std::string& hive = BaseOsUtils::GetDefaultHKey();
    BaseOsUtils::GetRegistryString(hive, kSettingsKey, kNagiosRequestValue, mNagiosRequest, "");
    std::vector<std::string> sources;
    BaseOsUtils::GetRegistryMultiString(hive, kSettingsKey, kNagiosSrcIpValue, sources, {});
    for (const std::string& text : sources) {
        tav::IPAddr address;
        // Text that does not parse as an address is left out of the set.
        if (address.Put(text)) mNagiosSrcIps.insert(address);
    }
    PuttMaxMsgSize(kMaxMessageSize);
}

void StunUdpSocket::Detach() {
    // Waits for a SendMessage or HandleStunReply that is using the pointers, so neither touches
    // the map once this returns. The caller must not hold the results mutex: the other methods
    // take mMutex first, and the opposite order can deadlock.
    MutexLocker lock(&mMutex);
    mResults = nullptr;
    mResultsMutex = nullptr;
}

bool StunUdpSocket::SendMessage(const BaseMessage& message, const IpDestination& destination) {
    if (message.GetType() == mtype::StunBind) {
        const auto& bind = static_cast<const StunBind&>(message);
        const tav::IPAddr local = NetworkAdapter::GetRoutableIPAddress(destination.GetIp());
        // The entry is made before the datagram leaves, so even a very fast reply finds its
        // cookie. Both locks end with this block and are not held by this call while it packs and
        // sends. Repeating an unanswered request replaces its entry and so restarts its send time.
        MutexLocker lock(&mMutex);
        if (mResultsMutex == nullptr || mResults == nullptr) return false;
        MutexLocker results(mResultsMutex);
        // A retry can cross the answer to the request it repeats (same cookie): the answer stays, or
        // the sender, woken by it, would find nothing.
        const auto it = mResults->find(bind.mCookie);
        if (it == mResults->end() || !it->second.received)
            (*mResults)[bind.mCookie] =
                NatTester::TestResult(NowTime(), local, GetBindPort(), destination.GetIp(), destination.mPort);
    }
    Binary block;
    message.Pack(block);
    if (block.GetTotalSize() > kMaxMessageSize) return false;
    return SendRaw(block, destination);
}

bool StunUdpSocket::SendMessage(const BaseMessage& message, const IpDestination& destination, Condition*& condition) {
    // Old signals are cleared before the send, not after it, or a reply arriving at once could
    // have its signal wiped and the caller would wait in vain.
    mCondition.ResetSignals(~0u);
    condition = &mCondition;
    return SendMessage(message, destination);
}

bool StunUdpSocket::CheckNagios(const char* data, uint32_t length, const IpDestination& source) {
    // Without a configured request text the probe is off: an empty text would match a bare
    // line feed from anyone.
    if (mNagiosRequest.empty()) return false;
    // An empty set puts no limit on the source.
    if (!mNagiosSrcIps.empty() && mNagiosSrcIps.count(source.GetIp()) == 0) return false;
    if (length == 0 || length > kMaxProbeLength) return false;
    uint32_t n = length;
    // Strips one line-end character at most: a request text of 4 bytes matches with "\n" or "\r"
    // after it, but "\r\n" leaves 5 bytes and fails the length test.
    if (data[n - 1] == '\r' || data[n - 1] == '\n') --n;
    if (n != mNagiosRequest.size() || std::memcmp(data, mNagiosRequest.data(), n) != 0) return false;
    ThreadPool* pool = ThreadPool::GetSingleton();
    const unsigned active = pool->GetActiveThreads();
    const unsigned available = pool->GetAvailableThreads();
    const unsigned maximum = pool->GetMaximumThreads();
    // Integer arithmetic rounds the threshold down: with a maximum of 50 it is 45, so 45 active
    // threads are still OK and 46 give the warning; with a maximum of 5 it is 4.
    std::string answer = (maximum * 90 / 100 < active) ? "STATUS WARNING - " : "STATUS OK - ";
    answer += "ThreadPool State: Active " + std::to_string(active) + " Available: " + std::to_string(available) +
              " Maximum: " + std::to_string(maximum) + "\n";
    const int fd = mUdpFd.load();
    if (fd != -1) OsUtils::Sendto(fd, answer.data(), static_cast<unsigned>(answer.size()), 0, source);
    return true;
}

void StunUdpSocket::HandleRaw(Binary& block, const IpDestination& source) {
    if (block.GetTotalSize() > kMaxMessageSize) return;
    // Kept for HandleStunBind, which limits a sized answer by it, so it has to be set before the
    // message is handled.
    mReceivedLength = block.GetDataSize();
    std::unique_ptr<BaseMessage> message(BaseMessage::CreateAndUnPack(block));
    if (!message) return;
    const unsigned type = message->GetType();
    HandleMessage(message.get(), source);
    // Signalled only after handling, so a waiter woken by a reply finds the result already in the
    // map.
    mCondition.Signal(type);
}

void StunUdpSocket::HandleMessage(const BaseMessage* message, const IpDestination& source) {
    switch (message->GetType()) {
        case mtype::StunBind:
            HandleStunBind(static_cast<const StunBind*>(message), source);
            break;
        case mtype::StunReply:
            HandleStunReply(static_cast<const StunReply*>(message), source);
            break;
        default:
            break;
    }
}

void StunUdpSocket::HandleStunBind(const StunBind* request, const IpDestination& source) {
    if (request->mTestSize != 0) {
        // A size test is answered only within what its own datagram could carry: the request is
        // unauthenticated and its source may be forged, so a small request must not draw a large
        // answer.
        if (request->mTestSize > kMaxSizedAnswer || request->mTestSize > mReceivedLength + StunReply::kIpUdpHeaders)
            return;
        StunReply reply(*request);
        Binary block;
        reply.Pack(block);
        // One datagram, whatever the socket's message size.
        const int fd = mUdpFd.load();
        // Goes past SendMessage, whose limit of 1452 would refuse answers that are allowed up to
        // 1500. The block's own header is skipped; only the data behind it is sent.
        if (fd != -1)
            OsUtils::Sendto(fd, reinterpret_cast<const char*>(block.GetData() + Binary::kHeaderSize),
                            block.GetDataSize(), 0, source);
        return;
    }
    // Reports the sender's address and port as seen from here, which is how a host behind a NAT
    // learns its public endpoint. The echoed cookie lets it find its request.
    StunReply reply(request->mCookie, source.GetIp(), source.mPort);
    reply.mTestInitFirst = request->mAltPortQuery;
    SendMessage(reply, source);
}

void StunUdpSocket::HandleStunReply(const StunReply* reply, const IpDestination& source) {
    MutexLocker lock(&mMutex);
    if (mResults == nullptr || mResultsMutex == nullptr) return;
    NatTester::TestResult answered;
    {
        MutexLocker results(mResultsMutex);
        auto it = mResults->find(reply->mCookie);
        // The first reply wins. A duplicate or an unknown cookie ends here, so it neither changes
        // the times nor triggers another alternate-port request.
        if (it == mResults->end() || it->second.received) return;
        NatTester::TestResult& entry = it->second;
        entry.received = true;
        entry.replyTime = NowTime();
        entry.natIp = reply->mFromAddr;
        entry.natPort = reply->mFromPort;
        // Only the two bits that this reply decides are cleared and set anew; the other status
        // bits stay.
        entry.natStatus = static_cast<uint16_t>(entry.natStatus & ~(NatTester::NAT_ALG | NatTester::NAT_CALLER_PREFERRED));
        if (reply->AlgIndicated()) entry.natStatus |= NatTester::NAT_ALG;
        if (reply->mTestInitFirst) entry.natStatus |= NatTester::NAT_CALLER_PREFERRED;
        // Copied under the lock, because the map entry may change once the results mutex is
        // released.
        answered = entry;
    }
    // Port 0 means that the reply names no alternate port, and the exchange is complete.
    if (reply->mAltPort == 0) return;
    StunBind request(false);
    request.mAltPortQuery = true;
    const IpDestination destination(source.GetIp(), reply->mAltPort, IpDestination::kProtocolUdp, source.mHostName);
    // The results mutex must be free here, since SendMessage takes it again. mMutex is still held
    // and is locked a second time by the same thread, so this path relies on it being recursive.
    SendMessage(request, destination);
    {
        // Replaces the entry SendMessage just made, so that it carries the local address and port
        // of the first request. No answer can be lost by this: replies are recorded under mMutex,
        // which is held throughout.
        MutexLocker results(mResultsMutex);
        (*mResults)[request.mCookie] =
            NatTester::TestResult(NowTime(), answered.localIp, answered.localPort, source.GetIp(), reply->mAltPort);
        if (mSendInfosMutex != nullptr && mSendInfos != nullptr) {
            MutexLocker sent(mSendInfosMutex);
            // Queued so that the request can be sent again; the list entry keeps this socket
            // referenced until it is removed.
            mSendInfos->emplace_back(this, request, destination);
        }
    }
}

void StunUdpSocket::PutMessageVector(std::vector<SendInfo>* list, Mutex* listMutex) {
    // Two list mutexes may be held at once below. Letting one hand-over run at a time keeps two of
    // them from taking the same pair in opposite order.
    MutexLocker method(&MethodMutex());
    if (listMutex != nullptr) {
        MutexLocker lock(listMutex);
        std::unique_ptr<MutexLocker> old;
        // The old list's mutex is taken as well, so nobody is appending to that list during the
        // switch. If both are the same mutex it is already held and is not locked twice.
        if (mSendInfosMutex != nullptr && mSendInfosMutex != listMutex) old = std::make_unique<MutexLocker>(mSendInfosMutex);
        mSendInfosMutex = listMutex;
        mSendInfos = list;
        return;
    }
    // A null listMutex turns queuing off, since HandleStunReply appends only when both pointers
    // are set.
    if (mSendInfosMutex == nullptr) return;
    MutexLocker lock(mSendInfosMutex);
    mSendInfosMutex = nullptr;
    mSendInfos = list;
}
