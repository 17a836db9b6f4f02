/*
 * Carries messages or raw bytes over a TCP connection and a UDP descriptor that one object may
 * hold together, driven by its own thread or by a pool. Connect stores the peer and starts the
 * driver; CheckTcp and DoConnect make the connection; the read side gathers bytes, cuts them into
 * blocks and passes them to MessageReceived or RawReceived. The bits in socketUsage say which side
 * is usable, and a descriptor is taken out with exchange so that one caller closes it. Received
 * data pushes the deadlines forward, and CheckTimeout enforces them. With mReconnect set a client
 * loses its connection and dials again; otherwise the loss closes the socket.
 */
#include "Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "AppState.h"
#include "BaseMessage.h"
#include "BaseOsUtils.h"
#include "ErrorMessage.h"
#include "KeepAlive.h"
#include "Log.h"
#include "MutexLocker.h"
#include "NullMsg.h"
#include "OsUtils.h"
#include "PortProvider.h"
#include "RunFunctionThread.h"
#include "SocketListener.h"
#include "SocketPool.h"
#include "SocketPools.h"
#include "ThreadPool.h"
#include "UdpBuffers.h"
#include "WorkThread.h"

// The registry, its mutex and its condition are heap objects that are not deleted here. A socket
// destroyed while the program's static objects are being torn down can therefore still lock the
// mutex and erase itself.
std::set<Socket*>& Socket::mCurrentSockets = *new std::set<Socket*>;
Mutex& Socket::mCurrentSocketsMutex = *new Mutex;
Condition& Socket::mAllSocketsClosedCondition = *new Condition;
// Null until GetNewPort or AvailablePorts needs a provider or CreatePortProvider sets one. The
// pointer and its creation are guarded by gPortProviderMutex.
PortProvider* Socket::portProvider = nullptr;
Mutex& Socket::gPortProviderMutex = *new Mutex;
// Shared by the sockets of the process and used in ReadUdpMessage to decide whether a log line
// about missing messages is written; reading itself does not depend on it.
std::atomic<unsigned int> Socket::gLastUdpReadLength{0};

namespace {

const char* TrueFalse(bool b) { return b ? "true" : "false"; }

// Keeps the descriptor out of programs started with exec. A child that inherited it would hold the
// connection or the port open after this process has closed its own copy.
void SetCloseOnExec(int fd) {
    int flags = ::fcntl(fd, F_GETFD);
    ::fcntl(fd, F_SETFD, flags < 0 ? FD_CLOEXEC : flags | FD_CLOEXEC);
}

// A message socket sends each message as soon as it is written. Under Nagle's rule a message
// written while an earlier one is still unacknowledged waits for that acknowledgement, which
// the peer delays by up to 40 ms when it has nothing to send back: a link's set-up (one
// message answering another, TLS flights, the first keys) and the packets it carries over TLS
// then stall. Every send here is a whole message or a gathered batch of TLS records already.
void SendWithoutDelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Callers keep addresses in a sockaddr_storage, which is larger than either family needs, so the
// length for bind, connect and memcpy is taken from the address itself.
socklen_t SockaddrLength(const sockaddr& address) {
    return static_cast<socklen_t>(BaseOsUtils::GetSockaddrLen(address));
}

// The pending error of a descriptor; false when it cannot be read.
bool PendingError(int fd, int& error) {
    error = 0;
    socklen_t length = sizeof error;
    // Reading SO_ERROR also clears it, so a second call right afterwards reports 0 unless
    // something new has failed. A caller has to act on the value it was given, as nobody else will
    // see it.
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0;
}

// Per-thread scratch blocks of the send path and of UDP extraction, reused from message to
// message so that neither allocates a fresh block each time. A block that grew large for one
// big message is let go rather than kept for the thread's life.
constexpr unsigned int kKeptScratchSize = 65536;
constexpr unsigned int kDirectReadMinimum = 16384;

// A send that runs inside another one on the same thread (a log line of the outer send that
// is itself sent) gets a block of its own.
template <class Block>
class ScratchBlock {
public:
    // The slot and its flag belong to the calling thread, so no lock is needed. The outermost user
    // takes the slot and sets the flag; a nested user finds the flag set and allocates a private
    // block, leaving the outer user's bytes untouched.
    ScratchBlock(std::unique_ptr<Block>& slot, bool& busy) : mBusy(busy) {
        if (busy) {
            mOwn = std::make_unique<Block>();
            mBlock = mOwn.get();
            return;
        }
        busy = true;
        mTaken = true;
        // An oversized block is replaced at the next use, not at the end of the use that made it
        // grow. With 70000 bytes allocated, above the 65536 kept, the slot gets a new block here;
        // at 60000 bytes the old block is cleared and used again.
        if (!slot || slot->GetAllocatedSize() > kKeptScratchSize) slot = std::make_unique<Block>();
        // A fresh block's header, whatever the last user left in it.
        slot->Clear();
        slot->ClearError();
        slot->SetVersion(Binary::kCurrentVersion);
        slot->SetCypherDataFlg(false);
        mBlock = slot.get();
    }
    ~ScratchBlock() {
        // The user that set the flag is the one to clear it. If a nested user cleared it, a third
        // one could take the slot while the outer user still reads from it.
        if (mTaken) mBusy = false;
    }
    ScratchBlock(const ScratchBlock&) = delete;
    ScratchBlock& operator=(const ScratchBlock&) = delete;
    Block& Get() { return *mBlock; }

private:
    bool& mBusy;
    bool mTaken = false;
    std::unique_ptr<Block> mOwn;
    Block* mBlock = nullptr;
};

// The three slots are separate because their uses overlap on one thread: SendMessage and
// ForwardMessage pack into tPackBlock, and SendUdp copies that block into tUdpFrame while it is
// still in use. ReadUdpMessage extracts into tUdpBlock and may call handlers that send in turn.
thread_local std::unique_ptr<Binary> tPackBlock;
thread_local bool tPackBlockBusy = false;
thread_local std::unique_ptr<EncapsulatedBinary> tUdpFrame;
thread_local bool tUdpFrameBusy = false;
thread_local std::unique_ptr<Binary> tUdpBlock;
thread_local bool tUdpBlockBusy = false;

// Two family values stand for IPv6. Testing one of them would send some IPv6 addresses down the
// IPv4 branch when a descriptor is opened or a sender is compared.
bool IsIPv6(const tav::IPAddr& address) {
    return address.mFamily == tav::NetAddr::kFamilyIPv6 || address.mFamily == tav::NetAddr::kFamilyIPv6Other;
}

std::string AddressText(const tav::IPAddr& address, uint16_t port) {
    return address.GetStr() + ":" + std::to_string(port);
}

// Locks readMutex and writeMutex without holding one while waiting for the other: a running
// send keeps writeMutex, so the closer lets go of readMutex and tries again shortly.
class BothLocks {
public:
    BothLocks(Mutex& read, Mutex& write) : mRead(read), mWrite(write) {
        for (;;) {
            mRead.Lock();
            // TryLock instead of Lock, because waiting here with readMutex held would block
            // readers for as long as the running send takes. When the constructor returns, both
            // mutexes are held.
            if (mWrite.TryLock()) return;
            mRead.Unlock();
            BaseThread::ThreadSleep(Socket::kCloseRetryMs);
        }
    }
    ~BothLocks() {
        mWrite.Unlock();
        mRead.Unlock();
    }
    BothLocks(const BothLocks&) = delete;
    BothLocks& operator=(const BothLocks&) = delete;

private:
    Mutex& mRead;
    Mutex& mWrite;
};

}  // namespace

// =============================================================================================
// Construction, destruction, registry membership

Socket::Socket(bool useThreadPool)
    : PoolClient(useThreadPool), mConnectTime(0), mTcpDeadline(0), mUdpDeadline(0), mLastTcpSend(0),
      mLastUdpSend(0), mReadBuffer(new unsigned char[kReadBufferSize]) {
    // TimeClass(n) is the moment n seconds from now, so this moves both deadlines from the present
    // to the configured time-outs. A time-out of 0 leaves its deadline alone, and CheckTimeout
    // skips that side.
    UpdateTimeOuts(static_cast<int>(udpTimeoutSecs.load()), static_cast<int>(tcpTimeoutSecs.load()));
    // The seed is sent to the peer in the KeepAlive of ConnectionFormed, and a receiver running
    // this code ignores a seed of 0.
    OsUtils::Random(reinterpret_cast<unsigned char*>(&mLocalSeed), sizeof mLocalSeed);
    PoolClient::InitNet();
    // From here on other threads can reach this socket through CloseAllSockets and
    // GetCurrentSocketInfos, so it is registered after the members of this class have been set up.
    MutexLocker lock(&mCurrentSocketsMutex);
    mCurrentSockets.insert(this);
}

Socket::~Socket() {
    {
        // Erasing and testing for emptiness happen under one lock, so exactly the socket that
        // empties the registry signals. Index 1 is the one WaitOnCloseAllSockets resets and waits
        // for.
        MutexLocker lock(&mCurrentSocketsMutex);
        mCurrentSockets.erase(this);
        if (mCurrentSockets.empty()) mAllSocketsClosedCondition.Signal(1);
    }
    DropDialedDescriptor();
    // The exchange makes this caller the owner of the number it gets back. Closing a number that
    // another path has closed already could hit an unrelated descriptor that has since been given
    // the same number.
    int fd = tcpSockfd.exchange(-1);
    if (fd != -1) ::close(fd);
    fd = udpSockfd.exchange(-1);
    if (fd != -1) ::close(fd);
    const uint16_t port = mUdpPort.exchange(0);
    if (port != 0) ReleasePort(port);
    ReleaseConnectionSlot();
}

// The atomic pointer owns the slot. Putting in a new one deletes the one held before, and an empty
// argument simply releases it.
void Socket::HoldConnectionSlot(std::unique_ptr<ConnectionSlot> slot) {
    delete mConnectionSlot.exchange(slot.release());
}

// Several close paths call this for the same connection. The first gets the pointer and deletes
// it; later ones get null, and deleting null does nothing.
void Socket::ReleaseConnectionSlot() { delete mConnectionSlot.exchange(nullptr); }

std::string Socket::GetMyClassName() const { return "Socket"; }

// =============================================================================================
// Starting

int Socket::Start() { return Start(mUseThreadPool); }

// Starts the driver once, by one of two routes. With a pool or mDoPrestartInThread a worker runs
// RunThreadPreStart, which then hands the socket to the pool or starts its own thread; otherwise
// the own thread starts at once.
int Socket::Start(bool useThreadPool) {
    // A later call has no effect: a second Connect on a started socket changes the peer but not
    // the way the socket is driven.
    if (mStarted.exchange(true)) return 0;
    mUseThreadPool = useThreadPool;
    if (mUseThreadPool || mDoPrestartInThread) {
        WorkThread* worker = nullptr;
        while ((worker = ThreadPool::GetSingleton()->GetThread(kPrestartWorkerWaitMs)) == nullptr) {
            if (BaseThread::stoppingThreads.load()) return 0;
        }
        // The flag is set before the worker gets the job, since ThreadPreStart tests it and
        // CloseSocket waits for it to clear. The extra reference keeps the socket alive until
        // RunThreadPreStart releases it.
        mPrestartFlg = true;
        GetInstance();
        worker->DoThis(&Socket::RunThreadPreStart, reinterpret_cast<char*>(this), GetMyClassName());
    } else {
        BaseThread::Start();
    }
    return 0;
}

// Runs on a worker and decides where the socket lives afterwards: in the pool it already has, in a
// pool that SocketPools picks, or on its own thread. A prestart that fails closes the socket
// instead.
bool Socket::RunThreadPreStart(char* arg) {
    auto* socket = reinterpret_cast<Socket*>(arg);
    if (socket->ThreadPreStart()) {
        if (SocketPool* pool = socket->mPool.load()) {
            pool->UpdateSocket(*socket, false);
            socket->mPrestartFlg = false;
        } else if (socket->mUseThreadPool) {
            SocketPools::GetSingleton()->AddSocket(*socket);
            if (SocketPool* added = socket->mPool.load()) added->SignalSelect(1);
            socket->mPrestartFlg = false;
        } else {
            // Cleared before the thread starts. If that thread comes through ThreadPreStart again,
            // the cleared flag makes it skip the forming of a connection that has been formed
            // already.
            socket->mPrestartFlg = false;
            socket->BaseThread::Start();
        }
    } else {
        // Cleared before the close, because CloseSocket waits for a running prestart and would
        // otherwise sit out its full waiting time for the very job that calls it.
        socket->mPrestartFlg = false;
        socket->CloseSocket();
        BaseThread::RemoveThread(socket);
    }
    // Gives back the reference taken in Start. The socket may be destroyed by this call and must
    // not be touched after it.
    BaseThread::ReleaseInstance(socket, "");
    return false;
}

bool Socket::ThreadPreStart() {
    if ((mUseThreadPool || mDoPrestartInThread) && !mPrestartFlg) {
        logger.Write(Log::EVENT,
                     "Socket::ThreadPrestart: skipping = mUseThreadPool: %s mDoPrestartInThread: %s mPrestartFlg: %s",
                     TrueFalse(mUseThreadPool), TrueFalse(mDoPrestartInThread), TrueFalse(mPrestartFlg));
        return true;
    }
    // A client has no connection yet at this point; DoConnect forms it later through
    // ClientConnectionFormed. An accepted connection is ready now and is formed below, and a false
    // result makes RunThreadPreStart close the socket.
    if (mIsClient) {
        mPrestartFlg = false;
        return true;
    }
    const bool formed = ServerConnectionFormed();
    if (!formed) ConnectionFailed();
    return formed;
}

// =============================================================================================
// Connecting as a client

bool Socket::Connect() {
    Init();
    Start(mUseThreadPool);
    return true;
}

// Port 0 switches a side off, and at least one side must be on. True means that the request was
// accepted, not that a connection exists: the TCP side is connected later, when the driver comes
// through DoOnIterate and CheckTcp.
bool Socket::Connect(const tav::IPAddr& addr, uint16_t tcpPort, uint16_t localUdpPort, uint16_t remoteUdpPort) {
    if (!addr.IsValid() || (tcpPort == 0 && localUdpPort == 0)) {
        logger.Write(Log::ERR, "Socket::Connect: Bad address: %s", AddressText(addr, tcpPort).c_str());
        return false;
    }
    socketUsage = 0;
    if (tcpPort != 0) {
        std::unique_ptr<sockaddr, decltype(&std::free)> peer(addr.MakeSockaddr(tcpPort), &std::free);
        SetPeer(peer.get());
        mIsClient = true;
        // These two bits come after the peer and the client mark. DoOnIterate dials as soon as it
        // sees both, possibly on another thread, and by then DoConnect must find the address.
        socketUsage |= TCP_ACTIVE | TCP_PEER;
    }
    if (tcpPort != 0 && mDialOnConnect) DialAhead();
    if (localUdpPort != 0) {
        uint16_t port = localUdpPort;
        OpenUdpSocket(port, &addr, remoteUdpPort, false);
    }
    Start(mUseThreadPool);
    return true;
}

