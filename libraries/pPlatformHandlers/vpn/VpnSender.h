#pragma once
// VpnSender: the process-wide thread that owns a bounded queue of outbound VPN packets. The
// service host starts it at start-up and stops it with every other thread. Outbound packets go
// straight from the packet interceptor over each link, so nothing is queued here: the thread
// waits on its empty queue until it is asked to stop, and then stops at once.
//
// Threads: mQueueMutex guards the queue; the thread is its only consumer. gSingletonMutex
// guards the creation of the instance, which keeps one reference of its own.

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "BaseThread.h"
#include "Condition.h"
#include "Mutex.h"

class VpnSocket;

class VpnSender : public BaseThread {
public:
    struct QueueEntry {
        VpnSocket* socket = nullptr;
        std::vector<unsigned char> bytes;
        int failures = 0;
    };

    static constexpr uint32_t kQueueLimit = 100;
    static constexpr unsigned int kMessageReadyBit = 0x1;
    static constexpr unsigned int kQueueRoomBit = 0x1;

    VpnSender();
    ~VpnSender() override;

    static VpnSender* GetSingleton();

    void ThreadIterate() override;
    std::string GetMyClassName() const override;  // "VpnSender"
    void StopNextLoop(bool join) override;

    // Waits while the queue is empty: without limit for ms 0, else at most ms.
    void WaitForMessage(int ms) const;
    // The oldest entry's target, bytes and failure count; a null socket and no bytes when empty.
    void GetNextMessage(VpnSocket*& socket, std::vector<unsigned char>& bytes, int& failures);
    // Drops the oldest entry; true when the queue is empty afterwards.
    bool PopMessageQueue();
    size_t QueueSize() const;
    int SenderLoc() const { return mSenderLoc; }
    uint64_t Turns() const { return mTurns; }

    static VpnSender* gSingleton;
    static Mutex gSingletonMutex;

private:
    mutable Mutex mQueueMutex;
    std::deque<QueueEntry*> mMessageQueue;
    uint32_t mQueueLimit = kQueueLimit;
    std::atomic<int> mSenderLoc{-1};
    std::atomic<uint64_t> mTurns{0};
    mutable Condition mMessageReady;
    Condition mQueueRoom;
    std::atomic<bool> mStopAsked{false};
};
