#pragma once

// InitiateReply (type InitiateReply, 8): the part that the called side's answers to an
// InitiateConnection share. It fixes the link's private address pair, both cookies and both
// names; "my" fields describe the side that built the message. Its decoder is registered, but a
// bare InitiateReply is never sent: InitiateOK, WillRequestConnection and
// WillRequestConnectionAck extend it. Signed by myCommonName.
//
// Signed message after the MessageHeader and the reserved u32:
//   myPrivateAddress (AddressBlock), yourPrivateAddress (AddressBlock),
//   myCookie (u32), yourCookie (u32), myCommonName (string), yourCommonName (string),
//   useWireguard (bool, always false; only in blocks of version 8 or more; a true one is
//     followed by a parameter group that is read and dropped),
//   uuid (16 bytes; only when the request's sender understands it)

#include <cstdint>
#include <list>
#include <ostream>
#include <set>
#include <string>

#include "AddressBlock.h"
#include "IPAddr.h"
#include "InitiateConnection.h"
#include "SignedMessage.h"
#include "UUID.h"
#include "VpnLinkFields.h"

class InitiateReply : public SignedMessage {
public:
    // The first block version that carries the useWireguard byte.
    static constexpr unsigned short kFirstVersionWithWireguard = 8;
    static constexpr unsigned short kFirstVersionWithUuid = InitiateConnection::kFirstVersionWithUuid;

    // Empty: an all-zero uuid, empty blocks, no names, cookies 0.
    InitiateReply();
    // The called side's reply to a request: the address pair chosen from the request's blocks
    // and its own (two empty blocks when none fits), the request's name and cookie as "your"
    // fields, the requested name as its own, and the request's uuid. The reply is written in
    // the request's message version. useWireguard is never set.
    InitiateReply(const InitiateConnection& request, const std::set<AddressBlock>& myBlocks,
                  const std::set<tav::IPAddr>& myInUse, unsigned myCookie, bool useWireguard);
    // The reply part of an existing link: its uuid (and whether the peer reads it), blocks,
    // cookies and names, "own" as "my", and its WireGuard flag.
    explicit InitiateReply(const VpnLinkFields& link);
    InitiateReply(const InitiateReply& other);
    InitiateReply& operator=(const InitiateReply& other);
    ~InitiateReply() override;

    // Chooses the link's private address pair: the caller's blocks in list order (with two or
    // more offered, one whose address the called side already uses is skipped), each against
    // the called side's blocks in set order; the first mutually routable block wins, unless
    // two or more were offered and the caller already uses its address. True when a pair was
    // chosen; mine and theirs are left alone otherwise.
    static bool SelectCandidateAddressPair(const std::list<AddressBlock>& theirBlocks,
                                           const std::set<tav::IPAddr>& theirInUse,
                                           const std::set<AddressBlock>& myBlocks,
                                           const std::set<tav::IPAddr>& myInUse, AddressBlock& mine,
                                           AddressBlock& theirs);
    // The same, into myPrivateAddress and yourPrivateAddress.
    bool SelectCandidateAddressPair(const std::list<AddressBlock>& theirBlocks, const std::set<tav::IPAddr>& theirInUse,
                                    const std::set<AddressBlock>& myBlocks, const std::set<tav::IPAddr>& myInUse);

    bool CheckInited() const override;
    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    void PackMessage(Binary& b) const override;
    bool UnPackMessage(Binary& b) override;
    bool ValidSigner() const override;
    using SignedMessage::Sign;
    bool Sign(Binary& b) const override;

    static BaseMessage* CreateAndUnPack(Binary& b);
    static bool inited;

    tav::UUID uuid;
    // Whether uuid is written: the request's sender reads it.
    bool uuidSupported = false;
    AddressBlock myPrivateAddress;
    AddressBlock yourPrivateAddress;
    uint32_t myCookie = 0;
    uint32_t yourCookie = 0;
    std::string myCommonName;
    std::string yourCommonName;
    bool useWireguard = false;

protected:
    explicit InitiateReply(mtype::MessageType type);
    InitiateReply(mtype::MessageType type, const InitiateConnection& request, const std::set<AddressBlock>& myBlocks,
                  const std::set<tav::IPAddr>& myInUse, unsigned myCookie, bool useWireguard);
    InitiateReply(mtype::MessageType type, const VpnLinkFields& link);
};
