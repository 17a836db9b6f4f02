#pragma once

// The fields of a VPN link that the link's set-up and relay messages are built from and checked
// against, seen from this side: "own" is this device, "remote" the peer. A plain copy, so that
// the messages need nothing of the link record that keeps them (the VPN link record converts
// itself to one).

#include <cstdint>
#include <string>

#include "AddressBlock.h"
#include "BaseMessage.h"
#include "UUID.h"

struct VpnLinkFields {
    // Empty names and blocks, cookies 0, flags false, an all-zero uuid, this system's version.
    VpnLinkFields();

    std::string ownCommonName;
    std::string remoteCommonName;
    uint32_t ownCookie = 0;
    uint32_t remoteCookie = 0;
    AddressBlock ownPrivateAddress;
    AddressBlock remotePrivateAddress;
    // The link runs through a relay.
    bool usingRelay = false;
    // The message version remembered for the peer; replies on the link are written in it.
    unsigned short peerVersion = BaseMessage::kMinorVersion;
    // The uuid of the link's set-up request, and whether the peer reads it.
    tav::UUID uuid;
    bool uuidSupported = false;
    bool useWireguard = false;
};
