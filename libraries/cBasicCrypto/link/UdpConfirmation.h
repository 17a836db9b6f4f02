#pragma once
// UdpConfirmation (type UdpConfirmation): the peer confirms a link's UDP path. The MessageHeader
// alone. This system only receives it.

#include "BaseMessage.h"

class UdpConfirmation : public BaseMessage {
public:
    UdpConfirmation();
    UdpConfirmation(const UdpConfirmation& other);
    UdpConfirmation& operator=(const UdpConfirmation& other);
    ~UdpConfirmation() override;

    bool CheckInited() const override;
    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    void PackMessage(Binary& b) const override;
    bool UnPackMessage(Binary& b) override;

    static BaseMessage* CreateAndUnPack(Binary& b);
    static bool inited;
};
