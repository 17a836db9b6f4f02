/*
 * Encodes and decodes a user's image with its file extension and a flag for the default image.
 * PackMessage writes one layout, while UnPackMessage also accepts two older forms: one without the
 * user name, recognised by the buffer's version, and one that ends after the image, recognised by
 * no bytes being left.
 */
#include "UpdateImage.h"

#include "Log.h"
#include "SecureName.h"

bool UpdateImage::inited = false;

UpdateImage::UpdateImage() : UpdateMessage(mtype::UpdateImage, DomainName()) {}

UpdateImage::UpdateImage(const UpdateImage& other) = default;

UpdateImage& UpdateImage::operator=(const UpdateImage& other) {
    if (this == &other) return *this;
    UpdateMessage::operator=(other);
    mUserName = other.mUserName;
    mFileExtension = other.mFileExtension;
    mImage = other.mImage;
    mUseDefaultImage = other.mUseDefaultImage;
    return *this;
}

UpdateImage::~UpdateImage() = default;

bool UpdateImage::CheckInited() const { return inited; }

void UpdateImage::DebugPrint(std::ostream& os, const std::string& prefix) const {
    UpdateMessage::DebugPrint(os, prefix);
    os << prefix << "mUserName = " << mUserName << "\n";
    os << prefix << "mFileExtension = " << mFileExtension << "\n";
}

void UpdateImage::PackMessage(Binary& b) const {
    UpdateMessage::PackMessage(b);
    b.WriteString(mUserName);
    b.WriteString(mFileExtension);
    b.WriteBinary(mImage);
    b.WriteBool(mUseDefaultImage);
}

bool UpdateImage::UnPackMessage(Binary& b) {
    try {
        if (UpdateMessage::UnPackMessage(b)) return true;
        // Version 1 data has no name field, so reading one would consume the file extension
        // instead. The name then comes from the inherited sender name, which is why the base part
        // has to be decoded first.
        if (b.GetVersion() >= kFirstVersionWithUserName)
            b.ReadString(mUserName);
        else
            mUserName = SecureName(senderCommonName).GetFullUserName();
        b.ReadString(mFileExtension);
        b.ReadBinary(mImage);
        // Reset before the optional read, so a reused message does not keep an earlier true when
        // the flag is absent.
        mUseDefaultImage = false;
        if (b.ReadAvail() > 0) b.ReadBool(mUseDefaultImage);
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Caught Binary Exception in UpdateImage::UnPackMessage");
        return true;
    }
    if (b.GetError()) {
        logger.Write(Log::ERR, "UpdateImage::UnPackMessage binary exception");
        return true;
    }
    return false;
}

BaseMessage* UpdateImage::CreateAndUnPack(Binary& b) {
    auto* message = new UpdateImage();
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
