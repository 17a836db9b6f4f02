/*
 * Runs the local DNS server on a loopback port: each pass polls the sockets, reads a batch of
 * queries, parses each as a DNSPacket and then refuses, answers or forwards it. A query forwarded
 * directly waits in mForwardedPkts with its own socket, which joins the next poll; one sent over
 * the proxy link waits in mPktsOnVpn until _CheckDnsResponse brings the reply. _WaitSetup has to
 * see the watchdog running before it binds the DNS socket, and until then the loop idles. Where
 * both are held, mPktsMutex is taken before mStatsMutex.
 */
#include "DnsCap.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "AppState.h"
#include "AuditMessage.h"
#include "BaseOsUtils.h"
#include "Binary.h"
#include "DnsInfo.h"
#include "DnsReplyBatch.h"
#include "IpDestination.h"
#include "Log.h"
#include "MutexLocker.h"
#include "OsUtils.h"
#include "ProcessManager.h"
#include "MetricsData.h"
#include "WatchdogKeeper.h"
#include "methodName.h"
#include "pClientServices.h"
#include "pPlatformService.h"

namespace {

std::atomic<DnsCap*> gSingleton{nullptr};
Mutex gCapMutex;
// Next port to try for a wake-up reader; read and advanced under gInitMutex.
unsigned short gSelectPort = DnsCap::kFirstSelectPort;
Mutex gInitMutex;

// Guards the proxy link's pointer and DNS server address below, which SetProxyVpn replaces
// together.
Mutex gProxyMutex;
DNSPacket::ProxyVpn* gProxyVpn = nullptr;
tav::IPAddr gProxyDnsServer;

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Keeps the descriptor out of programs this process starts, which would otherwise inherit it and
// hold the port open. If the flags cannot be read, they count as 0 and the close-on-exec flag is
// still set.
void SetCloseOnExec(int fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) flags = 0;
    ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

sockaddr_in Loopback(unsigned short port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Every address that GetIPv4 declines counts as IPv6.
int FamilyOf(const tav::IPAddr& address) {
    unsigned char bytes[4];
    return address.GetIPv4(bytes) ? AF_INET : AF_INET6;
}

// Does not return until a socket is there: a shortage of descriptors is waited out in steps of 50
// ms, so callers need no check for a negative result.
int UdpSocketRetrying() {
    int fd;
    while ((fd = BaseOsUtils::GetSocket(AF_INET, SOCK_DGRAM, 0)) < 0) BaseThread::ThreadSleep(50);
    return fd;
}

}  // namespace

// Double-checked creation: the acquire load pairs with the release store below, so a caller that
// sees the pointer also sees the finished object. The second look under the mutex stops two first
// callers from building two servers.
DnsCap* DnsCap::GetSingleton() {
    DnsCap* cap = gSingleton.load(std::memory_order_acquire);
    if (cap != nullptr) return cap;
    MutexLocker lock(&gCapMutex);
    cap = gSingleton.load(std::memory_order_relaxed);
    if (cap == nullptr) {
        cap = new DnsCap();
        // One reference that is never given back: the object outlives its thread, as callers
        // on other threads keep the pointer.
        cap->GetInstance();
        // Published before Start, so the new thread finds the pointer at once instead of waiting
        // for gCapMutex, which is still held here.
        gSingleton.store(cap, std::memory_order_release);
        cap->Start();
    }
    return cap;
}

void DnsCap::StartCap(char*) { GetSingleton()->_WaitSetup(); }

namespace {
// Reads gSingleton directly instead of calling GetSingleton, so a lookup never creates the server.
// Until the server is published the answer is false, and target is written only on success.
bool LookupCName(const std::string& name, std::string& target) {
    DnsCap* cap = gSingleton.load(std::memory_order_acquire);
    DomainName found;
    if (cap == nullptr || !cap->_HasCName(DomainName(name), found)) return false;
    target = found;
    return true;
}
}  // namespace

// Buffers kept from one pass to the next, so that the loop does not allocate them anew for each
// poll and read. Only the server loop uses them, and no lock guards them.
struct DnsCap::PassStorage {
    PassStorage()
        : buffers(static_cast<size_t>(kQueriesPerPass) * DNSPacket::kMaxMessage), messages(kQueriesPerPass),
          vectors(kQueriesPerPass), senders(kQueriesPerPass) {
        waitSet.reserve(64);
    }
    // The descriptors of one wait: the DNS socket, the wake-up reader, then the forwarded
    // queries' sockets; refilled each pass into the same storage.
    std::vector<pollfd> waitSet;
    // By descriptor number: 1 when a forwarded query's socket was reported in this pass's wait.
    std::vector<unsigned char> ready;
    // One block cut into kQueriesPerPass slices of kMaxMessage bytes; message, vector and sender
    // number i belong to slice i.
    std::vector<unsigned char> buffers;
    std::vector<mmsghdr> messages;
    std::vector<iovec> vectors;
    std::vector<sockaddr_storage> senders;
    DnsReplyBatch replies;
};

// The wake-up pair exists before the thread starts. The lookup is registered while gSingleton may
// still be null, a case LookupCName handles.
DnsCap::DnsCap() : mPass(std::make_unique<PassStorage>()) {
    InitSelectPipe();
    DNSPacket::SetCNameLookup(&LookupCName);
}

DnsCap::~DnsCap() {
    if (mDnsSocket >= 0) ::close(mDnsSocket);
    MutexLocker lock(&mPipeMutex);
    for (int& fd : mSelectPipe)
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
}

// --- Wake-up pair ---

void DnsCap::InitSelectPipe() {
    // Makes a new pair of connected loopback UDP sockets, closing an old one first. gInitMutex is
    // taken before mPipeMutex and covers gSelectPort; mPipeMutex keeps SignalSelect from using a
    // half-replaced pair.
    MutexLocker init(&gInitMutex);
    MutexLocker lock(&mPipeMutex);
    for (int& fd : mSelectPipe)
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    const int reader = UdpSocketRetrying();
    sockaddr_in address{};
    // Tries one port after another until a bind succeeds. The counter is 16 bits wide: after 65535
    // it wraps to 0, which would ask the system for an arbitrary port that the writer could not
    // know, so it restarts at kFirstSelectPort.
    for (;;) {
        address = Loopback(gSelectPort++);
        if (gSelectPort == 0) gSelectPort = kFirstSelectPort;
        if (::bind(reader, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
    }
    const int writer = UdpSocketRetrying();
    SetCloseOnExec(reader);
    SetCloseOnExec(writer);
    // Connecting the writer lets SignalSelect send without naming an address each time.
    const timeval connectTime{5, 0};
    BaseOsUtils::Connect(writer, reinterpret_cast<sockaddr*>(&address), sizeof address, connectTime);
    mSelectPipe[0] = reader;
    mSelectPipe[1] = writer;
}

// Ends a poll in progress by making the reader readable; the value itself is read and discarded.
// After a failed send the writer is closed and marked -1, and further calls return at once until
// InitSelectPipe builds a new pair.
void DnsCap::SignalSelect(int value) {
    MutexLocker lock(&mPipeMutex);
    if (mSelectPipe[1] < 0) return;
    if (OsUtils::Send(mSelectPipe[1], reinterpret_cast<const char*>(&value), sizeof value, 0) < 0) {
        ::close(mSelectPipe[1]);
        mSelectPipe[1] = -1;
    }
}

// --- Set-up ---

void DnsCap::_WaitSetup() {
    // Watchdogs left from an earlier run are ended first, so that the one seen later is the one
    // started here. The loop repeats the kill every kKillWaitMs until none is counted, and has no
    // time limit.
    int n = ProcessManager::NumberRunning(kNimbrelName);
    logger.Write(Log::EVENT, "Killing Nimbrel: NumberRunning: %d", n);
    if (n > 0) {
        ProcessManager::KillProcess(kNimbrelName, true, false);
        n = ProcessManager::NumberRunning(kNimbrelName);
        logger.Write(Log::EVENT, "Killed(1) Nimbrel: NumberRunning: %d", n);
        while (n > 0) {
            logger.Write(Log::EVENT, "Killed(2) Nimbrel: NumberRunning: %d", n);
            ProcessManager::KillProcess(kNimbrelName, true, false);
            BaseThread::ThreadSleep(kKillWaitMs);
            n = ProcessManager::NumberRunning(kNimbrelName);
        }
    }
    logger.Write(Log::EVENT, "Killed(3) Nimbrel: NumberRunning: %d", n);

    // Set 3 s in the past, so the first start does not have to wait out a restart interval counted
    // from now.
    auto lastStart = Clock::now() - std::chrono::seconds(3);
    for (;;) {
        // A daemon that stops before its watchdog has seen it must not start another one: the
        // stop sequence has just ended the watchdog, and a new one would outlive the daemon.
        if (AppState::IsStopping()) {
            logger.Write(Log::EVENT, "DnsCap::_WaitSetup: the platform is stopping, no DNS server");
            return;
        }
        // With a watchdog running, setup waits until it has reported seeing this process. With
        // none, a start is tried at most once per kNimbrelRestartMs, which gives a slow one time
        // to appear in the process count.
        if (n != 0) {
            if (DnsInfo::GetSingleton()->_IsSeenMe()) break;
        } else if (MsSince(lastStart) > kNimbrelRestartMs) {
            // The folder of this program, where the watchdog is installed beside it.
            const std::string command = "\"" + ProcessManager::GetMyProcessPath() + "/" + kNimbrelName + "\"";
            logger.Write(Log::EVENT, "Starting %s", command.c_str());
            WatchdogKeeper::Start(command);
            lastStart = Clock::now();
        }
        BaseThread::ThreadSleep(kSetupStepMs);
        n = ProcessManager::NumberRunning(kNimbrelName);
        logger.Write(Log::EVENT, "Started Nimbrel: NumberRunning: %d", n);
    }
    BindDnsSocket();
}

void DnsCap::BindDnsSocket() {
    const int fd = UdpSocketRetrying();
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Room for a burst of queries (the default holds some 250 small datagrams): a program
    // that starts many lookups at once loses none before this thread reads them.
    const int receiveBuffer = kDnsReceiveBuffer;
    // SO_RCVBUFFORCE may exceed the system's limit but needs the CAP_NET_ADMIN privilege; without
    // it the plain option is used, which the kernel caps at that limit.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &receiveBuffer, sizeof receiveBuffer) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    mDnsPort = kDnsPort;
    SetCloseOnExec(fd);
    sockaddr_in address = Loopback(kDnsPort);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // errno is saved before the logger runs, as calls made there may overwrite it.
        const int err = errno;
        logger.Write(Log::ERR, "DnsCap failed to bind to port %d, %s", kDnsPort, std::strerror(err));
    }
    // A socket that failed to bind stays: the server then receives nothing but keeps beating.
    mDnsSocket = fd;
    logger.Write(Log::EVENT, "DnsCap::Binding to DnsPort: %d after requesting %d", mDnsPort.load(), kDnsPort);
    // Wakes a server thread that sits in the idle wait for lack of a socket, so it takes up the
    // new one without waiting out the timeout.
    mCondition.Signal(1);
}

// --- The server loop ---

void DnsCap::ThreadIterate() {
    // Recorded here and not in the constructor, because only this code runs on the server's own
    // thread; ForwardHeld compares against that id.
    if (mFirstPass) {
        mFirstPass = false;
        mStartTime = mLastAudit = Clock::now();
        mServerThread = std::this_thread::get_id();
    }
    // The heartbeat is set ahead of every early return, so an idle pass or one that fails still
    // counts as alive.
    DnsInfo::GetSingleton()->_SetHb(true);

    const int dnsSocket = mDnsSocket.load();
    int pipeReader;
    {
        MutexLocker lock(&mPipeMutex);
        pipeReader = mSelectPipe[0];
    }
    constexpr short kWaitEvents = POLLIN | POLLPRI;
    PassStorage& pass = *mPass;
    std::vector<pollfd>& waitSet = pass.waitSet;
    waitSet.clear();
    if (dnsSocket >= 0) waitSet.push_back(pollfd{dnsSocket, kWaitEvents, 0});
    if (pipeReader >= 0) waitSet.push_back(pollfd{pipeReader, kWaitEvents, 0});
    // Entries below this index are the server's own sockets, from here on forwarded queries. It is
    // 0, 1 or 2, depending on which of the two exist.
    const size_t firstForward = waitSet.size();

    // Runs before the wait set is filled, so that the socket of a query just given up is not
    // polled.
    ExpirePackets();

    {
        MutexLocker lock(&mPktsMutex);
        if (dnsSocket < 0 && mForwardedPkts.empty()) {
            // Old signals are cleared while mPktsMutex is still held. A query added after the
            // unlock signals after this reset, so the wait below sees it instead of sleeping
            // through it.
            mCondition.ResetSignals(~0u);
            lock.Unlock(&mPktsMutex);
            // Picks the length of the idle wait: kIdleWaitUpMs once client services have loaded,
            // the platform is ready and the start lies far enough back, kIdleWaitMs before that.
            const bool up = !pClientServices::GetSingleton()->IsLoading() && pPlatformService::bRunning &&
                            pPlatformService::gPlatformReady && MsSince(mStartTime) > kIdleUpAfterSecs * 1000;
            mCondition.Wait(up ? kIdleWaitUpMs : kIdleWaitMs, 0);
            return;
        }
        for (const DNSPacket& p : mForwardedPkts)
            if (p.mFd >= 0) waitSet.push_back(pollfd{p.mFd, kWaitEvents, 0});
    }

    // With nothing to wait on, poll sleeps the whole time, as an empty wait does.
    if (OsUtils::Poll(waitSet.data(), static_cast<unsigned int>(waitSet.size()), static_cast<int>(kWaitMs)) < 0) return;
    const short failure = POLLERR | POLLHUP | POLLNVAL;
    // A failure of the server's own sockets ends the pass.
    for (size_t i = 0; i < firstForward; ++i)
        if ((waitSet[i].revents & failure) != 0) return;
    // A forwarded query's socket in error (the server's port unreachable, say) is read like a
    // readable one, which closes it.
    bool anyForward = false;
    // The lock was free during the poll, so the list may have changed and positions in waitSet no
    // longer match it. Readiness is therefore marked by descriptor number: descriptor 70 with room
    // for 64 grows the table to 71 entries and sets entry 70.
    for (size_t i = firstForward; i < waitSet.size(); ++i) {
        if (waitSet[i].revents == 0) continue;
        const auto fd = static_cast<size_t>(waitSet[i].fd);
        if (fd >= pass.ready.size()) pass.ready.resize(fd + 1, 0);
        pass.ready[fd] = 1;
        anyForward = true;
    }
    auto readable = [&](size_t i) { return i < firstForward && (waitSet[i].revents & POLLIN) != 0; };

    // The reader sits at index 1 behind the DNS socket, or at index 0 when there is none. One
    // datagram is taken per pass; any further one makes the next poll return at once.
    if (pipeReader >= 0 && readable(dnsSocket >= 0 ? 1 : 0)) {
        char buffer[kSelectReadSize];
        if (OsUtils::Recv(pipeReader, buffer, sizeof buffer, 0) < 1) {
            logger.Write(Log::ERR, "DnsCap::ThreadIterate: mSelectPipe[0] OsUtils::Recv error, reinitializig.");
            InitSelectPipe();
        }
    }

    if (dnsSocket >= 0 && readable(0)) ReadQueries(dnsSocket);

    if (anyForward) {
        {
            MutexLocker lock(&mPktsMutex);
            // Both locks are held over the whole walk, as GetAndSendResponse updates the
            // statistics while the list is being edited. Replies are gathered in pass.replies
            // rather than sent here, which keeps the locked stretch short.
            lock.Lock(&mStatsMutex);
            for (auto it = mForwardedPkts.begin(); it != mForwardedPkts.end();) {
                const int fd = it->mFd;
                int answered = -1;
                if (fd >= 0 && static_cast<size_t>(fd) < pass.ready.size() && pass.ready[fd] != 0 &&
                    it->GetAndSendResponse(mDnsSocket, mDnsStats, &pass.replies, &answered)) {
                    it = mForwardedPkts.erase(it);
                    // The descriptor handed back goes to mSockets, from which ForwardHeld takes
                    // sockets for later queries.
                    mSockets.Give(answered);
                } else {
                    ++it;
                }
            }
        }
        // Only the marks this pass set (a socket reported by the wait has its mark's room).
        for (size_t i = firstForward; i < waitSet.size(); ++i)
            if (waitSet[i].revents != 0) pass.ready[static_cast<size_t>(waitSet[i].fd)] = 0;
        // The replies of the pass leave together, outside the locks.
        pass.replies.Flush();
    }

    if (std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - mLastAudit).count() >= mStatsIntervalSecs) {
        {
            // Held from the report to the reset, so a query counted in between is not lost.
            // LogDnsStats locks the same mutex again, so it must allow relocking by its owner.
            MutexLocker lock(&mStatsMutex);
            LogDnsStats(auditLogger);
            mDnsStats.Reset();
            mLastAudit = Clock::now();
        }
        // The period's usage metrics go out from here, every 900 s; the statistics' lock is not
        // held while they are sent.
        MutexLocker metrics(&MetricsData::gMetricsMutex);
        MetricsData::gCurrentMetrics.SendMetrics();
    }
}

// Called once poll has reported the DNS socket readable. A datagram that cannot be handled costs a
// warning and the rest of the batch goes on.
void DnsCap::ReadQueries(int dnsSocket) {
    PassStorage& pass = *mPass;
    for (unsigned int i = 0; i < kQueriesPerPass; ++i) {
        pass.vectors[i] = iovec{pass.buffers.data() + static_cast<size_t>(i) * DNSPacket::kMaxMessage,
                                DNSPacket::kMaxMessage};
        msghdr& header = pass.messages[i].msg_hdr;
        // Reset on each pass because the kernel writes into the header, such as the real length of
        // the sender's address over msg_namelen.
        header = msghdr{};
        header.msg_name = &pass.senders[i];
        header.msg_namelen = sizeof(sockaddr_storage);
        header.msg_iov = &pass.vectors[i];
        header.msg_iovlen = 1;
    }
    // The wait announced at least one; one call takes what is queued, up to a batch (a longer
    // datagram is cut to kMaxMessage bytes).
    int n;
    do {
        // MSG_DONTWAIT makes the call return with what is queued instead of waiting for a full
        // batch. On an error n is -1 and the loop below does nothing.
        n = ::recvmmsg(dnsSocket, pass.messages.data(), kQueriesPerPass, MSG_DONTWAIT, nullptr);
    } while (n < 0 && errno == EINTR);
    tav::IPAddr local;
    // The socket is bound to loopback only, so the destination of each query is known without
    // asking the kernel.
    local.PutIPv4(127, 0, 0, 1);
    for (int i = 0; i < n; ++i) {
        const unsigned int length = pass.messages[i].msg_len;
        if (length == 0) continue;
        Binary data(static_cast<const unsigned char*>(pass.vectors[i].iov_base), length);
        const auto* from = reinterpret_cast<const sockaddr*>(&pass.senders[i]);
        const tav::IPAddr sender(from);
        const unsigned short senderPort = BaseOsUtils::GetSockaddrPort(*from);
        if (!InterceptDns(data, sender, senderPort, local, mDnsPort))
            logger.Write(Log::WARNING, "DnsCap::ThreadIterate: Intercepted unrecognized DNS packet.");
    }
}

// --- Queries ---

bool DnsCap::InterceptDns(Binary& data, const tav::IPAddr& src, unsigned short srcPort, const tav::IPAddr& dst,
                          unsigned short dstPort) {
    // True means the datagram was dealt with, false that it was not recognised, which the caller
    // logs. The packet is built inside a list so that ForwardHeld can move its node to the waiting
    // queries without copying it. A parse exception ends here, and the server thread goes on with
    // the next datagram.
    try {
        std::list<DNSPacket> holder;
        // DNSPacket is given the ports in network byte order, hence htons on both.
        DNSPacket& packet = holder.emplace_back(data, src, dst, htons(srcPort), htons(dstPort));
        if (packet.IsMalformed()) return false;
        // A response (QR set) is never a question to this server: answering or forwarding it
        // would let anyone bounce datagrams off it.
        if (packet.IsResponse()) return false;
        if (packet.IsRequest()) {
            // A question the wire cannot carry back (a label over 63 bytes) is refused here
            // rather than asked of anyone.
            if (!packet.QuestionsWritable()) {
                Binary refusal;
                packet.MakeErrorPacket(refusal, DNSPacket::kRCodeFormErr);
                packet.SendBinaryToSrc(refusal, mDnsSocket);
                return true;
            }
            return Route(holder);
        }
        if (packet.IsRevLookup()) {
            HandleRevLookup(packet);
            return true;
        }
        return false;
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "DnsCap::InterceptDns: Caught exception on bad DNS packet.");
        return false;
    }
}

