#pragma once
// UdpConnect (type UdpConnect): the dialling end of a link proves, over the UDP path itself,
// that it is that link's end, and probes the datagram size: the message is padded so that its
// framed datagram fills mMaxUdpSendSize. Signed by myCommonName's certificate myCertId; the
// certificate is not attached.
//
// Signed message after the MessageHeader and the reserved u32:
//   yourCommonName (string) | yourCookie (u32) | myCommonName (string) | myCookie (u32)
//   requestAck (bool)                 read when a byte remains, else false
//   pad length (u32) | pad bytes      read when 4 bytes remain, else none
//   mMaxUdpSendSize (u32)             read when 4 bytes remain, else 1450
//   myCertId (u32)                    read when 4 bytes remain, else 0

#include <cstdint>
#include <string>
#include <vector>

#include "SignedMessage.h"

class UdpConnect : public SignedMessage {
public:
    static constexpr uint32_t kDefaultMaxUdpSendSize = 1450;
    // Bytes of a probe datagram besides the packed message.
    static constexpr uint32_t kPadAllowance = 25;

    UdpConnect();
    UdpConnect(const std::string& myCommonName, unsigned myCookie, unsigned myCertId, const std::string& yourCommonName,
               unsigned yourCookie, unsigned maxUdpSendSize);
    UdpConnect(const UdpConnect& other);
    UdpConnect& operator=(const UdpConnect& other);
    ~UdpConnect() override;

    bool CheckInited() const override;
    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    void PackMessage(Binary& b) const override;
    bool UnPackMessage(Binary& b) override;
    bool ValidSigner() const override;
    using SignedMessage::Sign;
    bool Sign(Binary& b) const override;

    static BaseMessage* CreateAndUnPack(Binary& b);
    static bool inited;

    std::string yourCommonName;
    uint32_t yourCookie = 0;
    std::string myCommonName;
    uint32_t myCookie = 0;
    bool requestAck = true;
    std::vector<unsigned char> mPadBytes;
    uint32_t mMaxUdpSendSize = kDefaultMaxUdpSendSize;
    uint32_t myCertId = 0;

private:
    void InitPadBytes();
};
