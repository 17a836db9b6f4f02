/*
 * Binds a datagram socket, receives on it and sends from it, with the descriptor kept in one
 * atomic, mUdpFd, where -1 means none. Closers take it with exchange(-1), so two of them cannot
 * close the same number. When the descriptor is readable, ReadSet starts the path through Read and
 * ReceiveOne into mScratch, on to mReadBinary and to HandleRaw. Receives hold readMutex, sends
 * hold writeMutex, and a final close takes both in that order. A socket built with the flag
 * constructor needs SetupAndBindSocket before Start, because an iteration that finds no descriptor
 * stops the socket for good.
 */
#include "UdpSocket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>

#include "BaseMessage.h"
#include "BaseOsUtils.h"
#include "Binary.h"
#include "ErrorMessage.h"
#include "Log.h"
#include "MutexLocker.h"
#include "NetworkAdapter.h"
#include "OsUtils.h"
#include "SelectFd.h"
#include "SocketPool.h"
#include "SocketPools.h"
#include "ThreadPool.h"
#include "WorkThread.h"

std::set<UdpSocket*>& UdpSocket::mSocketList = *new std::set<UdpSocket*>();
Mutex& UdpSocket::mSocketListMutex = *new Mutex();

namespace {

using SockaddrPtr = std::unique_ptr<sockaddr, decltype(&std::free)>;

// The file name of the log lines that name their own source position.
constexpr const char* kSourceFile = "UdpSocket.cpp";

void SetCloseOnExec(int fd) {
    int flags = fcntl(fd, F_GETFD);
    if (flags == -1)
        flags = 0;
    fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace

// port is read and written: Bind works on the copy in mBindPort and replaces a 0 by the port the
// system chose, which is then handed back. While this constructor runs, the virtual calls inside
// Bind reach UdpSocket's own versions, not those of a subclass.
UdpSocket::UdpSocket(uint16_t& port, bool useThreadPool, int family)
    : PoolClient(useThreadPool), mBindPort(port), mFamily(family), mScratch(kMaxDatagram) {
    Bind();
    port = mBindPort.load();
    Register();
}

UdpSocket::UdpSocket(bool /*unused*/, bool useThreadPool) : PoolClient(useThreadPool), mScratch(kMaxDatagram) {}

UdpSocket::~UdpSocket() {
    {
        MutexLocker lock(&mSocketListMutex);
        mSocketList.erase(this);
    }
    const int fd = mUdpFd.exchange(-1);
    if (fd != -1)
        close(fd);
}

void UdpSocket::Register() {
    MutexLocker lock(&mSocketListMutex);
    mSocketList.insert(this);
}

std::string UdpSocket::GetMyClassName() const { return "UdpSocket"; }

// --- Binding ---

void UdpSocket::Bind() {
    MutexLocker bindLock(&mBindMutex);
    const int old = mUdpFd.exchange(-1);
    if (old != -1)
        close(old);

    tav::IPAddr address;
    const bool any = mAcceptAll || mAcceptVpn;
    if (mFamily == AF_INET6) {
        // "::" or "::1" (the text form of "::" reads as no address, so the bytes are set here).
        unsigned char bytes[16] = {};
        if (!any)
            bytes[15] = 1;
        address.PutIPv6(bytes, 0);
    } else if (mBindAddr != tav::IPAddr())
        address = mBindAddr;
    else
        address.Put(any ? "0.0.0.0" : "127.0.0.1");

    const uint16_t port = mBindPort.load();
    SockaddrPtr sa(address.MakeSockaddr(port), &std::free);
    if (!sa)
        return;
    const socklen_t length = BaseOsUtils::GetSockaddrLen(*sa);

    int fd = BaseOsUtils::GetSocket(mFamily, SOCK_DGRAM, 0);
    // Up to 20 more tries 50 ms apart, so about one second of pauses at worst, during which
    // mBindMutex stays held and DoOnIterate waits.
    for (int attempt = 0; fd == -1 && attempt < kSocketRetries; ++attempt) {
        ThreadSleep(kSocketRetryMs);
        fd = BaseOsUtils::GetSocket(mFamily, SOCK_DGRAM, 0);
    }
    if (fd == -1)
        return;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    SetCloseOnExec(fd);

    if (::bind(fd, sa.get(), length) != 0) {
        const int err = errno;
        ErrorMessage error(static_cast<unsigned int>(err));
        logger.Write(Log::ERR, "%s(%d): udp-socket failed in bind call for port %d err(%d): %ls", kSourceFile,
                     __LINE__, static_cast<int>(port), err, error.c_str());
        BaseOsUtils::NotifyBindFailure(GetMyClassName(), *sa);
        close(fd);
        return;
    }
    Protect(fd);
    // A port the system chose is kept in mBindPort: if a bind to 0 yields 40000, a later Rebind
    // asks for 40000 again.
    if (port == 0) {
        sockaddr_storage bound{};
        socklen_t boundLength = sizeof(bound);
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) == 0)
            mBindPort.store(BaseOsUtils::GetSockaddrPort(*reinterpret_cast<sockaddr*>(&bound)));
    }
    mUdpFd.store(fd);
    BaseOsUtils::NotifyBindSuccess(GetMyClassName(), *sa);
    logger.Write(Log::INFO, "%s(%d): udp-socket successfull in bind call for port %d\n", kSourceFile, __LINE__,
                 static_cast<int>(mBindPort.load()));
}

