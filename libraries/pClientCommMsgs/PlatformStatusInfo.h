#pragma once

// PlatformStatusInfo (type PlatformStatusInfo, 55): a flag per secure name. Client services hold
// one; nothing sends it and the daemon registers no decoder for it, so a received one is dropped
// by the factory.
//
// Packed: MessageHeader, u32 count, then per entry the name (string) and the flag (bool), in
//   name order. A name that comes twice keeps the flag read last.

#include <map>
#include <ostream>
#include <string>

#include "BaseMessage.h"

class PlatformStatusInfo : public BaseMessage {
public:
    PlatformStatusInfo();
    PlatformStatusInfo(const PlatformStatusInfo& other);
    PlatformStatusInfo& operator=(const PlatformStatusInfo& other);
    ~PlatformStatusInfo() override;

    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    void PackMessage(Binary& b) const override;
    bool UnPackMessage(Binary& b) override;

    std::map<std::string, bool> mStatus;
};
