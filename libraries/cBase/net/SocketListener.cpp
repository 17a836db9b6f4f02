/*
 * Runs the thread that serves a service's listening TCP and UDP sockets. Listen opens them and
 * starts the thread; a ThreadIterate turn waits on them, hands accepted connections to new Socket
 * objects, and relays UDP datagrams between paired endpoints or passes them to HandleUdpMessage. A
 * connection must first pass the block list, the connection limits and the source check. Other
 * threads may close descriptors or request a restart; mListenFdsMutex and a generation counter
 * keep a turn from serving descriptors that changed during its wait. The block list, the UDP pairs
 * and the set of listeners are static, shared by all instances, each under its own mutex.
 */
#include "SocketListener.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "BaseOsUtils.h"
#include "ErrorMessage.h"
#include "GenericTcp.h"
#include "Log.h"
#include "MutexLocker.h"
#include "NetworkAdapter.h"
#include "OsUtils.h"
#include "SelectFd.h"
#include "Socket.h"
#include "UdpBuffers.h"
#include "UdpListenerBatch.h"
#include "UdpLocalAddress.h"

// Allocated once and never freed, as are the other static containers and mutexes here, so a thread
// still running while the process exits finds them intact.
std::map<tav::IPAddr, SocketListener::BlockingInfo>& SocketListener::mBlockedAddresses =
    *new std::map<tav::IPAddr, SocketListener::BlockingInfo>();
Mutex& SocketListener::mBlockedAddressesMutex = *new Mutex();
// Time zero serves as the mark for a block without end. It is recognised by equality, so it has to
// be tested before a deadline is compared with the current time, where it would look long expired.
const TimeClass SocketListener::_IndefiniteBlock = [] {
    TimeClass t;
    t.mSeconds = 0;
    t.mMicroseconds = 0;
    return t;
}();

namespace {

// Now plus ms milliseconds, kept to the microsecond.
TimeClass DeadlineIn(uint32_t ms) {
    TimeClass t(0LL);
    t.mSeconds += ms / 1000;
    t.mMicroseconds += static_cast<int64_t>(ms % 1000) * 1000;
    // One carry is enough: the clock's microseconds and the added part are both below 1000000.
    // With ms = 2500 and a clock at 10 s 700000 us, the sums are 12 s and 1200000 us, which become
    // 13 s and 200000 us.
    if (t.mMicroseconds >= 1000000) {
        t.mSeconds += 1;
        t.mMicroseconds -= 1000000;
    }
    return t;
}

}  // namespace

SocketListener::BlockingInfo::BlockingInfo() : mBlockUntil(kDefaultBlockSeconds) {}

// Blocks the address for ms milliseconds, or without end when ms is 0. A first call stores a fresh
// entry with its initial failure count; a repeated call replaces the deadline, even by an earlier
// one, and adds one failure. The threshold stays as it was, so CheckBlockedAddress may still let
// the address in until enough failures have gathered.
void SocketListener::AddBlockedAddress(const tav::IPAddr& address, uint32_t ms) {
    MutexLocker lock(&mBlockedAddressesMutex);
    auto it = mBlockedAddresses.find(address);
    logger.Write(Log::ERR, "SocketListener::AddBlockedAddress: Adding %s %s", address.GetStr().c_str(),
                 it == mBlockedAddresses.end() ? "adding to list" : "found in list");
    const TimeClass deadline = ms != 0 ? DeadlineIn(ms) : _IndefiniteBlock;
    if (it == mBlockedAddresses.end()) {
        BlockingInfo entry;
        entry.mBlockUntil = deadline;
        mBlockedAddresses.emplace(address, entry);
        return;
    }
    it->second.mBlockUntil = deadline;
    it->second.mFailures += 1;
}

// As above, but the caller also sets the threshold. For an address already listed, the failure
// count passed in is ignored and the stored count goes up by one, so earlier failures are not
// lost.
void SocketListener::AddBlockedAddress(const tav::IPAddr& address, const BlockingInfo& entry) {
    MutexLocker lock(&mBlockedAddressesMutex);
    auto it = mBlockedAddresses.find(address);
    if (it == mBlockedAddresses.end()) {
        mBlockedAddresses.emplace(address, entry);
        return;
    }
    it->second.mBlockUntil = entry.mBlockUntil;
    it->second.mThreshold = entry.mThreshold;
    it->second.mFailures += 1;
}

// An entry alone does not block: the failures must have reached the threshold and the deadline
// must lie ahead or be indefinite. An entry below its threshold stays listed and keeps its count
// until its deadline passes.
bool SocketListener::CheckBlockedAddress(const tav::IPAddr& address) {
    MutexLocker lock(&mBlockedAddressesMutex);
    auto it = mBlockedAddresses.find(address);
    if (it == mBlockedAddresses.end())
        return false;
    const BlockingInfo& entry = it->second;
    const TimeClass now(0LL);
    // Microseconds left until the deadline, negative once it has passed. Printed as a 64-bit
    // value: a block without end lies decades in the past and does not fit 32 bits.
    const long long left = (entry.mBlockUntil.mSeconds - now.mSeconds) * 1000000LL +
                           (entry.mBlockUntil.mMicroseconds - now.mMicroseconds);
    logger.Write(Log::ERR, "SocketListener::CheckBlockedAddress: Found entry, failures: %ld block time: %lld",
                 static_cast<long>(entry.mFailures), left);
    const bool indefinite = entry.mBlockUntil == _IndefiniteBlock;
    if (entry.mFailures >= entry.mThreshold && (indefinite || entry.mBlockUntil > now))
        return true;
    // Dropping an expired entry also forgets its failures, so the next AddBlockedAddress starts
    // counting anew. Indefinite entries are excluded because their zero deadline is less than the
    // current time.
    if (!indefinite && entry.mBlockUntil < now)
        mBlockedAddresses.erase(it);
    return false;
}