bool UdpSocket::SetupAndBindSocket() {
    Bind();
    const int fd = mUdpFd.load();
    if (fd != -1 && mBroadcast) {
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
    }
    Register();
    return mUdpFd.load() != -1;
}

void UdpSocket::Unbind() {
    // The old descriptor is closed under the read lock, so that a worker that is reading it
    // never sees its number reused by another socket.
    MutexLocker lock(&readMutex);
    if (mUdpFd.load() == -1)
        return;
    // Out of the pool first: its next pass drops the socket before it could find it without a
    // descriptor and stop it for good.
    if (SocketPool* pool = mPool.load())
        pool->RemoveSocket(*this);
    const int fd = mUdpFd.exchange(-1);
    if (fd != -1)
        close(fd);
}

void UdpSocket::UnbindAll() {
    // Held for the whole walk, so a destructor has to wait in its erase and the pointers stay
    // usable. The order is list mutex first, then the locks that Unbind takes.
    MutexLocker lock(&mSocketListMutex);
    for (UdpSocket* socket : mSocketList)
        socket->Unbind();
}

void UdpSocket::Rebind() {
    MutexLocker lock(&mSocketListMutex);
    for (UdpSocket* socket : mSocketList) {
        if (socket->mClosed.load())
            continue;
        socket->Bind();
        if (SocketPool* pool = socket->mPool.load())
            pool->AddSocket(*socket);
    }
}

// Swapping in -1 keeps the destructor and the closers from closing a descriptor that now belongs
// to the caller. The next DoOnIterate finds none and stops the socket.
int UdpSocket::TransferUdpFd() { return mUdpFd.exchange(-1); }

bool UdpSocket::Protect(int /*fd*/) { return false; }

// --- Accessors ---

uint16_t UdpSocket::GetBindPort() { return mBindPort.load(); }
void UdpSocket::PutBindPort(uint16_t& port) { mBindPort.store(port); }
tav::IPAddr UdpSocket::GetBindAddr() { return mBindAddr; }
void UdpSocket::PutBindAddr(const tav::IPAddr& address) { mBindAddr = address; }
uint32_t UdpSocket::GetMaxMsgSize() { return mMaxMsgSize.load(); }
void UdpSocket::PuttMaxMsgSize(uint32_t size) { mMaxMsgSize.store(size); }

// --- Pool client ---

int UdpSocket::GetUdpFd() const { return mUdpFd.load(); }
int UdpSocket::GetTcpFd() const { return -1; }
bool UdpSocket::GetIsConnecting() const { return false; }
bool UdpSocket::CheckTimeout(bool /*closeSocket*/) { return false; }
void UdpSocket::CheckForQuietSend() {}
void UdpSocket::SocketLost() { CloseSocket(); }

