#pragma once

// WillRequestConnection (type WillRequestConnection, 14): the called side found the caller
// reachable and will dial it itself. The caller answers with a WillRequestConnectionAck.
// Written in the caller's message version, header and fields alike. Signed by myCommonName.
//
// Signed message: the reply part (InitiateReply), then
//   mPrimaryMAC (6 bytes; blocks below version 5: a u16 length n and n bytes, the first six of
//     which are the address; absent when fewer than 2 bytes remain),
//   mSymmetricKeyLength (u16; else 128), mHashAlgorithm (u16; required), mMaxUdpSize (u32; else 0)

#include <cstdint>
#include <ostream>
#include <set>
#include <string>

#include "CryptoEngine.h"
#include "InitiateReply.h"
#include "MacAddress.h"

class WillRequestConnection : public InitiateReply {
public:
    static constexpr unsigned short kDefaultSymmetricKeyLength = InitiateConnection::kDefaultSymmetricKeyLength;
    static constexpr unsigned short kFirstVersionWithRawMac = 5;

    WillRequestConnection();
    // The called side's offer to dial the caller of a request, with the link's cipher
    // parameters; no hardware address, no datagram size.
    WillRequestConnection(const InitiateConnection& request, const std::set<AddressBlock>& myBlocks,
                          const std::set<tav::IPAddr>& myInUse, unsigned short symmetricKeyLength,
                          CryptoEngine::HashAlgorithm hashAlgorithm, unsigned myCookie);
    WillRequestConnection(const WillRequestConnection& other);
    WillRequestConnection& operator=(const WillRequestConnection& other);
    ~WillRequestConnection() override;

    bool CheckInited() const override;
    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    void PackMessage(Binary& b) const override;
    bool UnPackMessage(Binary& b) override;

    static BaseMessage* CreateAndUnPack(Binary& b);
    static bool inited;

    MacAddress mPrimaryMAC;
    unsigned short mSymmetricKeyLength = kDefaultSymmetricKeyLength;
    CryptoEngine::HashAlgorithm mHashAlgorithm = CryptoEngine::HashSha256;
    uint32_t mMaxUdpSize = 0;

protected:
    explicit WillRequestConnection(mtype::MessageType type);
};
