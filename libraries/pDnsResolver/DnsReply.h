#pragma once
// A DNS reply: the query part (header and questions) and the answer section. Authority and
// additional records are not read.

#include <ostream>
#include <string>
#include <vector>

#include "DnsQuery.h"
#include "QueryAnswer.h"

class DnsReply : public DnsQuery {
public:
    DnsReply();
    DnsReply(const DnsReply& other);
    DnsReply& operator=(const DnsReply& other);
    ~DnsReply() override;

    // The query part, then as many answers as the answer count says. The bytes read, or -1 at
    // the first part that cannot be read; answers read before that stay.
    int UnpackData(const char* data, unsigned long length);

    // Every answer whose owner name is exactly name (case-sensitive), in the reply's order;
    // true when there was at least one.
    bool GetAnswer(const std::string& name, std::vector<QueryAnswer>& out) const;
    const std::vector<QueryAnswer>& GetAnswers() const { return mAnswers; }

    void DebugPrint(std::ostream& os, const std::string& prefix) const;

private:
    std::vector<QueryAnswer> mAnswers;
};