void UdpSocket::Start() {
    if (!mUseThreadPool) {
        BaseThread::Start();
        return;
    }
    ThreadPreStart();
    mPool.store(SocketPools::GetSingleton()->AddSocket(*this));
}

void UdpSocket::CloseSocket() {
    logger.Write(Log::INFO, "UdpSocket::CloseSocket %s", GetMyClassName().c_str());
    // Set before the descriptor goes, so that a Rebind coming later does not open a new one for a
    // socket that is being given up.
    mClosed.store(true);
    {
        // Not while a send or a receive still uses the descriptor (its number could be reused).
        MutexLocker lock(&readMutex);
        // Adds writeMutex to the held readMutex. _StopNextLoop locks in the same order; taking
        // them the other way round elsewhere could deadlock.
        lock.Lock(&writeMutex);
        const int fd = mUdpFd.exchange(-1);
        if (fd != -1)
            close(fd);
    }
    PoolClose();
}

bool UdpSocket::DoOnIterate() {
    {
        MutexLocker bindLock(&mBindMutex);
        if (mUdpFd.load() != -1)
            return true;
    }
    // Stopped once: later passes find the socket already on its way out.
    if (mStopping.exchange(true))
        return false;
    if (mUseThreadPool) {
        const std::string name = GetMyClassName();
        WorkThread* worker = nullptr;
        // Asks until a worker turns up. Giving up would leave the socket unstopped for good, since
        // mStopping is already set and later passes return early.
        while (worker == nullptr)
            worker = ThreadPool::GetSingleton()->GetThread(kStopWorkerWaitMs);
        // GetInstance adds a reference for the job, so the object outlives the wait for the
        // worker; DoStop gives it back.
        worker->DoThis(&UdpSocket::DoStop, reinterpret_cast<char*>(GetInstance()), name);
    } else {
        DoStop(reinterpret_cast<char*>(GetInstance()));
    }
    return false;
}

bool UdpSocket::DoStop(char* instance) {
    auto* socket = static_cast<UdpSocket*>(reinterpret_cast<BaseThread*>(instance));
    // Without joining: for a socket with its own thread this runs on that very thread, which
    // cannot wait for itself.
    socket->StopNextLoop(false);
    socket->PoolClose();
    // Last, because this may free the object.
    BaseThread::ReleaseInstance(socket, "UdpSocket::DoStop");
    return false;
}

bool UdpSocket::ExceptionSet(bool /*tcp*/, bool udp) {
    if (udp)
        logger.Write(Log::ERR, "Exception on UDP socket %d\n", mUdpFd.load());
    return false;
}

void UdpSocket::ReadSet(bool /*tcp*/, bool /*udp*/) { ReadRaw(); }

void UdpSocket::ReadRaw() {
    IpDestination from;
    if (Read(mReadBinary, from) && mReadBinary.GetTotalSize() != mReadBinary.GetReadPos())
        RawReceived(mReadBinary, from);
    // The handler may have moved the read position or set an error. The buffer must be left
    // without payload, as Read returns true for an empty readiness without touching it, and old
    // bytes would be handed on a second time.
    mReadBinary.SetReadPos(Binary::kHeaderSize);
    mReadBinary.ClearError();
    mReadBinary.Clear();
}

void UdpSocket::RawReceived(Binary& datagram, const IpDestination& from) { HandleRaw(datagram, from); }

bool UdpSocket::CheckNagios(const char* /*data*/, uint32_t /*length*/, const IpDestination& /*from*/) {
    return false;
}

void UdpSocket::_StopNextLoop(bool join) {
    mClosed.store(true);
    {
        MutexLocker lock(&readMutex);
        lock.Lock(&writeMutex);
        const int fd = mUdpFd.exchange(-1);
        if (fd != -1)
            close(fd);
    }
    if (SocketPool* pool = mPool.load())
        pool->UpdateSocket(*this, false);
    BaseThread::_StopNextLoop(join);
}

