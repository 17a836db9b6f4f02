#pragma once

// OpenUdpRelay (type OpenUdpRelay, 9): a relay-mode VPN socket opens the UDP side of its
// relayed link. Padded so that its signed block is mMaxUdpSendSize - 25 bytes long: it also
// probes how large a datagram gets through. Signed by myCommonName.
//
// Signed message after the MessageHeader and the reserved u32:
//   yourCommonName (string), yourCookie (u32), myCommonName (string), myCookie (u32),
//   mMaxUdpSendSize (u32), mWillAckUdpRelayReady (bool), mPadBytes (u32 length n, n bytes)
// Older senders stop after myCookie: size 1450, no acknowledgement, no padding.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "SignedMessage.h"
#include "VpnLinkFields.h"

class OpenUdpRelay : public SignedMessage {
public:
    static constexpr uint32_t kDefaultMaxUdpSendSize = 1450;
    // What a padded block leaves of the probe size.
    static constexpr uint32_t kProbeOverhead = 25;

    // The link's remote name and cookie as "your" fields, its own as "my" fields; probes 1450
    // bytes, padded.
    explicit OpenUdpRelay(const VpnLinkFields& link);
    // Empty, for the decoder.
    OpenUdpRelay();
    OpenUdpRelay(const OpenUdpRelay& other);
    OpenUdpRelay& operator=(const OpenUdpRelay& other);
    ~OpenUdpRelay() override;

    // Sizes the padding for the current mMaxUdpSendSize: signs the unpadded message once to
    // learn its size S and pads with "ABC...Z" repeated to mMaxUdpSendSize - S - 25 bytes (none
    // when that is not positive, or when the message cannot be signed).
    void InitPadBytes();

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
    uint32_t mMaxUdpSendSize = 0;
    bool mWillAckUdpRelayReady = false;
    std::vector<unsigned char> mPadBytes;
};