// Starts the connection on the caller's thread and parks the descriptor for DoConnect, so the
// handshake is under way while the driver is still starting. Where it returns early nothing is
// parked, and DoConnect opens a descriptor of its own.
void Socket::DialAhead() {
    // The peer is copied so that the mutex is not held during the connect. With no peer the copy
    // stays zeroed, its family matches neither IPv4 nor IPv6, and the test below ends the call.
    sockaddr_storage peer{};
    {
        MutexLocker lock(&mPeerMutex);
        if (mPeer) peer = *mPeer;
    }
    if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) return;
    // Only the first dial of a socket that has none yet: a later one waits out its back-off.
    if (!mIsClient || tcpSockfd.load() != -1 || mReconnectDelay.load() != 0) return;
    const int fd = BaseOsUtils::GetSocket(peer.ss_family, SOCK_STREAM, 0);
    if (fd < 0) return;
    SetCloseOnExec(fd);
    SendWithoutDelay(fd);
    int flags = 0;
    const sockaddr* address = reinterpret_cast<const sockaddr*>(&peer);
    const int started = BaseOsUtils::StartConnect(fd, address, SockaddrLength(*address), flags);
    if (started < 0) {
        ::close(fd);
        return;
    }
    // One descriptor can be parked at a time. An older one is closed before its number is
    // overwritten, since nothing else would know of it any more.
    std::lock_guard<std::mutex> lock(mDialedMutex);
    if (mDialedFd != -1) ::close(mDialedFd);
    mDialedFd = fd;
    mDialedStarted = started;
    mDialedFlags = flags;
    mDialedPeer = peer;
}

// Hands the parked descriptor and its connect state to the caller, who then owns it. Returns -1
// when none is parked, or when its family, address or port differs from the peer wanted now, in
// which case it is closed.
int Socket::TakeDialedDescriptor(const sockaddr_storage& peer, int& started, int& flags) {
    std::lock_guard<std::mutex> lock(mDialedMutex);
    const int fd = std::exchange(mDialedFd, -1);
    if (fd == -1) return -1;
    const sockaddr* want = reinterpret_cast<const sockaddr*>(&peer);
    const sockaddr* dialed = reinterpret_cast<const sockaddr*>(&mDialedPeer);
    if (want->sa_family != dialed->sa_family || tav::IPAddr(want) != tav::IPAddr(dialed) ||
        BaseOsUtils::GetSockaddrPort(*want) != BaseOsUtils::GetSockaddrPort(*dialed)) {
        // The peer changed since: that connection is not the one this pass makes.
        ::close(fd);
        return -1;
    }
    started = mDialedStarted;
    flags = mDialedFlags;
    return fd;
}

// Closes a connection that was dialled ahead but not yet picked up. One that DoConnect has already
// taken is not affected, because taking it set the parked number to -1.
void Socket::DropDialedDescriptor() {
    std::lock_guard<std::mutex> lock(mDialedMutex);
    const int fd = std::exchange(mDialedFd, -1);
    if (fd != -1) ::close(fd);
}

bool Socket::Connect(const tav::IPAddr& addr, uint16_t tcpPort) { return Connect(addr, tcpPort, 0, 0); }

// A UDP destination is just recorded, which works if the UDP side has been opened before, as
// ConnectUdpSocket asks for UDP_OPEN. Any protocol other than UDP and TCP gives false.
bool Socket::Connect(const IpDestination& d) {
    mDestination = d;
    if (d.mProtocol == IpDestination::kProtocolUdp) return ConnectUdpSocket(d.GetIp(), d.mPort);
    if (d.mProtocol == IpDestination::kProtocolTcp) return Connect(d.GetIp(), d.mPort);
    return false;
}

// The empty host name tells ThreadContent to use the address as it stands and to skip the lookup.
bool Socket::AsyncConnect(const tav::IPAddr& addr, uint16_t tcpPort, uint16_t localUdpPort, uint16_t remoteUdpPort) {
    auto* task = new AsyncConnectThread(*this, DomainName(), addr, tcpPort, localUdpPort, remoteUdpPort);
    return task->Start(nullptr);
}

bool Socket::AsyncConnect(const DomainName& host, uint16_t tcpPort, uint16_t localUdpPort, uint16_t remoteUdpPort) {
    auto* task = new AsyncConnectThread(*this, host, tav::IPAddr(), tcpPort, localUdpPort, remoteUdpPort);
    return task->Start(nullptr);
}

bool Socket::AsyncConnect(const IpDestination& d) { return AsyncConnect(d.GetIp(), d.mPort, 0, 0); }

void Socket::PutUdpDestination(const IpDestination& d) {
    MutexLocker lock(&mUdpDestinationMutex);
    mReportedUdpDestination = d;
}

// These do nothing in this class. Connect() calls Init before the driver starts, DoConnect calls
// SetConnectAt before it dials, and ReadUdpMessage calls SendToMonitor for a message it has
// unpacked.
void Socket::Init() {}
void Socket::SetConnectAt() {}
void Socket::SendToMonitor(mtype::MessageType, bool) const {}

// A socket that never asked for TCP lacks one of the two bits and is reported as fine without a
// look at the TCP side, so a UDP-only socket is not closed by CheckTcp.
bool Socket::DoOnIterate() {
    const uint16_t both = TCP_ACTIVE | TCP_PEER;
    if ((socketUsage.load() & both) != both) return true;
    return CheckTcp(mUseThreadPool);
}

// Keeps the TCP side connected. True means that nothing is left to do in this pass, because the
// connection is good or the socket has just been closed. False means that a connect is or was
// under way, that no worker was free for it, or that the socket is lost.
bool Socket::CheckTcp(bool onWorker) {
    if (mIsConnecting || mLost) return false;
    if (TcpIsValid()) return true;
    const uint16_t tcpBits = TCP_ACTIVE | TCP_PEER;
    if (tcpSockfd.load() != -1 && (socketUsage.load() & tcpBits) == tcpBits && !(mIsClient && mReconnect)) {
        // A live connection that failed and is not dialled again: the same loss as one a read or
        // a wait runs into, and handed to the same hook with its descriptor still open, since
        // this pass can find the peer's reset before a read has taken what came ahead of it.
        logger.Write(Log::ERR, "CheckTcp: Closing socket %p tcpFd: %d udpFd: %d", static_cast<void*>(this),
                     tcpSockfd.load(), udpSockfd.load());
        CloseAfterTcpException();
        return true;
    }
    bool hadDescriptor = false;
    // What is still held here is left over from a connection that has failed and will be replaced.
    // Taking it out before the close keeps other threads from using a number that is about to be
    // reused.
    const int fd = tcpSockfd.exchange(-1);
    if (fd != -1) {
        ::close(fd);
        ReportToPool(mReconnect);
        hadDescriptor = true;
    }
    const uint16_t both = TCP_ACTIVE | TCP_PEER;
    // A first dial has no descriptor behind it, so hadDescriptor is false and it goes ahead even
    // with mReconnect off. A client that had a descriptor goes on with mReconnect set; otherwise
    // the socket is closed.
    if (!mIsClient || (socketUsage.load() & both) != both || (hadDescriptor && !mReconnect)) {
        logger.Write(Log::ERR, "CheckTcp: Closing socket %p tcpFd: %d udpFd: %d", static_cast<void*>(this),
                     tcpSockfd.load(), udpSockfd.load());
        CloseSocket();
        return true;
    }
    // Set before the work is handed over, so that the next pass does not start a second connect
    // beside this one. DoConnect clears it on each of its ways out.
    mIsConnecting = true;
    // Connecting can block for the connect time plus the back-off. The pool's thread serves other
    // sockets and passes the work to a worker, while a socket's own thread may wait for itself.
    if (onWorker) {
        WorkThread* worker = ThreadPool::GetSingleton()->GetThread(kConnectWorkerWaitMs);
        if (worker != nullptr) {
            // The reference keeps the socket alive while the worker connects; RunDoConnect
            // releases it.
            GetInstance();
            worker->DoThis(&Socket::RunDoConnect, reinterpret_cast<char*>(this), GetMyClassName());
        } else {
            mIsConnecting = false;  // the next pass tries again
        }
    } else {
        DoConnect();
    }
    return false;
}

bool Socket::RunDoConnect(char* arg) {
    auto* socket = reinterpret_cast<Socket*>(arg);
    socket->DoConnect();
    BaseThread::ReleaseInstance(socket, "");
    return false;
}

// Makes one attempt: uses the connection dialled ahead or dials a new one, then marks the socket
// connected and lets ClientConnectionFormed send the first message. A failed attempt leaves the
// delay for the next one in mReconnectDelay.
void Socket::DoConnect() {
    if (mStopRequested || BaseThread::stoppingThreads.load()) {
        mIsConnecting = false;
        return;
    }
    SetConnectAt();
    sockaddr_storage peer{};
    {
        MutexLocker lock(&mPeerMutex);
        if (mPeer) peer = *mPeer;
    }
    if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) {
        logger.Write(Log::ERR, "TCP socket connect failed, mPeer == NULL");
        // Left set, no later pass would ever dial again.
        mIsConnecting = false;
        return;
    }
    const sockaddr* address = reinterpret_cast<const sockaddr*>(&peer);
    int started = -1;
    int flags = 0;
    const int dialed = TakeDialedDescriptor(peer, started, flags);
    int connected = -1;
    if (dialed != -1) {
        // Dialled ahead by Connect: the connection is made already, or its answer is awaited.
        DropTcpDescriptor();
        tcpSockfd = dialed;
        // The connection dialled ahead counts as the first attempt. CreateTcpSocket would have set
        // the same delay without waiting, so if this attempt fails the next one waits
        // mFirstReconnectDelay.
        mReconnectDelay = mFirstReconnectDelay;
        connected = BaseOsUtils::FinishConnect(dialed, address, flags, started, BaseOsUtils::mDefaultConnectTime);
    } else {
        CreateTcpSocket();
        connected = ConnectTcp(address, SockaddrLength(*address));
    }
    if (connected != 0) {
        logger.Write(Log::ERR, "Socket::DoConnect: TCP socket connect failed, ip: %s port: %d",
                     tav::IPAddr(address).GetStr().c_str(), BaseOsUtils::GetSockaddrPort(*address));
        DropTcpDescriptor();
        ConnectionFailed();
        // With mReconnect set this does nothing, and the next CheckTcp pass dials again. Without
        // it the socket is closed through SocketLost. The connecting mark is cleared afterwards,
        // so no new attempt begins while the failure is still being handled.
        Reconnect(true);
        mIsConnecting = false;
        // The pool left this socket alone while it was connecting; its next pass (and with it
        // the next attempt after the back-off) comes now rather than at the end of its wait.
        if (SocketPool* pool = mPool.load()) pool->SignalSelect(1);
        return;
    }
    // Held until the connection has been formed. ReadMessage and ReadRaw take the same mutex, so
    // nothing from the new connection is parsed before the old bytes are gone and the set-up has
    // been sent.
    MutexLocker lock(&mTcpReadBufferMutex);
    socketUsage |= TCP_BITS;
    // A new connection may be closed again (its predecessor's close has already run once).
    mTcpCloseDone = false;
    // An unfinished block of the previous connection may still lie here. If it stayed, the first
    // bytes of the new stream would be taken for its end.
    mTcpReadBuffer.Clear();
    // The deadline is set with the current time-out, and the next value is adopted for later
    // renewals. With 30 seconds current and 60 next, this deadline is 30 seconds away and the one
    // set by the first message 60.
    UpdateTimeOuts(0, static_cast<int>(tcpTimeoutSecs.load()));
    tcpTimeoutSecs = mNextTcpTimeoutSecs.load();
    {
        // The quiet time that CheckForQuietSend measures starts afresh with the new connection.
        MutexLocker timeLock(&mTimeMutex);
        mLastTcpSend = TimeClass(0);
    }
    const bool formed = ClientConnectionFormed();
    mIsConnecting = false;
    if (formed) {
        // Wakes the pool so that it waits on the new descriptor now rather than after its current
        // wait.
        if (SocketPool* pool = mPool.load()) pool->SignalSelect(1);
    } else {
        ConnectionFailed();
        SocketLost();
    }
}

// The product is formed as a double and compared with the maximum before it is turned back, so it
// cannot overflow 32 bits. With a factor of 1.5 and a maximum of 60000, 1000 becomes 1500, and
// 50000 gives 75000 and so returns 60000. Fractions are cut off.
int32_t Socket::NextReconnectDelay(int32_t delay, double factor, int32_t maximum) {
    const double next = static_cast<double>(delay) * factor;
    if (next >= static_cast<double>(maximum)) return maximum;
    return static_cast<int32_t>(next);
}

// Opens a descriptor in the peer's family and then sits out the back-off, so the caller can
// connect right after the return. The value returned is the delay for the next attempt, not the
// one just waited.
int Socket::CreateTcpSocket() {
    DropTcpDescriptor();
    int family = AF_INET;
    {
        MutexLocker lock(&mPeerMutex);
        if (mPeer && mPeer->ss_family == AF_INET6) family = AF_INET6;
    }
    // A failed open is repeated after a pause, without a limit on the number of tries, so the
    // descriptor is valid from here on.
    int fd = -1;
    while ((fd = BaseOsUtils::GetSocket(family, SOCK_STREAM, 0)) < 0) BaseThread::ThreadSleep(kSocketRetryMs);
    SetCloseOnExec(fd);
    SendWithoutDelay(fd);
    tcpSockfd = fd;
    // A delay of 0 marks a first attempt, which does not wait. With a first delay of 1000, a
    // factor of 2 and a maximum of 8000, successive attempts wait 0, 1000, 2000, 4000, 8000 and
    // again 8000. Received data sets the delay back to 0.
    const int32_t delay = mReconnectDelay.load();
    if (delay == 0) {
        mReconnectDelay = mFirstReconnectDelay;
    } else {
        // Slept in slices so that a socket told to stop does not sit out a long back-off; a
        // signal on the thread's condition ends the wait at once.
        const TimeClass start(0);
        for (;;) {
            // What is left is worked out from the start time, not by adding up slices, so slices
            // that sleep too long do not lengthen the whole wait.
            const long long left = delay - start.GetElapsedMSecs();
            if (left <= 0 || mStopRequested || BaseThread::stoppingThreads.load()) break;
            if (_ThreadSleep(static_cast<unsigned int>(std::min<long long>(left, kBackOffSliceMs))) != 0) break;
        }
        mReconnectDelay = NextReconnectDelay(delay, mReconnectFactor, mMaxReconnectDelay);
    }
    return mReconnectDelay;
}

// ---------------------------------------------------------------------------------------------
// Background connect

Socket::AsyncConnectThread::AsyncConnectThread(Socket& socket, const DomainName& host, const tav::IPAddr& address,
                                               uint16_t tcpPort, uint16_t localUdpPort, uint16_t remoteUdpPort)
    : mHostName(host), mAddress(address), mTcpPort(tcpPort), mLocalUdpPort(localUdpPort),
      mRemoteUdpPort(remoteUdpPort), mSocket(&socket) {
    // The reference keeps the socket alive while the name is looked up, even if its other users
    // let go of it. The destructor gives it back.
    mSocket->GetInstance();
}

Socket::AsyncConnectThread::~AsyncConnectThread() { BaseThread::ReleaseInstance(mSocket, ""); }

std::string Socket::AsyncConnectThread::GetMyClassName() const { return "AsyncConnectThread"; }