// Copies the packet into a list of its own, since ForwardHeld may move the node away. The result
// is true whether or not the forward succeeded.
bool DnsCap::ForwardToLegacy(const DNSPacket& packet) {
    std::list<DNSPacket> holder{packet};
    ForwardHeld(holder);
    return true;
}

// Chooses the road for one query: the proxy link while it reports an address pair, the default DNS
// server otherwise. After a direct forward the holder is empty and the caller must not read its
// front again.
void DnsCap::ForwardHeld(std::list<DNSPacket>& holder) {
    DNSPacket& packet = holder.front();
    DNSPacket::ProxyVpn* vpn = nullptr;
    tav::IPAddr proxyServer;
    {
        MutexLocker lock(&gProxyMutex);
        tav::IPAddr local, remote;
        if (gProxyVpn != nullptr && gProxyVpn->GetAddresses(local, remote)) {
            vpn = gProxyVpn;
            proxyServer = gProxyDnsServer;
        }
    }
    if (CheckPktsSize()) {
        if (vpn != nullptr) {
            MutexLocker lock(&gProxyMutex);
            // The mutex was released after the choice above, so the pointer is read again:
            // SetProxyVpn may have cleared or replaced it meanwhile.
            if (gProxyVpn != nullptr && packet.ForwardPacketOnVpn(gProxyVpn)) AddPacketToPktsOnVpn(packet);
        } else {
            const IpDestination destination(DnsInfo::GetSingleton()->_GetDefaultDnsSrv(), mDnsPort.load(),
                                            IpDestination::kProtocolUdp, "");
            // The socket's family has to match the server's address, or the send would fail.
            const int family = FamilyOf(destination.GetIp());
            // Sent from its own node, which then moves into the list without a copy.
            if (packet.ForwardPacket(destination, mSockets.Take(family))) {
                // A splice moves the node itself, so the packet keeps its address and its open
                // socket. Adding at the end also keeps the list in order of forwarding, which
                // ExpirePackets relies on.
                MutexLocker lock(&mPktsMutex);
                mForwardedPkts.splice(mForwardedPkts.end(), holder, holder.begin());
            } else {
                packet.CloseFd();
            }
        }
    }
    // Two kinds of wait need waking: this ends the idle wait on the condition, SignalSelect ends a
    // poll.
    mCondition.Signal(1);
    // The server's own thread builds its next wait with the new socket in it; only a forward
    // from another thread has to wake it (a send here and a read there, per query).
    if (std::this_thread::get_id() != mServerThread.load()) SignalSelect(1);
}

