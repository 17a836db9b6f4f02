#pragma once
// Creates the socket pools and places each new client on the least-loaded one. A new pool is
// made when the least-loaded pool holds socketsPerPool clients, until kMaxPools pools exist;
// from then on clients go to the least-loaded pool whatever its load. Pools live until the
// process ends.

#include <atomic>
#include <cstdint>
#include <set>
#include <utility>

#include "Mutex.h"

class PoolClient;
class SocketPool;

class SocketPools {
public:
    static constexpr size_t kMaxPools = 100;
    static constexpr uint32_t socketsPerPool = 20;

    // The process-wide placer. Tests may make placers of their own; a placer must live as long
    // as its pools, which is as long as the process.
    static SocketPools* GetSingleton();
    SocketPools();
    SocketPools(const SocketPools&) = delete;
    SocketPools& operator=(const SocketPools&) = delete;
    virtual ~SocketPools();

    // Places the client on a pool (starting a new pool when needed), sets its mPool and returns
    // the pool. A client that already has a pool keeps it.
    SocketPool* AddSocket(PoolClient& client);
    // One client fewer on the pool in the ranking, not below 0.
    void DecrementSocketCount(SocketPool* pool);

    // The ranking as (client count, pool), least loaded first (for reports and tests).
    std::set<std::pair<uint32_t, SocketPool*>> GetRanking();
    bool MaxPoolsReached();

private:
    SocketPool* CreatePool(PoolClient& client);

    std::set<std::pair<uint32_t, SocketPool*>> mRanking;
    Mutex mMutex;
    bool mMaxPoolsReached = false;

    static std::atomic<SocketPools*> gSingleton;
    static Mutex& gSingletonMutex;
};
