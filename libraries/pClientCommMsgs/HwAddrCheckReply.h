#pragma once

// HwAddrCheckReply (type HwAddrCheckReply, 104): the caller's answer to a HwAddrCheck, with the
// hardware address of its primary interface. A SignedSender (certificate id 0) signed by the
// sender, plus:
//   mHwAddr (6 raw bytes)

#include <ostream>
#include <string>

#include "MacAddress.h"
#include "SecureName.h"
#include "SignedSender.h"

class HwAddrCheckReply : public SignedSender {
public:
    // The answering side passes the check's recipient as sender, the check's sender as
    // recipient, and its primary hardware address.
    HwAddrCheckReply(const SecureName& sender, const SecureName& recipient, const MacAddress& hwAddr);
    // Empty, for the decoder.
    HwAddrCheckReply();
    HwAddrCheckReply(const HwAddrCheckReply& other);
    HwAddrCheckReply& operator=(const HwAddrCheckReply& other);
    ~HwAddrCheckReply() override;

    bool CheckInited() const override;
    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    void PackMessage(Binary& b) const override;
    bool UnPackMessage(Binary& b) override;

    static BaseMessage* CreateAndUnPack(Binary& b);
    static bool inited;

    MacAddress mHwAddr;
};