// Each direct forward holds a descriptor, so the limit is a quarter of the process's soft limit,
// kept between floor and ceiling: 1024 files give 256 before clamping. It is worked out once, and
// later changes of the limit have no effect.
size_t DnsCap::MaxForwarded() {
    static const size_t limit = [] {
        rlimit files{};
        if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return size_t{kMaxForwardedCeiling};
        return std::clamp(static_cast<size_t>(files.rlim_cur / 4), size_t{kMaxForwardedFloor},
                          size_t{kMaxForwardedCeiling});
    }();
    return limit;
}

bool DnsCap::CheckPktsSize() {
    MutexLocker lock(&mPktsMutex);
    if (mForwardedPkts.size() < MaxForwarded()) return true;
    // Queries that have timed out make room before a new one is turned away. ExpirePackets locks
    // mPktsMutex again, so that mutex too must allow relocking by its owner.
    ExpirePackets();
    if (mForwardedPkts.size() < MaxForwarded()) return true;
    logger.Write(Log::WARNING, "DnsCap::CheckPktsSize: %zu forwarded queries wait for the upstream server; dropping one",
                 mForwardedPkts.size());
    return false;
}

// The same function builds the key from the query and from its reply, so the two meet only if id,
// name, type and class all agree. Queries with the same id but types 1 and 28 stay apart. A packet
// without a question is keyed by its id alone.
DnsCap::VpnKey DnsCap::KeyOf(const DNSPacket& packet) {
    if (packet.mQryNames.empty()) return {packet.mTransId, "", 0, 0};
    const DNSPacket::QueryName& q = packet.mQryNames.front();
    return {packet.mTransId, packet.mCName.empty() ? q.qName : packet.mCName, q.qType, q.qClass};
}

