/*
 * Turns a data-channel key, its index and two flags into message bytes and back. Packing and
 * unpacking must keep the same field order, each after the BaseMessage part. The unpacking calls
 * return true on failure, and CreateAndUnPack turns that into a null pointer. The key bytes live
 * in one vector, which is wiped before it is replaced and when the object goes.
 */
#include "SessionSecret.h"

#include <openssl/crypto.h>

bool SessionSecret::inited = false;

SessionSecret::SessionSecret(const unsigned char* secret, unsigned short length, unsigned short index)
    : BaseMessage(mtype::SessionSecret), cypherIndex(index) {
    // A null pointer counts as no secret whatever the length says: null with length 16 leaves
    // secretLength at 0, since it is taken from the bytes stored.
    if (secret != nullptr && length > 0) mSecret.assign(secret, secret + length);
    secretLength = static_cast<unsigned short>(mSecret.size());
}

SessionSecret::SessionSecret(const std::string& secret, unsigned short index)
    : SessionSecret(reinterpret_cast<const unsigned char*>(secret.data()), static_cast<unsigned short>(secret.size()),
                    index) {}

SessionSecret::SessionSecret(const std::vector<unsigned char>& secret, unsigned short index)
    : SessionSecret(secret.data(), static_cast<unsigned short>(secret.size()), index) {}

SessionSecret::SessionSecret(const SessionSecret& other) = default;

SessionSecret& SessionSecret::operator=(const SessionSecret& other) {
    // Without this check, assigning a message to itself would wipe the very secret about to be
    // copied.
    if (this == &other) return *this;
    BaseMessage::operator=(other);
    Wipe();
    mSecret = other.mSecret;
    cypherIndex = other.cypherIndex;
    secretLength = other.secretLength;
    InsertIVAtFront = other.InsertIVAtFront;
    SendAck = other.SendAck;
    return *this;
}

SessionSecret::~SessionSecret() { Wipe(); }

void SessionSecret::Wipe() {
    // Overwriting has to come before clear(), which only sets the size to 0 and leaves the bytes
    // in the buffer.
    if (!mSecret.empty()) OPENSSL_cleanse(mSecret.data(), mSecret.size());
    mSecret.clear();
}

bool SessionSecret::CheckInited() const { return inited; }

void SessionSecret::DebugPrint(std::ostream& os, const std::string& prefix) const {
    BaseMessage::DebugPrint(os, prefix);
    os << prefix << "SessionSecret:\n";
    os << prefix << "cypherIndex =      " << cypherIndex << "\n";
    os << prefix << "secretLength =     " << secretLength << "\n";
    os << prefix << "InsertIVAtFront =  " << (InsertIVAtFront ? "true" : "false") << "\n";
    os << prefix << "SendAck =          " << (SendAck ? "true" : "false") << "\n";
    // A key is never shown.
    os << prefix << "secret = " << mSecret.size() << " bytes, not shown\n";
}

void SessionSecret::PackMessage(Binary& b) const {
    BaseMessage::PackMessage(b);
    b.WriteUShort(cypherIndex);
    // The length comes from the vector, not from the public secretLength, so it matches the bytes
    // that follow even if that field was changed.
    b.WriteUShort(static_cast<unsigned short>(mSecret.size()));
    if (!mSecret.empty()) b.WriteBytes(mSecret.data(), static_cast<unsigned int>(mSecret.size()), false);
    b.WriteBool(InsertIVAtFront);
    b.WriteBool(SendAck);
}

bool SessionSecret::UnPackMessage(Binary& b) {
    try {
        if (BaseMessage::UnPackMessage(b)) return true;
        b.ReadUShort(cypherIndex);
        b.ReadUShort(secretLength);
        // A claimed length of 40 with 10 bytes left is refused here, before the held secret is
        // touched.
        if (b.ReadAvail() < secretLength) {
            logger.Write(Log::ERR, "SessionSecret::UnPackMessage binary exception");
            return true;
        }
        // Wiped first because resize() may move to a new buffer and free the old one with the key
        // still in it.
        Wipe();
        mSecret.resize(secretLength);
        if (secretLength > 0) b.ReadBytes(mSecret.data(), secretLength);
        // Older senders stop after the secret: no front flag, no acknowledgement.
        InsertIVAtFront = false;
        SendAck = false;
        if (b.ReadAvail() > 0) b.ReadBool(InsertIVAtFront);
        if (b.ReadAvail() > 0) b.ReadBool(SendAck);
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Caught Binary Exception in SessionSecret::UnPackMessage");
        return true;
    }
    return b.GetError();
}

BaseMessage* SessionSecret::CreateAndUnPack(Binary& b) {
    auto* message = new SessionSecret(nullptr, 0, 0);
    // True means failure; the delete then also wipes a secret already read. On success the caller
    // owns the message.
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
