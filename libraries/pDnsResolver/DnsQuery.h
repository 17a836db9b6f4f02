#pragma once
// A DNS message's header and questions (RFC 1035 section 4.1.1), as the stub resolver writes
// its queries and reads the first part of a reply.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "QueryName.h"

class DnsQuery {
public:
    static constexpr unsigned int kHeaderLength = 12;
    // The largest message read or written (u16 offsets).
    static constexpr unsigned long kMaxMessageLength = 0xFFFF;
    static constexpr uint16_t kFlagResponse = 0x8000;
    static constexpr uint16_t kOpcodeMask = 0x7800;
    static constexpr uint16_t kFlagRecursionDesired = 0x0100;
    static constexpr uint16_t kResponseCodeMask = 0x000F;
    static constexpr uint16_t kClassIn = 1;

    // An empty header and no questions, then Init().
    DnsQuery();
    DnsQuery(const DnsQuery& other);
    DnsQuery& operator=(const DnsQuery& other);
    // A fresh random id (from the OpenSSL generator, so that nobody off the path can guess it)
    // and only recursion desired in the flags.
    virtual void Init();
    virtual ~DnsQuery();

    // One question for the name, of type A (1), PTR (12) or SRV (33), class IN.
    void MakeAQuery(const std::string& name);
    void MakePtrQuery(const std::string& name);
    void MakeSrvQuery(const std::string& name);

    // Header and questions into out. The bytes written; negative for a null buffer, a length
    // below 12 or a question that does not fit or is not a valid name.
    int PackData(char* out, unsigned long length) const;
    // Header and questions from the `length` message bytes (questions and the name map are
    // replaced). The bytes read, or -1.
    int UnpackData(const char* data, unsigned long length);

    // Whether this message, read as a reply, answers the query: the same id, the response flag
    // set, the query's opcode, and the query's questions (names compared without regard to
    // letter case, types and classes equal). The response code is read separately.
    bool IsReplyTo(const DnsQuery& query) const;

    uint16_t GetId() const { return Field(0); }
    uint16_t GetFlags() const { return Field(1); }
    uint16_t GetQuestionCount() const { return Field(2); }
    uint16_t GetAnswerCount() const { return Field(3); }
    uint16_t GetResponseCode() const { return GetFlags() & kResponseCodeMask; }
    const std::vector<QueryName>& GetQuestions() const { return mQuestions; }

    void DebugPrint(std::ostream& os, const std::string& prefix) const;

protected:
    uint16_t Field(unsigned int index) const;
    void SetField(unsigned int index, uint16_t value);
    void MakeQuery(const std::string& name, uint16_t type);

    // The header as on the wire: id, flags, question, answer, authority, additional counts.
    unsigned char mHeader[kHeaderLength] = {};
    std::vector<QueryName> mQuestions;
    QueryName::NameMap mNameMap;
    // Message bytes written or read so far.
    mutable uint16_t mOffset = 0;
};