// The name is looked up once, and what is repeated is Connect with the address found. With
// RetryAsyncLookup as defined below, the loop goes on until Connect accepts the request or the
// program is stopping.
void Socket::AsyncConnectThread::ThreadContent() {
    mSocket->mConnectTime = TimeClass(0);
    tav::IPAddr address = mAddress;
    if (!mHostName.empty()) BaseOsUtils::GetHostByName(mHostName, address);
    // An address that is still invalid after the lookup ends the task here. Connect would refuse
    // it each time, and the loop below would go on retrying to no purpose.
    if (!address.IsValid()) {
        mSocket->_AsyncLookupFailed();
        return;
    }
    while (!BaseThread::stoppingThreads.load() && !AppState::IsStopping()) {
        if (mSocket->Connect(address, mTcpPort, mLocalUdpPort, mRemoteUdpPort)) {
            mSocket->AsyncLookupComplete();
            return;
        }
        if (!mSocket->RetryAsyncLookup()) {
            logger.Write(Log::ERR, "Socket::AsyncConnect - calling ConnectionFailed()");
            mSocket->ConnectionFailed();
            return;
        }
        BaseThread::ThreadSleep(kAsyncConnectRetryMs);
    }
}

void Socket::AsyncLookupComplete() {}
bool Socket::RetryAsyncLookup() { return true; }
void Socket::AsyncLookupStart() {}
void Socket::AsyncLookupFailed() { BaseThread::RemoveThread(this); }
void Socket::_AsyncLookupFailed() { AsyncLookupFailed(); }
void Socket::LookupFailed() {}
void Socket::KeepAliveTimeout() {}
void Socket::DebugPrint() {}

// =============================================================================================
// Adopting an accepted connection, the UDP side

void Socket::SetPeer(const sockaddr* peer) {
    // Stores a private copy, so the caller keeps its own structure; a null peer clears the stored
    // one. Readers copy the address out under this mutex and work on their copy.
    MutexLocker lock(&mPeerMutex);
    if (peer == nullptr) {
        mPeer.reset();
        return;
    }
    // make_unique zeroes the whole storage. The bytes behind the shorter family address therefore
    // have a defined value when the structure is later copied as a whole.
    auto copy = std::make_unique<sockaddr_storage>();
    std::memcpy(copy.get(), peer, SockaddrLength(*peer));
    mPeer = std::move(copy);
}

// Adopts a connection that has been accepted elsewhere. On true the socket owns the descriptor; on
// false, for a missing peer or another address family, it has not touched it and the caller still
// has to close it.
bool Socket::SetTcpSocket(int fd, const sockaddr* peer) {
    if (peer == nullptr || (peer->sa_family != AF_INET && peer->sa_family != AF_INET6)) return false;
    const int old = tcpSockfd.exchange(fd);
    // Passing in the descriptor the socket already holds must not close it.
    if (old != -1 && old != fd) ::close(old);
    SetCloseOnExec(fd);
    SendWithoutDelay(fd);
    socketUsage |= TCP_BITS;
    SetPeer(peer);
    // Marks the accepting side: CloseTcpSocket then treats a lost connection as a lost socket, and
    // ThreadPreStart forms the connection at once instead of leaving it to a dial.
    mIsClient = false;
    UpdateTimeOuts(static_cast<int>(udpTimeoutSecs.load()), static_cast<int>(tcpTimeoutSecs.load()));
    return true;
}

bool Socket::OpenUdpSocket(uint16_t& localPort, const IpDestination& d, bool loopback) {
    return OpenUdpSocket(localPort, &d.GetIp(), d.mPort, loopback);
}

// Opens and binds a new UDP descriptor and records the destination. A local port of 0 lets the
// system choose, and the port really bound is written back to localPort. A descriptor held before
// is closed first, so after a failure the UDP side is closed.
bool Socket::OpenUdpSocket(uint16_t& localPort, const tav::IPAddr* dest, uint16_t destPort, bool loopback) {
    // The descriptor opened here is the socket's own, so a refusal by the peer counts as an error
    // in CheckUdpRecvError. UseUdpSocketOnListenerPort sets the mark for a descriptor on the
    // listener's port.
    mUdpOnListenerPort = false;
    socketUsage |= UDP_ACTIVE | UDP_PEER;
    {
        const int old = udpSockfd.exchange(-1);
        if (old != -1) {
            ::close(old);
            // The exchange with 0 makes sure that a port number is handed back once, even when two
            // close paths run.
            ReleasePort(mUdpPort.exchange(0));
        }
    }
    // The family follows the destination; without one the descriptor is IPv4.
    const bool v6 = dest != nullptr && IsIPv6(*dest);
    const int family = v6 ? AF_INET6 : AF_INET;
    int fd = -1;
    while ((fd = BaseOsUtils::GetSocket(family, SOCK_DGRAM, 0)) < 0) {
        logger.Write(Log::ERR, "Socket::OpenUdpSocket BAD_SOCKET");
        BaseThread::ThreadSleep(kSocketRetryMs);
    }
    SetCloseOnExec(fd);
    EnlargeUdpBuffers(fd);
    sockaddr_storage bindAddress{};
    if (v6) {
        auto& a = reinterpret_cast<sockaddr_in6&>(bindAddress);
        a.sin6_family = AF_INET6;
        a.sin6_addr = loopback ? in6addr_loopback : in6addr_any;
        a.sin6_port = htons(localPort);
    } else {
        auto& a = reinterpret_cast<sockaddr_in&>(bindAddress);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(loopback ? INADDR_LOOPBACK : INADDR_ANY);
        a.sin_port = htons(localPort);
    }
    const sockaddr* bindTo = reinterpret_cast<const sockaddr*>(&bindAddress);
    int one = 1;
    bool ok = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
              ::bind(fd, bindTo, SockaddrLength(*bindTo)) == 0;
    if (ok) {
        // The new descriptor may have the same number as an earlier one on which joined datagrams
        // were switched on. The mark is reset before the number is published, so that ReadUdpRaw
        // does not take the new one for the old.
        mUdpGroFd = -1;
        udpSockfd = fd;
        socketUsage |= UDP_OPEN;
        // No connect reaches the kernel: ConnectUdpSocket just stores the destination. It refuses
        // a socket without UDP_OPEN, which is why that bit is set before the call.
        if (dest != nullptr) {
            if (ConnectUdpSocket(*dest, destPort))
                socketUsage |= UDP_BITS;
            else
                ok = false;
        }
    }
    if (!ok) {
        // The number is withdrawn before the descriptor is closed, so another thread does not send
        // on it after the system has given it to someone else.
        udpSockfd = -1;
        ::close(fd);
        BaseOsUtils::NotifyBindFailure(GetMyClassName(), *bindTo);
        ReportToPool(false);
        mUdpPort = 0;
        socketUsage &= static_cast<uint16_t>(~UDP_BITS);
        return false;
    }
    tav::IPAddr bound;
    uint16_t boundPort = 0;
    // The port is asked back from the system because a request for port 0 leaves the choice to it.
    BaseOsUtils::GetSockInfo(fd, bound, boundPort);
    mUdpPort = boundPort;
    localPort = boundPort;
    logger.Write(Log::STATUS, "Socket::OpenUdpSocket: tcp: %d udp: %d udpSrc: %d dest: %s @ %d", tcpSockfd.load(), fd,
                 boundPort, dest ? dest->GetStr().c_str() : "", dest ? destPort : 0);
    mIsClient = true;
    // A pool is told directly. A socket with its own thread is waiting on a list built earlier, so
    // mFdsChanged ends that wait after the current slice, and the next turn includes the new
    // descriptor.
    if (mPool.load() != nullptr)
        ReportToPool(false);
    else
        mFdsChanged = true;
    return true;
}

// The port is the listener's, so 0 is stored as this socket's port and a later close does not hand
// the listener's number back. The mark is set last because UseUdpSocket clears it.
bool Socket::UseUdpSocketOnListenerPort(int fd, const IpDestination& peer) {
    if (!UseUdpSocket(fd, 0, peer.GetIp(), peer.mPort)) return false;
    mUdpOnListenerPort = true;
    return true;
}

// Takes over an open descriptor. From the check for -1 onward the socket owns it and closes it on
// failure, so the caller must not close it again. With -1 the present UDP side stays as it is.
bool Socket::UseUdpSocket(int fd, uint16_t srcPort, const tav::IPAddr& addr, uint16_t port) {
    mUdpOnListenerPort = false;
    tav::IPAddr bound;
    uint16_t fdPort = 0;
    if (fd != -1) BaseOsUtils::GetSockInfo(fd, bound, fdPort);
    logger.Write(Log::STATUS, "Socket::UseUdpSocket: srcPort: %d fd-src-port: %d dest: %s @ %d", srcPort, fdPort,
                 addr.GetStr().c_str(), port);
    if (fd == -1) return false;
    EnlargeUdpBuffers(fd);
    const uint16_t previousPort = mUdpPort.exchange(0);
    mUdpGroFd = -1;
    const int old = udpSockfd.exchange(fd);
    if (old != -1 && old != fd) {
        ::close(old);
        ReleasePort(previousPort);
    } else if (previousPort != 0 && previousPort != srcPort) {
        ReleasePort(previousPort);
    }
    mUdpPort = srcPort;
    // The bits of the former destination are dropped and UDP_OPEN alone is put back, since
    // ConnectUdpSocket asks for it. The full set returns once the destination has been stored.
    socketUsage = static_cast<uint16_t>((socketUsage.load() & ~UDP_BITS) | UDP_OPEN);
    if (addr.IsValid() && ConnectUdpSocket(addr, port)) {
        socketUsage |= UDP_BITS;
        mIsClient = true;
        if (mPool.load() != nullptr)
            ReportToPool(false);
        else
            mFdsChanged = true;
        return true;
    }
    logger.Write(Log::ERR, "ConnectUdpSocket failed: %s fd: %d", AddressText(addr, port).c_str(), fd);
    udpSockfd = -1;
    ::close(fd);
    ReportToPool(false);
    ReleasePort(mUdpPort.exchange(0));
    socketUsage &= static_cast<uint16_t>(~UDP_BITS);
    return false;
}

// Records the destination without connecting the descriptor. SendUdp therefore names the
// destination with each datagram, and CheckUdpRecvError has to compare the sender, as the kernel
// does not filter by peer.
bool Socket::ConnectUdpSocket(const tav::IPAddr& addr, uint16_t port) {
    if (!addr.IsValid() || (socketUsage.load() & UDP_OPEN) == 0) return false;
    IpDestination destination(addr, port, IpDestination::kProtocolUdp, "");
    {
        MutexLocker lock(&mUdpDestinationMutex);
        mUdpDestination = destination;
    }
    PutUdpDestination(destination);
    return true;
}

IpDestination Socket::GetUdpDestination() const {
    MutexLocker lock(&mUdpDestinationMutex);
    return mUdpDestination;
}

IpDestination Socket::GetReportedUdpDestination() const {
    MutexLocker lock(&mUdpDestinationMutex);
    return mReportedUdpDestination;
}

// =============================================================================================
// Ports of the UDP side

bool Socket::GetNewPort(uint16_t& port) {
    // The provider is created at the first request, under the mutex, so that two threads asking at
    // once do not build two and hand out the same port twice.
    MutexLocker lock(&gPortProviderMutex);
    if (portProvider == nullptr) portProvider = new PortProvider(kFirstUdpPort, kLastUdpPort);
    return portProvider->AssignPort(port, PortProvider::kProtocolUdp);
}

// Does nothing before a provider exists, for instance for a socket whose port was chosen by the
// system.
void Socket::ReleasePort(uint16_t port) {
    MutexLocker lock(&gPortProviderMutex);
    if (portProvider != nullptr) portProvider->ReleasePort(port);
}

size_t Socket::AvailablePorts() {
    MutexLocker lock(&gPortProviderMutex);
    if (portProvider == nullptr) portProvider = new PortProvider(kFirstUdpPort, kLastUdpPort);
    // The list is read directly, so the provider's own mutex is needed as well. It is taken after
    // gPortProviderMutex; code that needs both has to keep this order.
    MutexLocker portLock(&portProvider->mPortMutex);
    return portProvider->mAvailablePorts.size();
}

// The old provider goes together with its record of assigned ports. The range therefore has to be
// set before GetNewPort gives out the first port.
void Socket::CreatePortProvider(uint16_t first, uint16_t last) {
    MutexLocker lock(&gPortProviderMutex);
    delete portProvider;
    portProvider = new PortProvider(first, last);
}

// =============================================================================================
// Peer and state queries

int Socket::GetUdpFd() const { return udpSockfd.load(); }
int Socket::GetTcpFd() const { return tcpSockfd.load(); }
bool Socket::GetIsConnecting() const { return mIsConnecting.load(); }
bool Socket::IsClient() const { return mIsClient.load(); }
bool Socket::IsConnected() const { return (socketUsage.load() & TCP_CONNECTED) != 0; }
bool Socket::IsPushable() const { return false; }

// The TCP side is checked with the kernel through TcpIsValid, the UDP side just by its bits. One
// usable side is enough.
bool Socket::IsValid() const {
    if (TcpIsValid()) return true;
    return (socketUsage.load() & UDP_BITS) == UDP_BITS;
}

// True says that writeMutex was held at this moment, by a sender or by a closer. The answer can be
// out of date when the caller reads it, so it serves as a hint and not as a lock.
bool Socket::IsWriting() {
    if (!writeMutex.TryLock()) return true;
    writeMutex.Unlock();
    return false;
}

// The copy is allocated with malloc and the caller frees it with free. The result tells whether
// the socket is usable, not whether out was filled: out can be set on false, and null on true when
// UDP is valid and no TCP peer is stored.
bool Socket::GetPeer(sockaddr*& out) const {
    out = nullptr;
    {
        MutexLocker lock(&mPeerMutex);
        if (mPeer && (mPeer->ss_family == AF_INET || mPeer->ss_family == AF_INET6)) {
            const socklen_t length = SockaddrLength(*reinterpret_cast<const sockaddr*>(mPeer.get()));
            out = static_cast<sockaddr*>(std::malloc(length));
            if (out == nullptr) {
                logger.Write(Log::ERR, "Socket::GetPeer: malloc failed.");
                return false;
            }
            std::memcpy(out, mPeer.get(), length);
        }
    }
    return IsValid();
}

// Fills in the destination whenever a peer is stored and then returns the validity of the socket.
// After a failure the address can still be used, so callers such as BlockPeer test the address and
// ignore the result. Without a peer the argument stays unchanged.
bool Socket::GetPeer(IpDestination& d) const {
    sockaddr_storage peer{};
    {
        MutexLocker lock(&mPeerMutex);
        if (!mPeer) return false;
        peer = *mPeer;
    }
    d = IpDestination(reinterpret_cast<const sockaddr*>(&peer), IpDestination::kProtocolTcp, "");
    return IsValid();
}

// The address is copied first, because a name lookup can take long and must not hold up others
// that need mPeerMutex.
bool Socket::GetPeerName(std::string& name) const {
    sockaddr_storage peer{};
    {
        MutexLocker lock(&mPeerMutex);
        if (!mPeer) return false;
        peer = *mPeer;
    }
    return GetHostName(tav::IPAddr(reinterpret_cast<const sockaddr*>(&peer)), name);
}