void DnsCap::AddPacketToPktsOnVpn(const DNSPacket& packet) {
    MutexLocker lock(&mPktsMutex);
    logger.Write(Log::EVENT, "%s Forwarding request id: %04hx", methodName(__PRETTY_FUNCTION__).c_str(),
                 ntohs(packet.mTransId));
    // A second query with the same key replaces the one already waiting.
    mPktsOnVpn.insert_or_assign(KeyOf(packet), packet);
}

// Matches a reply from the proxy link to its waiting query and sends it to the program that asked.
// Data shorter than a DNS header is ignored, which also ensures that the two id bytes copied
// further down exist.
void DnsCap::_CheckDnsResponse(const unsigned char* data, unsigned int length) {
    if (length < DNSPacket::kHeaderLength) return;
    MutexLocker lock(&mPktsMutex);
    Binary bytes(data, length);
    DNSPacket reply(bytes, tav::IPAddr(), 0);
    // Only a response of a standard query whose question was read whole is an answer; one that
    // is malformed after its question is answered as SERVFAIL by SendDnsResponse.
    const bool answer = reply.IsResponse() && reply.Opcode() == 0 && reply.mQuestionsComplete;
    auto it = answer ? mPktsOnVpn.find(KeyOf(reply)) : mPktsOnVpn.end();
    if (it != mPktsOnVpn.end()) {
        lock.Lock(&mStatsMutex);
        it->second.SendDnsResponse(mDnsSocket, data, length, mDnsStats);
        // Erased once answered, so a duplicate of the reply finds no entry and is only logged.
        mPktsOnVpn.erase(it);
        return;
    }
    // The id is copied as raw bytes, since data need not be aligned, and stays in network order
    // until ntohs: bytes 12 34 are logged as 1234.
    unsigned short id = 0;
    std::memcpy(&id, data, 2);
    char line[64];
    std::string text = methodName(__PRETTY_FUNCTION__) + "MPktsOnVpn: " + std::to_string(mPktsOnVpn.size());
    for (const auto& [key, packet] : mPktsOnVpn) {
        std::snprintf(line, sizeof line, "\n%04hx", ntohs(std::get<0>(key)));
        text += line;
    }
    std::snprintf(line, sizeof line, "\nResponse  Id: %04hx Not Found", ntohs(id));
    text += line;
    logger.WriteStr(Log::EVENT, text);
}

