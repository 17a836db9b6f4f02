/*
 * Recycles UDP sockets through two idle lists, one per address family. Take pops an idle
 * descriptor or makes one and records its family in mFamilyOf; Give looks that record up to choose
 * the list, and closes what it cannot keep. The mutex guards both tables but is not held during
 * socket creation, the retry sleep or connect.
 */
#include "DnsSocketPool.h"

#include <sys/socket.h>
#include <unistd.h>

#include "BaseOsUtils.h"
#include "BaseThread.h"
#include "MutexLocker.h"

DnsSocketPool::~DnsSocketPool() {
    for (auto& idle : mIdle)
        for (int fd : idle) ::close(fd);
}

int DnsSocketPool::Take(int family) {
    const int slot = family == AF_INET6 ? 1 : 0;
    {
        MutexLocker lock(&mMutex);
        if (!mIdle[slot].empty()) {
            const int fd = mIdle[slot].back();
            mIdle[slot].pop_back();
            return fd;
        }
    }
    int fd;
    while ((fd = BaseOsUtils::GetSocket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) < 0)
        BaseThread::ThreadSleep(kSocketRetryMs);
    MutexLocker lock(&mMutex);
    // The table is indexed by descriptor: fd 20 on an empty table grows it to 21 entries, the
    // other 20 being -1.
    if (static_cast<size_t>(fd) >= mFamilyOf.size()) mFamilyOf.resize(static_cast<size_t>(fd) + 1, -1);
    mFamilyOf[static_cast<size_t>(fd)] = static_cast<signed char>(slot);
    return fd;
}

void DnsSocketPool::Give(int fd) {
    if (fd < 0) return;
    const auto index = static_cast<size_t>(fd);
    int slot;
    {
        MutexLocker lock(&mMutex);
        slot = index < mFamilyOf.size() ? mFamilyOf[index] : -1;
        if (slot >= 0 && mIdle[slot].size() >= kMaxIdle) slot = -1;
        if (slot < 0 && index < mFamilyOf.size()) mFamilyOf[index] = -1;
    }
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    if (slot >= 0 && ::connect(fd, &unspecified, sizeof unspecified) == 0) {
        MutexLocker lock(&mMutex);
        mIdle[slot].push_back(fd);
        return;
    }
    {
        MutexLocker lock(&mMutex);
        // The record is cleared before the close because the kernel reuses descriptor numbers; a
        // stale entry would make a foreign socket look like one of the pool's.
        if (index < mFamilyOf.size()) mFamilyOf[index] = -1;
    }
    ::close(fd);
}

size_t DnsSocketPool::Idle() {
    MutexLocker lock(&mMutex);
    return mIdle[0].size() + mIdle[1].size();
}
