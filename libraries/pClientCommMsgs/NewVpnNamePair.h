#pragma once

// NewVpnNamePair (type NewVpnNamePair, 101): a request to move a live VPN link to a new pair of
// names. Signed by the new source name (the NewVpnSource part).
//
// Signed message after the MessageHeader and the reserved u32:
//   mNewSource (string), mNewDestination (string)

#include <ostream>
#include <string>

#include "NewVpnSource.h"

class NewVpnNamePair : public NewVpnSource {
public:
    NewVpnNamePair(const SecureName& newSource, const SecureName& newDestination);
    // Empty, for the decoder.
    NewVpnNamePair();
    NewVpnNamePair(const NewVpnNamePair& other);
    NewVpnNamePair& operator=(const NewVpnNamePair& other);
    ~NewVpnNamePair() override;

    bool CheckInited() const override;
    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    void PackMessage(Binary& b) const override;
    bool UnPackMessage(Binary& b) override;

    static BaseMessage* CreateAndUnPack(Binary& b);
    static bool inited;

    SecureName mNewDestination;
};
