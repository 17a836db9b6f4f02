#include "DNSPacket.h"

#include <vector>

#include "Binary.h"
#include "OsUtils.h"

namespace {

void PutU16(std::vector<unsigned char>& bytes, unsigned short v) {
    bytes.push_back(static_cast<unsigned char>(v >> 8));
    bytes.push_back(static_cast<unsigned char>(v & 0xff));
}

}  // namespace

bool DNSPacket::MakeAQuery(const std::string& name, unsigned short qtype, Binary& out) {
    std::vector<unsigned char> labels;
    std::string text = name;
    if (!text.empty() && text.back() == '.') text.pop_back();
    size_t start = 0;
    while (!text.empty()) {
        size_t dot = text.find('.', start);
        size_t end = dot == std::string::npos ? text.size() : dot;
        size_t length = end - start;
        if (length == 0 || length > kMaxLabelLength) return false;
        labels.push_back(static_cast<unsigned char>(length));
        labels.insert(labels.end(), text.begin() + static_cast<long>(start),
                      text.begin() + static_cast<long>(end));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    labels.push_back(0);
    if (labels.size() > kMaxNameLength) return false;

    unsigned char id[2];
    OsUtils::Random(id, sizeof id);
    std::vector<unsigned char> message;
    message.reserve(12 + labels.size() + 4);
    message.push_back(id[0]);
    message.push_back(id[1]);
    PutU16(message, 0);  // flags: a standard query, recursion not requested
    PutU16(message, 1);  // questions
    PutU16(message, 0);  // answers
    PutU16(message, 0);  // authority records
    PutU16(message, 0);  // additional records
    message.insert(message.end(), labels.begin(), labels.end());
    PutU16(message, qtype);
    PutU16(message, kClassIN);
    // Raw bytes, kept out of the buffer's CSV debugging form.
    out.WriteBytes(message.data(), static_cast<unsigned int>(message.size()), false);
    return true;
}