// --- The listener ---

std::set<SocketListener*>& SocketListener::mCurrentListeners = *new std::set<SocketListener*>();
Mutex& SocketListener::mCurrentListenersMutex = *new Mutex();
std::map<IpDestination, IpDestination>& SocketListener::udpRemotePortMap = *new std::map<IpDestination, IpDestination>();
std::map<IpDestination, IpDestination>& SocketListener::udpLocalPortMap = *new std::map<IpDestination, IpDestination>();
Mutex& SocketListener::udpPortMutex = *new Mutex();
std::map<IpDestination, tav::IPAddr>& SocketListener::udpReplySourceMap = *new std::map<IpDestination, tav::IPAddr>();

namespace {

using SockaddrPtr = std::unique_ptr<sockaddr, decltype(&std::free)>;

tav::IPAddr AnyIPv4() {
    tav::IPAddr a;
    a.PutIPv4(0, 0, 0, 0);
    return a;
}

tav::IPAddr LoopbackIPv4() {
    tav::IPAddr a;
    a.PutIPv4(127, 0, 0, 1);
    return a;
}

// Keeps child programs from inheriting the socket, which would hold the port open after this
// process has closed it. If the flags cannot be read, they are taken as none.
void SetCloseOnExec(int fd) {
    int flags = fcntl(fd, F_GETFD);
    if (flags == -1)
        flags = 0;
    fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Allows a bind while old connections of the same port are still in TIME_WAIT. Without it,
// reopening a port soon after closing it could fail.
void SetReuseAddr(int fd) {
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
}

const char* TrueFalse(bool b) { return b ? "true" : "false"; }

using SteadyClock = std::chrono::steady_clock;

// One accepted connection's share of its listener's counts, held by the connection's socket
// until its TCP descriptor closes.
class AcceptedSlot : public Socket::ConnectionSlot {
public:
    // The counts must already include this connection: TakeConnectionSlot raises them, and the
    // destructor takes them back. Sharing ownership of the counts lets a connection outlive its
    // listener and still release its share.
    AcceptedSlot(std::shared_ptr<SocketListener::ConnectionCounts> counts, const tav::IPAddr& address)
        : mCounts(std::move(counts)), mAddress(address) {}
    ~AcceptedSlot() override {
        MutexLocker lock(&mCounts->mutex);
        // An entry that reaches zero is removed, so the map holds just the sources with open
        // connections instead of growing with each address ever seen.
        auto it = mCounts->bySource.find(mAddress);
        if (it != mCounts->bySource.end() && --it->second == 0)
            mCounts->bySource.erase(it);
        if (mCounts->total > 0)
            --mCounts->total;
    }
    AcceptedSlot(const AcceptedSlot&) = delete;
    AcceptedSlot& operator=(const AcceptedSlot&) = delete;

private:
    std::shared_ptr<SocketListener::ConnectionCounts> mCounts;
    tav::IPAddr mAddress;
};

// Errors of accept that mean no descriptor (or no memory for one) was free.
bool OutOfDescriptors(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

// Closes a listening descriptor. The shutdown first ends the listener thread's wait on it at
// once; a plain close would leave the socket (and its port) alive until that wait ends.
void CloseListenFd(int fd) {
    shutdown(fd, SHUT_RDWR);
    close(fd);
}

}  // namespace

SocketListener::SocketListener(uint16_t tcpPort, uint16_t udpPort)
    : SocketListener(tcpPort, AnyIPv4(), udpPort, AnyIPv4()) {}

SocketListener::SocketListener(uint16_t tcpPort, bool /*unused*/, uint16_t udpPort)
    : SocketListener(tcpPort, udpPort) {}

SocketListener::SocketListener(uint16_t tcpPort, tav::IPAddr tcpAddr, uint16_t udpPort, tav::IPAddr udpAddr)
    : mTcpPort(tcpPort), mUdpPort(udpPort), mTcpAddr(tcpAddr), mUdpAddr(udpAddr), mInvalidSourcesTime(0LL) {
    // From here on the static functions can reach this object from other threads, although its own
    // thread starts only in Listen.
    Register();
}

void SocketListener::Register() {
    MutexLocker lock(&mCurrentListenersMutex);
    mCurrentListeners.insert(this);
}

SocketListener::~SocketListener() {
    {
        // Unregistering comes first: RestartListeners and its companions work on listeners under
        // this mutex, so once it has been taken and released none of them can still be using this
        // object.
        MutexLocker lock(&mCurrentListenersMutex);
        mCurrentListeners.erase(this);
    }
    CloseAllFds(false, nullptr);
    MutexLocker lock(&mListenFdsMutex);
    if (mReserveFd != -1)
        close(mReserveFd);
    mReserveFd = -1;
}

std::string SocketListener::GetMyClassName() const { return "SocketListener"; }

void SocketListener::OnThreadStop() { BaseThread::OnThreadStop(); }

void SocketListener::StopNextLoop(bool join) {
    // Closing first ends the thread's wait on the sockets, so that a join does not have to sit out
    // the rest of kWaitMs.
    CloseSockets();
    _StopNextLoop(join);
}

// A limit of 0 means no limit, as TakeConnectionSlot reads it. Listen calls this before opening
// the port, so the first connection already meets the limits; a reopen goes straight to ListenTcp
// and keeps the values read here.
void SocketListener::LoadConnectionLimits() {
    const std::string& hive = BaseOsUtils::GetDefaultHKey();
    unsigned int total = kDefaultMaxConnections;
    unsigned int perSource = kDefaultMaxConnectionsPerSource;
    BaseOsUtils::GetRegistryULong(hive, BaseOsUtils::ServiceSettingsKey, kMaxConnectionsValue, total,
                                  kDefaultMaxConnections);
    BaseOsUtils::GetRegistryULong(hive, BaseOsUtils::ServiceSettingsKey, kMaxConnectionsPerSourceValue, perSource,
                                  kDefaultMaxConnectionsPerSource);
    mMaxConnections = total;
    mMaxConnectionsPerSource = perSource;
    logger.Write(Log::STATUS, "SocketListener::LoadConnectionLimits: %s accepts at most %u connections, %u per source",
                 GetMyClassName().c_str(), total, perSource);
}

uint32_t SocketListener::AcceptedConnections(const tav::IPAddr& address) {
    MutexLocker lock(&mConnectionCounts->mutex);
    // A lookup with find, because indexing would leave an empty entry for an address that has no
    // connection.
    auto it = mConnectionCounts->bySource.find(address);
    return it == mConnectionCounts->bySource.end() ? 0 : it->second;
}

uint32_t SocketListener::AcceptedConnections() {
    MutexLocker lock(&mConnectionCounts->mutex);
    return mConnectionCounts->total;
}

// When TCP fails, no thread is started and UDP is not tried. When just UDP fails, the thread still
// starts and TCP is served, so a false result does not prove that the listener is idle.
bool SocketListener::Listen(bool loopbackOnly) {
    LoadConnectionLimits();
    if (!ListenTcp(mTcpPort, loopbackOnly))
        return false;
    bool result = true;
    if (mUdpPort != 0)
        result = ListenUdp(mUdpPort, loopbackOnly);
    Start();
    return result;
}

// Makes at most kSocketAttempts tries, the first included, sleeping between them. The caller gets
// -1 when they all fail and owns the descriptor otherwise.
int SocketListener::MakeSocket(int type, int protocol, const char* retryLine, Log::LOG_LEVEL level) {
    int fd = BaseOsUtils::GetSocket(AF_INET, type, protocol);
    for (int attempt = 1; fd == -1 && attempt < kSocketAttempts; ++attempt) {
        logger.Write(level, "%s", retryLine);
        ThreadSleep(kSocketRetryMs);
        fd = BaseOsUtils::GetSocket(AF_INET, type, protocol);
    }
    return fd;
}

// Creates, binds and listens, then publishes the descriptor and its port. Until it is published
// the descriptor belongs to this function and is closed on failure; a failed call adds nothing to
// the port list, which ReopenSockets relies on when it puts a port back itself.
bool SocketListener::ListenTcp(uint16_t port, bool loopbackOnly) {
    if (loopbackOnly)
        mTcpAddr = LoopbackIPv4();
    const std::string addressText = mTcpAddr.GetStr();
    logger.Write(Log::STATUS, "SocketListener::ListenTcp %p IP: %s port %hu \n", static_cast<void*>(this),
                 addressText.c_str(), port);
    SockaddrPtr sa(mTcpAddr.MakeSockaddr(port), &std::free);
    if (!sa)
        return false;
    const socklen_t length = BaseOsUtils::GetSockaddrLen(*sa);

    const int fd = MakeSocket(SOCK_STREAM, IPPROTO_TCP, "SocketListener::ListenTcp - GetSocket failed", Log::ERR);
    if (fd == -1)
        return false;
    SetReuseAddr(fd);
    SetCloseOnExec(fd);
    // Accepting never blocks the turn: a connection that the peer abandons between the wait
    // and the accept leaves nothing to accept.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

    logger.Write(Log::STATUS, "SocketListener::ListenTcp - %p binding %s to %d port", static_cast<void*>(this),
                 addressText.c_str(), static_cast<int>(port));
    bool bound = false;
    for (int attempt = 1; attempt <= kBindAttempts; ++attempt) {
        if (::bind(fd, sa.get(), length) == 0) {
            bound = true;
            break;
        }
        // Saved at once, since logging and sleeping may overwrite errno before the final message
        // is written.
        const int err = errno;
        logger.Write(Log::ERR, "SocketListener::ListenTcp - %p Bind failed on port %d: ... retrying.",
                     static_cast<void*>(this), static_cast<int>(port));
        ThreadSleep(kBindRetryMs);
        if (attempt == kBindAttempts) {
            ErrorMessage error(static_cast<unsigned int>(err));
            logger.Write(Log::ERR, "SocketListener::ListenTcp - %p Bind failed on addr: %s  port %d: [%d] %ls",
                         static_cast<void*>(this), addressText.c_str(), static_cast<int>(port), err, error.c_str());
        }
    }
    if (!bound) {
        close(fd);
        BaseOsUtils::NotifyBindFailure(GetMyClassName(), *sa);
        return false;
    }
    logger.Write(Log::STATUS, "SocketListener::ListenTcp - %p Non-Sorvane bind succeeded on addr: %s fd: %d port %hu",
                 static_cast<void*>(this), addressText.c_str(), fd, port);
    BaseOsUtils::NotifyBindSuccess(GetMyClassName(), *sa);

    // With SO_REUSEADDR, a conflict over the port can pass bind and show up only here, so this
    // failure needs its own handling.
    if (::listen(fd, kListenBacklog) != 0) {
        const int err = errno;
        ErrorMessage error(static_cast<unsigned int>(err));
        logger.Write(Log::ERR, "SocketListener::ListenTcp - %p Listen failed on port %hu: [%d] %ls",
                     static_cast<void*>(this), port, err, error.c_str());
        close(fd);
        return false;
    }
    logger.Write(Log::STATUS, "SocketListener::ListenTcp: %p Bound %s fd: %d to port %hu", static_cast<void*>(this),
                 GetMyClassName().c_str(), fd, port);
    {
        MutexLocker lock(&mListenFdsMutex);
        // Added only once it is listening, so the thread does not wait on a half-made socket. The
        // new generation makes a turn already in its wait discard its result and start over with
        // the new list.
        mTcpListenFds.push_back(fd);
        ++mFdsGeneration;
    }
    OpenReserveFd();
    {
        MutexLocker lock(&mTcpPortsMutex);
        // Remembered apart from the descriptors, so that the port is still known after they are
        // closed. ReopenSockets and CheckRestart work from this list.
        mTcpPorts.push_back(ListenedPort{port, loopbackOnly});
    }
    mHaveRestarted.store(true);
    return true;
}

// Holds one spare descriptor that AcceptWithoutDescriptors can give up when the process has run
// out of them. Repeated calls, one for each port opened, keep the one already held.
void SocketListener::OpenReserveFd() {
    MutexLocker lock(&mListenFdsMutex);
    if (mReserveFd == -1)
        mReserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// The UDP counterpart of ListenTcp, with a single bind attempt and no listen step. Here too the
// descriptor is closed on failure and published with its port only at the end.
bool SocketListener::ListenUdp(uint16_t port, bool loopbackOnly) {
    if (loopbackOnly)
        mUdpAddr = LoopbackIPv4();
    logger.Write(Log::EVENT, "SocketListener::ListenUdp IP: %s port %hu \n", mUdpAddr.GetStr().c_str(), port);
    SockaddrPtr sa(mUdpAddr.MakeSockaddr(port), &std::free);
    if (!sa)
        return false;
    const int fd = MakeSocket(SOCK_DGRAM, 0, "SocketListener::ListenUdp trying to get a socket", Log::EVENT);
    if (fd == -1)
        return false;
    SetReuseAddr(fd);
    SetCloseOnExec(fd);
    EnlargeUdpBuffers(fd);
    if (::bind(fd, sa.get(), BaseOsUtils::GetSockaddrLen(*sa)) != 0) {
        close(fd);
        BaseOsUtils::NotifyBindFailure(GetMyClassName(), *sa);
        return false;
    }
    BaseOsUtils::NotifyBindSuccess(GetMyClassName(), *sa);
    // Has the kernel report the local address a datagram was sent to. HandleUdpDatagram stores it,
    // so that a relayed reply can leave from the address the peer wrote to.
    udplocal::EnableDestinationInfo(fd);
    // This descriptor's one reader (ReadFromUdp) cuts joined datagrams apart.
    EnableUdpGro(fd);
    {
        MutexLocker lock(&mListenFdsMutex);
        mUdpListenFds.push_back(fd);
        ++mFdsGeneration;
    }
    {
        MutexLocker lock(&mUdpPortsMutex);
        mUdpPorts.push_back(ListenedPort{port, loopbackOnly});
    }
    return true;
}

// Merely marks the request. The listener's own thread does the reopening at the start of a turn,
// and until a ListenTcp call succeeds SocketsHaveRestarted returns false.
void SocketListener::RestartSockets() {
    mRestartSockets.store(true);
    mHaveRestarted.store(false);
}

bool SocketListener::SocketsHaveRestarted() { return mHaveRestarted.load(); }

// Closes the descriptors but leaves the port lists alone, so a later RestartSockets can open the
// same ports again. With log set, logLine must be a format that takes one string, the class name.
// The higher generation tells a waiting turn that its descriptors are gone.
void SocketListener::CloseAllFds(bool log, const char* logLine) {
    MutexLocker lock(&mListenFdsMutex);
    const std::string name = log ? GetMyClassName() : std::string();
    for (int fd : mTcpListenFds) {
        if (fd == -1)
            continue;
        if (log)
            logger.Write(Log::EVENT, logLine, name.c_str());
        CloseListenFd(fd);
    }
    for (int fd : mUdpListenFds)
        if (fd != -1)
            CloseListenFd(fd);
    mTcpListenFds.clear();
    mUdpListenFds.clear();
    ++mFdsGeneration;
}

void SocketListener::CloseSockets() {
    CloseAllFds(true, "SocketListener::CloseSockets: Close TCP listener for %s");
}

void SocketListener::StopMyListeners() { CloseAllFds(false, nullptr); }

bool SocketListener::ShouldAcceptNewConnection(const tav::IPAddr& address) { return !CheckBlockedAddress(address); }

// Default for datagrams whose sender has no relay pair: they are dropped.
void SocketListener::HandleUdpMessage(const char* /*data*/, size_t /*length*/, const sockaddr* /*from*/) {}

// One turn: reopen if asked, copy the descriptors under the lock, wait without it, then lock again
// and serve what is ready. Waiting with the lock held would stop other threads from closing the
// sockets, which is how they end the wait.
void SocketListener::ThreadIterate() {
    if (mRestartSockets.load()) {
        ReopenSockets();
        mRestartSockets.store(false);
    }

    std::vector<int> tcpFds;
    std::vector<int> udpFds;
    uint64_t generation;
    {
        MutexLocker lock(&mListenFdsMutex);
        // Taken under the same lock as the lists, so that number and lists describe the same
        // state.
        generation = mFdsGeneration;
        // Paused after running out of descriptors: the pending connections wait in the backlog
        // rather than keep the wait ending at once.
        if (SteadyClock::now() >= mAcceptPausedUntil)
            for (int fd : mTcpListenFds)
                if (fd != -1)
                    tcpFds.push_back(fd);
        for (int fd : mUdpListenFds)
            if (fd != -1)
                udpFds.push_back(fd);
    }
    std::vector<int> all = tcpFds;
    all.insert(all.end(), udpFds.begin(), udpFds.end());
    std::set<int> readable;
    std::set<int> failed;
    SelectFd wait(all);
    int waitMs = kWaitMs;
    // During a pause the wait must not run past its end, or pending connections would wait up to
    // kWaitMs longer. The cast rounds down, hence the extra millisecond: with 12.6 ms left it
    // gives 12 + 1 = 13, so the wait does not time out just before the pause ends.
    if (const auto now = SteadyClock::now(); now < mAcceptPausedUntil)
        waitMs = static_cast<int>(std::min<long long>(
            kWaitMs, std::chrono::duration_cast<std::chrono::milliseconds>(mAcceptPausedUntil - now).count() + 1));
    if (wait.WaitOnRead(readable, failed, waitMs) == -1)
        return;
    if (readable.empty())
        return;

    // While a pause is being arranged the turn serves nothing; the descriptors stay ready.
    if (!TryLockPause())
        return;
    {
        MutexLocker lock(&mListenFdsMutex);
        // Descriptors closed or opened during the wait: a ready number may now name another
        // socket, so this turn serves nothing and the next one waits on the new list.
        if (generation != mFdsGeneration) {
            // Released by hand so that this path, like the normal one, gives up the descriptor
            // mutex before the pause lock.
            lock.Unlock(&mListenFdsMutex);
            UnlockPause();
            return;
        }
        // Takes one connection per ready descriptor; further ones keep it readable for the next
        // turn. The list can be walked safely because a failed accept just sets the restart flag
        // and closes no listening descriptor here.
        for (int fd : mTcpListenFds)
            if (fd != -1 && readable.count(fd) != 0)
                AcceptNewTcp(fd);
        std::set<int> bad;
        for (int fd : mUdpListenFds)
            if (fd != -1 && readable.count(fd) != 0 && ReadFromUdp(fd) < 0)
                bad.insert(fd);
        // A failed descriptor becomes -1, which the other loops skip, and its port stays listed,
        // so the next ReopenSockets opens it again.
        for (int& fd : mUdpListenFds) {
            if (fd == -1 || bad.count(fd) == 0)
                continue;
            logger.Write(Log::ERR, "SocketListener::ThreadIterate - %p Closing bad socket fd %d class: %s",
                         static_cast<void*>(this), fd, GetMyClassName().c_str());
            CloseListenFd(fd);
            fd = -1;
            ++mFdsGeneration;
        }
    }
    UnlockPause();
}

// Owns the new descriptor until SetTcpSocket, so each refusal closes it. Called by ThreadIterate
// with mListenFdsMutex held.
void SocketListener::AcceptNewTcp(int listenFd) {
    logger.Write(Log::DEBUG1, "SocketListener::AcceptNewTcp: inbound: doing non-sorvane accept");
    // Large enough and aligned for an IPv6 address, because it is read through a sockaddr pointer.
    alignas(sockaddr_in6) unsigned char store[kAddressStoreSize] = {};
    static_assert(sizeof(store) >= sizeof(sockaddr_in6));
    socklen_t storeLength = sizeof(store);
    auto* peer = reinterpret_cast<sockaddr*>(store);
    const int fd = ::accept(listenFd, peer, &storeLength);
    if (fd == -1) {
        const int err = errno;
        // Nothing left to accept: the peer gave up between the wait and the accept.
        if (err == EAGAIN || err == EWOULDBLOCK)
            return;
        LogAcceptFailure(listenFd, err);
        if (OutOfDescriptors(err)) {
            AcceptWithoutDescriptors(listenFd);
            return;
        }
        if (err == ECONNABORTED || err == EBADF) {
            logger.Write(Log::ERR, "SocketListener::AcceptNewTcp: Bad FD or software caused conneciton abort. "
                                   "Restarting listening sockets.");
            // The listening socket itself is in doubt after these errors, so all ports are
            // reopened at the next turn.
            RestartSockets();
        }
        return;
    }
    const tav::IPAddr address(peer);
    if (!ShouldAcceptNewConnection(address)) {
        logger.Write(Log::ERR, "SocketListener::AcceptNewTcp: ShouldAcceptNewConnection said no, ignoring request");
        close(fd);
        return;
    }
    // Taken before a Socket object is made, so a connection over the limit costs little. If a
    // later step refuses the connection, leaving the function destroys the slot and lowers the
    // counts again.
    std::unique_ptr<Socket::ConnectionSlot> slot = TakeConnectionSlot(address);
    if (!slot) {
        close(fd);
        return;
    }
    if (!IsValidSource(address)) {
        logger.Write(Log::ERR, "SocketListener::AcceptNewTcp: inbound: accept failed: %d, !IsValidSource", listenFd);
        close(fd);
        return;
    }
    Socket* socket = GetNewHandler();
    if (socket == nullptr) {
        logger.Write(Log::ERR, "SocketListener::AcceptNewTcp: inbound: GetNewHandler returned NULL");
        close(fd);
        return;
    }
    socket->HoldConnectionSlot(std::move(slot));
    SetTcpSocket(socket, fd, peer);
}

// Checks and raises the counts under one lock, so they cannot change between the two steps. With a
// source limit of 2, a source with 1 open connection gets a slot and stands at 2; its next attempt
// is refused until one closes. Returns null on refusal.
std::unique_ptr<Socket::ConnectionSlot> SocketListener::TakeConnectionSlot(const tav::IPAddr& address) {
    const uint32_t maxTotal = mMaxConnections.load();
    const uint32_t maxPerSource = mMaxConnectionsPerSource.load();
    MutexLocker lock(&mConnectionCounts->mutex);
    auto it = mConnectionCounts->bySource.find(address);
    const uint32_t fromSource = it == mConnectionCounts->bySource.end() ? 0 : it->second;
    const uint32_t total = mConnectionCounts->total;
    if ((maxPerSource == 0 || fromSource < maxPerSource) && (maxTotal == 0 || total < maxTotal)) {
        // Indexing creates a missing entry with 0, so a source's first connection brings it to 1.
        ++mConnectionCounts->bySource[address];
        ++mConnectionCounts->total;
        return std::make_unique<AcceptedSlot>(mConnectionCounts, address);
    }
    // Once per source per minute; entries of sources not seen for a minute are dropped then,
    // so the record stays as small as the set of sources refused within the last minute.
    const auto now = SteadyClock::now();
    const auto quiet = std::chrono::seconds(kRefusalLogSecs);
    auto logged = mRefusalsLogged.find(address);
    if (logged != mRefusalsLogged.end() && now - logged->second < quiet)
        return nullptr;
    std::erase_if(mRefusalsLogged, [&](const auto& entry) { return now - entry.second >= quiet; });
    mRefusalsLogged[address] = now;
    logger.Write(Log::ERR,
                 "SocketListener::AcceptNewTcp: %s refused a connection from %s: %u open from it (limit %u), %u "
                 "in all (limit %u)",
                 GetMyClassName().c_str(), address.GetStr().c_str(), fromSource, maxPerSource, total, maxTotal);
    return nullptr;
}

// Limits the log when the same error repeats, as it does while descriptors are short. A different
// errno is logged at once. Three EMFILE failures in quick succession followed by ECONNABORTED give
// one EMFILE line, then "2 more accept failures not logged", then the new error.
void SocketListener::LogAcceptFailure(int listenFd, int err) {
    const auto now = SteadyClock::now();
    if (err == mLastAcceptErrno && now - mLastAcceptErrorLog < std::chrono::seconds(kAcceptErrorLogSecs)) {
        ++mAcceptErrorsNotLogged;
        return;
    }
    if (mAcceptErrorsNotLogged != 0)
        logger.Write(Log::ERR, "SocketListener::AcceptNewTcp: %s: %llu more accept failures not logged",
                     GetMyClassName().c_str(), static_cast<unsigned long long>(mAcceptErrorsNotLogged));
    mAcceptErrorsNotLogged = 0;
    mLastAcceptErrno = err;
    mLastAcceptErrorLog = now;
    ErrorMessage error(static_cast<unsigned int>(err));
    logger.Write(Log::ERR, "SocketListener::AcceptNewTcp: %s failed on port %d fd: %d, Error Msg: %ls Errno: %d",
                 GetMyClassName().c_str(), static_cast<int>(mTcpPort), listenFd, error.c_str(), err);
}

void SocketListener::AcceptWithoutDescriptors(int listenFd) {
    // The reserve is given up for a moment so that the pending connection can be taken and
    // closed: its peer learns at once that it is not served, and the listening socket stops
    // being readable for it.
    MutexLocker lock(&mListenFdsMutex);
    if (mReserveFd != -1) {
        close(mReserveFd);
        mReserveFd = -1;
        // The peer's address is not needed. The listening socket is non-blocking, so this returns
        // at once even if the peer has left meanwhile.
        const int fd = ::accept(listenFd, nullptr, nullptr);
        if (fd != -1)
            close(fd);
        mReserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd != -1 && mReserveFd != -1)
            return;
    } else {
        // Taken back as soon as a descriptor is free again.
        mReserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (mReserveFd != -1)
            return;
    }
    // No reserve (another thread took the descriptor): stop accepting for a moment.
    mAcceptPausedUntil = SteadyClock::now() + std::chrono::milliseconds(kAcceptBackOffMs);
}

namespace {

// The batch of the listener thread's turn in progress (null outside ReadFromUdp), and the
// descriptor its datagrams came from and are relayed from.
thread_local UdpListenerBatch* tForwards = nullptr;
thread_local int tForwardFd = -1;

}  // namespace

// Returns -1 on a real receive error, which makes ThreadIterate close the descriptor, and 0
// otherwise. The limit per turn is checked between batches, so the last batch may exceed it; it
// keeps a steady stream of datagrams from holding up the other sockets.
int SocketListener::ReadFromUdp(int fd) {
    // The descriptor was ready: one recvmmsg takes what is waiting, and what is relayed leaves
    // together. The batches belong to the listener's thread and are reused.
    thread_local UdpListenerBatch batch;
    batch.SetForwardFd(fd);
    tForwardFd = fd;
    unsigned int taken = 0;
    while (taken < kUdpDatagramsPerTurn) {
        const int n = batch.Receive(fd);
        if (n < 0) {
            const int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK)
                break;
            logger.Write(Log::ERR, "OsUtils::Recvfrom: fd: %d errno: %d msg: %s", fd, err, std::strerror(err));
            return -1;
        }
        // Set just while datagrams are handed out, so that HandleUdpDatagram gathers relays into
        // this batch. SendForwards has to run before it is cleared, or the gathered datagrams
        // would not leave in this round.
        tForwards = &batch;
        UdpListenerBatch::Received d;
        while (batch.Next(d))
            HandleUdpDatagram(d.data, d.length, d.from, d.destination);
        batch.SendForwards();
        tForwards = nullptr;
        taken += static_cast<unsigned int>(n);
        if (static_cast<unsigned int>(n) < UdpListenerBatch::kSlots)
            break;  // the queue is empty now
    }
    return 0;
}

// Relays by looking up the sender in both directions. Say remote R is paired with local L: a
// datagram from R sent to our address A goes to L, and A is remembered for R. When L answers, the
// target is R and the source is A, so R sees the reply come from the address it wrote to. Empty
// datagrams and those from sources not accepted are dropped.
void SocketListener::HandleUdpDatagram(char* data, size_t length, sockaddr* from, const tav::IPAddr& destination) {
    const ssize_t n = static_cast<ssize_t>(length);
    if (n == 0)
        return;
    if (!IsValidSource(tav::IPAddr(from)))
        return;

    const IpDestination sender(from, IpDestination::kProtocolUdp, "");
    IpDestination target;
    tav::IPAddr source;
    bool mapped = false;
    {
        MutexLocker lock(&udpPortMutex);
        auto remote = udpRemotePortMap.find(sender);
        if (remote != udpRemotePortMap.end()) {
            target = remote->second;
            mapped = true;
            if (destination.IsValid())
                udpReplySourceMap[sender] = destination;
        } else {
            auto local = udpLocalPortMap.find(sender);
            if (local != udpLocalPortMap.end()) {
                target = local->second;
                mapped = true;
                auto known = udpReplySourceMap.find(target);
                if (known != udpReplySourceMap.end())
                    source = known->second;
            }
        }
    }
    if (!mapped) {
        // What was gathered to relay leaves first: the datagrams keep their order.
        if (tForwards != nullptr)
            tForwards->SendForwards();
        {
            MutexLocker lock(&udpPortMutex);
            // Published for UdpReplySource, so that a reply sent from within HandleUdpMessage can
            // use the address this datagram was sent to, though no pair may exist yet.
            mUdpCurrentSender = sender;
            mUdpCurrentDestination = destination;
        }
        // Called without udpPortMutex, since the handler may add a pair or ask for a reply source,
        // and both take that mutex.
        HandleUdpMessage(data, static_cast<size_t>(n), from);
        MutexLocker lock(&udpPortMutex);
        // The datagram may have opened a relay pair for its sender: its replies start right.
        if (destination.IsValid() && udpRemotePortMap.count(sender) != 0)
            udpReplySourceMap[sender] = destination;
        // Cleared so that a later send to the same peer does not pick up the address of a datagram
        // already dealt with.
        mUdpCurrentSender = IpDestination();
        mUdpCurrentDestination = tav::IPAddr();
        return;
    }
    SockaddrPtr to(target.GetIp().MakeSockaddr(target.mPort), &std::free);
    if (!to)
        return;
    // Sent directly when no batch is being filled or the batch does not take the datagram. The
    // source stays a default address if none has been learned for the target.
    if (tForwards == nullptr || !tForwards->AddForward(data, static_cast<size_t>(n), to.get(), source))
        udplocal::SendFromAddress(tForwardFd, data, static_cast<size_t>(n), to.get(),
                                  BaseOsUtils::GetSockaddrLen(*to), source);
}

// Gives the local address from which to answer peer. The datagram in hand takes precedence over
// the stored address because it is newer; with neither known, the result is a default address.
tav::IPAddr SocketListener::UdpReplySource(const IpDestination& peer) {
    // Other threads send through the listener too (the hardware-address check): the fields of
    // the datagram in hand are read under the same lock the listener's thread writes them.
    MutexLocker lock(&udpPortMutex);
    if (mUdpCurrentDestination.IsValid() && mUdpCurrentSender == peer)
        return mUdpCurrentDestination;
    auto known = udpReplySourceMap.find(peer);
    return known != udpReplySourceMap.end() ? known->second : tav::IPAddr();
}

// Judges an address once and remembers the verdict. Accepted addresses stay remembered here, while
// the refused ones are forgotten together every kInvalidSourcesSecs, so that an address that has
// since become local or part of the VPN gets another chance. The log line appears just when an
// address is judged afresh.
bool SocketListener::IsValidSource(const tav::IPAddr& address) {
    MutexLocker lock(&mSourcesMutex);
    if (mValidSources.count(address) != 0)
        return true;
    if (mInvalidSourcesTime.GetElapsedSeconds() >= kInvalidSourcesSecs) {
        mInvalidSources.clear();
        mInvalidSourcesTime.SetCurrentTime();
    }
    if (mInvalidSources.count(address) != 0)
        return false;
    const bool isVpn = NetworkAdapter::IsVpnIp(address);
    const bool isLocal = NetworkAdapter::IsLocalIp(address);
    logger.Write(Log::ERR,
                 "SocketListener::IsValidSource: %s source: %s \nmAcceptAll: %s mAcceptLocal: %s mAcceptVpn: %s "
                 "isLocal: %s isVpn: %s",
                 GetMyClassName().c_str(), address.GetStr().c_str(), TrueFalse(mAcceptAll), TrueFalse(mAcceptLocal),
                 TrueFalse(mAcceptVpn), TrueFalse(isLocal), TrueFalse(isVpn));
    const bool valid = mAcceptAll || (mAcceptLocal && isLocal) || (mAcceptVpn && isVpn);
    (valid ? mValidSources : mInvalidSources).insert(address);
    return valid;
}

// Closes everything and opens the listed ports again. Runs on the listener's thread at the start
// of a turn, so no wait on the old descriptors is in progress.
void SocketListener::ReopenSockets() {
    {
        MutexLocker lock(&mListenFdsMutex);
        const std::string name = GetMyClassName();
        for (int fd : mTcpListenFds) {
            if (fd == -1)
                continue;
            logger.Write(Log::ERR, "SocketListener::ReopenSockets Closing %s ptr: %x fd: %d", name.c_str(),
                         static_cast<unsigned int>(reinterpret_cast<uintptr_t>(this)), fd);
            CloseListenFd(fd);
        }
        for (int fd : mUdpListenFds)
            if (fd != -1)
                CloseListenFd(fd);
        mTcpListenFds.clear();
        mUdpListenFds.clear();
        ++mFdsGeneration;
    }

    // One time budget covers all TCP ports. It is checked after a failed attempt, so a later port
    // still gets one try even when an earlier one has used up the time.
    const TimeClass start(0LL);
    std::list<ListenedPort> tcpPorts;
    {
        MutexLocker lock(&mTcpPortsMutex);
        // The list is emptied first because a successful ListenTcp appends its port again. Walking
        // the live list would list ports twice and never reach its end. The lock is let go because
        // ListenTcp takes it.
        tcpPorts.swap(mTcpPorts);
    }
    for (const ListenedPort& entry : tcpPorts) {
        logger.Write(Log::STATUS, "SocketListener::ReopenSockets adding %d loopback: %s", static_cast<int>(entry.port),
                     TrueFalse(entry.loopbackOnly));
        while (!ListenTcp(entry.port, entry.loopbackOnly)) {
            if (start.GetElapsedMSecs() >= kReopenBudgetMs) {
                logger.Write(Log::ERR, "SocketListener::ReopenSockets %s tcp port %d failed.",
                             GetMyClassName().c_str(), static_cast<int>(entry.port));
                // Kept listed, so that the next reopen tries the port again.
                MutexLocker lock(&mTcpPortsMutex);
                mTcpPorts.push_back(entry);
                break;
            }
            ThreadSleep(kReopenRetryMs);
        }
    }

    std::list<ListenedPort> udpPorts;
    {
        MutexLocker lock(&mUdpPortsMutex);
        udpPorts.swap(mUdpPorts);
    }
    for (const ListenedPort& entry : udpPorts)
        ListenUdp(entry.port, entry.loopbackOnly);
}

// Tests the listed ports and returns true at the first that does not answer, after closing all of
// this listener's sockets. With restart set it also requests a reopen, which finds the ports still
// listed; without it the sockets stay closed.
bool SocketListener::CheckRestart(bool restart) {
    std::list<ListenedPort> ports;
    {
        MutexLocker lock(&mTcpPortsMutex);
        // Copied so that the mutex is not held during the connection attempts.
        ports = mTcpPorts;
    }
    logger.Write(Log::ERR, "SocketListener::CheckRestart %s %d ports listed", GetMyClassName().c_str(),
                 static_cast<int>(ports.size()));
    for (const ListenedPort& entry : ports) {
        if (VerifyListen(entry.port))
            continue;
        StopMyListeners();
        if (restart) {
            ThreadSleep(kRestartSleepMs);
            RestartSockets();
        }
        return true;
    }
    return false;
}

// Connects through loopback, so it can reach listeners bound to the wildcard or loopback address.
// The kernel completes the connection from the backlog, so success shows that the port is
// listening, not that the thread is accepting.
bool SocketListener::VerifyListen(uint16_t port) {
    const int fd = GenericTcp::CreateSocketFd();
    const bool ok = fd != -1 && GenericTcp::Connect(fd, std::string("127.0.0.1"), port, 0);
    logger.Write(Log::ERR, ok ? "SocketListener::VerifyListen %s %d success" : "SocketListener::VerifyListen %s %d fail",
                 GetMyClassName().c_str(), static_cast<int>(port));
    GenericTcp::CloseFd(fd);
    return ok;
}

// The two maps mirror each other and change under one lock, so the relay sees a new pair in both
// directions or not at all.
void SocketListener::AddUdpDestination(const IpDestination& remote, const IpDestination& local) {
    MutexLocker lock(&udpPortMutex);
    udpRemotePortMap[remote] = local;
    udpLocalPortMap[local] = remote;
}

void SocketListener::DeleteUdpDestination(const IpDestination& remote) {
    MutexLocker lock(&udpPortMutex);
    auto it = udpRemotePortMap.find(remote);
    if (it == udpRemotePortMap.end())
        return;
    // The local entry goes first, because its key is read from the remote entry erased below.
    udpLocalPortMap.erase(it->second);
    udpReplySourceMap.erase(remote);
    udpRemotePortMap.erase(it);
}

// The request is set before Resume, so a resumed thread finds it at the start of its next turn.
// Holding the mutex keeps the listeners alive meanwhile, as their destructor needs it too.
void SocketListener::RestartListeners(const std::set<SocketListener*>& exclude) {
    MutexLocker lock(&mCurrentListenersMutex);
    for (SocketListener* listener : mCurrentListeners) {
        if (exclude.count(listener) != 0)
            continue;
        listener->RestartSockets();
        listener->Resume();
    }
}

// Polls until the listeners outside exclude report a restart, or returns false after ms
// milliseconds. The time is checked first, so ms = 0 gives false without looking; with no
// listeners to wait for, the result is true. The mutex is free during the sleep, so listeners can
// come and go.
bool SocketListener::WaitOnResumeListeners(int64_t ms, const std::set<SocketListener*>& exclude) {
    const TimeClass start(0LL);
    for (;;) {
        if (start.GetElapsedMSecs() >= ms)
            return false;
        bool all = true;
        {
            MutexLocker lock(&mCurrentListenersMutex);
            for (SocketListener* listener : mCurrentListeners)
                if (exclude.count(listener) == 0)
                    all = all && listener->SocketsHaveRestarted();
        }
        if (all)
            return true;
        ThreadSleep(kResumePollMs);
    }
}

// The mutex is held through the connection tests and restart sleeps, so creating or destroying a
// listener waits until this is done.
void SocketListener::CheckRestartListeners(const std::set<SocketListener*>& exclude) {
    MutexLocker lock(&mCurrentListenersMutex);
    for (SocketListener* listener : mCurrentListeners)
        if (exclude.count(listener) == 0)
            listener->CheckRestart(true);
}

// On success the socket takes over the descriptor. On failure it is closed here and the slot is
// given back at once, since the object is deleted later and would otherwise still count as a
// connection.
void SocketListener::SetTcpSocket(Socket* socket, int fd, const sockaddr* peer) {
    if (!socket->SetTcpSocket(fd, peer)) {
        logger.Write(Log::ERR, "SocketListener::AcceptNewTcp: SetTcpSocket returned false");
        close(fd);
        socket->ReleaseConnectionSlot();
        // Never started: the deferred deletion frees it.
        BaseThread::RemoveThread(socket);
        return;
    }
    socket->Start();
    // The socket expects a UDP path when this service has a UDP port.
    if (mUdpPort != 0)
        socket->socketUsage.fetch_or(static_cast<uint16_t>(Socket::UDP_ACTIVE | Socket::UDP_PEER));
}
