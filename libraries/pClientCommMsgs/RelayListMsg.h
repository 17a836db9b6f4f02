#pragma once

// RelayListMsg (type RelayListMsg, 63): the connect server's answer to a FindRelayMsg: the
// relays of the registrar with their STUN ports. Signed by myCommonName with the certificate
// myCertId.
//
// Signed message after the MessageHeader and the reserved u32:
//   myCommonName (string)
//   relays: u16 count, then each IpDestination
//   stunPorts: u16 count, then per entry two u16 (primary, alternate), parallel to relays;
//       when fewer than 2 bytes remain after the relays, one (0, 0) per relay
//   myCertId (u32): 0 when fewer than 4 bytes remain
//
// The two counts may differ in a received list; GetRelayMap pairs by index and gives a relay
// without a pair (0, 0).

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "IpDestination.h"
#include "RelayData.h"
#include "SignedMessage.h"

class RelayListMsg : public SignedMessage {
public:
    using PortPair = std::pair<unsigned short, unsigned short>;

    RelayListMsg(const std::string& myCommonName, unsigned myCertId, const std::vector<IpDestination>& relays,
                 const std::vector<PortPair>& stunPorts);
    // Empty, for the decoder.
    RelayListMsg();
    RelayListMsg(const RelayListMsg& other);
    RelayListMsg& operator=(const RelayListMsg& other);
    ~RelayListMsg() override;

    bool CheckInited() const override;
    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    void PackMessage(Binary& b) const override;
    bool UnPackMessage(Binary& b) override;
    bool ValidSigner() const override;
    using SignedMessage::Sign;
    bool Sign(Binary& b) const override;

    // Each relay with the port pair of its index; a relay already in the map keeps its entry
    // and takes the new ports.
    void GetRelayMap(std::map<IpDestination, PortPair>& out) const;
    // Each relay as a RelayData (value 0); a relay already in the map is overwritten.
    void GetRelayMap(std::map<IpDestination, RelayData>& out) const;

    static BaseMessage* CreateAndUnPack(Binary& b);
    static bool inited;

    std::string myCommonName;
    uint32_t myCertId = 0;
    std::vector<IpDestination> relays;
    std::vector<PortPair> stunPorts;

private:
    PortPair PortsAt(std::size_t index) const;
};