void UdpSocket::ThreadIterate() {
    DoOnIterate();
    const int fd = mUdpFd.load();
    // Without a descriptor there is nothing to wait for; the socket has stopped itself.
    if (fd == -1)
        return;
    std::set<int> readable;
    std::set<int> failed;
    SelectFd wait({fd});
    // The wait is bounded, 5 * 1000 = 5000 ms by default, so the loop comes back to the descriptor
    // check even when nothing arrives.
    const int result = wait.WaitOnRead(readable, failed, static_cast<int>(mOwnThreadWaitSecs * 1000));
    if (failed.count(fd) != 0)
        logger.Write(Log::DEBUG1, "Exception on UDP socket %d\n", fd);
    // A failed wait also goes to the read, where ReceiveOne tests the descriptor and a bad one
    // leads to SocketLost. EINTR merely ends this pass.
    if ((result == -1 && errno != EINTR) || readable.count(fd) != 0)
        ReadSet(false, true);
}

// --- Source check ---

bool UdpSocket::IsValidSource(const w_in_addr& address) {
    MutexLocker lock(&mSourcesMutex);
    if (mValidSources.count(address) != 0)
        return true;
    if (mInvalidSources.count(address) != 0)
        return false;
    tav::IPAddr ip;
    ip.PutIPv4(address);
    const bool valid = mAcceptAll || (mAcceptLocal && NetworkAdapter::IsLocalIp(ip)) ||
                       (mAcceptVpn && NetworkAdapter::IsVpnIp(ip));
    (valid ? mValidSources : mInvalidSources).insert(address);
    return valid;
}

// --- Receiving ---

bool UdpSocket::CountEmptyRead() {
    // Called without readMutex, so the pause does not hold up a close. Counts 0 to 10 each pause
    // 50 ms, about 550 ms in a row; the twelfth call finds 11, resets the count and returns false,
    // and the caller loses the socket.
    if (mEmptyReads.load() < kMaxEmptyReads) {
        _ThreadSleep(kEmptyReadSleepMs);
        ++mEmptyReads;
        return true;
    }
    mEmptyReads.store(0);
    return false;
}

UdpSocket::Receive UdpSocket::ReceiveOne(IpDestination& from, int& n) {
    const int fd = mUdpFd.load();
    if (fd == -1)
        return Receive::Closed;
    int pending = 0;
    // The pending count itself is not used; the call only tells whether the descriptor still
    // answers.
    if (ioctl(fd, FIONREAD, &pending) != 0)
        return Receive::Failed;
    // The receive never waits. A queued datagram of zero bytes also shows as nothing pending;
    // it is taken off the queue here like any other, or the descriptor would stay readable.
    alignas(sockaddr_storage) unsigned char store[kAddressStoreSize] = {};
    static_assert(sizeof(store) >= sizeof(sockaddr_storage));
    ssize_t r;
    socklen_t storeLength;
    do {
        // recvfrom overwrites the length, so it is set again for a retry after EINTR.
        storeLength = sizeof(store);
        r = recvfrom(fd, mScratch.data(), mScratch.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(store),
                     &storeLength);
    } while (r < 0 && errno == EINTR);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return Receive::Empty;
    if (r < 0) {
        logger.Write(Log::ERR, "UdpSocket::Read: Rcvfrom error: %s socket lost.", GetMyClassName().c_str());
        return Receive::Failed;
    }
    from = IpDestination(reinterpret_cast<sockaddr*>(store), kProtocolUdp, "");
    n = static_cast<int>(r);
    return Receive::Datagram;
}

