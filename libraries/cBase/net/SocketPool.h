#pragma once
// One poll thread over the TCP and UDP descriptors of up to SocketPools::socketsPerPool clients.
// Each pass it runs the clients' connect and time-out checks, waits (at most kWaitMs) for input,
// and hands every client with input or a descriptor exception to a worker of the ThreadPool. A
// client handed to a worker is marked reading and left out of the wait until the worker is done,
// so at most one worker reads a client at a time.
//
// A loopback UDP pair is the pool's wake-up channel: SignalSelect writes to it, which ends the
// current wait at once so that the pool rebuilds its descriptor list.
//
// Lock order: a client's mPoolMutex, then the SocketPools ranking mutex, then mClientsMutex, then
// mRemoveMutex, then mCountMutex. Every map, remove-list, lost-list and worker-record entry holds
// its own reference of the client.

#include <cstdint>
#include <list>
#include <map>
#include <utility>

#include "BaseThread.h"
#include "Mutex.h"
#include "TimeClass.h"

class PoolClient;
class SocketPools;

class SocketPool : public BaseThread {
public:
    // Longest wait of one pass; also the interval of the time-out checks.
    static constexpr int kWaitMs = 5000;
    // Longest wait for a worker, so that a busy worker pool does not stall the poll.
    static constexpr int kWorkerWaitMs = 200;
    // Pause between attempts to create a wake-up socket.
    static constexpr unsigned int kSocketRetryMs = 50;
    // Bytes read from the wake-up channel per pass.
    static constexpr unsigned int kWakeReadBytes = 20;
    static constexpr uint16_t kFirstSelectPort = 9001;

    // Sets up the wake-up channel; the creator starts the thread.
    SocketPool();
    // SocketLost on every client, every reference given back, the wake-up channel closed.
    ~SocketPool() override;

    // Adds a client (with a new reference) or refreshes the descriptors of a known one; a
    // removal of the client still pending is dropped.
    void AddSocket(const PoolClient& client);
    // Records the client's current descriptors. A client without descriptors is removed unless
    // keep is true.
    void UpdateSocket(PoolClient& client, bool keep);
    // The client is dropped at the start of the next pass.
    void RemoveSocket(PoolClient& client);
    // Ends the pool's current wait (code is the 4 bytes sent). After a failed send the channel
    // stays closed and the pool wakes only every kWaitMs.
    void SignalSelect(int code);
    // The number of clients in the map.
    size_t GetCount();

    bool Pause() override;
    std::string GetMyClassName() const override;
    void ThreadIterate() override;
    // Ends the current wait when the whole process stops its threads.
    void StopWakeUp() override;

    // Worker jobs. The record is a WorkRecord (new-allocated, holding one reference of the
    // client); the job calls ReadSet or ExceptionSet, clears the client's reading mark, wakes
    // the pool, and frees the record and the reference. A null record does nothing. Both
    // return false, which tells the worker that the job is done.
    struct WorkRecord {
        PoolClient* client;
        bool tcp;
        bool udp;
    };
    static bool DoReadSet(char* record);
    static bool DoExceptionSet(char* record);

    // The next loopback port tried for a wake-up receiver; only grows.
    // The placer whose ranking counts this pool's clients (the process-wide one when null).
    SocketPools* mPlacer = nullptr;

    static uint16_t selectPort;
    static Mutex& selectPortMutex;

private:
    void InitSelectPipe();
    void CloseSelectPipe();
    void ProcessRemoveList();
    // Puts the client into the map with a new reference, or refreshes its descriptors.
    // Called with mClientsMutex held.
    void InsertOrRefresh(const PoolClient& client);
    // Hands a job to a worker; false when none came within kWorkerWaitMs (the reading mark is
    // then cleared again).
    static bool HandOver(PoolClient* client, bool tcp, bool udp, bool (*job)(char*), const char* name);

    using FdPair = std::pair<int, int>;  // (TCP descriptor, UDP descriptor)
    std::map<PoolClient*, FdPair> mClients;
    Mutex mClientsMutex;
    Mutex mCountMutex;
    std::list<PoolClient*> mRemoveList;
    Mutex mRemoveMutex;
    TimeClass mLastCheck;
    bool mChanged = false;
    // Guards the two wake-up descriptors against a send while the channel is rebuilt.
    Mutex mWakeMutex;
    int mWakeReceiver = -1;
    int mWakeSender = -1;
};
