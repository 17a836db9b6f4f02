#pragma once

// ClientConnect (type ClientConnect, 49): the login that a connect-server link sends as soon as
// its TLS handshake is complete.
//
// Packed after the MessageHeader:
//   senderCommonName (string)  the secure name of the identity the link belongs to
//   mVersion (string)          the protocol software version, "1.12.0"
//   mArchitecture (u16)        BaseOsUtils::Arch, 5 ("OSX 64 bit")
//   mOSVariant (string)        "macOS " and the version number, or "Unknown Variant"
//   mDeviceRole (u32)          2 on a server-product device, else 1; absent in old senders: 0
//   mClientFlag (bool)         always written as true; absent in old senders: false

#include <cstdint>
#include <ostream>
#include <string>

#include "BaseOsUtils.h"
#include "NamedSender.h"

class ClientConnect : public NamedSender {
public:
    static constexpr const char* kProtocolVersion = "1.12.0";
    static constexpr BaseOsUtils::Arch kArchitecture = BaseOsUtils::ArchOsx64;
    static constexpr const char* kUnknownVariant = "Unknown Variant";
    static constexpr uint32_t kRoleClient = 1;
    static constexpr uint32_t kRoleServerProduct = 2;

    // The login of the named identity, describing this device.
    explicit ClientConnect(const std::string& senderName);
    // Empty, for the decoder.
    ClientConnect();
    ClientConnect(const ClientConnect& other);
    ClientConnect& operator=(const ClientConnect& other);
    ~ClientConnect() override;

    bool CheckInited() const override;
    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    void PackMessage(Binary& b) const override;
    bool UnPackMessage(Binary& b) override;

    static BaseMessage* CreateAndUnPack(Binary& b);
    static bool inited;

    std::string mVersion;
    BaseOsUtils::Arch mArchitecture = BaseOsUtils::Arch(0);
    std::string mOSVariant;
    uint32_t mDeviceRole = 0;
    bool mClientFlag = false;
};
