#pragma once

// PlatformMetrics (type PlatformMetrics, 23): the usage-metrics report of one period, sent by
// the device to the connect server of its first identity.
//
// Packed: MessageHeader, senderCommonName (string), mMetrics (string: the JSON text)

#include "NamedSender.h"
#include "SecureName.h"
#include <cstdint>
#include <ostream>
#include <string>

class PlatformMetrics : public NamedSender {
public:
    PlatformMetrics(const SecureName& sender, const std::string& metrics);
    PlatformMetrics();
    PlatformMetrics(const PlatformMetrics& other);
    PlatformMetrics& operator=(const PlatformMetrics& other);
    ~PlatformMetrics() override;

    bool CheckInited() const override;
    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    void PackMessage(Binary& b) const override;
    bool UnPackMessage(Binary& b) override;

    static BaseMessage* CreateAndUnPack(Binary& b);
    static bool inited;

    std::string mMetrics;
};
