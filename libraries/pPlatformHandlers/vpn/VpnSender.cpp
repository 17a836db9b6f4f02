#include "VpnSender.h"

#include "Log.h"
#include "MutexLocker.h"

VpnSender* VpnSender::gSingleton = nullptr;
Mutex VpnSender::gSingletonMutex;

VpnSender::VpnSender() = default;

VpnSender::~VpnSender() {
    MutexLocker lock(&mQueueMutex);
    for (QueueEntry* e : mMessageQueue) delete e;
    mMessageQueue.clear();
}

VpnSender* VpnSender::GetSingleton() {
    MutexLocker lock(&gSingletonMutex);
    if (gSingleton == nullptr) {
        auto* sender = new VpnSender();
        gSingleton = static_cast<VpnSender*>(sender->GetInstance());
    }
    return gSingleton;
}

std::string VpnSender::GetMyClassName() const { return "VpnSender"; }

void VpnSender::ThreadIterate() {
    ++mTurns;
    mSenderLoc = -1;
    WaitForMessage(0);
    mSenderLoc = 0;
    VpnSocket* socket = nullptr;
    std::vector<unsigned char> bytes;
    int failures = 0;
    mSenderLoc = 1;
    GetNextMessage(socket, bytes, failures);
    // Nothing puts packets into the queue in this system: there is never an entry to send.
    mSenderLoc = 0;
}

void VpnSender::WaitForMessage(int ms) const {
    {
        MutexLocker lock(&mQueueMutex);
        if (!mMessageQueue.empty()) return;
    }
    if (mStopAsked.load()) return;
    if (ms == 0)
        mMessageReady.WaitOnSignal(kMessageReadyBit);
    else
        mMessageReady.Wait(static_cast<unsigned int>(ms), kMessageReadyBit);
}

void VpnSender::GetNextMessage(VpnSocket*& socket, std::vector<unsigned char>& bytes, int& failures) {
    MutexLocker lock(&mQueueMutex);
    socket = nullptr;
    bytes.clear();
    failures = 0;
    if (mMessageQueue.empty()) return;
    const QueueEntry* e = mMessageQueue.front();
    socket = e->socket;
    bytes = e->bytes;
    failures = e->failures;
}

bool VpnSender::PopMessageQueue() {
    MutexLocker lock(&mQueueMutex);
    if (!mMessageQueue.empty()) {
        delete mMessageQueue.front();
        mMessageQueue.pop_front();
    }
    if (mMessageQueue.size() < mQueueLimit) mQueueRoom.Signal(kQueueRoomBit);
    return mMessageQueue.empty();
}

size_t VpnSender::QueueSize() const {
    MutexLocker lock(&mQueueMutex);
    return mMessageQueue.size();
}

void VpnSender::StopNextLoop(bool join) {
    // The loop's stop flag first, then the wake: woken before the flag was set, the loop would
    // find the stop asked, skip its wait and turn again without pause until the flag came.
    BaseThread::_StopNextLoop(false);
    mStopAsked = true;
    mMessageReady.Signal(kMessageReadyBit);
    BaseThread::_StopNextLoop(join);
}
