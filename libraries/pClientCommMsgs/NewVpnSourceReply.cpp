/*
 * Answers a source name change with the name and a yes or no. It builds on the plain base message,
 * so there is no signer to check and no certificate is involved. The name comes before the flag in
 * both packing and unpacking. Decoding reports failure as true, which CreateAndUnPack turns into
 * nullptr.
 */
#include "NewVpnSourceReply.h"

#include "Log.h"

bool NewVpnSourceReply::inited = false;

NewVpnSourceReply::NewVpnSourceReply(const SecureName& newSource, bool accepted)
    : BaseMessage(mtype::NewVpnSourceReply), mNewSource(newSource), mAcceptedFlg(accepted) {}

// Leaves the flag at its default of false, so an undecoded reply reads as not accepted.
NewVpnSourceReply::NewVpnSourceReply() : BaseMessage(mtype::NewVpnSourceReply) {}

NewVpnSourceReply::NewVpnSourceReply(const NewVpnSourceReply& other) = default;

NewVpnSourceReply& NewVpnSourceReply::operator=(const NewVpnSourceReply& other) {
    if (this == &other) return *this;
    // Brings over the base's own fields, which the two member assignments below do not cover.
    BaseMessage::operator=(other);
    mNewSource = other.mNewSource;
    mAcceptedFlg = other.mAcceptedFlg;
    return *this;
}

NewVpnSourceReply::~NewVpnSourceReply() = default;

bool NewVpnSourceReply::CheckInited() const { return inited; }

void NewVpnSourceReply::DebugPrint(std::ostream& os, const std::string& prefix) const {
    BaseMessage::DebugPrint(os, prefix);
    os << prefix << "<< class NewVpnSourceReply >>\n";
    os << prefix << "mNewSource =   " << static_cast<const std::string&>(mNewSource) << "\n";
    os << prefix << "mAcceptedFlg = " << mAcceptedFlg << "\n";
}

void NewVpnSourceReply::PackMessage(Binary& b) const {
    BaseMessage::PackMessage(b);
    b.WriteString(mNewSource);
    b.WriteBool(mAcceptedFlg);
}

bool NewVpnSourceReply::UnPackMessage(Binary& b) {
    try {
        // The base call shares the try block, so an exception from the header is handled like one
        // from the fields.
        if (BaseMessage::UnPackMessage(b)) return true;
        std::string name;
        b.ReadString(name);
        mNewSource = SecureName(name);
        // The name is already stored when this read runs; if it throws, the object is part old,
        // part new and must not be used.
        b.ReadBool(mAcceptedFlg);
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Caught Binary Exception in NewVpnSourceReply::UnPackMessage");
        return true;
    }
    if (b.GetError()) {
        logger.Write(Log::ERR, "NewVpnSourceReply::UnPackMessage Binary Error");
        return true;
    }
    return false;
}

// The caller owns the returned object and must handle nullptr, the result for a message that
// cannot be decoded.
BaseMessage* NewVpnSourceReply::CreateAndUnPack(Binary& b) {
    auto* message = new NewVpnSourceReply();
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
