// The DNS server's answers for secure names: own identities, peers with a VPN up, peers whose
// VPN is started on demand while the query waits, refused peers, and reverse lookups.

#include "DnsCap.h"
#include "Log.h"
#include "MutexLocker.h"

// --- Refused names ---

bool DnsCap::CheckRefused(const SecureName& name) {
    MutexLocker lock(&mRefusedMutex);
    auto it = mRefused.find(name);
    if (it == mRefused.end()) return false;
    if (NowSecs() - it->second < kRefusedSecs) {
        logger.Write(Log::EVENT, "DnsCap::CheckRefused: %s has been refused.", name.c_str());
        return true;
    }
    mRefused.erase(it);
    logger.Write(Log::EVENT, "DnsCap::CheckRefused: %s no longer refused.", name.c_str());
    return false;
}

void DnsCap::AddToRefused(const SecureName& name) {
    MutexLocker lock(&mRefusedMutex);
    mRefused[name] = NowSecs();
    logger.Write(Log::INFO, "AddToRefused: %s mapsize: %d", name.c_str(), static_cast<int>(mRefused.size()));
}

void DnsCap::ClearRefused() {
    DnsCap* cap = GetSingleton();
    MutexLocker lock(&cap->mRefusedMutex);
    cap->mRefused.clear();
}

void DnsCap::_ClearOfflineAndRefused() {
    size_t refused = 0, offline = 0;
    {
        MutexLocker lock(&mRefusedMutex);
        refused = mRefused.size();
        mRefused.clear();
    }
    {
        MutexLocker lock(&mOfflineMutex);
        offline = mOffline.size();
        mOffline.clear();
    }
    logger.Write(Log::EVENT, "DnsCap::_ClearOfflineAndRefused: Clearing %d offline & %d refused name(s)",
                 static_cast<int>(offline), static_cast<int>(refused));
}