bool UdpSocket::Read(Binary& out, IpDestination& from) {
    MutexLocker lock(&readMutex);
    int n = 0;
    switch (ReceiveOne(from, n)) {
        case Receive::Closed:
            return false;
        case Receive::Failed:
            // CloseSocket, which SocketLost calls, locks readMutex itself, so it is released
            // first.
            lock.Unlock(&readMutex);
            SocketLost();
            return false;
        case Receive::Empty:
            lock.Unlock(&readMutex);
            if (CountEmptyRead())
                return true;
            SocketLost();
            return false;
        case Receive::Datagram:
            break;
    }
    mEmptyReads.store(0);
    out.Clear();
    // An empty datagram or one that CheckNagios consumed leaves out cleared and still returns
    // true; ReadRaw then sees no payload and hands nothing on.
    if (n > 0 && !CheckNagios(mScratch.data(), static_cast<uint32_t>(n), from)) {
        out.WriteBytes(reinterpret_cast<const unsigned char*>(mScratch.data()), static_cast<unsigned int>(n), false);
        mUdpBytesRead += static_cast<uint64_t>(n);
    }
    return true;
}

long UdpSocket::Read(char* buffer, unsigned long size, IpDestination& from) {
    MutexLocker lock(&readMutex);
    int n = 0;
    switch (ReceiveOne(from, n)) {
        case Receive::Closed:
            return 0;
        case Receive::Failed:
            lock.Unlock(&readMutex);
            SocketLost();
            return 0;
        case Receive::Empty:
            lock.Unlock(&readMutex);
            if (CountEmptyRead())
                return 1;
            SocketLost();
            return 0;
        case Receive::Datagram:
            break;
    }
    mEmptyReads.store(0);
    w_in_addr sender;
    if (from.GetIp().GetIPv4(sender) && !IsValidSource(sender))
        return 0;
    // A 300-byte datagram read with size 100 gives 100; the other 200 bytes are gone, as the
    // datagram has left the queue.
    const size_t copied = std::min(static_cast<size_t>(n), static_cast<size_t>(size));
    std::memcpy(buffer, mScratch.data(), copied);
    mUdpBytesRead += copied;
    return static_cast<long>(copied);
}

// --- Sending ---

bool UdpSocket::SendRaw(const char* data, size_t length, const IpDestination& to) {
    if (length == 0)
        return true;
    size_t offset = 0;
    // With the default limit 3000 bytes go out as 1252, 1252 and 496. writeMutex is taken anew for
    // each datagram, so a close or another sender can come in between, and false may be returned
    // after earlier parts were sent.
    for (;;) {
        int sent;
        size_t chunk;
        {
            MutexLocker lock(&writeMutex);
            const int fd = mUdpFd.load();
            if (fd == -1)
                return false;
            const tav::IPAddr& ip = to.GetIp();
            if (!ip.IsValid()) {
                logger.Write(Log::ERR, "UdpSocket::SendRaw:: %s using invalid destination IP: %s",
                             GetMyClassName().c_str(), ip.GetStr().c_str());
                return false;
            }
            chunk = std::min(static_cast<size_t>(mMaxMsgSize.load()), length - offset);
            sent = OsUtils::Sendto(fd, data + offset, static_cast<unsigned int>(chunk), 0, to);
            if (sent == -1) {
                const int err = errno;
                std::ostringstream dest;
                to.DebugPrint(dest, "");
                logger.Write(Log::INFO, "udp-socket %d send failed (errno=%d) for %d bytes to dest %s\n", fd, err,
                             static_cast<int>(chunk), dest.str().c_str());
                return false;
            }
        }
        mUdpBytesWritten += static_cast<uint64_t>(sent);
        offset += static_cast<size_t>(sent);
        if (offset >= length)
            return true;
    }
}

bool UdpSocket::SendRaw(const Binary& block, const IpDestination& to) {
    if (block.GetData() == nullptr)
        return true;
    return SendRaw(reinterpret_cast<const char*>(block.GetData()) + Binary::kHeaderSize, block.GetDataSize(), to);
}

int UdpSocket::SendMessage(BaseMessage const& message, IpDestination const& to) {
    Binary block(false);
    message.Pack(block);
    // The whole block counts, header included, and must be strictly smaller: at a limit of 1252,
    // 1251 passes and 1252 returns 0. The payload therefore fits one datagram in SendRaw.
    if (block.GetTotalSize() >= mMaxMsgSize.load())
        return 0;
    return SendRaw(block, to) ? 1 : 0;
}
