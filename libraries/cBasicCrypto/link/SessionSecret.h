#pragma once
// SessionSecret (type SessionSecret): one data-channel key sent to the peer of a secure link,
// inside TLS or inside a cipher record. After the MessageHeader:
//   u16 cypherIndex | u16 secretLength | secretLength bytes | bool InsertIVAtFront | bool SendAck
// The secret bytes are a CryptoEngine session-secret pack (u16 key bits, u16 key length, key).
// A sender that stops after the secret is read with both bools false.
//
// The secret is wiped from memory when the message goes and is never printed.

#include <string>
#include <vector>

#include "BaseMessage.h"

class SessionSecret : public BaseMessage {
public:
    // Each copies the bytes; the length is cut to 16 bits. Both bools are true.
    SessionSecret(const std::string& secret, unsigned short index);
    SessionSecret(const std::vector<unsigned char>& secret, unsigned short index);
    SessionSecret(const unsigned char* secret, unsigned short length, unsigned short index);
    SessionSecret(const SessionSecret& other);
    SessionSecret& operator=(const SessionSecret& other);
    ~SessionSecret() override;

    bool CheckInited() const override;
    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    void PackMessage(Binary& b) const override;
    bool UnPackMessage(Binary& b) override;

    static BaseMessage* CreateAndUnPack(Binary& b);
    static bool inited;

    const std::vector<unsigned char>& GetSecret() const { return mSecret; }

    unsigned short cypherIndex = 0;
    unsigned short secretLength = 0;
    bool InsertIVAtFront = true;
    bool SendAck = true;

private:
    void Wipe();
    std::vector<unsigned char> mSecret;
};