bool Socket::GetMyName(std::string& name) const {
    if (!IsValid()) return false;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(tcpSockfd.load(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return false;
    // The IPv4 loopback address is answered directly, without waiting for a name service.
    if (local.sin_family == AF_INET && ntohl(local.sin_addr.s_addr) == INADDR_LOOPBACK) {
        name = "localhost";
        return true;
    }
    char host[NI_MAXHOST] = {};
    const int rc = ::getnameinfo(reinterpret_cast<sockaddr*>(&local), length, host, sizeof host, nullptr, 0,
                                 NI_NUMERICSERV);
    if (rc != 0) {
        logger.Write(Log::ERR, "%d getnameinfo failed in Socket::GetMyName.\n", rc);
        return false;
    }
    name = host;
    return IsValid();
}

namespace {

bool FillAddressPair(int fd, bool udp, Socket::AddressPair& pair) {
    if (fd == -1) return false;
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return false;
    pair.localAddress = tav::IPAddr(reinterpret_cast<const sockaddr*>(&local));
    pair.localPort = BaseOsUtils::GetSockaddrPort(*reinterpret_cast<const sockaddr*>(&local));
    sockaddr_storage remote{};
    // getsockname has overwritten the length with the size of the local address. It has to be set
    // back to the full storage, or the remote address could be cut short.
    length = sizeof remote;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &length) != 0) {
        // A UDP descriptor that was not connected in the kernel has no peer name, which is normal
        // for one opened by OpenUdpSocket. It gives true with an empty remote address and port 0;
        // for TCP the same error is a failure.
        if (!udp || errno != ENOTCONN) return false;
        pair.remoteAddress = tav::IPAddr();
        pair.remotePort = 0;
        return true;
    }
    pair.remoteAddress = tav::IPAddr(reinterpret_cast<const sockaddr*>(&remote));
    pair.remotePort = BaseOsUtils::GetSockaddrPort(*reinterpret_cast<const sockaddr*>(&remote));
    return true;
}

}  // namespace

bool Socket::GetTcpAddressPair(AddressPair& pair) const { return FillAddressPair(tcpSockfd.load(), false, pair); }
bool Socket::GetUdpAddressPair(AddressPair& pair) const { return FillAddressPair(udpSockfd.load(), true, pair); }

// Looks at the descriptor and the bits first and asks the kernel last. The probe clears the
// pending error it finds, so the caller that gets false has to react: the same question asked
// again may be answered with true.
bool Socket::TcpIsValid() const {
    const int fd = tcpSockfd.load();
    if (fd == -1 || (socketUsage.load() & TCP_BITS) != TCP_BITS) return false;
    int error = 0;
    if (!PendingError(fd, error)) {
        logger.Write(Log::ERR, "TcpIsValid: getsockopt SO_ERROR error: fd: %d class: %s error: %s", fd,
                     GetMyClassName().c_str(), std::strerror(errno));
        return false;
    }
    // EISCONN says that the connection already stands, so it counts as good.
    if (error == 0 || error == EISCONN) return true;
    ErrorMessage message(static_cast<unsigned int>(error));
    logger.Write(Log::ERR,
                 "TcpIsValid: getsockopt SO_ERROR error: fd: %d class: %s so_error: %d errno: %d, error message: %ls",
                 fd, GetMyClassName().c_str(), error, errno, message.c_str());
    return false;
}

void Socket::IncrementUdpBytesWritten(uint64_t n) { mUdpBytesWritten += n; }
void Socket::IncrementUdpBytesRead(uint64_t n) { mUdpBytesRead += n; }
void Socket::IncrementTcpBytesWritten(uint64_t n) { mTcpBytesWritten += n; }
void Socket::IncrementTcpBytesRead(uint64_t n) { mTcpBytesRead += n; }

// =============================================================================================
// OS hooks

int Socket::Send(int fd, const char* data, unsigned long len, int flags) {
    return OsUtils::Send(fd, data, static_cast<unsigned int>(len), flags);
}

int Socket::Sendto(int fd, const char* data, unsigned long len, int flags, const IpDestination& to) {
    return OsUtils::Sendto(fd, data, static_cast<unsigned int>(len), flags, to);
}

int Socket::ConnectTcp(const sockaddr* address, uint32_t length) {
    return BaseOsUtils::Connect(tcpSockfd.load(), address, length, BaseOsUtils::mDefaultConnectTime);
}

bool Socket::GetHostName(const tav::IPAddr& address, std::string& name) const {
    return OsUtils::GetHostName(address, name);
}

bool Socket::GetHostName(char* name, unsigned long size) const { return ::gethostname(name, size) == 0; }

int Socket::GetHostByName(const char* name, std::vector<tav::IPAddr>& addresses) {
    return BaseOsUtils::GetHostByName(std::string(name ? name : ""), addresses);
}

int Socket::GetAddressInfoUdpHint(const std::string& host, sockaddr* out, uint16_t port) {
    return BaseOsUtils::GetAddressInfo(host, out, port, false, false);
}

int Socket::GetAddressInfoTcpHint(const std::string& host, sockaddr* out, uint16_t port) {
    return BaseOsUtils::GetAddressInfo(host, out, port, true, false);
}

// The pointer is loaded once, since the socket may leave its pool between a test and a second
// load. A socket outside a pool reports nothing.
void Socket::ReportToPool(bool keep) {
    if (SocketPool* pool = mPool.load()) pool->UpdateSocket(*this, keep);
}

// Unlike _CloseTcpSocket this takes neither lock and leaves socketUsage alone. It serves the
// connect path, where the bits that ask for a TCP connection must survive for the next attempt.
void Socket::DropTcpDescriptor() {
    const int fd = tcpSockfd.exchange(-1);
    if (fd == -1) return;
    ::close(fd);
    ReleaseConnectionSlot();
    ReportToPool(mReconnect);
}

void Socket::DropUdpDescriptor(bool keep) {
    const int fd = udpSockfd.exchange(-1);
    if (fd == -1) return;
    ::close(fd);
    ReleasePort(mUdpPort.exchange(0));
    ReportToPool(keep);
}

// =============================================================================================
// Sending

bool Socket::SendMessage(const BaseMessage& msg, TransportMode mode) {
    // The scratch block stays taken until Send returns. A log line that itself sends a message in
    // the meantime gets a block of its own and does not overwrite this one.
    ScratchBlock<Binary> block(tPackBlock, tPackBlockBusy);
    Binary& b = block.Get();
    msg.Pack(b);
    if (b.GetDataSize() == 0) {
        logger.Write(Log::ERR, "Sockt::SendMessage: failed, empty Binary");
        return false;
    }
    return Send(b, mode);
}

bool Socket::ForwardMessage(const BaseMessage& msg, bool tcp) {
    ScratchBlock<Binary> block(tPackBlock, tPackBlockBusy);
    Binary& b = block.Get();
    msg.PackAsIs(b);
    return Send(b, tcp ? TRANSPORT_TCP : TRANSPORT_UDP);
}

// The mode is a preference. TCP falls back to UDP and UDP to TCP when the first send fails, while
// TRANSPORT_BOTH sends on both sides and succeeds if one of them did.
bool Socket::Send(const Binary& b, TransportMode mode) {
    switch (mode) {
        case TRANSPORT_TCP:
            if (SendTcp(b)) return true;
            return SendUdp(b, false);
        case TRANSPORT_UDP:
            // UDP counts as working until kUdpReadyBytesWritten bytes have gone out without a
            // single byte coming back; from then on messages take TCP. The first UDP bytes
            // received open the way for UDP again.
            if (mUdpBytesWritten.load() < kUdpReadyBytesWritten || mUdpBytesRead.load() > 0) {
                if (SendUdp(b, false)) return true;
                logger.Write(Log::ERR, "Socket::Send: transport mode is UDP, send failed trying TCP, tcpFd: %d udpFd: %d",
                             tcpSockfd.load(), udpSockfd.load());
                return SendTcp(b);
            }
            logger.Write(Log::ERR, "Socket::Send: transport mode is UDP, opting for TCP");
            logger.Write(Log::ERR, "Socket::Send: transport mode is UDP, udp not ready, usiing TCP, tcpFd: %d udpFd: %d",
                         tcpSockfd.load(), udpSockfd.load());
            return SendTcp(b);
        case TRANSPORT_BOTH: {
            // The two calls are made one after the other and joined afterwards. Written as one
            // expression with ||, a successful TCP send would skip the UDP one.
            const bool tcp = SendTcp(b);
            const bool udp = SendUdp(b, false);
            return tcp || udp;
        }
    }
    return false;
}

// Sends one whole block, header included. A failure may come after part of it has gone out, so
// false does not mean that the peer received nothing.
bool Socket::SendTcp(const Binary& b) {
    {
        MutexLocker lock(&mTimeMutex);
        mLastTcpSend = TimeClass(0);
    }
    // A block without data has a total of 0, so the send loop does not run and the result is true.
    const unsigned long total = b.GetData() ? b.GetTotalSize() : 0;
    const bool empty = b.GetDataSize() == 0;
    // The connection's state as this side knows it; a pending error of the connection is not
    // probed for every message (two more system calls per send) but comes back from the send
    // itself, and the probe runs only when a send stalls or falls short.
    auto usable = [this] {
        return tcpSockfd.load() != -1 && (socketUsage.load() & TCP_BITS) == TCP_BITS;
    };
    if (!usable()) {
        if (socketUsage.load() & TCP_ACTIVE)
            logger.Write(Log::ERR, "%p tcp-socket lost connection in Socket::SendTcp\n", static_cast<void*>(this));
        else
            logger.Write(Log::ERR, "SocketTcp::SendTcp (%p): tcpSockfd: %d not valid.\n", static_cast<void*>(this),
                         tcpSockfd.load());
        // With nothing to send a missing connection is not a failure, so an empty block gives true
        // here as well.
        return empty;
    }
    writeMutex.Lock();
    // Checked again because a closer may have held the lock and taken the descriptor away while
    // this thread waited. The mutex then stays held for the whole block, so that blocks from
    // several threads do not mix in the stream.
    if (!usable()) {
        writeMutex.Unlock();
        return empty;
    }
    const char* data = reinterpret_cast<const char*>(b.GetData());
    unsigned long sent = 0;
    while (sent < total) {
        // Read anew in each round, because DropTcpDescriptor and SetTcpSocket exchange the number
        // without taking writeMutex.
        const int fd = tcpSockfd.load();
        if (fd == -1) {
            writeMutex.Unlock();
            logger.Write(Log::ERR, "Socket::SendTcp: Bad socket tcpSockfd: %d", fd);
            return false;
        }
        const unsigned long chunk = std::min<unsigned long>(total - sent, kTcpSendChunk);
        // No SIGPIPE from a peer that has gone: the failure is reported by the result.
        const int r = Send(fd, data + sent, chunk, MSG_NOSIGNAL);
        if (r == -1) {
            ErrorMessage error;
            writeMutex.Unlock();
            logger.Write(Log::ERR, "%p Socket::SendTcp tcp-socket send failed: %ls", static_cast<void*>(this),
                         error.c_str());
            return false;
        }
        // Nothing was accepted. After a pause the connection is probed, and if it still stands the
        // same bytes are offered again. The lock is held meanwhile, which is why closers poll for
        // it in BothLocks.
        if (r == 0) {
            BaseThread::ThreadSleep(kTcpSendRetryMs);
            logger.Write(Log::ERR, "Socket::SendTcp failed on tcpSockfd:%d", fd);
            if (!TcpIsValid()) break;
            continue;
        }
        sent += static_cast<unsigned long>(r);
        if (sent < total && !TcpIsValid()) break;
    }
    writeMutex.Unlock();
    if (sent == total) {
        IncrementTcpBytesWritten(total);
        return true;
    }
    logger.Write(Log::ERR, "%p tcp-socket send failed to send full binary, %d bytes of %d sent.\n",
                 static_cast<void*>(this), static_cast<int>(sent), static_cast<int>(total));
    return false;
}

// A probed size is used from kMinProbedUdpPayload up to just below kMaxUdpPayload. A value outside
// that range, such as 0, gives the maximum.
int Socket::UdpPayloadSize() const {
    const int32_t p = mMaxUdpPayload.load();
    return (p >= kMinProbedUdpPayload && p < kMaxUdpPayload) ? p : kMaxUdpPayload;
}

// Wraps the block in a frame that ends with a sync mark and cuts it into datagrams. The receiver
// joins them again in mUdpReadBuffer and finds the end by the length and the mark. With force set
// the usage bits are not checked, but a missing descriptor still fails.
bool Socket::SendUdp(const Binary& b, bool force) {
    {
        MutexLocker lock(&mTimeMutex);
        mLastUdpSend = TimeClass(0);
    }
    const uint16_t usage = socketUsage.load();
    if ((usage & UDP_BITS) != UDP_BITS && !force) {
        if (usage & UDP_ACTIVE)
            logger.Write(Log::ERR, "Socket::SendUdp: %d lost connection.\n", udpSockfd.load());
        else
            logger.Write(Log::ERR, "Socket::SendUdp: %d not valid socketUsage: %x.\n", udpSockfd.load(), usage);
        return false;
    }
    ScratchBlock<EncapsulatedBinary> scratch(tUdpFrame, tUdpFrameBusy);
    EncapsulatedBinary& frame = scratch.Get();
    if (b.GetData()) frame.WriteBytes(b.GetData(), b.GetTotalSize(), false);
    frame.WriteSyncMark();
    // Taken once before the loop, so that the pieces of one frame go to one place even if the
    // destination changes meanwhile.
    const IpDestination destination = GetUdpDestination();
    // Held for the whole frame. The receiver appends datagrams in the order they come, so pieces
    // of two frames sent in turn could not be put together again.
    MutexLocker lock(&writeMutex);
    const unsigned int total = frame.GetDataSize();
    if (total == 0) return true;
    const unsigned int payload = static_cast<unsigned int>(UdpPayloadSize());
    // The frame's own header is skipped and does not go out. The block copied in above keeps its
    // header, as it was written with its total size.
    const char* data = reinterpret_cast<const char*>(frame.GetData() + Binary::kHeaderSize);
    unsigned int sent = 0;
    while (sent < total) {
        const int fd = udpSockfd.load();
        if (fd == -1) {
            logger.Write(Log::ERR, "Socket::SendUdp: %d is bad socket remainingBytes: %d.\n", fd,
                         static_cast<int>(total - sent));
            return false;
        }
        // With a payload of 1400 and a frame of 3000 bytes, three datagrams go out: 1400, 1400 and
        // 200.
        const unsigned int chunk = std::min(payload, total - sent);
        const int r = Sendto(fd, data + sent, chunk, 0, destination);
        if (r < 0) {
            ErrorMessage error;
            logger.Write(Log::ERR, "udp-socket %d send failed: %ls", fd, error.c_str());
            return false;
        }
        IncrementUdpBytesWritten(static_cast<uint64_t>(r));
        sent += chunk;
    }
    return true;
}

bool Socket::SendRaw(const char* data, unsigned long len, TransportMode mode) {
    switch (mode) {
        case TRANSPORT_BOTH: {
            const bool tcp = SendTcpRaw(data, len);
            const bool udp = SendUdpRaw(data, len);
            return tcp || udp;
        }
        case TRANSPORT_UDP:
            // Here the second transport is tried just when the first has failed, unlike
            // TRANSPORT_BOTH above, which sends on both.
            return SendUdpRaw(data, len) || SendTcpRaw(data, len);
        case TRANSPORT_TCP:
            return SendTcpRaw(data, len) || SendUdpRaw(data, len);
    }
    return false;
}