void DnsCap::ExpirePackets() {
    MutexLocker lock(&mPktsMutex);
    lock.Lock(&mStatsMutex);
    // Proxied queries are ordered by key, not by age, so each one is checked; those that expire
    // here are not counted in the statistics.
    for (auto it = mPktsOnVpn.begin(); it != mPktsOnVpn.end();) {
        if (it->second.Expired()) it = mPktsOnVpn.erase(it);
        else ++it;
    }
    // The oldest query is at the front, so the walk stops at the first that has not expired. Each
    // one dropped counts as an alert and as a failure, either in the legacy total or under its
    // name.
    while (!mForwardedPkts.empty() && mForwardedPkts.front().Expired()) {
        const DNSPacket& p = mForwardedPkts.front();
        ++mDnsStats.mAlerts;
        if (p.IsLegacy()) ++mDnsStats.mFailedLegacy;
        else ++mDnsStats.mFailedVpn[SecureName(p.mCName.empty() ? p.mAskedForName.qName : p.mCName)];
        mForwardedPkts.erase(mForwardedPkts.begin());
    }
}

void DnsCap::LogDnsStats(Log& log) {
    auto block = [&log](const std::string& text) {
        // File and console stay locked while headings are off, so that another thread taking these
        // locks cannot write its own line without one.
        MutexLocker files(&log.FileMutex());
        files.Lock(&log.ConsoleMutex());
        log.SetNoHeading(true);
        log.WriteStr(Log::AUDIT, text);
        log.SetNoHeading(false);
    };
    block("---- Begin ----");
    MutexLocker lock(&mStatsMutex);
    lock.Lock(&log.EntryMutex());
    // One time is taken for the whole report, so all its records carry the same stamp.
    TimeClass now;
    now.SetCurrentTime();
    auto record = [&](const std::string& text) { AuditMessage("DnsStats", now, "", "", text).LogMessage(log); };
    // Joins a histogram into one line: 4 queries under bound 10 and 1 under bound 50 give " <10ms:
    // 4 <50ms: 1". An empty histogram gives an empty text.
    auto buckets = [](const std::map<unsigned int, unsigned int>& histogram) {
        std::string text;
        for (const auto& [bound, count] : histogram)
            text += " <" + std::to_string(bound) + "ms: " + std::to_string(count);
        return text;
    };
    if (mDnsStats.mAlerts != 0) record("DNS Performance alerts: " + std::to_string(mDnsStats.mAlerts));
    record("Legacy Resolution Latencies: " + buckets(mDnsStats.mLegacyLatency));
    record("VPN Resolutions Latencies: " + buckets(mDnsStats.mVpnLatency));
    record("Failed Legacy Resolutions: " + std::to_string(mDnsStats.mFailedLegacy));
    for (const auto& [name, count] : mDnsStats.mFailedVpn)
        record("Failed VPN Resolutions: " + std::to_string(count) + " times for " + std::string(name));
    block("----- End -----");
}

