/*
 * Polls the descriptors of a set of clients from one thread and passes those with input or an
 * exception to worker threads. A pass of ThreadIterate carries out pending removals, gathers
 * descriptors from the client map, waits, then matches the results against the map and calls
 * HandOver. RunJob does the work on the worker, clears the client's reading mark and signals the
 * pool, which brings the descriptors back into the next wait. Other threads change the map or the
 * remove list under their mutexes and call SignalSelect so that a wait in progress does not delay
 * the change.
 */
#include "SocketPool.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "BaseOsUtils.h"
#include "Log.h"
#include "MutexLocker.h"
#include "OsUtils.h"
#include "PoolClient.h"
#include "SelectFd.h"
#include "SocketPools.h"
#include "ThreadPool.h"
#include "WorkThread.h"

uint16_t SocketPool::selectPort = SocketPool::kFirstSelectPort;
Mutex& SocketPool::selectPortMutex = *new Mutex();

namespace {

int MakeUdpSocket() {
    int fd = BaseOsUtils::GetSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    // Retries without limit, so the caller gets a valid descriptor and needs no check, but may
    // block here.
    while (fd == -1) {
        BaseThread::ThreadSleep(SocketPool::kSocketRetryMs);
        fd = BaseOsUtils::GetSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    }
    return fd;
}

void SetCloseOnExec(int fd) {
    int flags = fcntl(fd, F_GETFD);
    if (flags == -1)
        flags = 0;
    fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

void Release(PoolClient* client, const char* why) { BaseThread::ReleaseInstance(client, why); }

}  // namespace

SocketPool::SocketPool() : mLastCheck(0LL) { InitSelectPipe(); }

SocketPool::~SocketPool() {
    // The containers are emptied under the locks and worked through after them, so SocketLost runs
    // without a pool mutex held. A client found in both has two references here, and each loop
    // gives back one.
    std::map<PoolClient*, FdPair> clients;
    std::list<PoolClient*> removes;
    {
        MutexLocker lock(&mClientsMutex);
        lock.Lock(&mRemoveMutex);
        clients.swap(mClients);
        removes.swap(mRemoveList);
    }
    for (auto& [client, fds] : clients) {
        client->SocketLost();
        Release(client, "SocketPool::~SocketPool");
    }
    for (PoolClient* client : removes)
        Release(client, "SocketPool::~SocketPool remove");
    CloseSelectPipe();
}

std::string SocketPool::GetMyClassName() const { return kSocketPoolClass; }

size_t SocketPool::GetCount() {
    // InsertOrRefresh and ProcessRemoveList take this mutex around insertion and erasure, so it is
    // enough for reading the size and spares the caller a wait for mClientsMutex, which a pass
    // holds while it visits the clients.
    MutexLocker lock(&mCountMutex);
    return mClients.size();
}

void SocketPool::CloseSelectPipe() {
    MutexLocker lock(&mWakeMutex);
    if (mWakeReceiver != -1)
        close(mWakeReceiver);
    if (mWakeSender != -1)
        close(mWakeSender);
    mWakeReceiver = -1;
    mWakeSender = -1;
}

void SocketPool::InitSelectPipe() {
    MutexLocker portLock(&selectPortMutex);
    CloseSelectPipe();

    // The new pair is built without mWakeMutex. Until it is stored below, mWakeSender is -1 and
    // SignalSelect returns at once instead of blocking.
    const int receiver = MakeUdpSocket();
    sockaddr_in address = Loopback(selectPort);
    while (bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ++selectPort;
        address = Loopback(selectPort);
    }
    // Moves on past the port just bound, while address keeps it for the connect below. If 9001 is
    // free the next pool starts at 9002; if that one is taken, it binds 9003 and leaves 9004.
    ++selectPort;

    const int sender = MakeUdpSocket();
    SetCloseOnExec(receiver);
    SetCloseOnExec(sender);
    BaseOsUtils::Connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof(address),
                         BaseOsUtils::mDefaultConnectTime);

    MutexLocker lock(&mWakeMutex);
    mWakeReceiver = receiver;
    mWakeSender = sender;
}

void SocketPool::SignalSelect(int code) {
    MutexLocker lock(&mWakeMutex);
    if (mWakeSender == -1)
        return;
    unsigned char bytes[sizeof(code)];
    std::memcpy(bytes, &code, sizeof(code));
    if (OsUtils::Send(mWakeSender, reinterpret_cast<const char*>(bytes), sizeof(bytes), 0) == -1) {
        close(mWakeSender);
        mWakeSender = -1;
    }
}

void SocketPool::StopWakeUp() { SignalSelect(1); }

bool SocketPool::Pause() {
    const bool paused = BaseThread::Pause();
    if (paused)
        SignalSelect(1);
    return paused;
}

