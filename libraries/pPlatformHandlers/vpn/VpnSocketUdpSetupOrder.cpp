// The order of a dialling link's start: its TCP connection runs on the link's own thread as
// soon as the handshake connects it, while the handshake still has to hand the link its UDP
// side (the NAT-mapped socket and the peer's endpoint, or a fresh socket towards the peer).
// The TCP dial goes ahead at once; only the exchange that follows it, which reads the UDP side
// (RequestConnect, the relay's UDP path), waits for the handshake to be done with it.

#include <chrono>
#include <mutex>

#include "Log.h"
#include "VpnSocket.h"

void VpnSocket::HoldForUdpSetup() {
    std::lock_guard<std::mutex> lock(mUdpSetupMutex);
    mUdpSetupHeld = true;
}

void VpnSocket::UdpSetupPlaced() {
    {
        std::lock_guard<std::mutex> lock(mUdpSetupMutex);
        mUdpSetupHeld = false;
    }
    mUdpSetupPlaced.notify_all();
}

void VpnSocket::WaitForUdpSetup() {
    std::unique_lock<std::mutex> lock(mUdpSetupMutex);
    if (!mUdpSetupHeld) return;
    const auto start = std::chrono::steady_clock::now();
    const bool placed = mUdpSetupPlaced.wait_for(lock, std::chrono::milliseconds(kUdpSetupWaitMs),
                                                 [this] { return !mUdpSetupHeld; });
    const auto waited =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    if (placed) {
        logger.Write(Log::DEBUG1, "VpnSocket::ConnectionFormed: %s waited %lld us for its UDP side",
                     GetRemoteName().c_str(), static_cast<long long>(waited));
        return;
    }
    // Never left waiting for good: the link goes on with whatever UDP side it has.
    mUdpSetupHeld = false;
    logger.Write(Log::ERR, "VpnSocket::ConnectionFormed: %s: the UDP side was not placed within %d ms; going on without",
                 GetRemoteName().c_str(), kUdpSetupWaitMs);
}
