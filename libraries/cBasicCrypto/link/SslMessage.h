#pragma once
// SslMessage (type SslMessage): a byte block carried over a secure link, most often a cipher
// record sent over UDP or a link payload. After the MessageHeader:
//   u16 length (at most 15000 on reading) | length bytes
// The object also remembers the minor version of the block it was read from (11 for a new
// message), so that the link reads the block's contents in the sender's layout.

#include <string>
#include <vector>

#include "BaseMessage.h"

class SslMessage : public BaseMessage {
public:
    static constexpr unsigned short kMaxLength = 15000;

    // Each copies the bytes; the length is cut to 16 bits.
    explicit SslMessage(const std::string& bytes);
    explicit SslMessage(const std::vector<unsigned char>& bytes);
    SslMessage(const unsigned char* bytes, unsigned short length);
    // The payload of b (its total size minus the 8-byte header).
    explicit SslMessage(const Binary& b);
    SslMessage(const SslMessage& other);
    SslMessage& operator=(const SslMessage& other);
    ~SslMessage() override;

    bool CheckInited() const override;
    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    void PackMessage(Binary& b) const override;
    bool UnPackMessage(Binary& b) override;

    static BaseMessage* CreateAndUnPack(Binary& b);
    static bool inited;

    const unsigned char* GetBytes() const { return mBytes.data(); }
    unsigned short GetLength() const { return static_cast<unsigned short>(mBytes.size()); }
    unsigned short GetVersion() const { return mVersion; }

protected:
    SslMessage(mtype::MessageType type, const unsigned char* bytes, unsigned short length);
    // The SslMessage lines of DebugPrint (without the BaseMessage lines).
    void PrintBytes(std::ostream& os, const std::string& prefix) const;

    std::vector<unsigned char> mBytes;
    unsigned short mVersion = Binary::kCurrentVersion;
};