// The wanted side must be usable at the start, otherwise nothing is sent. Past that test SendRaw
// may still fall back to the other side.
bool Socket::ForwardRaw(const char* data, unsigned long len, bool tcp) {
    if (tcp ? !TcpIsValid() : (socketUsage.load() & UDP_BITS) != UDP_BITS) return false;
    return SendRaw(data, len, tcp ? TRANSPORT_TCP : TRANSPORT_UDP);
}

bool Socket::SendTcpRaw(const char* data, unsigned long len) {
    if (len == 0) {
        logger.Write(Log::ERR, "Socket::SendTcpRaw called with length == 0.  Exiting to avoid mutex lock.");
        return true;
    }
    {
        MutexLocker lock(&mTimeMutex);
        mLastTcpSend = TimeClass(0);
    }
    if (!TcpIsValid()) {
        if (socketUsage.load() & TCP_ACTIVE)
            logger.Write(Log::ERR, "Socket::SendTcpRaw %p tcp-socket lost connection\n", static_cast<void*>(this));
        return false;
    }
    unsigned long sent = 0;
    // A failed or partial send uses up one attempt, and the next one continues at the byte where
    // the last stopped. If 600 of 1000 bytes were accepted, the second attempt offers the
    // remaining 400.
    for (int attempt = 0; attempt < kRawTcpSendAttempts && sent < len; ++attempt) {
        if (attempt > 0) BaseThread::ThreadSleep(kRawTcpSendPauseMs);
        writeMutex.Lock();
        // Waits until the descriptor takes data; these rounds do not count as attempts. The lock
        // is let go during the pause so that a closer can get in, which is why the descriptor is
        // read again after the loop.
        for (;;) {
            const int ready = BaseOsUtils::OkToWrite(tcpSockfd.load(), kRawTcpWritableWaitMs);
            if (ready == 1) break;
            if (ready < 0) {
                writeMutex.Unlock();
                logger.Write(Log::DEBUG1, "Socket::SendTcpRaw: OkToWrite returned less than 0");
                return false;
            }
            writeMutex.Unlock();
            BaseThread::ThreadSleep(kRawTcpNotWritableSleepMs);
            logger.Write(Log::DEBUG1, "Socket::SendTcpRaw BAD_SOCKET %d %s", ready, GetMyClassName().c_str());
            writeMutex.Lock();
        }
        const int fd = tcpSockfd.load();
        if (fd == -1) {
            writeMutex.Unlock();
            logger.Write(Log::DEBUG1, "Socket::SendTcpRaw: BAD_SOCKET");
            return false;
        }
        const int r = Send(fd, data + sent, len - sent, MSG_NOSIGNAL);
        writeMutex.Unlock();
        if (r == -1) {
            ErrorMessage error;
            logger.Write(Log::ERR, "%p Socket::SendTcpRaw tcp-socket send failed: %ls", static_cast<void*>(this),
                         error.c_str());
            continue;
        }
        sent += static_cast<unsigned long>(r);
        IncrementTcpBytesWritten(static_cast<uint64_t>(r));
        if (sent < len)
            logger.Write(Log::ERR, "%p Socket::SendTcpRaw tcp-socket send failed to send full raw data, %d bytes of %ld sent.\n",
                         static_cast<void*>(this), static_cast<int>(sent), static_cast<long>(len));
    }
    return sent == len;
}

bool Socket::StartUdpRawSend() {
    {
        MutexLocker lock(&mTimeMutex);
        mLastUdpSend = TimeClass(0);
    }
    const uint16_t usage = socketUsage.load();
    if ((usage & UDP_BITS) == UDP_BITS) return true;
    if (usage & UDP_ACTIVE)
        logger.Write(Log::INFO, "Socket::SendUdpRaw: %d lost connection.\n", udpSockfd.load());
    else
        logger.Write(Log::INFO, "Socket::SendUdpRaw: %d not valid.\n", udpSockfd.load());
    return false;
}

// The lock is taken for one datagram at a time, unlike in SendUdp, which keeps a frame together.
// Data longer than kRawUdpPayload is split, and the receiving side hands the pieces on without
// joining them.
bool Socket::SendUdpRaw(const char* data, unsigned long len) {
    if (!StartUdpRawSend()) return false;
    if (len == 0) return true;
    const IpDestination destination = GetUdpDestination();
    unsigned long sent = 0;
    while (sent < len) {
        MutexLocker lock(&writeMutex);
        const int fd = udpSockfd.load();
        if (fd == -1) return false;
        const unsigned long chunk = std::min<unsigned long>(kRawUdpPayload, len - sent);
        const int r = Sendto(fd, data + sent, chunk, 0, destination);
        if (r == -1) {
            ErrorMessage error;
            logger.Write(Log::ERR, "udp-socket %d send failed: %ls", fd, error.c_str());
            return false;
        }
        IncrementUdpBytesWritten(static_cast<uint64_t>(r));
        sent += chunk;
    }
    return true;
}

// =============================================================================================
// Reading

int Socket::ReadTcp(unsigned char* buf, int size, int flags) {
    const int fd = tcpSockfd.load();
    const int r = OsUtils::Recv(fd, reinterpret_cast<char*>(buf), static_cast<unsigned int>(size), flags);
    if (r < 1) {
        // Closing and logging below make system calls that can change errno. It is saved here and
        // put back, because Read decides by it what to report.
        const int err = errno;
        // Read still holds readMutex on this thread, and closing takes the same mutex again
        // through BothLocks. The Mutex therefore has to allow nested locking by its owner.
        SocketLost();
        logger.Write(Log::ERR, "Socket::ReadTcp: OsUtils::Recv error:  %s(%p) lost, recv returned %d on fd %d",
                     GetMyClassName().c_str(), static_cast<void*>(this), r, fd);
        errno = err;
    }
    return r;
}

// Returns the length of a datagram from the expected sender. The result is 0 when a datagram was
// empty or an error or foreign sender was ignored, and negative after a failure that has already
// closed the UDP side.
int Socket::ReadUdp(unsigned char* buf, int size, int flags) {
    IpDestination sender;
    // CheckUdpRecvError judges by errno, and a successful receive does not reset it. A value left
    // from an earlier call would be taken for an error of this datagram.
    errno = 0;
    const int r = OsUtils::Recvfrom(udpSockfd.load(), reinterpret_cast<char*>(buf), static_cast<unsigned int>(size),
                                    flags, sender);
    const int err = r < 0 ? errno : 0;
    errno = err;
    if (!CheckUdpRecvError(sender)) return 0;
    if (r == 0) {
        // An empty datagram: consumed and counted, nothing to hand up.
        ++mEmptyUdpDatagrams;
        return 0;
    }
    if (r < 0) {
        ProcessUdpReadFailed();
        errno = err;
    }
    return r;
}

// Takes the empty datagram that FIONREAD could not show. A positive result means that a datagram
// with data arrived in between, and its bytes then lie in mReadBuffer. The caller must hold
// readMutex, which protects that buffer.
int Socket::ConsumeEmptyDatagram() {
    const int fd = udpSockfd.load();
    pollfd p{fd, POLLIN, 0};
    // A zero wait asks whether something is really there. A pending error is left in place for the
    // failure path instead of being taken by the receive.
    if (::poll(&p, 1, 0) != 1 || (p.revents & POLLIN) == 0 || (p.revents & POLLERR) != 0) return 0;
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    const ssize_t n = ::recvfrom(fd, mReadBuffer.get(), kReadBufferSize, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) return 0;
    errno = 0;
    if (!CheckUdpRecvError(IpDestination(reinterpret_cast<const sockaddr*>(&from), IpDestination::kProtocolUdp, "")))
        return 0;
    if (n == 0) {
        ++mEmptyUdpDatagrams;
        return 0;
    }
    return static_cast<int>(n);  // a datagram that came in meanwhile
}

// False tells the caller to ignore what it received or the error it saw. True means go on: either
// the sender is the expected one, or the error is left to the caller's failure handling. The error
// is taken from errno, so callers set it first.
bool Socket::CheckUdpRecvError(const IpDestination& source) {
    const int err = errno;
    // On a port shared with the listener a refusal can stem from a datagram to some other peer, so
    // it does not count against this socket.
    if (err == ECONNREFUSED && mUdpOnListenerPort) return false;
    if (err == ENOTCONN || err == ECONNREFUSED) {
        if (mUdpExceptionsOff) return false;
        ErrorMessage message(static_cast<unsigned int>(err));
        logger.Write(Log::ERR, "Socket::CheckUdpRecvError %d %ls", err, message.c_str());
        return true;
    }
    if (err != 0) return true;  // another receive error: the caller's failure path decides
    const IpDestination expected = GetUdpDestination();
    const tav::IPAddr& from = source.GetIp();
    const tav::IPAddr& want = expected.GetIp();
    // The address is compared for both families (IPv6 without its scope id, which the kernel
    // fills in for a link-local sender but a configured destination may lack).
    bool sameAddress = false;
    unsigned char a[16] = {};
    unsigned char b[16] = {};
    if (IsIPv6(from) && IsIPv6(want))
        sameAddress = from.GetIPv6(a) && want.GetIPv6(b) && std::memcmp(a, b, sizeof a) == 0;
    else if (!IsIPv6(from) && !IsIPv6(want))
        sameAddress = from == want;
    if (!sameAddress || source.mPort != expected.mPort) {
        logger.Write(Log::WARNING, "Socket::CheckUdpRecvError[%s]: address/port discrepancy: %s %d vs %s %d",
                     GetMyClassName().c_str(), from.GetStr().c_str(), source.mPort, want.GetStr().c_str(),
                     expected.mPort);
        return false;
    }
    return true;
}

// Appends what has arrived on one side to the block. Positive is a byte count, 0 means an ended
// TCP stream or nothing to use on UDP, -1 is an error, and kReadWouldBlock asks the caller to
// leave the connection alone. If both sides are named, TCP is read.
int Socket::Read(Binary& into, unsigned char which) {
    const bool tcp = (which & kReadTcp) != 0;
    if (!tcp && (which & kReadUdp) == 0) return 0;
    readMutex.Lock();
    const int fd = tcp ? tcpSockfd.load() : udpSockfd.load();
    if (fd == -1) {
        readMutex.Unlock();
        logger.Write(Log::DEBUG1, "Socket::Read Error: BAD_SOCKET on %s", tcp ? "TCP" : "UDP");
        return -1;
    }
    int waiting = 0;
    if (::ioctl(fd, FIONREAD, &waiting) < 0) {
        ErrorMessage error;
        std::string peer;
        IpDestination d;
        // GetPeer returns false for a connection that has failed, yet fills in the address. The
        // port shows whether there is something to print.
        if (GetPeer(d) || d.mPort != 0) peer = d.GetIp().GetStr();
        logger.Write(Log::ERR, "Socket::Read: ioctl returned socket error, %s %d [%s], errno: %d errmsg: %ls",
                     tcp ? "tcpSockfd: " : "udpSockfd: ", fd, peer.c_str(), static_cast<int>(error.GetCode()),
                     error.c_str());
        logger.Write(Log::ERR, "Socket::Read Error: %s ioctl(fd) == SOCKET_ERROR (other side closed?)",
                     tcp ? "TCP" : "UDP");
        readMutex.Unlock();
        return -1;
    }
    int n = 0;
    // The wait said readable although no byte is there. On TCP that means the other side has ended
    // the stream, so 0 goes back and the caller closes.
    if (waiting == 0) {
        if (tcp) {
            readMutex.Unlock();
            IpDestination d;
            GetPeer(d);
            logger.Write(Log::WARNING,
                         "xxxx Socket::Read: Select returned with no data on socket (%p), tcpsocketfd %d from %s has "
                         "been closed on the other side.",
                         static_cast<void*>(this), fd, d.GetIp().GetStr().c_str());
            return 0;
        }
        // A zero-length datagram also reads as nothing waiting; unread, it would keep the
        // descriptor readable for ever.
        n = ConsumeEmptyDatagram();
        if (n <= 0) {
            readMutex.Unlock();
            return 0;
        }
        readMutex.Unlock();
        into.WriteBytes(mReadBuffer.get(), static_cast<unsigned int>(n), false);
    } else {
        errno = 0;
        // TCP bytes go straight into the block they are parsed from, in room made for what is
        // waiting (at least kDirectReadMinimum, as a reader of its own may hold more than the
        // descriptor shows); only when that room cannot be had do they pass through the read
        // buffer.
        unsigned char* direct = nullptr;
        // With 300 bytes waiting the room is 16384, with 20000 waiting it is 20000, and beyond
        // kReadBufferSize it is cut to that size.
        const unsigned int room =
            std::min(std::max(static_cast<unsigned int>(waiting), kDirectReadMinimum), kReadBufferSize);
        if (tcp) {
            // An error the block had before must stay visible to the length check below. One that
            // comes from the refused reservation alone is cleared, since the bytes can still be
            // appended from the read buffer.
            const bool hadError = into.GetError();
            direct = into.ReserveDataPtr(room);
            if (direct == nullptr && !hadError) into.ClearError();  // the append below decides
        }
        if (direct != nullptr) {
            n = ReadTcp(direct, static_cast<int>(room), MSG_DONTWAIT);
        } else {
            n = tcp ? ReadTcp(mReadBuffer.get(), static_cast<int>(kReadBufferSize), MSG_DONTWAIT)
                    : ReadUdp(mReadBuffer.get(), static_cast<int>(kReadBufferSize), MSG_DONTWAIT);
        }
        const int err = errno;
        readMutex.Unlock();
        if (n < 0) {
            ErrorMessage error(static_cast<unsigned int>(err));
            logger.Write(Log::STATUS, "Socket::Read code: %d on %s _rtrn: %d error: %ls", err, tcp ? "TCP" : "UDP", n,
                         error.c_str());
            return (err == EAGAIN || err == 0) ? kReadWouldBlock : n;
        }
        if (n == 0) return 0;
        // The reserved room becomes part of the data when DataUsed says how much of it was filled,
        // so a short read leaves no stray bytes behind.
        if (direct != nullptr)
            into.DataUsed(static_cast<unsigned int>(n));
        else
            into.WriteBytes(mReadBuffer.get(), static_cast<unsigned int>(n), false);
    }
    if (tcp)
        IncrementTcpBytesRead(static_cast<uint64_t>(n));
    else
        IncrementUdpBytesRead(static_cast<uint64_t>(n));
    if (tcp && mRawMode == 0) {
        // The length that the first block declares is checked as soon as it can be read, before
        // memory is spent on the rest. On overflow the peer is blocked, the connection closed and
        // the buffer emptied. The positive result then leads the caller to an empty buffer, where
        // it finds nothing to do.
        const unsigned long long declared = into.GetPackedBinarySize();
        // A refused append (the buffer would pass its limit) counts as the same overflow.
        if (declared + Binary::kHeaderSize >= into.GetMaximumBinarySize() || into.GetError()) {
            logger.Write(Log::ERR, "Socket::Read: PackedBinarySize on TCP is too large: %d bytes.",
                         static_cast<int>(declared));
            BlockPeer("Socket::Read: unable to get peer address");
            CloseTcpSocket();
            into.ClearError();
            into.Clear();
            return n;
        }
        // More was waiting than one read can take and the first block is still incomplete, so the
        // next part is fetched at once. The value returned is then that of the last read, not the
        // sum.
        if (static_cast<unsigned int>(waiting) > kReadBufferSize && into.GetDataSize() < declared)
            return Read(into, which);
    }
    return n;
}

