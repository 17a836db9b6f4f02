/*
 * Spreads clients over socket pools by keeping a set of (count, pool) pairs, whose order puts the
 * least-loaded pool first. AddSocket takes that first entry or has CreatePool start a new pool,
 * and a pool reports a removed client back through DecrementSocketCount. The ranking is guarded by
 * mMutex, and a client's own mPoolMutex is held throughout its placement, so two threads adding
 * the same client place it once.
 */
#include "SocketPools.h"

#include "Log.h"
#include "MutexLocker.h"
#include "PoolClient.h"
#include "SocketPool.h"

std::atomic<SocketPools*> SocketPools::gSingleton{nullptr};
Mutex& SocketPools::gSingletonMutex = *new Mutex();

SocketPools* SocketPools::GetSingleton() {
    SocketPools* pools = gSingleton.load();
    if (pools == nullptr) {
        MutexLocker lock(&gSingletonMutex);
        // Looked up again under the lock, since another thread may have created the object after
        // the first load.
        pools = gSingleton.load();
        if (pools == nullptr) {
            pools = new SocketPools();
            gSingleton.store(pools);
        }
    }
    return pools;
}

SocketPools::SocketPools() = default;
SocketPools::~SocketPools() = default;

SocketPool* SocketPools::AddSocket(PoolClient& client) {
    MutexLocker poolLock(&client.mPoolMutex);
    if (SocketPool* existing = client.mPool.load()) {
        logger.Write(Log::ERR, "SocketPools::AddScoket should not get here, socket already belongs to pool");
        return existing;
    }

    MutexLocker lock(&mMutex);
    if (!mMaxPoolsReached && mRanking.empty()) {
        logger.Write(Log::STATUS, "Adding first SocketPool, socketsPerPool is %d, mMaxPoolsReached is %d",
                     static_cast<int>(socketsPerPool), static_cast<int>(mMaxPoolsReached));
        // CreatePool locks mMutex itself, so it has to be free by then.
        lock.Unlock(&mMutex);
        return CreatePool(client);
    }
    // The first entry has the lowest count, so 20 here means no pool has room; at 19 the client
    // still joins that pool.
    if (!mMaxPoolsReached && mRanking.begin()->first >= socketsPerPool) {
        logger.Write(Log::STATUS, "Adding SocketPool, %d of %d %d", static_cast<int>(mRanking.begin()->first),
                     static_cast<int>(socketsPerPool), static_cast<int>(mMaxPoolsReached));
        lock.Unlock(&mMutex);
        return CreatePool(client);
    }

    // Counted and owned before the pool can see the client: a pool that loses it at once
    // counts it down again through mPool.
    const auto [count, pool] = *mRanking.begin();
    // Set elements cannot be changed in place, so (3, pool) is erased and (4, pool) inserted.
    // Count and pool are copies and outlive the erased entry.
    mRanking.erase(mRanking.begin());
    mRanking.emplace(count + 1, pool);
    client.mPool.store(pool);
    pool->AddSocket(client);
    return pool;
}

SocketPool* SocketPools::CreatePool(PoolClient& client) {
    auto* pool = new SocketPool();
    pool->mPlacer = this;
    pool->Start();
    // The client's reference keeps the pool object; pools are never deleted anyway.
    pool->GetInstance();
    {
        MutexLocker lock(&mMutex);
        mRanking.emplace(1, pool);
        if (mRanking.size() >= kMaxPools)
            mMaxPoolsReached = true;
    }
    // As above: counted and owned before the pool can see the client.
    client.mPool.store(pool);
    pool->AddSocket(client);
    return pool;
}

void SocketPools::DecrementSocketCount(SocketPool* pool) {
    if (pool == nullptr)
        return;
    MutexLocker lock(&mMutex);
    for (auto it = mRanking.begin(); it != mRanking.end(); ++it) {
        if (it->second != pool)
            continue;
        // Stops at 0, as an unsigned count would wrap to a huge value and rank the pool last.
        const uint32_t count = it->first > 0 ? it->first - 1 : 0;
        mRanking.erase(it);
        mRanking.emplace(count, pool);
        return;
    }
}

std::set<std::pair<uint32_t, SocketPool*>> SocketPools::GetRanking() {
    MutexLocker lock(&mMutex);
    return mRanking;
}

bool SocketPools::MaxPoolsReached() {
    MutexLocker lock(&mMutex);
    return mMaxPoolsReached;
}
