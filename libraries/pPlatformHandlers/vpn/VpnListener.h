#pragma once
// VpnListener: accepts the TCP connections and UDP datagrams that peers send to this device's
// VPN ports. Each accepted connection gets a new accepting VpnSocket. On the UDP port it answers
// hardware-address checks (HwAddrCheck) with this device's hardware-address id, and wakes the
// local caller that waits for a peer's HwAddrCheckReply; echo requests and the UDP connect
// exchange are its base's.
//
// Both check messages are signed; the decoder has verified the signature and the signer before
// they get here. A check is answered only when it is addressed to one of this device's own
// identities, and the answer is signed by that identity. A reply wakes a waiter only when its
// sender is the name the waiter expects.
//
// Threads: HandleUdpMessage runs on the listener's thread, the waiter registration on the
// callers'; mHwCheckMutex guards the waiter map, and a waiter is signalled with it held. The
// Condition of a waiter is its caller's, who removes the entry before the Condition goes.

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "MacAddress.h"
#include "Mutex.h"
#include "SecureName.h"
#include "UdpEnabledListener.h"

class Condition;
class HwAddrCheck;

class VpnListener : public UdpEnabledListener {
public:
    static constexpr unsigned int kHwCheckBit = 0x1;

    VpnListener(uint16_t tcpPort, uint16_t udpPort);
    ~VpnListener() override;

    std::string GetMyClassName() const override;  // "VpnListener"
    // A new accepting VPN link with its own thread.
    Socket* GetNewHandler() override;
    void HandleUdpMessage(const BaseMessage* message, const sockaddr* from) override;
    using UdpEnabledListener::HandleUdpMessage;

    // Registers the waiter for mac, replacing an earlier one of that id.
    void AddHwCheckCondition(const MacAddress& mac, const SecureName& expected, Condition* waiter);
    void RemoveHwCheckCondition(const MacAddress& mac);
    void HandleHwAddrCheck(const HwAddrCheck* check, const sockaddr* from);

    // Whether name is one of this device's own identities (a certificate in the own store).
    static bool IsOwnIdentity(const std::string& name);

private:
    Mutex mHwCheckMutex;
    std::map<MacAddress, std::pair<SecureName, Condition*>> mHwCheckConditions;
};