void Socket::BlockPeer(const char* withoutPeerLine) {
    IpDestination peer;
    GetPeer(peer);
    // The address is tested instead of GetPeer's result, because the connection may have failed
    // already while the peer is still known.
    if (peer.GetIp().IsValid()) {
        SocketListener::AddBlockedAddress(peer.GetIp(), kBadPeerBlockMs);
    } else {
        logger.Write(Log::ERR, "%s", withoutPeerLine);
    }
}

// One turn of reading in message mode. TCP comes first, and UDP follows in the same turn if the
// TCP read delivered data or TCP was not ready. After a failed TCP read the UDP data waits for the
// next turn.
void Socket::ReadMessage(int pollResult, unsigned char sides, bool tcpReady, bool udpReady) {
    // Ends the turn's batch on every way out, after the read locks are released.
    struct Batch {
        Socket& socket;
        explicit Batch(Socket& s) : socket(s) { socket.ReceiveBatchBegin(); }
        ~Batch() { socket.ReceiveBatchEnd(); }
    } batch(*this);
    // Locked by hand rather than for the whole scope, so that it can be released before
    // CloseTcpSocket. Closing may have to wait for a running send and should not hold the buffer
    // meanwhile.
    mTcpReadBufferMutex.Lock();
    if (pollResult == -1) {
        logger.Write(Log::ERR, "ERROR reading on socket %x", static_cast<unsigned int>(tcpSockfd.load()));
        logger.Write(Log::DEBUG1, "Socket::ReadMessage Read Failed - close socket");
        mTcpReadBufferMutex.Unlock();
        CloseTcpSocket();
        return;
    }
    if ((sides & kSideTcp) && tcpReady) {
        const int r = Read(mTcpReadBuffer, kReadTcp);
        if (r > 0) {
            ReadTcpMessage();
            mTcpReadBufferMutex.Unlock();
            if ((sides & kSideUdp) && udpReady) ReadUdpMessage();
        } else if (r == 0 || r == -1) {
            mTcpReadBufferMutex.Unlock();
            if (r == 0)
                logger.Write(Log::DEBUG1, "Socket::ReadMessage Read Failed - close socket");
            else
                logger.Write(Log::ERR, "Socket::ReadMessage Read Failed %d err - close socket", r);
            CloseTcpSocket();
        } else {
            mTcpReadBufferMutex.Unlock();
        }
        return;
    }
    mTcpReadBufferMutex.Unlock();
    if ((sides & kSideUdp) && udpReady) ReadUdpMessage();
}

// The raw counterpart of ReadMessage: what arrived is passed on without looking for block limits.
// A negative result other than -1 still reaches ReadTcpRaw, which hands nothing on when the buffer
// is empty.
void Socket::ReadRaw(int pollResult, unsigned char sides, bool tcpReady, bool udpReady) {
    mTcpReadBufferMutex.Lock();
    if (pollResult == -1) {
        mTcpReadBufferMutex.Unlock();
        logger.Write(Log::DEBUG1, "Socket::ReadRaw Read Failed - closing socket");
        CloseTcpSocket();
        return;
    }
    if ((sides & kSideTcp) && tcpReady) {
        const int r = Read(mTcpReadBuffer, kReadTcp);
        if (r == 0 || r == -1) {
            mTcpReadBufferMutex.Unlock();
            logger.Write(Log::DEBUG1, "Socket::ReadRaw Read Failed - closing socket");
            CloseTcpSocket();
            return;
        }
        ReadTcpRaw();
    }
    mTcpReadBufferMutex.Unlock();
    if ((sides & kSideUdp) && udpReady) ReadUdpRaw();
}

