#pragma once

// WillRequestConnectionAck (type WillRequestConnectionAck, 15): the caller's answer to a
// WillRequestConnection, with the UDP port the called side is to dial. Built from the offer
// with every "my"/"your" pair swapped, so that "my" fields describe the acknowledging side;
// signed by it (myCommonName). The called side checks it against its pending link (Validate)
// before it dials.
//
// Signed message: the WillRequestConnection part, then
//   connectAtUdpPort (u16), a trailing flag (bool, written false; absent in old senders)

#include <ostream>
#include <string>

#include "WillRequestConnection.h"

class WillRequestConnectionAck : public WillRequestConnection {
public:
    WillRequestConnectionAck();
    // The answer to an offer: a copy of it (its message version included) with the blocks,
    // names and cookies swapped, no UDP port yet.
    explicit WillRequestConnectionAck(const WillRequestConnection& offer);
    WillRequestConnectionAck(const WillRequestConnectionAck& other);
    WillRequestConnectionAck& operator=(const WillRequestConnectionAck& other);
    ~WillRequestConnectionAck() override;

    // Run by the called side with its pending link: true only when the blocks (address and
    // mask) and the cookies are this link's, seen from the other side. Names are not compared.
    bool Validate(const VpnLinkFields& link) const;

    bool CheckInited() const override;
    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    void PackMessage(Binary& b) const override;
    bool UnPackMessage(Binary& b) override;

    static BaseMessage* CreateAndUnPack(Binary& b);
    static bool inited;

    unsigned short connectAtUdpPort = 0;
    // Always sent false; nothing reads it.
    bool mTrailingFlag = false;
};
