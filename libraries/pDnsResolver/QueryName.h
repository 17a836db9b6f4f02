#pragma once
// One question of a DNS message: name, type and class, with the name codec shared by the
// resource records (RFC 1035 section 4.1.2 and 4.1.4).
//
// Every decoder here reads only inside the message bytes it is given and fails (a negative
// result) at the first name, label or field that would run past them.

#include <cstdint>
#include <map>
#include <ostream>
#include <string>

class QueryName {
public:
    // Offset of a label's length byte in the message -> the dotted name from that label on.
    using NameMap = std::map<uint16_t, std::string>;

    // A name on the wire holds at most 255 bytes (length bytes and the final zero included).
    static constexpr unsigned int kMaxNameWireLength = 255;
    // A label holds 1 to 63 bytes; a length byte with the two top bits set starts a pointer.
    static constexpr unsigned int kMaxLabelLength = 63;
    static constexpr uint8_t kPointerBits = 0xC0;
    static constexpr uint16_t kPointerOffsetMask = 0x3FFF;

    QueryName();
    QueryName(const std::string& name, uint16_t type, uint16_t qclass);
    QueryName(const QueryName& other);
    QueryName& operator=(const QueryName& other);
    virtual ~QueryName();

    // Writes the question at message offset `offset` of out, with `space` bytes left there. The
    // bytes written; -1 when it does not fit, -2 for a label of 64 bytes or more, an empty label
    // inside the name or a name longer than 255 bytes on the wire.
    int PackData(char* out, uint16_t offset, uint16_t space) const;
    // Reads the question at `offset` of the `length` message bytes. The bytes read, or -1.
    int UnpackData(const char* data, uint16_t length, uint16_t offset, NameMap& names);

    void DebugPrint(std::ostream& os, const std::string& prefix) const;

    // Reads the name at `offset` of the `length` message bytes into out: labels joined by dots,
    // compression pointers followed. Returns the bytes the name occupies at `offset` (up to and
    // including its zero byte or the second pointer byte), or -1. Every label read is recorded
    // in names. A pointer must lead to an earlier place than the part of the name that holds it
    // (so no chain of pointers can loop), labels may carry only host-name characters (letters,
    // digits, "-", "_", "*", "/"), and the whole name must stay within 255 bytes on the wire.
    static int UnpackName(const char* data, uint16_t length, uint16_t offset, NameMap& names,
                          std::string& out);

    std::string mQName;
    uint16_t mType = 0;
    uint16_t mClass = 0;
};