void SocketPool::InsertOrRefresh(const PoolClient& constClient) {
    // The map keys are the clients themselves; a pool never changes a client through the key
    // except to call its operations, which the callers allow by handing the client over.
    auto* client = const_cast<PoolClient*>(&constClient);
    const FdPair fds{client->GetTcpFd(), client->GetUdpFd()};
    auto it = mClients.find(client);
    if (it == mClients.end()) {
        // One reference for each map entry, taken on insertion only. A refresh must not take
        // another, because ProcessRemoveList gives back just one when it erases the entry.
        client->GetInstance();
        MutexLocker count(&mCountMutex);
        mClients.emplace(client, fds);
    } else {
        it->second = fds;
    }
    // Makes the next pass a check pass, which reads the descriptors afresh from the clients it
    // visits.
    mChanged = true;
}

void SocketPool::AddSocket(const PoolClient& client) {
    MutexLocker lock(&mClientsMutex);
    {
        // A client added again before its removal was carried out (a UDP socket unbound and
        // bound again at once) stays in the pool: the pending removal is dropped.
        MutexLocker removeLock(&mRemoveMutex);
        auto listed = std::find(mRemoveList.begin(), mRemoveList.end(), &client);
        if (listed != mRemoveList.end()) {
            mRemoveList.erase(listed);
            // Gives back the remove list's reference; the map entry still has its own.
            Release(const_cast<PoolClient*>(&client), "SocketPool::AddSocket pending removal");
        }
    }
    InsertOrRefresh(client);
    SignalSelect(1);
}

void SocketPool::UpdateSocket(PoolClient& client, bool keep) {
    if (client.GetTcpFd() != -1 || client.GetUdpFd() != -1 || keep) {
        MutexLocker lock(&mClientsMutex);
        InsertOrRefresh(client);
    } else {
        // RemoveSocket locks mClientsMutex itself, so this branch calls it without the lock.
        RemoveSocket(client);
    }
    SignalSelect(1);
}

void SocketPool::RemoveSocket(PoolClient& client) {
    MutexLocker lock(&mClientsMutex);
    lock.Lock(&mRemoveMutex);
    // An unknown client is ignored, and one already listed is not listed twice, so a removal takes
    // one list reference and counts the client down once.
    if (mClients.find(&client) == mClients.end())
        return;
    for (PoolClient* listed : mRemoveList)
        if (listed == &client)
            return;
    client.GetInstance();
    mRemoveList.push_back(&client);
    SignalSelect(1);
}

void SocketPool::ProcessRemoveList() {
    std::vector<PoolClient*> erased;
    {
        MutexLocker lock(&mClientsMutex);
        lock.Lock(&mRemoveMutex);
        if (mRemoveList.empty())
            return;
        for (PoolClient* client : mRemoveList) {
            auto it = mClients.find(client);
            if (it != mClients.end()) {
                MutexLocker count(&mCountMutex);
                mClients.erase(it);
                erased.push_back(client);
            }
            // This is the list's reference. The one of the erased map entry is kept until the
            // second loop, so the client is still alive when its mPool is read there.
            Release(client, "SocketPool remove list");
        }
        mRemoveList.clear();
    }
    SocketPools* placer = mPlacer != nullptr ? mPlacer : SocketPools::GetSingleton();
    // Runs after both locks are dropped: SocketPools::AddSocket holds the ranking mutex while it
    // takes mClientsMutex, so taking them here in the opposite order could deadlock.
    for (PoolClient* client : erased) {
        placer->DecrementSocketCount(client->mPool.load());
        Release(client, "SocketPool map");
    }
}

bool SocketPool::HandOver(PoolClient* client, bool tcp, bool udp, bool (*job)(char*), const char* name) {
    WorkThread* worker = ThreadPool::GetSingleton()->GetThread(kWorkerWaitMs);
    if (worker == nullptr) {
        client->SetIsReading(false);
        return false;
    }
    // Reference and record are made before DoThis, since the worker may finish and release its
    // reference before this call returns.
    client->GetInstance();
    auto* record = new WorkRecord{client, tcp, udp};
    worker->DoThis(job, reinterpret_cast<char*>(record), name);
    return true;
}