namespace {

// Reads a little-endian number byte by byte, so it works at odd addresses and on hosts of either
// byte order. The bytes 0x10, 0x01, 0, 0 give 0x110, which is 272.
uint32_t U32At(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

// Takes the whole blocks off the front of the buffer and hands them on; an unfinished block at the
// end stays for the next read. With blocks of 400 and 500 bytes in a buffer of 1000, done goes to
// 400 and then 900, and the last 100 bytes remain.
void Socket::ReadTcpMessage() {
    // ReadMessage already holds this mutex on the same thread, so the Mutex must allow its owner
    // to lock it again.
    MutexLocker lock(&mTcpReadBufferMutex);
    // Data has come in, so the connection works and the back-off starts over: the next dial does
    // not wait.
    mReconnectDelay = 0;
    Binary& buffer = mTcpReadBuffer;
    if (buffer.GetTotalSize() > Binary::kHeaderSize) buffer.SetReadPos(Binary::kHeaderSize);
    // The blocks are read where they lie in the buffer, and the ones handled are taken off in
    // one step at the end: taking each off as it is handled would move the rest of the batch
    // every time.
    unsigned int done = 0;
    // Something called from here may clear the buffer (a close, a new connection); what was
    // counted as handled is then gone already.
    auto handOver = [&](auto&& call) {
        // A buffer that is shorter after the call has been cleared by it. Keeping the old count
        // would then take bytes off the front that belong to newer data.
        const unsigned int before = buffer.GetTotalSize();
        call();
        if (buffer.GetTotalSize() < before) done = 0;
    };
    auto takeOff = [&] {
        if (done != 0) buffer.ConsumeBytes(done);
        done = 0;
    };
    try {
        // Tested in each round, because handling a message may switch the socket to raw mode. The
        // bytes after that message are then passed to ReadTcpRaw at the end.
        while (mRawMode == 0) {
            // The min keeps the unsigned subtraction from wrapping round should the buffer hold
            // less than the handled count.
            const unsigned int unread = buffer.GetDataSize() - std::min(done, buffer.GetDataSize());
            if (unread <= Binary::kHeaderSize) break;  // no whole length and header yet
            // Worked out anew in each round, since a handler may have cleared or refilled the
            // buffer and an older pointer would no longer fit.
            unsigned char* payload = buffer.GetData() + Binary::kHeaderSize + done;
            const uint32_t declared = U32At(payload);
            if (declared < Binary::kHeaderSize) {
                // Not a block at all: nothing tells where the next one would begin.
                logger.Write(Log::ERR, "Received unknown message on TCP fd adding address to blocked list: %d\n",
                             tcpSockfd.load());
                BlockPeer("Received unknown message on TCP fd - Unable to get peer address - can not add to "
                          "blocked list");
                done = 0;
                buffer.Clear();
                CloseTcpSocket();
                break;
            }
            if (unread >= declared) {
                // The block in place; a copy is made only if something keeps it.
                Binary block{std::span<unsigned char>(payload, declared)};
                // Counted before the block is handled. If handling throws, the block is still
                // taken off in the catch branch and is not handled a second time.
                done += declared;
                BaseMessage* msg = BaseMessage::CreateAndUnPack(block);
                if (msg != nullptr) {
                    handOver([&] { MessageReceived(msg, true); });
                    continue;
                }
                IpDestination peer;
                GetPeer(peer);
                if (peer.GetIp().IsValid()) {
                    // A handler that returns false keeps the connection and ends this round. True,
                    // the answer given by this class, blocks the address and closes the
                    // connection.
                    bool handled = false;
                    handOver([&] { handled = HandleBadMessageBinary(block); });
                    if (!handled) break;
                    logger.Write(Log::ERR, "Received unknown message on TCP fd adding address to blocked list: %d\n",
                                 tcpSockfd.load());
                    SocketListener::AddBlockedAddress(peer.GetIp(), kBadPeerBlockMs);
                } else {
                    logger.Write(Log::ERR, "Received unknown message on TCP fd - Unable to get peer address - can "
                                           "not add to blocked list");
                }
                handOver([&] { CloseTcpSocket(); });
                continue;
            }
            // Reached for an incomplete block. If the size it announces, less the four bytes of
            // the length field, passes the limit, the connection is closed now instead of
            // collecting the bytes first.
            if (static_cast<long long>(declared) - 4 > mMaxTcpDataSize) {
                logger.Write(Log::ERR,
                             "Received unknown message with excessive Binary data size (%d > %d), adding address to "
                             "blocked list: %d\n",
                             static_cast<int>(declared - 4), static_cast<int>(mMaxTcpDataSize), tcpSockfd.load());
                BlockPeer("Unable to get peer address - can not add to blocked list");
                handOver([&] { CloseTcpSocket(); });
            }
            break;
        }
        takeOff();
        if (mRawMode != 0 && buffer.GetDataSize() > 0) ReadTcpRaw();
    } catch (const Binary::Exception&) {
        takeOff();
        logger.Write(Log::ERR, "Socket::ReadTcpMessage Binary exception");
    }
}

void Socket::ReadTcpRaw() {
    MutexLocker lock(&mTcpReadBufferMutex);
    mReconnectDelay = 0;
    const unsigned char zero = 0;
    // The zero byte ends the data for handlers that treat it as text. It is not counted: five
    // received bytes make a length of 6, and the handler is told 5. The pointer is good for the
    // duration of the call, as the buffer is cleared right after it.
    mTcpReadBuffer.WriteBytes(&zero, 1, false);
    const unsigned int length = mTcpReadBuffer.GetDataSize();
    if (length > 1)
        RawReceived(reinterpret_cast<const char*>(mTcpReadBuffer.GetData() + Binary::kHeaderSize),
                    static_cast<int>(length - 1), true);
    mTcpReadBuffer.Clear();
}

void Socket::ReadUdpMessage() {
    MutexLocker lock(&mUdpReadBufferMutex);
    int r = 0;
    // What is waiting is taken in batches, up to a bound per turn; a batch once received is
    // always handled to its end, since the wait of the next turn does not see it.
    for (unsigned int pass = 0; pass < kUdpDatagramsPerTurn || !UdpBatchEmpty(); ++pass) {
        // Noted before the read, because DropStalePartialFrame must know where the older bytes end
        // and the new datagram begins.
        const unsigned int pending = mUdpReadBuffer.GetDataSize();
        r = ReadUdpDatagram(mUdpReadBuffer);
        if (r <= 0) break;
        DropStalePartialFrame(pending, static_cast<unsigned int>(r));
        mReconnectDelay = 0;
        // A message is handed on one step late: with A, B and C buffered, A is handled once B has
        // been extracted, and C after the loop. Messages keep their order, but a cipher frame
        // lying between two of them is handled before the one being held back.
        BaseMessage* kept = nullptr;
        bool gotMessage = false;
        bool sawCipher = false;
        while (mUdpReadBuffer.GetDataSize() > 0 && mUdpReadBuffer.HasFullBinary(kUdpFrameMaximum)) {
            if (mUdpReadBuffer.HasCypherData()) {
                sawCipher = true;
                const unsigned int before = mUdpReadBuffer.GetDataSize();
                HandleRawData(mUdpReadBuffer);
                // An unchanged size means that HandleRawData left the frame in place, as the
                // version in this class does. Without the removal the loop would find the same
                // frame again without end.
                if (mUdpReadBuffer.GetDataSize() == before) {
                    // Nobody here decrypts: the frame is dropped so that extraction goes on.
                    Binary dropped;
                    mUdpReadBuffer.ExtractBinary(dropped);
                }
                continue;
            }
            ScratchBlock<Binary> scratch(tUdpBlock, tUdpBlockBusy);
            Binary& block = scratch.Get();
            mUdpReadBuffer.ExtractBinary(block);
            BaseMessage* msg = block.GetError() ? nullptr : BaseMessage::CreateAndUnPack(block);
            if (kept != nullptr) {
                MessageReceived(kept, false);
                kept = nullptr;
            }
            if (msg != nullptr) {
                SendToMonitor(msg->GetType(), true);
                kept = msg;
                gotMessage = true;
            } else {
                logger.Write(Log::ERR, "Received unknown message on UDP tcpFd: %d udpFd: %d\n", tcpSockfd.load(),
                             udpSockfd.load());
            }
        }
        if (kept != nullptr) MessageReceived(kept, false);
        const unsigned int length = mUdpReadBuffer.GetDataSize();
        if (!gotMessage && !sawCipher && length == gLastUdpReadLength.load())
            logger.Write(Log::INFO, "Socket::ReadUdpMessage: No message received on UDP tcpFd: %d udpFd: %d WritePos: %u\n",
                         tcpSockfd.load(), udpSockfd.load(), length);
        gLastUdpReadLength = length;
        // The descriptor's wait is level-triggered: what arrives from now on wakes the next
        // turn, so a receive that could only answer EAGAIN is skipped.
        if (UdpBatchDrained()) break;
    }
    if (r < 0) {
        // The bits go first, so that no new send starts on the failed side. UdpLost then closes
        // it, and UdpReadFailed decides whether the socket goes on over TCP.
        socketUsage &= static_cast<uint16_t>(~(UDP_OPEN | UDP_CONNECTED));
        UdpLost();
        logger.Write(Log::ERR, "Socket::ReadUdpMessage error on fd: %d tcpFd: %d ", udpSockfd.load(), tcpSockfd.load());
        UdpReadFailed(false);
    }
}

void Socket::DropStalePartialFrame(unsigned int pending, unsigned int n) {
    // Every frame starts a datagram of its own. When the part of a frame that is still missing
    // cannot be this datagram (it is longer than what is missing, or it is a whole frame by
    // itself but not the missing end), the rest of the buffered frame was lost on the way.
    // Waiting for it would cost the frames that follow as well.
    if (pending < 4 || mUdpReadBuffer.IsResyncing() || n < 4) return;
    const unsigned char* buffered = mUdpReadBuffer.GetData() + Binary::kHeaderSize;
    // The length field does not count the sync mark, so it is added. If 100 bytes are buffered of
    // a frame of 300, then 200 are missing: a datagram of 250 bytes is too long to be the rest and
    // the 100 are dropped, while one of exactly 200 is kept as the end.
    const unsigned long long frame = static_cast<unsigned long long>(U32At(buffered)) + kSyncMarkSize;
    if (frame <= pending) return;
    const unsigned long long missing = frame - pending;
    const unsigned char* datagram = buffered + pending;
    const uint32_t declared = U32At(datagram);
    // First bytes that make no plausible frame length show a continuation, so the buffered part is
    // kept.
    if (declared < EncapsulatedBinary::kMinimumFrameBlock || declared > kUdpFrameMaximum) return;
    // A frame that fits one datagram exactly, with the mark in its place, starts something new. If
    // it is shorter than the missing part, it is proof that the rest of the older frame was lost.
    const bool wholeFrame = n == declared + kSyncMarkSize &&
                            std::memcmp(datagram + declared, EncapsulatedBinary::syncPattern.data(), kSyncMarkSize) == 0;
    if (n > missing || (wholeFrame && n != missing)) {
        logger.Write(Log::WARNING, "Socket::ReadUdpMessage: %u bytes of an incomplete frame dropped, udpFd: %d", pending,
                     udpSockfd.load());
        mUdpReadBuffer.ConsumeBytes(pending);
    }
}

void Socket::ReadUdpRaw() {
    MutexLocker lock(&mUdpReadBufferMutex);
    if (mUdpGroFd.load() != -1 && mUdpGroFd.load() == udpSockfd.load()) {
        // The batch reader asked for joined datagrams on this descriptor: a single read could
        // take several as one, so the datagrams come from the batch, each handed on by itself.
        for (;;) {
            mUdpReadBuffer.Clear();
            const int r = ReadUdpDatagram(mUdpReadBuffer);
            if (r <= 0) break;
            // The handler gets a copy, so its data stays good even if the handler closes the
            // socket or the read buffer is cleared meanwhile.
            std::vector<char> copy(mUdpReadBuffer.GetData() + Binary::kHeaderSize,
                                   mUdpReadBuffer.GetData() + Binary::kHeaderSize + r);
            RawReceived(copy.data(), r, false);
            if (UdpBatchEmpty()) break;
        }
        mUdpReadBuffer.Clear();
        return;
    }
    const int r = Read(mUdpReadBuffer, kReadUdp);
    if (r < 0) {
        ProcessUdpReadFailed();
        return;
    }
    const unsigned int length = mUdpReadBuffer.GetDataSize();
    if (length > 0) {
        std::vector<char> copy(mUdpReadBuffer.GetData() + Binary::kHeaderSize,
                               mUdpReadBuffer.GetData() + Binary::kHeaderSize + length);
        RawReceived(copy.data(), static_cast<int>(length), false);
    }
    mUdpReadBuffer.Clear();
}

// Gives up the UDP descriptor. The socket lives on if it holds a TCP descriptor or is a client
// that dials again; otherwise it is lost with its UDP side.
void Socket::UdpReadFailed(bool) {
    DropUdpDescriptor(mReconnect);
    const IpDestination reported = GetReportedUdpDestination();
    const std::string text = AddressText(reported.GetIp(), reported.mPort);
    if (tcpSockfd.load() != -1 || (mIsClient && mReconnect)) {
        logger.Write(Log::DEBUG1, "UDP socket failed on %s, falling back to TCP.\n", text.c_str());
    } else {
        SocketLost();
        logger.Write(Log::DEBUG1, "UDP socket failed on %s, stopping thread.\n", text.c_str());
    }
}

void Socket::ProcessUdpReadFailed() {
    socketUsage &= static_cast<uint16_t>(~(UDP_OPEN | UDP_CONNECTED));
    UdpLost();
    UdpReadFailed(true);
}

// Renews the deadline of the side the message came in on, notes the peer's seed and then calls the
// handler. The order matters for a handler that reads the seed or runs long: the deadline has been
// moved before it starts.
void Socket::MessageReceived(BaseMessage* msg, bool tcp) {
    if (msg == nullptr) return;
    if (tcp) {
        UpdateTimeOuts(0, static_cast<int>(tcpTimeoutSecs.load()));
        tcpTimeoutSecs = mNextTcpTimeoutSecs.load();
    } else {
        UpdateTimeOuts(static_cast<int>(udpTimeoutSecs.load()), 0);
        udpTimeoutSecs = mNextUdpTimeoutSecs.load();
    }
    CheckForRemoteSeed(msg);
    HandleMessage(msg, tcp);
}

// Raw data counts as a sign of life just as a message does, so it moves the deadline of its side.
// There is no seed to look for.
void Socket::RawReceived(const char* data, int len, bool tcp) {
    if (data == nullptr) return;
    if (tcp) {
        UpdateTimeOuts(0, static_cast<int>(tcpTimeoutSecs.load()));
        tcpTimeoutSecs = mNextTcpTimeoutSecs.load();
    } else {
        UpdateTimeOuts(static_cast<int>(udpTimeoutSecs.load()), 0);
        udpTimeoutSecs = mNextUdpTimeoutSecs.load();
    }
    HandleRaw(data, len, tcp);
}

// A seed of 0 means that none was given and leaves the earlier value in place.
void Socket::CheckForRemoteSeed(BaseMessage* msg) {
    if (msg == nullptr || msg->GetType() != mtype::KeepAlive) return;
    const auto* keepAlive = dynamic_cast<const KeepAlive*>(msg);
    if (keepAlive != nullptr && keepAlive->mValue != 0) mRemoteSeed = keepAlive->mValue;
}

// Leaves the frame in the buffer, which ReadUdpMessage recognises by the unchanged size and
// answers by dropping it.
void Socket::HandleRawData(EncapsulatedBinary&) {}
void Socket::ProcessIncomingDataPackets() {}

void Socket::ReceiveBatchBegin() {}

void Socket::ReceiveBatchEnd() {}
// True makes ReadTcpMessage block the sender's address and close the connection.
bool Socket::HandleBadMessageBinary(Binary&) { return true; }

// No output is made here: the result is false and out is null. outLength repeats the input length
// all the same, so it does not show by itself that there is data.
bool Socket::ProcessRawData(const unsigned char*, unsigned long inLength, unsigned char*& out,
                            unsigned long& outLength, bool) {
    out = nullptr;
    outLength = inLength;
    return false;
}

// ---------------------------------------------------------------------------------------------
// Read drivers

void Socket::ReadSet(bool tcp, bool udp) {
    // A side can be reported ready after its descriptor has gone. Its close path runs here so that
    // the bits and the pool agree with that.
    if (udp && udpSockfd.load() == -1) {
        logger.Write(Log::ERR, "Socket::ReadSet: udpSet for read on bad udpSockfd");
        CloseUdpSocket();
    }
    if (tcp && tcpSockfd.load() == -1) {
        logger.Write(Log::ERR, "Socket::ReadSet: tcpSet for read on bad tcpSockfd");
        CloseTcpSocket();
    }
    int error = 0;
    if (udp && udpSockfd.load() != -1) {
        const int fd = udpSockfd.load();
        // The error is logged but does not stop the read, since data that arrived ahead of it may
        // still be waiting. The read that follows reports the failure itself.
        if (!PendingError(fd, error) || error != 0) {
            ErrorMessage message(static_cast<unsigned int>(error ? error : errno));
            logger.Write(Log::ERR, "ReadSet on UDP socket %d error: %d msg: %ls", fd, error, message.c_str());
        }
    }
    if (tcp && tcpSockfd.load() != -1) {
        const int fd = tcpSockfd.load();
        if (!PendingError(fd, error) || error != 0) {
            ErrorMessage message(static_cast<unsigned int>(error ? error : errno));
            logger.Write(Log::ERR, "ReadSet on TCP socket %d error: %d msg: %ls", fd, error, message.c_str());
        }
    }
    const unsigned char sides = static_cast<unsigned char>((tcp ? kSideTcp : 0) | (udp ? kSideUdp : 0));
    if (mRawMode != 0)
        ReadRaw(1, sides, tcp, udp);
    else
        ReadMessage(1, sides, tcp, udp);
}

// Handles what the wait reported as exceptional. A UDP error that closes that side ends the call,
// so a TCP error reported together with it is left for a later pass.
bool Socket::ExceptionSet(bool tcp, bool udp) {
    int error = 0;
    if (udp && udpSockfd.load() != -1) {
        const int fd = udpSockfd.load();
        const bool ok = PendingError(fd, error);
        ErrorMessage message(static_cast<unsigned int>(error));
        logger.Write(Log::ERR, "Exception on UDP socket %d error: %d msg: %ls", fd, error, message.c_str());
        // While these errors are to be ignored the descriptor stays open and may be reported again
        // at once. The pause keeps that from becoming a busy loop.
        if (mUdpExceptionsOff) {
            BaseThread::ThreadSleep(kUdpExceptionPauseMs);
        } else if (!ok || error != 0) {
            logger.Write(Log::ERR, "Exception on UDP socket %d\n", fd);
            CloseUdpSocket();
            return true;
        }
    }
    if (!tcp) return false;
    if (tcpSockfd.load() != -1) {
        const int fd = tcpSockfd.load();
        const bool ok = PendingError(fd, error);
        ErrorMessage message(static_cast<unsigned int>(error));
        logger.Write(Log::ERR, "Exception on TCP socket %s %d error: %d msg: %ls", GetMyClassName().c_str(), fd, error,
                     message.c_str());
        if (ok && error == 0) return true;
        CloseAfterTcpException();
        return true;
    }
    if (mIsClient && mReconnect) {
        // The descriptor that failed is already closed (a read found the end of its stream
        // first); the socket dials again and is not lost over it.
        return true;
    }
    if ((socketUsage.load() & UDP_BITS) == UDP_BITS) {
        logger.Write(Log::ERR, "Exception on TCP socket - UDP is valid - close only TCP");
        CloseTcpSocket();
        return true;
    }
    CloseSocket();
    return true;
}

// One turn of a socket that runs on its own thread: look after the connection, wait, deal with
// failed sides, read what is ready and check the deadlines. The descriptors are noted once at the
// start, and the later steps compare against these numbers.
void Socket::ThreadIterate() {
    DoOnIterate();
    // The wait runs once per turn, a turn per datagram on a quiet link: its list lives on the
    // stack, with no allocation on the way from a datagram's arrival to its reading.
    pollfd fds[2];
    unsigned int count = 0;
    unsigned char sides = 0;
    const uint16_t usage = socketUsage.load();
    const int tcpFd = tcpSockfd.load();
    const int udpFd = udpSockfd.load();
    if ((usage & (TCP_CONNECTED | TCP_PEER)) == (TCP_CONNECTED | TCP_PEER) && tcpFd != -1) {
        fds[count++] = pollfd{tcpFd, POLLIN | POLLPRI, 0};
        sides |= kSideTcp;
    }
    if ((usage & (UDP_CONNECTED | UDP_PEER)) == (UDP_CONNECTED | UDP_PEER) && udpFd != -1) {
        fds[count++] = pollfd{udpFd, POLLIN | POLLPRI, 0};
        sides |= kSideUdp;
    }
    // What the wait reported of each side: ready to read, and in error, hung up or invalid.
    bool tcpReadable = false, udpReadable = false, tcpFailed = false, udpFailed = false;
    int rc = 0;
    int waitErrno = 0;
    if (count != 0) {
        // The wait is cut into slices so that a stop, a pause or a new descriptor is noticed
        // within one slice. With a limit of 2 seconds and slices of 100 ms, up to 20 polls make
        // one turn.
        const long long limit = static_cast<long long>(mOwnThreadWaitSecs) * 1000;
        long long waited = 0;
        for (;;) {
            // A poll that fails does not write these fields, so what an earlier slice left there
            // has to be cleared.
            for (unsigned int i = 0; i < count; ++i) fds[i].revents = 0;
            // The count of ready descriptors is dropped: rc tells just whether the wait worked,
            // and the sides are read from revents. errno is saved on the next line because logging
            // may change it.
            rc = OsUtils::Poll(fds, count, kOwnThreadWaitSliceMs) < 0 ? -1 : 0;
            waitErrno = errno;
            tcpReadable = udpReadable = tcpFailed = udpFailed = false;
            if (rc == 0) {
                constexpr short kFailure = POLLERR | POLLHUP | POLLNVAL;
                for (unsigned int i = 0; i < count; ++i) {
                    const bool tcp = (sides & kSideTcp) && fds[i].fd == tcpFd;
                    if (fds[i].revents & POLLIN) (tcp ? tcpReadable : udpReadable) = true;
                    if (fds[i].revents & kFailure) (tcp ? tcpFailed : udpFailed) = true;
                }
            }
            if (rc < 0 || tcpReadable || udpReadable || tcpFailed || udpFailed || mFdsChanged || mStopRequested ||
                PauseRequested())
                break;
            waited += kOwnThreadWaitSliceMs;
            if (waited >= limit) break;
        }
        mFdsChanged = false;
    } else {
        // Nothing to wait on, for example a client between two attempts. The sleep keeps the loop
        // from spinning.
        _ThreadSleep(kOwnThreadIdleSleepMs);
    }
    // Another thread may have closed a descriptor during the wait, and a new descriptor may
    // have taken its number since: what the wait reports of that number is no longer the
    // socket's. Closers hold readMutex, so under it the number is compared with the socket's
    // current descriptor and, while it is still that one, its pending error read.
    if ((sides & kSideUdp) && udpFailed) {
        bool current = false;
        bool refused = false;
        {
            MutexLocker lock(&readMutex);
            current = udpSockfd.load() == udpFd;
            int error = 0;
            // Reading the pending error clears it, so the next wait does not report it again.
            if (current && mUdpOnListenerPort.load()) refused = PendingError(udpFd, error) && error == ECONNREFUSED;
        }
        if (refused) {
            logger.Write(Log::DEBUG1, "Socket::ThreadIterate: %s UDP descriptor %d: the peer refused a datagram",
                         GetMyClassName().c_str(), udpFd);
        } else if (!current) {
            logger.Write(Log::DEBUG1, "Socket::ThreadIterate: %s UDP descriptor %d was closed during the wait",
                         GetMyClassName().c_str(), udpFd);
        } else {
            logger.Write(Log::INFO, "Exception on UDP socket %s %d\n", GetMyClassName().c_str(), udpFd);
            CloseUdpSocket();
        }
    }
    if ((sides & kSideTcp) && tcpFailed) {
        int error = 0;
        bool ok = false;
        bool current = false;
        {
            MutexLocker lock(&readMutex);
            current = tcpSockfd.load() == tcpFd;
            if (current) ok = PendingError(tcpFd, error);
        }
        if (!current) {
            logger.Write(Log::DEBUG1, "Socket::ThreadIterate: %s TCP descriptor %d was closed during the wait",
                         GetMyClassName().c_str(), tcpFd);
        } else {
            ErrorMessage message(static_cast<unsigned int>(error));
            logger.Write(Log::ERR, "Exception on TCP socket %s %d error: %d msg: %ls", GetMyClassName().c_str(),
                         tcpFd, error, message.c_str());
            // A hang-up without a pending error is not closed here. If the side is readable, the
            // read below still takes what came before the end of the stream and then finds the end
            // itself.
            if (!ok || error != 0) CloseAfterTcpException();
        }
    }
    // A turn without data is the moment to see whether a deadline has passed or whether the peer
    // should get a sign of life.
    if ((rc < 0 && waitErrno == EINTR) || !(tcpReadable || udpReadable)) {
        CheckTimeout(true);
        CheckForQuietSend();
        return;
    }
    const bool tcpReady = (sides & kSideTcp) && tcpReadable;
    const bool udpReady = (sides & kSideUdp) && udpReadable;
    if (mRawMode != 0)
        ReadRaw(rc, sides, tcpReady, udpReady);
    else
        ReadMessage(rc, sides, tcpReady, udpReady);
    // Also after a read: a peer that trickles a frame byte by byte, never completing it, keeps
    // the descriptor readable on every pass and must still meet its deadline.
    CheckTimeout(true);
}

// Reads what is waiting without a wait of its own. Just a positive byte count leads to a read, so
// an ended stream, which shows 0 bytes, does not get the connection closed from here.
void Socket::ReadWhatArrived() {
    const auto waiting = [](int fd) {
        int bytes = 0;
        return fd != -1 && ::ioctl(fd, FIONREAD, &bytes) == 0 && bytes > 0;
    };
    const bool tcp = waiting(tcpSockfd.load());
    const bool udp = waiting(udpSockfd.load());
    if (tcp || udp) ReadSet(tcp, udp);
}

void Socket::CloseAfterTcpException() {
    // A connection reset by the far side costs a socket that dials again only its connection.
    if (mIsClient && mReconnect)
        CloseTcpSocket();
    else
        CloseSocket();
}

// =============================================================================================
// Time-outs

void Socket::UpdateTimeOuts(int udpSecs, int tcpSecs) {
    // A value of 0 or less leaves that side's deadline as it is, so a caller can renew one side
    // without touching the other.
    MutexLocker lock(&mTimeMutex);
    if (udpSecs > 0) mUdpDeadline = TimeClass(static_cast<long long>(udpSecs));
    if (tcpSecs > 0) mTcpDeadline = TimeClass(static_cast<long long>(tcpSecs));
}

// Sets the next value along with the current one; otherwise the first message received would bring
// the old time-out back. With 0 seconds the deadline stays where it is and CheckTimeout no longer
// looks at it.
void Socket::SetTcpTimeout(int secs) {
    tcpTimeoutSecs = static_cast<uint32_t>(secs);
    mNextTcpTimeoutSecs = static_cast<uint32_t>(secs);
    UpdateTimeOuts(0, secs);
}

void Socket::SetUdpTimeout(int secs) {
    udpTimeoutSecs = static_cast<uint32_t>(secs);
    mNextUdpTimeoutSecs = static_cast<uint32_t>(secs);
    UpdateTimeOuts(secs, 0);
}

TimeClass Socket::GetTcpDeadline() const {
    MutexLocker lock(&mTimeMutex);
    return mTcpDeadline;
}

TimeClass Socket::GetUdpDeadline() const {
    MutexLocker lock(&mTimeMutex);
    return mUdpDeadline;
}

// True means that a deadline has passed, even if a busy lock kept the side from being closed. In
// that case nothing has changed, the deadline is still in the past, and the next pass tries again.
bool Socket::CheckTimeout(bool closeSocket) {
    bool result = false;
    const TimeClass now(0);
    const TimeClass tcpDeadline = GetTcpDeadline();
    if (tcpTimeoutSecs.load() != 0 && (socketUsage.load() & (TCP_OPEN | TCP_CONNECTED)) != 0 && now > tcpDeadline) {
        logger.Write(Log::DEBUG1, "Socket::CheckTimeout: %p -> (TCP) TimeClass(0) > %s (closeSocket=[%s])",
                     static_cast<void*>(this), tcpDeadline.GetDateTime(false).c_str(), TrueFalse(closeSocket));
        result = true;
        // The locks are tried, not waited for, since a long send must not hold up the thread that
        // checks time-outs. Both are released before TcpTimeout, which goes on to take them
        // through BothLocks.
        if (readMutex.TryLock()) {
            if (writeMutex.TryLock()) {
                socketUsage &= static_cast<uint16_t>(~TCP_BITS);
                writeMutex.Unlock();
                readMutex.Unlock();
                if (closeSocket) TcpTimeout();
            } else {
                readMutex.Unlock();
            }
        }
    }
    const TimeClass udpDeadline = GetUdpDeadline();
    // Goes by the descriptor and not by the bits, so a UDP side is also timed out when no
    // destination has been set for it.
    if (udpTimeoutSecs.load() != 0 && udpSockfd.load() != -1 && now > udpDeadline) {
        logger.Write(Log::DEBUG1, "Socket::CheckTimeout: %p -> (UDP) TimeClass(0) > %s (closeSocket=[%s])",
                     static_cast<void*>(this), udpDeadline.GetDateTime(false).c_str(), TrueFalse(closeSocket));
        if (!readMutex.TryLock()) {
            logger.Write(Log::ERR, "Socket::CheckTimeout: could not get readMutex lock.");
        } else if (!writeMutex.TryLock()) {
            logger.Write(Log::ERR, "Socket::CheckTimeout: could not get writeMutex lock.");
            readMutex.Unlock();
        } else {
            socketUsage &= static_cast<uint16_t>(~UDP_BITS);
            writeMutex.Unlock();
            readMutex.Unlock();
            if (closeSocket) UdpTimeout();
        }
        return true;
    }
    return result;
}

void Socket::TcpTimeout() {
    logger.Write(Log::ERR, "Socket::TcpTimeout: %s (%p) tcpFd: %d udpFd %d tcpTimeoutSecs: %d mNextTcpTimeoutSecs %d",
                 GetMyClassName().c_str(), static_cast<void*>(this), tcpSockfd.load(), udpSockfd.load(),
                 static_cast<int>(tcpTimeoutSecs.load()), static_cast<int>(mNextTcpTimeoutSecs.load()));
    CloseTcpSocket();
}

void Socket::UdpTimeout() {
    logger.Write(Log::INFO, "Socket::UdpTimeout: %s (%p) tcpFd: %d udpFd %d", GetMyClassName().c_str(),
                 static_cast<void*>(this), tcpSockfd.load(), udpSockfd.load());
    CloseUdpSocket();
}

// Sends an empty message when the TCP side has been quiet for longer than mQuietSendSecs; 0 or
// less switches this off. With 30 set, 30 elapsed seconds send nothing and 31 do. SendTcp renews
// the time stamp, so the count starts over.
void Socket::CheckForQuietSend() {
    const int32_t quiet = mQuietSendSecs.load();
    if (quiet <= 0 || (socketUsage.load() & (TCP_OPEN | TCP_CONNECTED)) == 0) return;
    long long elapsed = 0;
    {
        MutexLocker lock(&mTimeMutex);
        elapsed = mLastTcpSend.GetElapsedSeconds();
    }
    if (elapsed <= quiet) return;
    if (!SendMessage(NullMsg(), TRANSPORT_TCP)) {
        logger.Write(Log::ERR, "CheckForQuietSend: %s sending NullMsg failed - SocketLost", GetMyClassName().c_str());
        SocketLost();
    }
}

// =============================================================================================
// Closing

void Socket::_CloseTcpSocket() {
    {
        // The bits and the descriptor change together under both locks, so a sender that checks
        // under writeMutex sees either a usable connection or none. The slot and the pool are
        // dealt with after the locks are free.
        BothLocks locks(readMutex, writeMutex);
        socketUsage &= static_cast<uint16_t>(~TCP_BITS);
        const int fd = tcpSockfd.exchange(-1);
        if (fd != -1) ::close(fd);
    }
    ReleaseConnectionSlot();
    ReportToPool(mReconnect);
}

// Runs once for a connection, however many paths notice its end; DoConnect arms it again for the
// next one. A client then goes by mReconnect, while an accepted connection takes its socket down
// with it.
void Socket::CloseTcpSocket() {
    if (mTcpCloseDone.exchange(true)) return;
    _CloseTcpSocket();
    if (mIsClient)
        Reconnect(false);
    else
        SocketLost();
}

// UDP_ACTIVE goes even when there is no descriptor, so later sends report a side that is not in
// use instead of a lost one.
void Socket::_CloseUdpSocket() {
    socketUsage &= static_cast<uint16_t>(~UDP_ACTIVE);
    logger.Write(Log::INFO, "Socket::_CloseUdpSocket: reconnect: %s udpSockfd: %d", TrueFalse(mReconnect),
                 udpSockfd.load());
    if (udpSockfd.load() == -1) return;
    {
        // A receive or send in progress ends before its descriptor goes.
        BothLocks locks(readMutex, writeMutex);
        const int fd = udpSockfd.exchange(-1);
        if (fd != -1) {
            ::close(fd);
            ReleasePort(mUdpPort.exchange(0));
        }
        socketUsage &= static_cast<uint16_t>(~UDP_BITS);
    }
    ReportToPool(mReconnect);
}

void Socket::CloseUdpSocket() {
    _CloseUdpSocket();
    socketUsage &= static_cast<uint16_t>(~UDP_BITS);
    logger.Write(Log::STATUS, "Socket::CloseUdpSocket: tcpSockfd: %d new socketUsage %20x", tcpSockfd.load(),
                 socketUsage.load());
    // Without a TCP descriptor nothing is left to carry messages, so the socket as a whole is
    // lost.
    if (tcpSockfd.load() == -1) SocketLost();
}

void Socket::UdpLost() { CloseUdpSocket(); }

// Does nothing when the socket is to dial again, as the next CheckTcp pass makes the attempt. The
// argument has no effect here.
void Socket::Reconnect(bool) {
    if (!mReconnect) SocketLost();
}

void Socket::SocketLost() {
    // Tested before CloseSocket, which clears mReconnect. The mark makes CheckTcp return at once,
    // so a lost socket is not dialled again.
    if (!mReconnect) mLost = true;
    CloseSocket();
}

void Socket::ConnectionFailed() {}

// Opens the conversation by sending the local seed. In raw mode nothing is sent, since a message
// block would end up among the raw data. The result does not depend on whether the send worked.
bool Socket::ConnectionFormed() {
    if (mRawMode == 0) SendMessage(KeepAlive(mLocalSeed), TRANSPORT_TCP);
    return true;
}

bool Socket::ClientConnectionFormed() { return ConnectionFormed(); }
bool Socket::ServerConnectionFormed() { return ConnectionFormed(); }

// Closes both sides for good and leaves the pool. A prestart running on a worker is waited for
// first, for a limited number of steps, because it may be forming the connection that is to be
// closed.
void Socket::CloseSocket() {
    int step = 0;
    while (mPrestartFlg && step < kPrestartWaitSteps) {
        BaseThread::ThreadSleep(kPrestartWaitStepMs);
        ++step;
    }
    if (mPrestartFlg) logger.Write(Log::ERR, "Socket::CloseSocket: waited 2 seconds for prestart, giving up.");
    DropDialedDescriptor();
    _CloseTcpSocket();
    _CloseUdpSocket();
    socketUsage = 0;
    // After this the socket does not dial again, whichever path led here. It is cleared once both
    // sides are closed, so their reports to the pool still carry the former setting.
    mReconnect = false;
    PoolClose();
}

void Socket::_StopNextLoop(bool join) {
    // The flags are raised before anything is closed. They end the back-off in CreateTcpSocket and
    // the wait in ThreadIterate, and DoConnect does not begin another attempt.
    mStopRequested = true;
    mFdsChanged = true;
    DropDialedDescriptor();
    {
        // Both descriptors go under one hold of the locks, so no read or send runs between the two
        // closes. This path does not call SocketLost or Reconnect.
        BothLocks locks(readMutex, writeMutex);
        int fd = tcpSockfd.exchange(-1);
        if (fd != -1 && ::close(fd) != 0) {
            ErrorMessage error;
            logger.Write(Log::WARNING, "Close tcp socket: %d failed: %ls", fd, error.c_str());
        }
        fd = udpSockfd.exchange(-1);
        if (fd != -1 && ::close(fd) != 0) {
            ErrorMessage error;
            logger.Write(Log::WARNING, "Close udp socket: %d failed: %ls", fd, error.c_str());
        }
        ReleasePort(mUdpPort.exchange(0));
    }
    ReleaseConnectionSlot();
    ReportToPool(false);
    socketUsage = 0;
    BaseThread::_StopNextLoop(join);
}

// =============================================================================================
// Registry

void Socket::DoCloseSocket(char* arg) {
    auto* socket = reinterpret_cast<Socket*>(arg);
    socket->CloseSocket();
    BaseThread::ReleaseInstance(socket, "");
}

// Takes over one reference from the caller and closes the socket on another thread, so the caller
// does not wait for the locks. DoCloseSocket releases that reference at the end; the caller must
// not use the socket afterwards unless it holds another.
void Socket::DoCloseAndReleaseSocket(Socket* socket) {
    if (socket == nullptr) return;
    auto* task = new RunFunctionThread(&Socket::DoCloseSocket, reinterpret_cast<char*>(socket), "Socket::DoCloseSocket");
    task->Start(nullptr);
}

void Socket::CloseAllSockets() {
    MutexLocker lock(&mCurrentSocketsMutex);
    // The sockets are copied out with a reference each. Closing or releasing one can destroy it,
    // and its destructor erases it from the set, which would break a loop running over the set
    // itself.
    std::vector<Socket*> sockets;
    for (Socket* socket : mCurrentSockets) {
        socket->GetInstance();
        sockets.push_back(socket);
    }
    for (Socket* socket : sockets) {
        // Cleared first, so that SocketLost marks the socket as lost and a client does not dial
        // again while the rest are being closed.
        socket->mReconnect = false;
        socket->SocketLost();
        BaseThread::ReleaseInstance(socket, "");
    }
}

// Waits until the registry is empty; 0 ms means without a limit. The result is true if it emptied
// in time. The sockets that remain are written to the log with their reference counts, which helps
// to find who still holds them.
bool Socket::WaitOnCloseAllSockets(unsigned int ms) {
    {
        MutexLocker lock(&mCurrentSocketsMutex);
        logger.Write(Log::ERR, "Socket::WaitOnCloseAllSockets: %d sockets remaining.",
                     static_cast<int>(mCurrentSockets.size()));
    }
    const TimeClass start(0);
    // A signal from an earlier emptying must not end this wait.
    mAllSocketsClosedCondition.ResetSignals(1);
    long long remaining = ms;
    bool result = false;
    for (;;) {
        {
            // Tested after the signals were reset and before each wait. If the last socket left
            // before the reset, its signal is gone, and this test is what ends the wait.
            MutexLocker lock(&mCurrentSocketsMutex);
            if (mCurrentSockets.empty()) {
                result = true;
                break;
            }
        }
        const unsigned int step = ms == 0 ? kWaitOnCloseStepMs
                                          : static_cast<unsigned int>(std::min<long long>(remaining, kWaitOnCloseStepMs));
        if (mAllSocketsClosedCondition.Wait(step, 1) != 0) {
            result = true;
            break;
        }
        if (ms != 0) {
            // The full step is taken off even if the wait was shorter. With 2500 ms and a step of
            // 1000 the waits are 1000, 1000 and 500, after which the rest is negative and the loop
            // ends.
            remaining -= kWaitOnCloseStepMs;
            if (remaining <= 0) break;
        }
        // Deletes threads that are waiting to be removed. A socket among them leaves the registry
        // in its destructor, which is what this loop waits for.
        BaseThread::DeletePendingExitThreads();
    }
    MutexLocker lock(&mCurrentSocketsMutex);
    logger.Write(Log::ERR, "Socket::WaitOnCloseAllSockets: Elapsed msecs: %lld, %d sockets remaining.",
                 start.GetElapsedMSecs(), static_cast<int>(mCurrentSockets.size()));
    for (Socket* socket : mCurrentSockets)
        logger.Write(Log::ERR, "Socket %p type: %s refCount: %d", static_cast<void*>(socket),
                     socket->GetMyClassName().c_str(), static_cast<int>(socket->GetRefCount()));
    return result;
}

// Gives one line per socket: the class name padded to a fixed width, the reference count, and
// whether the socket runs its own thread. The registry is ordered by pointer, so the lines are
// sorted to give a steady order.
void Socket::GetCurrentSocketInfos(std::vector<std::string>& lines) {
    MutexLocker lock(&mCurrentSocketsMutex);
    for (Socket* socket : mCurrentSockets) {
        std::string line = socket->GetMyClassName();
        if (line.size() < kInfoNameWidth) line.append(kInfoNameWidth - line.size(), ' ');
        line += std::to_string(socket->GetRefCount());
        line += BaseThread::IsRunning(socket) ? "    Running Thread" : "    Pool Client";
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
}

// Switches UDP errors on again after a delay; until then CheckUdpRecvError ignores a refused or
// unconnected peer, and ExceptionSet pauses instead of closing. The argument is a record that this
// function owns and deletes, and the reference on its socket is released here too.
void Socket::EnableUdpExceptions(char* arg) {
    if (arg == nullptr) return;
    auto* record = reinterpret_cast<EnableUdpExceptionsRecord*>(arg);
    if (record->delayMs > 0) BaseThread::ThreadSleep(static_cast<unsigned int>(record->delayMs));
    record->socket->mUdpExceptionsOff = false;
    BaseThread::ReleaseInstance(record->socket, "");
    delete record;
}
