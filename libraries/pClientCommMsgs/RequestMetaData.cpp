/*
 * Encodes and decodes a list of requested file names that follows the sender's name. Reading
 * mirrors writing field by field, so both must change together. Decoding returns true on failure,
 * and CreateAndUnPack answers that with nullptr.
 */
#include "RequestMetaData.h"

#include "Log.h"

bool RequestMetaData::inited = false;

RequestMetaData::RequestMetaData() : NamedSender(mtype::RequestMetaData, "") {}

RequestMetaData::RequestMetaData(const RequestMetaData& other) = default;

// A new member needs its own line here, since only the copy constructor is defaulted.
RequestMetaData& RequestMetaData::operator=(const RequestMetaData& other) {
    if (this == &other) return *this;
    NamedSender::operator=(other);
    filenames = other.filenames;
    mTrailingFlag = other.mTrailingFlag;
    mTrailingText = other.mTrailingText;
    return *this;
}

RequestMetaData::~RequestMetaData() = default;

bool RequestMetaData::CheckInited() const { return inited; }

void RequestMetaData::DebugPrint(std::ostream& os, const std::string& prefix) const {
    NamedSender::DebugPrint(os, prefix);
    os << prefix << "<< class RequestMeta >>\n";
    for (std::size_t i = 0; i < filenames.size(); ++i) {
        os << prefix << "request[" << i << "]:\n";
        os << prefix << "  filename =  " << filenames[i] << "\n";
    }
}

void RequestMetaData::PackMessage(Binary& b) const {
    NamedSender::PackMessage(b);
    // The 16-bit count limits the list to 65535 names; beyond that it would no longer match the
    // names written after it.
    b.WriteUShort(static_cast<unsigned short>(filenames.size()));
    for (const std::string& name : filenames) b.WriteString(name);
    b.WriteBool(mTrailingFlag);
    b.WriteString(mTrailingText);
}

bool RequestMetaData::UnPackMessage(Binary& b) {
    try {
        if (NamedSender::UnPackMessage(b)) return true;
        unsigned short count = 0;
        b.ReadUShort(count);
        filenames.clear();
        // A recorded read error ends the loop early, so a large count in a short message does not
        // fill the list with empty names.
        for (unsigned short i = 0; i < count && !b.GetError(); ++i) {
            std::string name;
            b.ReadString(name);
            filenames.push_back(name);
        }
        // The trailing pair is mandatory: there is no check for remaining bytes and no default.
        b.ReadBool(mTrailingFlag);
        b.ReadString(mTrailingText);
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Caught Binary Exception in RequestMetaData::UnPackMessage");
        return true;
    }
    // Covers read errors that the buffer records without throwing.
    if (b.GetError()) {
        logger.Write(Log::ERR, "RequestMetaData::UnPackMessage binary exception");
        return true;
    }
    return false;
}

// The caller takes ownership of a decoded message.
BaseMessage* RequestMetaData::CreateAndUnPack(Binary& b) {
    auto* message = new RequestMetaData();
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
