#pragma once

// StunBind (type StunBind, 1080): the NAT tester's binding request, one UDP datagram holding the
// message bytes (no block header). A reflector answers it with a StunReply.
//
// Packed after the MessageHeader:
//   mCookie (u32)          top byte a process-wide rolling counter, low three bytes random
//   mTestInitFirst (bool)  absent in old senders: false
//   mAltPortQuery (bool)   absent in old senders: false
//   mTestSize (u32)        with mExtendedData; absent in old senders: 0
//   mExtendedData (string) filler that brings the request to its test size

#include <cstdint>
#include <ostream>
#include <string>

#include "BaseMessage.h"

class StunBind : public BaseMessage {
public:
    // A new request: draws a fresh cookie (and so advances the process's counter).
    explicit StunBind(bool testInitFirst);
    StunBind(const StunBind& other);
    StunBind& operator=(const StunBind& other);
    ~StunBind() override;

    bool CheckInited() const override;
    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    void PackMessage(Binary& b) const override;
    bool UnPackMessage(Binary& b) override;

    static BaseMessage* CreateAndUnPack(Binary& b);
    static bool inited;

    uint32_t mCookie = 0;
    bool mTestInitFirst = false;
    bool mAltPortQuery = false;
    uint32_t mTestSize = 0;
    std::string mExtendedData;
};
