#pragma once

// StunReply (type StunReply, 1081): a reflector's answer to a StunBind, one UDP datagram holding
// the message bytes (no block header).
//
// Packed after the MessageHeader:
//   mCookie (u32)               the request's cookie
//   mFromAddr (IPAddr)          the request's source address as the reflector saw it
//   mFromPort (u16)             the request's source port
//   mMaskedFromAddr (IPAddr)    mFromAddr masked with the cookie (ApplyCookie)
//   mFromAddrText (string)      text form of the observed address; this reflector leaves it empty
//   mAltPort (u16)              absent in old senders: 0
//   mTestInitFirst (bool)       absent in old senders: false
//   mTestSize (u32)             absent in old senders: 0
//   mExtendedData (string)      filler that brings the reply to the test size
//
// A size-test answer pads itself to the request's test size, but never past the request's own
// datagram nor past 1500 bytes: the request is not authenticated and its source address may be
// forged, so a reflector must not answer a small datagram with a large one.

#include <cstdint>
#include <ostream>
#include <string>

#include "BaseMessage.h"
#include "IPAddr.h"

class StunBind;

class StunReply : public BaseMessage {
public:
    // Bytes of an IPv4 header and a UDP header, counted in a test size.
    static constexpr uint32_t kIpUdpHeaders = 28;
    // No answer to a size test is larger than this datagram.
    static constexpr uint32_t kMaxAnswerDatagram = 1500;

    // The reflector's answer: the observed source of the request.
    StunReply(unsigned cookie, const tav::IPAddr& fromAddr, unsigned short fromPort);
    // The answer to a size test: the request's cookie and test size, padded (see above).
    explicit StunReply(const StunBind& request);
    // Empty, for the decoder.
    StunReply();
    StunReply(const StunReply& other);
    StunReply& operator=(const StunReply& other);
    ~StunReply() override;

    // Masks or unmasks an address with a cookie: XOR with the cookie's four bytes in the order
    // they travel (little-endian), repeated four times for an IPv6 address. Its own inverse.
    static void ApplyCookie(unsigned cookie, const tav::IPAddr& in, tav::IPAddr& out);
    // Whether the reply's three views of the observed address all agree: the unmasked copy equals
    // mFromAddr and the text copy is mFromAddr's text form. A reflector that leaves the text
    // empty never gives true.
    bool AlgIndicated() const;

    bool CheckInited() const override;
    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    void PackMessage(Binary& b) const override;
    bool UnPackMessage(Binary& b) override;

    static BaseMessage* CreateAndUnPack(Binary& b);
    static bool inited;

    uint32_t mCookie = 0;
    tav::IPAddr mFromAddr;
    unsigned short mFromPort = 0;
    tav::IPAddr mMaskedFromAddr;
    std::string mFromAddrText;
    unsigned short mAltPort = 0;
    bool mTestInitFirst = false;
    uint32_t mTestSize = 0;
    std::string mExtendedData;
};
