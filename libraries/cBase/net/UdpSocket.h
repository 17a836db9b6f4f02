#pragma once
// A stand-alone bound UDP socket: it receives raw datagrams and hands each one to its subclass
// (HandleRaw), and sends raw bytes or Binary payloads to any destination. It is watched by a
// socket pool and read on pooled workers, or it runs its own read thread.
//
// Every constructed socket is registered, so that the sleep and wake handlers can unbind all of
// them (UnbindAll) and bind them again on the same ports (Rebind).
//
// Ownership: the object is reference-counted like every BaseThread. A pooled socket that closes
// (CloseSocket, SocketLost, or a pass that finds it without a descriptor) goes to the deferred
// deletion; whoever keeps a pointer to it holds a reference (GetInstance) and gives it back with
// BaseThread::ReleaseInstance.

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "EncapsulatedBinary.h"
#include "IPAddr.h"
#include "IpDestination.h"
#include "Mutex.h"
#include "PoolClient.h"
#include "w_in_addr.h"

class BaseMessage;
class Binary;

class UdpSocket : public PoolClient {
public:
    static constexpr uint32_t kDefaultOwnThreadWaitSecs = 5;
    static constexpr uint32_t kDefaultMaxMsgSize = 1252;
    // Descriptor creation: attempts after the first failure, and the pause between them.
    static constexpr int kSocketRetries = 20;
    static constexpr unsigned int kSocketRetryMs = 50;
    // Largest datagram read at once, and the sender's address store.
    static constexpr unsigned int kMaxDatagram = 16384;
    static constexpr unsigned int kAddressStoreSize = 128;
    // Readiness without data: this many in a row on one socket each pause kEmptyReadSleepMs;
    // the next one loses the socket.
    static constexpr int kMaxEmptyReads = 11;
    static constexpr unsigned int kEmptyReadSleepMs = 50;
    // Wait for a worker when a pooled socket without descriptor stops itself.
    static constexpr int kStopWorkerWaitMs = 1000;
    static constexpr uint8_t kProtocolUdp = 17;

    // Binds to port (0: a port of the system's choice, written back into port) for family
    // AF_INET or AF_INET6, and registers the socket. After a failed bind the socket exists
    // without a descriptor.
    UdpSocket(uint16_t& port, bool useThreadPool, int family);
    // IPv4, port 0, without binding; SetupAndBindSocket binds. The first flag is not used.
    UdpSocket(bool unused, bool useThreadPool);
    // Unregisters the socket and closes its descriptor.
    ~UdpSocket() override;

    // --- BaseThread ---
    void ThreadIterate() override;
    std::string GetMyClassName() const override;
    void _StopNextLoop(bool join) override;

    // --- PoolClient ---
    void CloseSocket() override;
    int GetUdpFd() const override;
    int GetTcpFd() const override;
    bool GetIsConnecting() const override;
    bool CheckTimeout(bool closeSocket) override;
    void CheckForQuietSend() override;
    // True while a descriptor is open; without one the socket stops itself and gives false.
    bool DoOnIterate() override;
    bool ExceptionSet(bool tcp, bool udp) override;
    // Reads one datagram and hands it to HandleRaw (whatever the flags).
    void ReadSet(bool tcp, bool udp) override;
    void SocketLost() override;

    // --- Its own ---
    // Hands the descriptor to the caller, who owns it from now on; the socket is left without.
    virtual int TransferUdpFd();
    // True when the datagram was consumed here and must not reach HandleRaw.
    virtual bool CheckNagios(const char* data, uint32_t length, const IpDestination& from);
    // Called after every successful bind; the result is not used.
    virtual bool Protect(int fd);
    virtual uint16_t GetBindPort();
    virtual void PutBindPort(uint16_t& port);
    virtual tav::IPAddr GetBindAddr();
    virtual void PutBindAddr(const tav::IPAddr& address);
    virtual uint32_t GetMaxMsgSize();
    virtual void PuttMaxMsgSize(uint32_t size);
    // Pooled: joins a socket pool; otherwise starts the socket's own read thread.
    virtual void Start();
    // One received datagram (its payload) and its sender; runs on a pool worker or the own thread.
    virtual void HandleRaw(Binary& datagram, const IpDestination& from) = 0;
    virtual bool IsValidSource(const w_in_addr& address);

