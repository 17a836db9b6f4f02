/*
 * Encodes and decodes a request for images, given as a list of type and file name pairs after the
 * sender's name. The fields have no tags, so PackMessage and UnPackMessage must keep the same
 * order and widths. Decoding returns true on failure, which CreateAndUnPack translates into
 * nullptr.
 */
#include "RequestImages.h"

#include "Log.h"

bool RequestImages::inited = false;

// The sender name starts empty and is meant to be filled by decoding or by the caller.
RequestImages::RequestImages() : NamedSender(mtype::RequestImages, "") {}

RequestImages::RequestImages(const std::string& senderName, bool peerRequest,
                             const std::vector<std::pair<std::string, std::string>>& iconList)
    : NamedSender(mtype::RequestImages, senderName), isPeerRequest(peerRequest), icons(iconList) {}

RequestImages::RequestImages(const RequestImages& other) = default;

// Members are copied one by one, so a new one must be added here too.
RequestImages& RequestImages::operator=(const RequestImages& other) {
    if (this == &other) return *this;
    NamedSender::operator=(other);
    isPeerRequest = other.isPeerRequest;
    icons = other.icons;
    mTrailingFlag = other.mTrailingFlag;
    mTrailingText = other.mTrailingText;
    return *this;
}

RequestImages::~RequestImages() = default;

bool RequestImages::CheckInited() const { return inited; }

// The trailing flag and text are left out of the output, though they are packed.
void RequestImages::DebugPrint(std::ostream& os, const std::string& prefix) const {
    NamedSender::DebugPrint(os, prefix);
    os << prefix << "isPeerRequest: " << (isPeerRequest ? "true" : "false") << "\n";
    for (std::size_t i = 0; i < icons.size(); ++i) {
        os << prefix << "icon[" << i << "]:\n";
        os << prefix << "  type =      " << icons[i].first << "\n";
        os << prefix << "  filename =  " << icons[i].second << "\n";
    }
}

void RequestImages::PackMessage(Binary& b) const {
    NamedSender::PackMessage(b);
    // This flag takes 16 bits on the wire, while mTrailingFlag below goes through WriteBool; the
    // two are not interchangeable.
    b.WriteUShort(isPeerRequest ? 1 : 0);
    // The count is 16 bits, so at most 65535 icons can be described correctly.
    b.WriteUShort(static_cast<unsigned short>(icons.size()));
    for (const auto& [type, filename] : icons) {
        b.WriteString(type);
        b.WriteString(filename);
    }
    b.WriteBool(mTrailingFlag);
    b.WriteString(mTrailingText);
}

bool RequestImages::UnPackMessage(Binary& b) {
    try {
        if (NamedSender::UnPackMessage(b)) return true;
        unsigned short flag = 0;
        b.ReadUShort(flag);
        isPeerRequest = flag != 0;
        unsigned short n = 0;
        b.ReadUShort(n);
        // Decoding into a reused object would otherwise append to the icons of the previous
        // message.
        icons.clear();
        for (unsigned short i = 0; i < n; ++i) {
            std::string type;
            std::string filename;
            b.ReadString(type);
            b.ReadString(filename);
            icons.emplace_back(type, filename);
        }
        // Both trailing fields are read without asking whether bytes remain, so a sender has to
        // include them even when they are false and empty.
        b.ReadBool(mTrailingFlag);
        b.ReadString(mTrailingText);
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Caught Binary Exception in RequestImages::UnPackMessage");
        return true;
    }
    if (b.GetError()) {
        logger.Write(Log::ERR, "RequestImages::UnPackMessage binary exception");
        return true;
    }
    return false;
}

// On success the caller owns the message and has to delete it.
BaseMessage* RequestImages::CreateAndUnPack(Binary& b) {
    auto* message = new RequestImages();
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
