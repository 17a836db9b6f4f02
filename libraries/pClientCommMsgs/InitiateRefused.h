#pragma once

// InitiateRefused (type InitiateRefused, 7): a refusal addressed to the caller of a link
// request. Decoded (so that it is not an unknown type) but never built nor acted on here.
//
// Packed after the MessageHeader:
//   yourCommonName (string)  the caller's name
//   yourCookie (u32)         the cookie of its request

#include <cstdint>
#include <ostream>
#include <string>

#include "BaseMessage.h"

class InitiateRefused : public BaseMessage {
public:
    InitiateRefused();
    InitiateRefused(const InitiateRefused& other);
    InitiateRefused& operator=(const InitiateRefused& other);
    ~InitiateRefused() override;

    bool CheckInited() const override;
    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    void PackMessage(Binary& b) const override;
    bool UnPackMessage(Binary& b) override;

    static BaseMessage* CreateAndUnPack(Binary& b);
    static bool inited;

    std::string yourCommonName;
    uint32_t yourCookie = 0;
};
