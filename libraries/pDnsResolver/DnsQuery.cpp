/*
 * Builds DNS questions, writes them as wire bytes, reads them back and decides whether a reply
 * belongs to a query. The header is kept in wire form and reached through Field and SetField,
 * while the questions live in a vector, so the question count in the header has to be kept in step
 * with it. Packing and unpacking move mOffset past the header and then past each question; after
 * UnpackData it marks where the next section starts.
 */
#include "DnsQuery.h"

#include <openssl/rand.h>
#include <strings.h>

#include <cstring>

#include "OsUtils.h"

DnsQuery::DnsQuery() { Init(); }

DnsQuery::DnsQuery(const DnsQuery& other) = default;
DnsQuery& DnsQuery::operator=(const DnsQuery& other) = default;
DnsQuery::~DnsQuery() = default;

void DnsQuery::Init() {
    unsigned char id[2];
    if (RAND_bytes(id, sizeof id) != 1)
        OsUtils::Random(id, sizeof id);  // the kernel's generator, which never fails
    mHeader[0] = id[0];
    mHeader[1] = id[1];
    SetField(1, kFlagRecursionDesired);
}

uint16_t DnsQuery::Field(unsigned int index) const {
    // Header fields are 16 bits, high byte first: index 2, the question count, is bytes 4 and 5.
    return static_cast<uint16_t>((mHeader[2 * index] << 8) | mHeader[2 * index + 1]);
}

void DnsQuery::SetField(unsigned int index, uint16_t value) {
    mHeader[2 * index] = static_cast<unsigned char>(value >> 8);
    mHeader[2 * index + 1] = static_cast<unsigned char>(value & 0xFF);
}

void DnsQuery::MakeQuery(const std::string& name, uint16_t type) {
    // Replaces any earlier question, so the count is always set to 1 along with it.
    mQuestions.assign(1, QueryName(name, type, kClassIn));
    SetField(2, 1);
}

void DnsQuery::MakeAQuery(const std::string& name) { MakeQuery(name, 1); }
void DnsQuery::MakePtrQuery(const std::string& name) { MakeQuery(name, 12); }
void DnsQuery::MakeSrvQuery(const std::string& name) { MakeQuery(name, 33); }

int DnsQuery::PackData(char* out, unsigned long length) const {
    if (out == nullptr || length < kHeaderLength)
        return -1;
    // The cap keeps limit - mOffset within 16 bits: a length of 70000 becomes 65535, which leaves
    // 65523 after the header.
    const unsigned long limit = length < kMaxMessageLength ? length : kMaxMessageLength;
    std::memcpy(out, mHeader, kHeaderLength);
    mOffset = kHeaderLength;
    for (const auto& question : mQuestions) {
        const int written = question.PackData(out, mOffset, static_cast<uint16_t>(limit - mOffset));
        if (written < 0)
            return written;
        mOffset = static_cast<uint16_t>(mOffset + written);
    }
    return mOffset;
}

int DnsQuery::UnpackData(const char* data, unsigned long length) {
    mQuestions.clear();
    mNameMap.clear();
    mOffset = 0;
    if (data == nullptr || length < kHeaderLength || length > kMaxMessageLength)
        return -1;
    std::memcpy(mHeader, data, kHeaderLength);
    mOffset = kHeaderLength;
    const uint16_t size = static_cast<uint16_t>(length);
    // The count is the sender's claim, so each question must really be read. On failure the new
    // header and the questions read so far remain; callers must go by the return value.
    for (unsigned int i = 0; i < GetQuestionCount(); ++i) {
        QueryName question;
        const int read = question.UnpackData(data, size, mOffset, mNameMap);
        if (read < 0)
            return -1;
        mOffset = static_cast<uint16_t>(mOffset + read);
        mQuestions.push_back(std::move(question));
    }
    return mOffset;
}

bool DnsQuery::IsReplyTo(const DnsQuery& query) const {
    if (GetId() != query.GetId() || (GetFlags() & kFlagResponse) == 0 ||
        (GetFlags() & kOpcodeMask) != (query.GetFlags() & kOpcodeMask))
        return false;
    if (mQuestions.size() != query.mQuestions.size() || GetQuestionCount() != query.GetQuestionCount())
        return false;
    for (size_t i = 0; i < mQuestions.size(); ++i) {
        const QueryName& mine = mQuestions[i];
        const QueryName& asked = query.mQuestions[i];
        std::string askedName = asked.mQName;
        // A query may be made with a closing dot, "host.example.", and still match "host.example"
        // in the reply.
        if (!askedName.empty() && askedName.back() == '.')
            askedName.pop_back();
        if (mine.mType != asked.mType || mine.mClass != asked.mClass ||
            mine.mQName.size() != askedName.size() ||
            strncasecmp(mine.mQName.c_str(), askedName.c_str(), askedName.size()) != 0)
            return false;
    }
    return true;
}

void DnsQuery::DebugPrint(std::ostream& os, const std::string& prefix) const {
    os << prefix << "DnsQuery:\n";
    for (const auto& question : mQuestions)
        question.DebugPrint(os, prefix + "  ");
}
