#pragma once

// UpdateMessage: the base of the account updates that pass between the client and its connect
// server. It has no type of its own; each subclass stores and writes its own update type.
//
// Packed: MessageHeader, senderCommonName (string), mTimeStamp (TimeClass: i64 seconds, i64
// microseconds), mUserDestination (string), error (bool); the subclass's fields follow.
// Senders of minor version 1 or lower wrote, after the name, a u32 and the error flag, and when
// the flag was set a nested block; the reader skips those extras.

#include <ostream>
#include <string>

#include "DomainName.h"
#include "NamedSender.h"
#include "TimeClass.h"

class UpdateMessage : public NamedSender {
public:
    enum UpdateType : int {
        ADD = 0,
        MODIFY = 1,
        REMOVE = 2,
        RENAME = 3,
        REPLACE = 4,
        _ERROR = 5,
        ADD_FROM_REGISTRAR = 6,
    };

    // The sender is the given name; no destination, no error, time stamp zero.
    UpdateMessage(mtype::MessageType type, const DomainName& senderName);
    UpdateMessage(const UpdateMessage& other);
    UpdateMessage& operator=(const UpdateMessage& other);
    ~UpdateMessage() override;

    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    void PackMessage(Binary& b) const override;
    bool UnPackMessage(Binary& b) override;
    // The name of an update type; empty for a value outside 0 to 6.
    virtual std::string UpdateTypeToStr(UpdateType type) const;

    TimeClass mTimeStamp;
    DomainName mUserDestination;
    bool error = false;
};
