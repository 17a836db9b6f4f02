/*
 * Reads a DNS reply: the base class takes the header and questions, and the answer records follow
 * from the offset and name map it leaves. The authority and additional sections are not read.
 */
#include "DnsReply.h"

DnsReply::DnsReply() = default;
DnsReply::DnsReply(const DnsReply& other) = default;
DnsReply& DnsReply::operator=(const DnsReply& other) = default;
DnsReply::~DnsReply() = default;

int DnsReply::UnpackData(const char* data, unsigned long length) {
    mAnswers.clear();
    if (DnsQuery::UnpackData(data, length) < 0)
        return -1;
    const uint16_t size = static_cast<uint16_t>(length);
    // The count says what the sender claims; each record must still be there to be read.
    for (unsigned int i = 0; i < GetAnswerCount(); ++i) {
        QueryAnswer answer;
        const int read = answer.UnpackData(data, size, mOffset, mNameMap);
        if (read < 0)
            return -1;
        mOffset = static_cast<uint16_t>(mOffset + read);
        mAnswers.push_back(std::move(answer));
    }
    return mOffset;
}

// Collects every record whose name equals `name` exactly, letter case included, in message order.
// out is emptied first, so a false result means it is empty.
bool DnsReply::GetAnswer(const std::string& name, std::vector<QueryAnswer>& out) const {
    out.clear();
    for (const auto& answer : mAnswers)
        if (answer.mQName == name)
            out.push_back(answer);
    return !out.empty();
}

void DnsReply::DebugPrint(std::ostream& os, const std::string& prefix) const {
    os << prefix << "DnsReply:\n";
    DnsQuery::DebugPrint(os, prefix + "  ");
    for (const auto& answer : mAnswers)
        answer.DebugPrint(os, prefix + "  ");
}