    // Sends the bytes as consecutive datagrams of at most mMaxMsgSize bytes each. False when
    // the socket has no descriptor, the destination address is not valid or a send fails.
    bool SendRaw(const char* data, size_t length, const IpDestination& to);
    // The block's payload, the same way; a Binary without a buffer sends nothing.
    bool SendRaw(const Binary& block, const IpDestination& to);
    // The message's packed payload as one datagram when the packed block is smaller than
    // mMaxMsgSize; 0 otherwise (nothing sent).
    int SendMessage(BaseMessage const& message, IpDestination const& to);

    // Reads one datagram into out's payload. False when the socket was lost (or has no
    // descriptor); true otherwise, also when nothing was handed on.
    bool Read(Binary& out, IpDestination& from);
    // Reads one datagram into buffer: its size, 0 when it was dropped or the socket was lost,
    // 1 for a readiness without data.
    long Read(char* buffer, unsigned long size, IpDestination& from);

    // Binds (again) to mBindPort and the address that the flags and mBindAddr give.
    void Bind();
    // Closes the descriptor and leaves the pool.
    void Unbind();
    // Binds, sets SO_BROADCAST when mBroadcast is set, registers the socket; whether a
    // descriptor is open.
    bool SetupAndBindSocket();

    // Unbinds every registered socket (sleep).
    static void UnbindAll();
    // Binds every registered socket again on its port and returns pooled ones to their pools
    // (wake). A socket that was closed for good stays closed.
    static void Rebind();
    // A pooled socket's self-stop job: stop, leave the pool, give back the job's reference.
    static bool DoStop(char* instance);

    uint32_t mOwnThreadWaitSecs = kDefaultOwnThreadWaitSecs;
    std::atomic<int> mUdpFd{-1};
    std::atomic<uint32_t> mMaxMsgSize{kDefaultMaxMsgSize};
    std::atomic<uint16_t> mBindPort{0};
    tav::IPAddr mBindAddr;
    int mFamily = AF_INET;
    bool mAcceptAll = true;
    bool mAcceptLocal = true;
    bool mAcceptVpn = true;
    bool mBroadcast = false;
    std::set<w_in_addr> mValidSources;
    std::set<w_in_addr> mInvalidSources;
    EncapsulatedBinary mReadBinary;
    std::set<tav::IPAddr> mNagiosSrcIps;
    std::string mNagiosRequest;
    // Readiness events without data in a row on this socket.
    std::atomic<int> mEmptyReads{0};

    // Every constructed socket; never destroyed, so that sockets freed at exit can still leave.
    static std::set<UdpSocket*>& mSocketList;
    static Mutex& mSocketListMutex;

private:
    // Reads one datagram into mReadBinary and hands it to RawReceived when it holds payload.
    void ReadRaw();
    void RawReceived(Binary& datagram, const IpDestination& from);
    // One datagram of n >= 0 bytes into mScratch, taken without waiting; called with readMutex
    // held. Closed: no descriptor (unbound); Empty: a readiness without data; Failed: the
    // descriptor failed and the socket is to be lost.
    enum class Receive { Datagram, Empty, Closed, Failed };
    Receive ReceiveOne(IpDestination& from, int& n);
    // Counts a readiness without data: true (after the pause) while below the limit.
    bool CountEmptyRead();
    void Register();

    std::vector<char> mScratch;
    // Held while Bind replaces the descriptor, so that a pool pass does not take the socket for
    // a closed one meanwhile.
    Mutex mBindMutex;
    // Set once the self-stop job is handed out.
    std::atomic<bool> mStopping{false};
    // Set when the socket is closed for good (closed, lost or stopped), unlike an unbind for
    // sleep: Rebind leaves such a socket alone.
    std::atomic<bool> mClosed{false};
    Mutex mSourcesMutex;
};
