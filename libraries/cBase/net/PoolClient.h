#pragma once
// The base of every pooled socket (the message socket and the UDP socket). A pooled client runs
// no thread of its own: a SocketPool polls its descriptors, runs its connect and time-out checks
// and hands it to a worker of the ThreadPool when a descriptor is ready. A client that is not
// pooled runs the BaseThread loop of its subclass instead.

#include <atomic>
#include <cstdint>
#include <string>

#include "BaseThread.h"
#include "Mutex.h"

class SocketPool;

class PoolClient : public BaseThread {
public:
    explicit PoolClient(bool useThreadPool);
    ~PoolClient() override;

    // --- What a pool needs of its clients (each subclass implements them) ---
    virtual void CloseSocket() = 0;
    // The descriptors, -1 when closed.
    virtual int GetUdpFd() const = 0;
    virtual int GetTcpFd() const = 0;
    // True while a connect is in progress; the pool then leaves the client alone.
    virtual bool GetIsConnecting() const = 0;
    // True when a deadline has passed. The pool passes false and calls SocketLost itself.
    virtual bool CheckTimeout(bool closeSocket) = 0;
    virtual void CheckForQuietSend() = 0;
    // Work of one pass; true when the descriptors may have changed.
    virtual bool DoOnIterate() = 0;
    // Run on a worker: a descriptor reported an error or hang-up; true when it acted.
    virtual bool ExceptionSet(bool tcp, bool udp) = 0;
    // Run on a worker: a descriptor is readable.
    virtual void ReadSet(bool tcp, bool udp) = 0;
    // The client timed out or has no descriptor left; it is expected to close itself.
    virtual void SocketLost() = 0;
    virtual bool IsClient() const;

    std::string GetMyClassName() const override;

    // The client leaves service: it leaves its pool and its object goes to deferred deletion;
    // a client that runs its own thread is told to stop.
    void PoolClose();
    // Marks whether a worker services the client; always true.
    bool SetIsReading(bool reading);
    // Nothing to set up for sockets on this platform.
    static void InitNet();

    // The pool that watches the client; set when it is added and kept afterwards.
    std::atomic<SocketPool*> mPool{nullptr};
    // Whether the client is to be serviced by a pool; Socket::Start may still change it.
    bool mUseThreadPool;
    // 0: the TCP stream carries messages; 1: raw bytes.
    uint32_t mRawMode = 0;
    Mutex writeMutex;
    Mutex readMutex;
    // Serialises adding this client to a pool.
    Mutex mPoolMutex;
    std::atomic<uint64_t> mTcpBytesWritten{0};
    std::atomic<uint64_t> mTcpBytesRead{0};
    std::atomic<uint64_t> mUdpBytesWritten{0};
    std::atomic<uint64_t> mUdpBytesRead{0};
    // A worker is servicing the client. Written under mIsReadingMutex; the pool reads it
    // without the lock.
    std::atomic<bool> mIsReading{false};
    Mutex mIsReadingMutex;
};
