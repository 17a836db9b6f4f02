// A peer that was killed and started again keeps nothing of the link it had: its keys, its UDP
// endpoint and its private address are gone, so the records this side goes on sending vanish
// without an answer until the UDP deadline (15 s) ends the link. The connect server knows at
// once: the peer's name logs in afresh. Its word alone does not end the link, though (the peer
// may only have lost its connect-server link while its VPN links live on); the link itself
// decides. Keep-alives go out on both transports at once, a few times within a short window,
// and a live peer answers them within a round trip. Only an answer that opened under the link's
// own keys (or came inside its TLS session) counts. No answer within the window: the link is
// lost, exactly as the UDP deadline would have found it, and the next lookup of the peer's name
// builds a new link.

#include "VpnSocket.h"

#include "BaseThread.h"
#include "Log.h"
#include "RunFunctionThread.h"

void VpnSocket::CheckPeerAlive() {
    if (mClosed.load() || BaseThread::stoppingThreads.load()) return;
    if (mPeerCheckRunning.exchange(true)) return;
    logger.Write(Log::EVENT, "VpnSocket::CheckPeerAlive %s -> %s: the peer's session may be new, checking the link",
                 GetLocalName().c_str(), GetRemoteName().c_str());
    GetInstance();
    auto* task = new RunFunctionThread(&VpnSocket::_CheckPeerAlive, reinterpret_cast<char*>(this),
                                       "VpnSocket::CheckPeerAlive");
    task->Start(nullptr);
}

void VpnSocket::_CheckPeerAlive(char* arg) {
    auto* socket = reinterpret_cast<VpnSocket*>(arg);
    if (socket == nullptr) return;
    const uint32_t before = socket->mKeepAlivesReceived.load();
    const auto answered = [&] { return socket->mKeepAlivesReceived.load() != before; };
    unsigned int waited = 0;
    unsigned int nextSend = 0;
    while (waited < kPeerCheckMs && !answered() && !socket->Closed() && !BaseThread::stoppingThreads.load()) {
        // A lost datagram must not end a live link: the keep-alives go out kPeerCheckSends times.
        if (waited >= nextSend) {
            socket->SendKeepAliveNow();
            nextSend += kPeerCheckMs / kPeerCheckSends;
        }
        BaseThread::ThreadSleep(kPeerCheckStepMs);
        waited += kPeerCheckStepMs;
    }
    if (answered()) {
        logger.Write(Log::EVENT, "VpnSocket::CheckPeerAlive %s -> %s: the peer answered, the link stays",
                     socket->GetLocalName().c_str(), socket->GetRemoteName().c_str());
    } else if (!socket->Closed() && !BaseThread::stoppingThreads.load()) {
        logger.Write(Log::ERR, "VpnSocket::CheckPeerAlive %s -> %s: no answer within %u ms, the link is lost",
                     socket->GetLocalName().c_str(), socket->GetRemoteName().c_str(), kPeerCheckMs);
        socket->SocketLost();
    }
    socket->mPeerCheckRunning = false;
    BaseThread::ReleaseInstance(socket, "");
}
