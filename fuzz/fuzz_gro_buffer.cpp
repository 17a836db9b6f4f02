// A buffer that a socket with UDP_GRO received, as the batch reader cuts it: the input is a
// control area (2-byte length, then that many bytes, as the kernel might lay out its control
// messages), then the buffer's bytes.
//
// Invariant: the datagrams cut from the buffer are, in order, the buffer's bytes with nothing
// lost, repeated or read past its end; all but the last are exactly the size the control message
// gave, the last is no longer; a buffer that names no usable size (none, 0, at least the
// buffer's length, a malformed control message) is one datagram.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "UdpBatch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    std::size_t controlLength = static_cast<std::size_t>(data[0]) << 8 | data[1];
    data += 2;
    size -= 2;
    if (controlLength > size) controlLength = size;
    // The control area in a buffer of its own, aligned as the kernel's is, and exactly as long.
    std::vector<cmsghdr> aligned(controlLength / sizeof(cmsghdr) + 1);
    std::memcpy(aligned.data(), data, controlLength);
    msghdr message{};
    message.msg_control = controlLength == 0 ? nullptr : aligned.data();
    message.msg_controllen = controlLength;
    const unsigned int segment = UdpGroSegmentSize(message);
    const std::vector<std::uint8_t> buffer(data + controlLength, data + size);

    UdpGroCursor cursor;
    cursor.Reset(buffer.size(), segment);
    std::vector<std::uint8_t> joined;
    std::size_t expected = 0;
    std::size_t offset = 0, length = 0;
    std::size_t count = 0;
    std::size_t last = 0;
    while (cursor.Next(offset, length)) {
        Check(offset == expected);
        Check(offset + length <= buffer.size());
        if (count > 0) Check(last == segment);  // every datagram but the last has the size given
        joined.insert(joined.end(), buffer.begin() + static_cast<long>(offset),
                      buffer.begin() + static_cast<long>(offset + length));
        expected = offset + length;
        last = length;
        ++count;
        Check(count <= buffer.size() + 1);
    }
    Check(count >= 1);
    Check(joined == buffer);
    if (segment == 0 || segment >= buffer.size()) Check(count == 1);
    else Check(last <= segment && last > 0);
    return 0;
}
