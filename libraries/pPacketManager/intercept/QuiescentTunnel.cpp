/*
 * Keeps a deleted tunnel's names, addresses and restart state, and owns private copies of the
 * packets queued for it. Copying an entry carries everything but those packets.
 */
#include "QuiescentTunnel.h"

#include <cstring>

#include "BasePacketIntercept.h"

QuiescentTunnel::QuiescentTunnel(const std::string& localName, w_in_addr localAddress,
                                 const std::string& remoteName, w_in_addr remoteAddress)
    : mLocalAddress(localAddress),
      mRemoteAddress(remoteAddress),
      mLocalName(localName),
      mRemoteName(remoteName),
      mCreated(BasePacketIntercept::Now()) {}

// mQueuedPackets is left out, so the new entry starts with an empty queue; its unique_ptr buffers
// could not be copied anyway.
QuiescentTunnel::QuiescentTunnel(const QuiescentTunnel& other)
    : mLocalAddress(other.mLocalAddress),
      mRemoteAddress(other.mRemoteAddress),
      mLocalName(other.mLocalName),
      mRemoteName(other.mRemoteName),
      mCreated(other.mCreated),
      mLastRestart(other.mLastRestart),
      mRestartRequested(other.mRestartRequested),
      mRestartFailed(other.mRestartFailed) {}

QuiescentTunnel& QuiescentTunnel::operator=(const QuiescentTunnel& other) {
    if (this != &other) {
        mLocalAddress = other.mLocalAddress;
        mRemoteAddress = other.mRemoteAddress;
        mLocalName = other.mLocalName;
        mRemoteName = other.mRemoteName;
        mCreated = other.mCreated;
        mLastRestart = other.mLastRestart;
        // Packets queued here were meant for the entry being overwritten, so they are freed; the
        // self-assignment test keeps `a = a` from losing them.
        mQueuedPackets.clear();
        mRestartRequested = other.mRestartRequested;
        mRestartFailed = other.mRestartFailed;
    }
    return *this;
}

QuiescentTunnel::~QuiescentTunnel() = default;

void QuiescentTunnel::QueuePacket(const std::uint8_t* packet, std::uint16_t length) {
    // Null or zero-length input queues nothing; otherwise the caller may reuse its buffer as soon
    // as this returns.
    if (packet == nullptr || length == 0) return;
    std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[length]);
    std::memcpy(copy.get(), packet, length);
    mQueuedPackets.emplace_back(std::move(copy), length);
}
