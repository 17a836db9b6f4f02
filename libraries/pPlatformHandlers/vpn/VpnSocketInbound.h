#pragma once
// The slots of a link's UDP receive path and its receive stage (VpnSocketInbound.cpp); shared
// by the socket's own sources only.

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "BaseThread.h"
#include "Binary.h"
#include "CryptoEngine.h"
#include "VpnSocket.h"

// One set of slots: each holds a record's block as it came, then room for its plaintext, with
// headroom in front for the packet's block header.
struct VpnSocket::InboundSet {
    static constexpr std::size_t kSlots = 64;
    static constexpr std::size_t kRecordRoom = 2048;  // a record of the largest packet carried
    static constexpr std::size_t kHeadroom = 16;
    static constexpr std::size_t kPlainRoom = 2048;
    static constexpr std::size_t kSlotSize = kRecordRoom + kHeadroom + kPlainRoom;

    // The buffers are made at the set's first record and kept for the link's life.
    void Ready() {
        if (storage) return;
        storage.reset(new unsigned char[kSlots * kSlotSize]);
        views.reserve(kSlots);
        openings.reserve(kSlots);
    }
    unsigned char* Record(std::size_t i) { return storage.get() + i * kSlotSize; }
    unsigned char* Plain(std::size_t i) { return Record(i) + kRecordRoom + kHeadroom; }

    std::unique_ptr<unsigned char[]> storage;
    unsigned lengths[kSlots] = {};
    std::size_t count = 0;
    std::vector<Binary> views;  // reserved: never moved while the set is opened
    std::vector<CryptoEngine::Opening> openings;
    Binary scratch;  // a record opened alone
};

struct VpnSocket::InboundRecords {
    static constexpr std::size_t kRecordRoom = InboundSet::kRecordRoom;

    InboundSet sets[2];
    unsigned filling = 0;  // the set the socket's thread fills
    InboundSet& Filling() { return sets[filling]; }

    // The hand-off between the socket's thread and the stage.
    std::mutex mutex;
    std::condition_variable work;  // the stage: a set to open, or the end
    std::condition_variable idle;  // the socket's thread: the set handed over is delivered
    InboundSet* handed = nullptr;  // the set the stage opens; null while it waits
    VpnSocket* owner = nullptr;    // held with a reference while its set is opened
    bool stop = false;
    // Disconnects the stage's records called for, made by the socket's thread.
    std::atomic<unsigned> disconnects{0};
    std::thread stage;

    ~InboundRecords() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
        }
        work.notify_one();
        if (stage.joinable()) stage.join();
    }

    void Run() {
        pthread_setname_np(pthread_self(), "VpnSocketOpen");
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            work.wait(lock, [this] { return stop || handed != nullptr; });
            if (handed == nullptr) return;
            InboundSet* set = handed;
            VpnSocket* socket = owner;
            lock.unlock();
            socket->OpenSet(*set, true);
            BaseThread::ReleaseInstance(socket, "");
            lock.lock();
            handed = nullptr;
            owner = nullptr;
            idle.notify_all();
        }
    }
};

