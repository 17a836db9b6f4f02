/*
 * Translates between dotted names and the DNS wire form, where a length byte precedes each label
 * and a zero byte ends the name. PackData writes a question without compression; UnpackData reads
 * one, leaving the name to the static UnpackName, which resource records use as well. The NameMap
 * handed through the calls ties the names of one message together: labels are stored under their
 * offsets, and a later pointer to such an offset takes the text from there. A map must therefore
 * not be carried over to another message.
 */
#include "QueryName.h"

#include <iomanip>
#include <utility>
#include <vector>

namespace {

uint16_t ReadU16(const char* p) {
    return static_cast<uint16_t>((static_cast<uint8_t>(p[0]) << 8) | static_cast<uint8_t>(p[1]));
}

void WriteU16(char* p, uint16_t v) {
    p[0] = static_cast<char>(v >> 8);
    p[1] = static_cast<char>(v & 0xFF);
}

// Names from a reply end up in the settings store and in host-name lookups: nothing but the
// characters of host names, service labels and classless reverse zones is taken.
bool IsNameCharacter(uint8_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '*' || c == '/';
}

}  // namespace

QueryName::QueryName() = default;

QueryName::QueryName(const std::string& name, uint16_t type, uint16_t qclass)
    : mQName(name), mType(type), mClass(qclass) {}

QueryName::QueryName(const QueryName& other) = default;
QueryName& QueryName::operator=(const QueryName& other) = default;
QueryName::~QueryName() = default;

int QueryName::PackData(char* out, uint16_t offset, uint16_t space) const {
    // Each dot gives way to a length byte, the first label and the end need one byte more each,
    // and type and class take 4: "a.b.c" has 5 characters and fills 11 bytes.
    if (out == nullptr || space < mQName.size() + 6)
        return -1;
    char* p = out + offset;
    unsigned int used = 0;
    size_t start = 0;
    // A final dot adds no empty label; the root name "" is the zero byte alone.
    const size_t end = (!mQName.empty() && mQName.back() == '.') ? mQName.size() - 1 : mQName.size();
    while (start < end) {
        size_t dot = mQName.find('.', start);
        if (dot == std::string::npos || dot > end)
            dot = end;
        const size_t labelLength = dot - start;
        // "a..b" ends here: after "a", start is 2 and the next dot is also at 2, so the label is
        // empty.
        if (labelLength > kMaxLabelLength || labelLength == 0)
            return -2;
        if (used + 1 + labelLength > space)
            return -1;
        p[used++] = static_cast<char>(labelLength);
        mQName.copy(p + used, labelLength, start);
        used += static_cast<unsigned int>(labelLength);
        start = dot + 1;
    }
    if (used + 1 > kMaxNameWireLength)
        return -2;
    if (used + 5 > space)
        return -1;
    p[used++] = 0;
    WriteU16(p + used, mType);
    WriteU16(p + used + 2, mClass);
    return static_cast<int>(used + 4);
}

int QueryName::UnpackName(const char* data, uint16_t length, uint16_t offset, NameMap& names,
                          std::string& out) {
    out.clear();
    if (data == nullptr)
        return -1;
    // (offset of a length byte, place in out where its label starts)
    std::vector<std::pair<uint16_t, size_t>> labels;
    unsigned int pos = offset;
    // A pointer must lead before this place: it only ever moves back, so pointers cannot loop.
    unsigned int limit = offset;
    unsigned int wireLength = 1;  // the final zero byte (or what stands for it)
    // Bytes taken at offset itself. It is fixed at the first pointer or the zero byte, as what
    // follows a jump belongs to another place in the message.
    int consumed = -1;
    for (;;) {
        if (pos >= length)
            return -1;
        const uint8_t lengthByte = static_cast<uint8_t>(data[pos]);
        if (lengthByte == 0) {
            if (consumed < 0)
                consumed = static_cast<int>(pos + 1 - offset);
            break;
        }
        if ((lengthByte & kPointerBits) == kPointerBits) {
            if (pos + 1 >= length)
                return -1;
            if (consumed < 0)
                consumed = static_cast<int>(pos + 2 - offset);
            const uint16_t target = ReadU16(data + pos) & kPointerOffsetMask;
            // For a name at 12 made of "a" and then a pointer to 12, limit is 12, so the pointer
            // is refused instead of reading "a" again and again.
            if (target >= limit)
                return -1;
            const auto known = names.find(target);
            if (known != names.end()) {
                // The rest of the name, as read earlier in this message.
                if (!known->second.empty()) {
                    // The stored text stands for its own length plus one byte: "a.b.c" is 5
                    // characters but 6 bytes of labels. The final zero is in wireLength already.
                    wireLength += static_cast<unsigned int>(known->second.size()) + 1;
                    if (wireLength > kMaxNameWireLength)
                        return -1;
                    if (!out.empty())
                        out += '.';
                    out += known->second;
                }
                break;
            }
            limit = target;
            pos = target;
            continue;
        }
        if (lengthByte > kMaxLabelLength)
            return -1;  // the label types 01 and 10 are reserved
        if (pos + 1 + lengthByte > length)
            return -1;
        wireLength += 1u + lengthByte;
        if (wireLength > kMaxNameWireLength)
            return -1;
        if (!out.empty())
            out += '.';
        labels.emplace_back(static_cast<uint16_t>(pos), out.size());
        for (unsigned int i = 0; i < lengthByte; ++i) {
            const uint8_t c = static_cast<uint8_t>(data[pos + 1 + i]);
            // A dot is refused too, as in the joined text it would look like a label boundary.
            if (!IsNameCharacter(c))
                return -1;
            out += static_cast<char>(c);
        }
        pos += 1u + lengthByte;
    }
    for (const auto& [at, from] : labels)
        names.emplace(at, out.substr(from));
    return consumed;
}

int QueryName::UnpackData(const char* data, uint16_t length, uint16_t offset, NameMap& names) {
    const int nameLength = UnpackName(data, length, offset, names, mQName);
    if (nameLength < 0)
        return -1;
    const unsigned int fixed = offset + static_cast<unsigned int>(nameLength);
    if (fixed + 4 > length)
        return -1;
    mType = ReadU16(data + fixed);
    mClass = ReadU16(data + fixed + 2);
    // Counted from offset, so adding it to offset gives the place right after this question.
    return nameLength + 4;
}

void QueryName::DebugPrint(std::ostream& os, const std::string& prefix) const {
    os << prefix << "QueryName:\n";
    os << prefix << std::left << std::setw(28) << "  mQName:" << mQName << "\n";
    os << prefix << std::left << std::setw(28) << "  mType:" << mType << "\n";
    os << prefix << std::left << std::setw(28) << "  mClass:" << mClass << "\n";
}
