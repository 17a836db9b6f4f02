#include "PoolClient.h"

#include "MutexLocker.h"
#include "SocketPool.h"

PoolClient::PoolClient(bool useThreadPool) : mUseThreadPool(useThreadPool) {}

PoolClient::~PoolClient() = default;

bool PoolClient::IsClient() const { return false; }

std::string PoolClient::GetMyClassName() const { return "PoolClient"; }

void PoolClient::PoolClose() {
    SocketPool* pool = mPool.load();
    if (pool != nullptr) {
        pool->RemoveSocket(*this);
        BaseThread::RemoveThread(this);
    } else if (mUseThreadPool) {
        BaseThread::RemoveThread(this);
    } else {
        StopNextLoop(false);
        // A client whose thread never started would otherwise never reach the deferred
        // deletion; a started one is left alone here and goes when its thread ends.
        BaseThread::RemoveThread(this);
    }
}

bool PoolClient::SetIsReading(bool reading) {
    MutexLocker lock(&mIsReadingMutex);
    mIsReading.store(reading);
    return true;
}

void PoolClient::InitNet() {}
