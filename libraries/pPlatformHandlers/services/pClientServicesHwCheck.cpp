// The same-LAN check of the answering side: does the device that asked for a link answer, at
// its primary address and VPN listener port, a check addressed to it? The check goes out over
// TCP once and over UDP up to 50 times; the first proper answer ends it.

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <span>
#include <utility>

#include "BaseOsUtils.h"
#include "Binary.h"
#include "Condition.h"
#include "DisconnectTcp.h"
#include "HwAddrCheck.h"
#include "HwAddrCheckReply.h"
#include "Log.h"
#include "MacAddress.h"
#include "NetworkAdapter.h"
#include "ReleasableCondition.h"
#include "RunFunctionThread.h"
#include "VpnListener.h"
#include "mtype.h"
#include "pClientServices.h"

namespace {

// The signed check as the probe sends it: packed (signed) by the thread that starts the probe
// while the probe's worker starts and connects, and taken by the worker once it is connected.
class PackedCheck {
public:
    void Put(const Binary& block) {
        {
            std::lock_guard<std::mutex> g(mMutex);
            mBlock = std::make_unique<Binary>(block);
            mDone = true;
        }
        mReady.notify_all();
    }
    // The block, once given within the limit; null when none came (or it is empty).
    std::unique_ptr<Binary> Take(uint32_t limitMs) {
        std::unique_lock<std::mutex> lock(mMutex);
        mReady.wait_for(lock, std::chrono::milliseconds(limitMs), [this] { return mDone; });
        return std::move(mBlock);
    }

private:
    std::mutex mMutex;
    std::condition_variable mReady;
    bool mDone = false;
    std::unique_ptr<Binary> mBlock;
};

// The argument of the "CheckTcpHwAddr" task, which owns it: a copy of the check, the
// destination, one reference of the condition to signal and the time limit of the connect and
// of the wait for the answer.
struct TcpHwAddrProbe {
    TcpHwAddrProbe(const HwAddrCheck& c, sockaddr* d, ReleasableCondition* cond, uint32_t ms)
        : check(c), destination(d), condition(cond), timeLimitMs(ms) {}
    ~TcpHwAddrProbe() {
        if (fd != -1) ::close(fd);
        std::free(destination);
        ReleasableCondition::ReleaseInstance(condition);
    }
    TcpHwAddrProbe(const TcpHwAddrProbe&) = delete;
    TcpHwAddrProbe& operator=(const TcpHwAddrProbe&) = delete;

