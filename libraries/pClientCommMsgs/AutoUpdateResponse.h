#pragma once

// AutoUpdateResponse (type AutoUpdateResponse, 106): the answer to an AutoUpdateCheck: whether
// an update exists and its description as JSON text. Decoded and dropped unhandled.
//
// Packed: MessageHeader, senderCommonName (string), ok (bool), json (string)

#include "NamedSender.h"
#include <cstdint>
#include <ostream>
#include <string>

class AutoUpdateResponse : public NamedSender {
public:
    AutoUpdateResponse();
    AutoUpdateResponse(const AutoUpdateResponse& other);
    AutoUpdateResponse& operator=(const AutoUpdateResponse& other);
    ~AutoUpdateResponse() override;

    bool CheckInited() const override;
    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    void PackMessage(Binary& b) const override;
    bool UnPackMessage(Binary& b) override;

    static BaseMessage* CreateAndUnPack(Binary& b);
    static bool inited;

    bool ok = false;
    std::string json;
};
