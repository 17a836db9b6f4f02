#pragma once

// NewVpnSourceReply (type NewVpnSourceReply, 100): the answer to a NewVpnSource: the new source
// name and whether the receiver accepted it. Unsigned.
//
// Packed after the MessageHeader:
//   mNewSource (string), mAcceptedFlg (bool)

#include <ostream>
#include <string>

#include "BaseMessage.h"
#include "SecureName.h"

class NewVpnSourceReply : public BaseMessage {
public:
    NewVpnSourceReply(const SecureName& newSource, bool accepted);
    // Empty, for the decoder.
    NewVpnSourceReply();
    NewVpnSourceReply(const NewVpnSourceReply& other);
    NewVpnSourceReply& operator=(const NewVpnSourceReply& other);
    ~NewVpnSourceReply() override;

    bool CheckInited() const override;
    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    void PackMessage(Binary& b) const override;
    bool UnPackMessage(Binary& b) override;

    static BaseMessage* CreateAndUnPack(Binary& b);
    static bool inited;

    SecureName mNewSource;
    bool mAcceptedFlg = false;
};