    HwAddrCheck check;
    sockaddr* destination;
    ReleasableCondition* condition;
    uint32_t timeLimitMs;
    std::shared_ptr<PackedCheck> packed = std::make_shared<PackedCheck>();
    // The connection dialled by the starting thread (-1: none) and its StartConnect outcome and
    // former descriptor flags; the worker completes it.
    int fd = -1;
    int started = -1;
    int flags = 0;
};

void FreeProbe(char* probe) { delete reinterpret_cast<TcpHwAddrProbe*>(probe); }

bool SendAll(int fd, const Binary& block) {
    const unsigned char* data = block.GetData();
    size_t left = block.GetTotalSize();
    if (data == nullptr || left == 0) return false;
    while (left > 0) {
        const ssize_t n = ::send(fd, data, left, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// Whether the bytes are one whole block holding an answer to the check that its recipient
// signed. Anything else (short, foreign, forged, from another name) is no answer.
bool IsAnswerFromRecipient(unsigned char* bytes, size_t length, const HwAddrCheck& check) {
    Binary block(std::span<unsigned char>(bytes, length));
    if (block.GetError() || block.GetTotalSize() > length) return false;
    if (BaseMessage::CheckVersion(block) != mtype::HwAddrCheckReply) return false;
    HwAddrCheckReply reply;
    // UnPack verifies the signature and that the signer is the named sender.
    if (reply.UnPack(block) || !reply.isValidSignature) return false;
    return DomainName(reply.mSender) == DomainName(check.mRecipient);
}

}  // namespace

bool pClientServices::CheckHwAddr(const HwAddrCheck& check, const tav::IPAddr& localAddress,
                                  const tav::IPAddr& remoteAddress, uint16_t port, const MacAddress& expectedMac,
                                  const tav::IPAddr& natAddress, bool refusePublic) {
    (void)natAddress;
    VpnListener* listener = myVpnListener;
    const bool canRun = listener != nullptr && remoteAddress.IsValid() &&
                        !(refusePublic && NetworkAdapter::IsPublicAddress(remoteAddress));
    logger.Write(Log::ERR, "pClientServices::CheckHwAddr:  remote: %s vs local: %s",
                 canRun ? remoteAddress.GetStr().c_str() : "Not Reachable", localAddress.GetStr().c_str());
    if (!canRun) return false;

    // The listener signals this one when the expected id arrives from the recipient over UDP.
    Condition udpAnswer;
    listener->AddHwCheckCondition(expectedMac, check.mRecipient, &udpAnswer);
    // Counted: the probe task may outlive this call.
    ReleasableCondition* tcpAnswer = ReleasableCondition::Create();
    CheckTcpHwAddr(check, remoteAddress, port, tcpAnswer, kTcpProbeLimitMs);
    logger.Write(Log::ERR, "Sending HwAddrCheck %s -> %s to %s @ %d", std::string(check.mSender).c_str(),
                 std::string(check.mRecipient).c_str(), remoteAddress.GetStr().c_str(), static_cast<int>(port));

    unsigned int last = tcpAnswer->Wait(kFirstTcpWaitMs, kHwCheckAnswered);
    bool gaveUp = false;
    if (last != kHwCheckAnswered) {
        gaveUp = true;
        for (int attempt = 0; attempt < kUdpAttempts; ++attempt) {
            listener->SendUdpMessage(check, remoteAddress, port);
            last = udpAnswer.Wait(kAttemptWaitMs, VpnListener::kHwCheckBit);
            if (last == kHwCheckAnswered) {
                gaveUp = false;
                break;
            }
            last = tcpAnswer->Wait(kAttemptWaitMs, kHwCheckAnswered);
            if (last == kHwCheckAnswered) {
                gaveUp = false;
                break;
            }
        }
    }
    ReleasableCondition::ReleaseInstance(tcpAnswer);
    listener->RemoveHwCheckCondition(expectedMac);
    if (gaveUp)
        logger.Write(Log::ERR, "CheckHwAddr gave up waiting and returned false (can happen with distant reg/connect)");
    return last == kHwCheckAnswered;
}

bool pClientServices::CheckTcpHwAddr(const HwAddrCheck& check, const tav::IPAddr& address, uint16_t port,
                                     ReleasableCondition* condition, uint32_t timeLimitMs) {
    if (condition == nullptr) return false;
    sockaddr* destination = address.MakeSockaddr(port);
    if (destination == nullptr) return false;
    auto* probe = new TcpHwAddrProbe(check, destination, condition->GetInstance(), timeLimitMs);
    // The SYN leaves from here, so that the worker's start runs while the peer answers it.
    const int fd = BaseOsUtils::GetSocket(destination->sa_family, SOCK_STREAM, 0);
    if (fd >= 0) {
        probe->started =
            BaseOsUtils::StartConnect(fd, destination, BaseOsUtils::GetSockaddrLen(*destination), probe->flags);
        probe->fd = fd;
    }
    // The task owns the record from its start on; the packed block is shared with it.
    const std::shared_ptr<PackedCheck> packed = probe->packed;
    const bool started = (new RunFunctionThread(&pClientServices::_CheckTcpHwAddr, reinterpret_cast<char*>(probe),
                                                "CheckTcpHwAddr", &FreeProbe))
                             ->Start(nullptr);
    // Signed here while the worker starts and connects, rather than after the connection.
    Binary block;
    check.Pack(block);
    packed->Put(block);
    return started;
}

void pClientServices::_CheckTcpHwAddr(char* argument) {
    const std::unique_ptr<TcpHwAddrProbe> probe(reinterpret_cast<TcpHwAddrProbe*>(argument));
    if (!probe) return;
    const sockaddr* destination = probe->destination;
    const timeval limit{static_cast<time_t>(probe->timeLimitMs / 1000),
                        static_cast<suseconds_t>((probe->timeLimitMs % 1000) * 1000)};
    // The starting thread made the descriptor and began the connect; none means no descriptor
    // could be made, and there is no probe.
    const int fd = std::exchange(probe->fd, -1);
    if (fd < 0) return;
    if (BaseOsUtils::FinishConnect(fd, destination, probe->flags, probe->started, limit) == 0) {
        const std::unique_ptr<Binary> packed = probe->packed->Take(probe->timeLimitMs);
        if (packed && SendAll(fd, *packed) && BaseOsUtils::OkToRead(fd, probe->timeLimitMs) == 1) {
            // One read of one segment: an answer split across segments is not taken.
            unsigned char reply[kMaxProbeReply];
            const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
            if (n > 0 && IsAnswerFromRecipient(reply, static_cast<size_t>(n), probe->check))
                probe->condition->Signal(kHwCheckAnswered);
        }
        Binary disconnect;
        DisconnectTcp().Pack(disconnect);
        SendAll(fd, disconnect);
    }
    ::close(fd);
}
