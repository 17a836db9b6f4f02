#pragma once
// Several datagrams per system call, in buffers that are made once and reused.
//
// UdpReceiveBatch takes up to kSlots datagrams from a descriptor with one recvmmsg and hands
// them out one by one; UdpSendBatch gathers datagrams to one destination and sends them with
// one sendmmsg. Neither allocates per datagram. Each object belongs to one thread at a time
// (the caller's lock); neither knows anything of framing or of the messages inside.

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

class UdpReceiveBatch {
public:
    static constexpr unsigned int kSlots = 32;
    // Room per datagram: more than any framed datagram a peer sends (at most 1450 payload bytes,
    // a frame at most 2500 bytes); a larger one arrives cut and is reported as such.
    static constexpr unsigned int kSlotSize = 4096;

    struct Datagram {
        const unsigned char* data = nullptr;
        unsigned int length = 0;  // bytes held (the datagram's whole length unless truncated)
        bool truncated = false;   // longer than kSlotSize; only its first kSlotSize bytes are held
        const sockaddr_storage* from = nullptr;
        socklen_t fromLength = 0;
    };

    // One recvmmsg without waiting: the count received (0 or more datagrams held for Next), or
    // -1 with errno (EAGAIN when nothing was waiting). Datagrams not yet taken are dropped.
    int Receive(int fd);
    // The next datagram of the last Receive; false when all were taken.
    bool Next(Datagram& out);
    bool Empty() const { return mNext >= mCount; }
    // The last Receive took fewer datagrams than it had room for: the socket's queue was empty
    // then, and asking again at once would only find it empty (EAGAIN).
    bool Drained() const { return mCount < kSlots; }
    void Clear() { mNext = mCount = 0; }

private:
    void Allocate();

    std::vector<unsigned char> mStorage;
    std::vector<mmsghdr> mHeaders;
    std::vector<iovec> mVectors;
    std::vector<sockaddr_storage> mSenders;
    unsigned int mCount = 0;
    unsigned int mNext = 0;
};

class UdpSendBatch {
public:
    static constexpr unsigned int kSlots = 32;
    static constexpr unsigned int kSlotSize = 2048;

    // Room for one more datagram of up to kSlotSize bytes; null when the batch is full (send it
    // first). The datagram counts once Commit gives its length.
    unsigned char* Reserve();
    void Commit(unsigned int length);
    unsigned int Count() const { return mCount; }
    // Datagram i (below Count) as held.
    std::span<const unsigned char> Datagram(unsigned int i) const {
        return {mStorage.data() + static_cast<std::size_t>(i) * kSlotSize, mLengths[i]};
    }
    bool Full() const { return mCount >= kSlots; }
    // Sends what is held with sendmmsg (on a connected descriptor when `to` is null), retrying
    // the rest after a partial send; the held datagrams are dropped either way. The count sent,
    // or -1 with errno when the first call failed. bytesSent gets the bytes of those sent.
    int Send(int fd, const sockaddr* to, socklen_t toLength, std::uint64_t& bytesSent);
    void Clear() { mCount = 0; }

private:
    void Allocate();

    std::vector<unsigned char> mStorage;
    std::vector<mmsghdr> mHeaders;
    std::vector<iovec> mVectors;
    unsigned int mLengths[kSlots] = {};
    unsigned int mCount = 0;
};
