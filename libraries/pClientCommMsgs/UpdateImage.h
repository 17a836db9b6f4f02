#pragma once

// UpdateImage (type 81, base UpdateMessage), connect server to client: a user's avatar image.
//
// Packed after the UpdateMessage part: mUserName (string; not sent by senders of minor version
// 1, whose image belongs to the sender's own user), mFileExtension (string), mImage (u32 size
// and the whole inner block), mUseDefaultImage (bool; absent: false).

#include <ostream>
#include <string>

#include "Binary.h"
#include "UpdateMessage.h"

class UpdateImage : public UpdateMessage {
public:
    static constexpr unsigned short kFirstVersionWithUserName = 2;

    UpdateImage();
    UpdateImage(const UpdateImage& other);
    UpdateImage& operator=(const UpdateImage& other);
    ~UpdateImage() override;

    bool CheckInited() const override;
    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    void PackMessage(Binary& b) const override;
    bool UnPackMessage(Binary& b) override;

    static BaseMessage* CreateAndUnPack(Binary& b);
    static bool inited;

    std::string mUserName;
    std::string mFileExtension;
    Binary mImage;
    bool mUseDefaultImage = false;
};
