/*
 * Matches hardware-address questions and answers between this device and its peers. A caller
 * registers a waiter under the hardware address it asks about, together with the name it expects
 * to answer. A reply that fits both signals the waiter and uses up the entry, while an incoming
 * question is answered straight from the handler. Message types not handled here go on to the base
 * class.
 */
#include "VpnListener.h"

#include <openssl/x509.h>

#include "BaseOsUtils.h"
#include "CertStore.h"
#include "Condition.h"
#include "DomainName.h"
#include "HwAddrCheck.h"
#include "HwAddrCheckReply.h"
#include "IPAddr.h"
#include "Log.h"
#include "MutexLocker.h"
#include "NetworkAdapter.h"
#include "VpnSocket.h"

VpnListener::VpnListener(uint16_t tcpPort, uint16_t udpPort) : UdpEnabledListener(tcpPort, udpPort) {}

VpnListener::~VpnListener() = default;

std::string VpnListener::GetMyClassName() const { return "VpnListener"; }

Socket* VpnListener::GetNewHandler() { return new VpnSocket(false); }

void VpnListener::AddHwCheckCondition(const MacAddress& mac, const SecureName& expected, Condition* waiter) {
    MutexLocker lock(&mHwCheckMutex);
    // An earlier waiter for the same address is dropped without a signal.
    mHwCheckConditions[mac] = {expected, waiter};
    logger.Write(Log::STATUS, "VpnListener::AddHwCheckCondition: HWAddr: %s", mac.GetStr().c_str());
}

void VpnListener::RemoveHwCheckCondition(const MacAddress& mac) {
    // Waits out a signal in progress, so once this returns the caller can destroy its Condition.
    // Removing an entry that a reply has already used up does nothing.
    MutexLocker lock(&mHwCheckMutex);
    mHwCheckConditions.erase(mac);
}

bool VpnListener::IsOwnIdentity(const std::string& name) {
    if (name.empty()) return false;
    CertStore::CertList certs = CertStore::GetCertsFromStore(CertStore::kMyStore, DomainName(name), false);
    const bool own = !certs.empty();
    // The list's certificates are ours to free, match or not.
    for (X509* x : certs) X509_free(x);
    return own;
}

void VpnListener::HandleUdpMessage(const BaseMessage* message, const sockaddr* from) {
    if (message == nullptr) return;
    switch (static_cast<int>(message->GetType())) {
        case mtype::HwAddrCheckReply: {
            const auto* reply = static_cast<const HwAddrCheckReply*>(message);
            MutexLocker lock(&mHwCheckMutex);
            const auto it = mHwCheckConditions.find(reply->mHwAddr);
            // A reply from another name leaves the entry in place, so the expected peer can still
            // answer.
            if (it == mHwCheckConditions.end() || !(DomainName(it->second.first) == DomainName(reply->mSender))) return;
            logger.Write(Log::STATUS, "VpnListener::HandleUdpMessage: Found HwAddr: %s", reply->mHwAddr.GetStr().c_str());
            if (it->second.second != nullptr) it->second.second->Signal(kHwCheckBit);
            mHwCheckConditions.erase(it);
            return;
        }
        case mtype::HwAddrCheck: HandleHwAddrCheck(static_cast<const HwAddrCheck*>(message), from); return;
        default: UdpEnabledListener::HandleUdpMessage(message, from); return;
    }
}

void VpnListener::HandleHwAddrCheck(const HwAddrCheck* check, const sockaddr* from) {
    if (check == nullptr || from == nullptr) return;
    // Only a question to one of our own identities is answered, and that identity signs the
    // answer: the hardware-address id is not handed to whoever asks.
    if (!IsOwnIdentity(check->mRecipient)) {
        logger.Write(Log::WARNING, "VpnListener::HandleHwAddrCheck: %s is not an identity of this device",
                     std::string(check->mRecipient).c_str());
        return;
    }
    // The roles swap: the question's recipient becomes the reply's sender.
    const HwAddrCheckReply reply(check->mRecipient, check->mSender, NetworkAdapter::GetPrimaryHWAddressId());
    // Goes to the address and port the datagram came from.
    SendUdpMessage(reply, tav::IPAddr(from), BaseOsUtils::GetSockaddrPort(*from));
}