void SocketPool::ThreadIterate() {
    // Comes first, so that descriptors of removed clients do not enter the wait.
    ProcessRemoveList();

    std::vector<int> fds;
    int receiver;
    {
        MutexLocker lock(&mWakeMutex);
        receiver = mWakeReceiver;
    }
    if (receiver != -1)
        fds.push_back(receiver);

    std::vector<PoolClient*> lost;
    bool checkPass;
    {
        MutexLocker lock(&mClientsMutex);
        // At least the whole wait: a wait that ran its full time comes back a fraction of a
        // millisecond past it, which whole milliseconds cannot tell from "not more than", and
        // the check would then come only after a second wait.
        checkPass = mChanged || mLastCheck.GetElapsedMSecs() >= kWaitMs;
        mChanged = false;
        for (auto& [client, entry] : mClients) {
            // Descriptors of these clients stay out of this wait. For a client being read,
            // RunJob's signal starts a new pass once the mark is cleared.
            if (client->mIsReading.load() || client->GetIsConnecting())
                continue;
            // Deadlines on every pass: a pass comes at least every kWaitMs, and a peer that
            // trickles bytes wakes the pool (and has its socket read) often enough that the
            // check passes alone could all fall on moments when it is being read.
            if (client->CheckTimeout(false)) {
                // The extra reference keeps the client alive after the lock is released, until the
                // loop over lost has called SocketLost.
                client->GetInstance();
                lost.push_back(client);
                continue;
            }
            if (checkPass)
                client->CheckForQuietSend();
            const bool changed = client->DoOnIterate();
            // The stored pair is refreshed on a reported change or a check pass; otherwise the old
            // pair is used. A client left with -1 for both descriptors is treated as lost.
            if ((changed || checkPass) && !client->GetIsConnecting()) {
                entry = FdPair{client->GetTcpFd(), client->GetUdpFd()};
                if (entry.first == -1 && entry.second == -1) {
                    client->GetInstance();
                    lost.push_back(client);
                    continue;
                }
            }
            if (entry.first != -1)
                fds.push_back(entry.first);
            if (entry.second != -1)
                fds.push_back(entry.second);
        }
    }
    for (PoolClient* client : lost) {
        client->SocketLost();
        Release(client, "SocketPool lost");
    }
    // Restarted by check passes only, so frequent wake-ups cannot push the next check back: a
    // wake-up 3000 ms after a check leaves the clock running, and one at 5000 ms checks again.
    if (checkPass)
        mLastCheck.SetCurrentTime();

    std::set<int> readable;
    std::set<int> failed;
    SelectFd wait(fds);
    if (wait.WaitOnRead(readable, failed, kWaitMs) == -1)
        return;

    // Counts descriptors still to be matched, not clients. With the wake-up receiver and both
    // descriptors of one client readable it starts at 3, drops to 2 below and to 0 at that client,
    // which ends the scan early.
    long n = static_cast<long>(readable.size() + failed.size());
    if (receiver != -1 && readable.count(receiver) != 0) {
        char drain[kWakeReadBytes];
        if (OsUtils::Recv(receiver, drain, sizeof(drain), 0) < 1) {
            logger.Write(Log::ERR, "selectPipe OsUtils::Recv error, reinitializig.");
            InitSelectPipe();
        }
        --n;
    }
    if (n <= 0)
        return;

    // The map was unlocked during the wait and may have changed, so results are matched by
    // descriptor against the present entries.
    MutexLocker lock(&mClientsMutex);
    auto it = mClients.begin();
    while (n > 0) {
        if (it == mClients.end()) {
            // Something reported no longer matches an entry, so the next pass reads the
            // descriptors afresh.
            mChanged = true;
            break;
        }
        PoolClient* client = it->first;
        const FdPair& entry = it->second;
        const bool tcpReady = entry.first != -1 && readable.count(entry.first) != 0;
        const bool udpReady = entry.second != -1 && readable.count(entry.second) != 0;
        // Counted even when the client is already being read, or n would stay too high and the
        // scan would run to the end of the map.
        n -= static_cast<long>(tcpReady) + static_cast<long>(udpReady);
        if ((tcpReady || udpReady) && !client->mIsReading.load()) {
            // Set before the hand-over, because the worker clears the mark when done and could
            // otherwise do so before it was set.
            client->SetIsReading(true);
            // Without a worker the scan stops, rather than waiting up to kWorkerWaitMs again for
            // each further client.
            if (!HandOver(client, tcpReady, udpReady, &SocketPool::DoReadSet, "SocketPool DoReadSet")) {
                if (n > 0)
                    mChanged = true;
                break;
            }
        }
        const bool tcpFailed = entry.first != -1 && failed.count(entry.first) != 0;
        const bool udpFailed = entry.second != -1 && failed.count(entry.second) != 0;
        if (tcpFailed || udpFailed) {
            const std::string name = client->GetMyClassName();
            logger.Write(Log::ERR, "SocketPool exception: %s %p %s", name.c_str(), static_cast<void*>(client),
                         client->mIsReading.load() ? "true" : "false");
            client->SetIsReading(true);
            if (!HandOver(client, tcpFailed, udpFailed, &SocketPool::DoExceptionSet,
                          "SocketPool DoExceptionSet")) {
                if (n > 0)
                    mChanged = true;
                break;
            }
            n -= static_cast<long>(tcpFailed) + static_cast<long>(udpFailed);
        }
        ++it;
    }
}

namespace {

bool RunJob(char* raw, bool exception) {
    if (raw == nullptr)
        return false;
    auto* record = reinterpret_cast<SocketPool::WorkRecord*>(raw);
    PoolClient* client = record->client;
    if (exception)
        client->ExceptionSet(record->tcp, record->udp);
    else
        client->ReadSet(record->tcp, record->udp);
    // The mark is cleared before the signal. In the opposite order the woken pass could still see
    // the client as being read and leave it out for another wait of up to 5000 ms. The record's
    // reference goes last, as the client is used until then.
    client->SetIsReading(false);
    if (SocketPool* pool = client->mPool.load())
        pool->SignalSelect(1);
    BaseThread::ReleaseInstance(client, exception ? "SocketPool::DoExceptionSet" : "SocketPool::DoReadSet");
    delete record;
    return false;  // done: a worker job that returns true is run again
}

}  // namespace

bool SocketPool::DoReadSet(char* record) { return RunJob(record, false); }

bool SocketPool::DoExceptionSet(char* record) { return RunJob(record, true); }