void DnsCap::_Close() {
    // The stop is requested before the wake-up, so a poll that ends through the signal finds it
    // already set.
    StopNextLoop(false);
    SignalSelect(1);
    // The exchange hands the descriptor to one caller only, so a repeated or concurrent close does
    // not close it twice.
    const int fd = mDnsSocket.exchange(-1);
    if (fd >= 0) ::close(fd);
}

// --- Proxy VPN ---

void DnsCap::SetProxyVpn(DNSPacket::ProxyVpn* vpn, const tav::IPAddr& dnsServer) {
    // Stores the bare pointer without taking ownership, so the object has to outlive its
    // registration; null turns the proxy road off.
    MutexLocker lock(&gProxyMutex);
    gProxyVpn = vpn;
    gProxyDnsServer = dnsServer;
}

bool DnsCap::ProxyVpnIsActive() {
    MutexLocker lock(&gProxyMutex);
    tav::IPAddr local, remote;
    // A registered link is not enough: it counts as active only while it can name its address
    // pair. The addresses themselves are not used here.
    return gProxyVpn != nullptr && gProxyVpn->GetAddresses(local, remote);
}

// --- Reports ---

size_t DnsCap::NumForwarded() {
    MutexLocker lock(&mPktsMutex);
    return mForwardedPkts.size();
}

size_t DnsCap::NumOnVpn() {
    MutexLocker lock(&mPktsMutex);
    return mPktsOnVpn.size();
}

DNSPacket::DnsStats DnsCap::GetStats() {
    // Returns a copy made under the lock, so the caller can read it while the server goes on
    // counting.
    MutexLocker lock(&mStatsMutex);
    return mDnsStats;
}
