#pragma once

// HwAddrCheck (type HwAddrCheck, 103): the called side of a link request asks the caller, at
// its primary address and VPN listener port, for its hardware address, to learn whether the
// caller is on the same LAN. Only the fields of SignedSender (certificate id 0), signed by the
// sender.

#include <ostream>
#include <string>

#include "SecureName.h"
#include "SignedSender.h"

class HwAddrCheck : public SignedSender {
public:
    // The called side's own name and the caller's.
    HwAddrCheck(const SecureName& sender, const SecureName& recipient);
    // Empty, for the decoder.
    HwAddrCheck();
    HwAddrCheck(const HwAddrCheck& other);
    HwAddrCheck& operator=(const HwAddrCheck& other);
    ~HwAddrCheck() override;

    bool CheckInited() const override;
    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    bool UnPackMessage(Binary& b) override;

    static BaseMessage* CreateAndUnPack(Binary& b);
    static bool inited;
};
