#pragma once
// UdpConnectAck (type UdpConnectAck): the answer to a UdpConnect, padded to the size the request
// probed, and the dialling end's final answer to it. Signed by myCommonName.
//
// Signed message after the MessageHeader and the reserved u32:
//   yourCommonName (string) | yourCookie (u32) | myCommonName (string) | myCookie (u32)
//   pad length (u32) | pad bytes      read when 4 bytes remain, else none
//   requestAck (bool) | mMaxUdpSendSize (u32)
//                                     read when 4 bytes remain, else false and 1450
//   myCertId (u32)                    read when 4 bytes remain, else 0

#include <cstdint>
#include <string>
#include <vector>

#include "SignedMessage.h"

class UdpConnect;

class UdpConnectAck : public SignedMessage {
public:
    // The certificate id that lets the signer and the checker pick any certificate of the name.
    static constexpr uint32_t kAnyCertId = 0xFFFFFFFFu;

    UdpConnectAck();
    // The answer to c: names and cookies swapped, any certificate of the name, requestAck true,
    // c's size; the certificate is not attached.
    explicit UdpConnectAck(const UdpConnect& c);
    // The certificate is attached.
    UdpConnectAck(const std::string& yourCommonName, unsigned yourCookie, const std::string& myCommonName,
                  unsigned myCookie, unsigned myCertId, bool requestAck, unsigned maxUdpSendSize);
    UdpConnectAck(const UdpConnectAck& other);
    UdpConnectAck& operator=(const UdpConnectAck& other);
    ~UdpConnectAck() override;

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
    std::vector<unsigned char> mPadBytes;
    bool requestAck = false;
    uint32_t mMaxUdpSendSize = 1450;
    uint32_t myCertId = 0;

private:
    void InitPadBytes();
};
