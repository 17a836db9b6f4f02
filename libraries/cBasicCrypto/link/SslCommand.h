#pragma once
// SslCommand (type SslCommand): a byte block plus a command code, used to tell the peer to
// disconnect. After the SslMessage fields: the command code (written as a signed 16-bit value,
// read as unsigned). The disconnect command carries no bytes.

#include <string>
#include <vector>

#include "SslMessage.h"

class SslCommand : public SslMessage {
public:
    enum Command : unsigned short {
        Disconnect = 1,
    };

    SslCommand(Command code, const std::string& bytes);
    SslCommand(Command code, const std::vector<unsigned char>& bytes);
    SslCommand(Command code, const unsigned char* bytes, unsigned short length);
    SslCommand(const SslCommand& other);
    SslCommand& operator=(const SslCommand& other);
    ~SslCommand() override;

    bool CheckInited() const override;
    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    void PackMessage(Binary& b) const override;
    bool UnPackMessage(Binary& b) override;

    static BaseMessage* CreateAndUnPack(Binary& b);
    static bool inited;

    unsigned short commandCode = 0;
};
