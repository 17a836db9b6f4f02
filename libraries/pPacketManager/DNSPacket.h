#pragma once
// DNS messages (RFC 1035) as the packet interceptor and the DNS capture build and read them.

#include <string>

class Binary;

class DNSPacket {
public:
    static constexpr unsigned short kTypeA = 1;
    static constexpr unsigned short kClassIN = 1;
    static constexpr unsigned int kMaxLabelLength = 63;
    static constexpr unsigned int kMaxNameLength = 255;  // wire form, final zero byte included

    // Appends one query for name (type qtype, class IN) to out, in network byte order: a random
    // id, flags 0 (no recursion asked), one question and no other records. The name is written
    // as its dot-separated labels; a trailing dot is allowed. Returns false, writing nothing,
    // when the name has an empty or over-long label or is too long for the wire.
    static bool MakeAQuery(const std::string& name, unsigned short qtype, Binary& out);
};
