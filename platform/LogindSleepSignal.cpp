/*
 * Speaks just enough of the D-Bus wire protocol over a unix socket to hear from logind that the
 * machine is about to sleep or has woken. Connect authenticates, subscribes and blocks until the
 * subscription is answered; after that the socket is non-blocking and Read collects what has
 * arrived. Received bytes gather in mBuffer, and Drain cuts whole messages off its front with
 * ParseMessage. Signals that come during Connect wait in mPending for the next Read. These members
 * are shared without a lock, so calls on one object must not overlap.
 */
#include "LogindSleepSignal.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

constexpr unsigned char kLittleEndian = 'l';
constexpr unsigned char kBigEndian = 'B';
constexpr unsigned char kProtocolVersion = 1;
constexpr unsigned char kMethodCall = 1;
constexpr unsigned char kMethodReturn = 2;
constexpr unsigned char kError = 3;
constexpr unsigned char kSignal = 4;
// Four single bytes, then body length, serial and field array length: 4 + 3 * 4 = 16.
constexpr std::size_t kFixedHeader = 16;
constexpr int kAuthTimeoutSeconds = 2;
constexpr std::size_t kAuthLineMax = 512;

// Header field codes.
constexpr unsigned char kFieldPath = 1;
constexpr unsigned char kFieldInterface = 2;
constexpr unsigned char kFieldMember = 3;
constexpr unsigned char kFieldReplySerial = 5;
constexpr unsigned char kFieldDestination = 6;
constexpr unsigned char kFieldSignature = 8;

constexpr const char* kLoginPath = "/org/freedesktop/login1";
constexpr const char* kLoginInterface = "org.freedesktop.login1.Manager";
constexpr const char* kSleepMember = "PrepareForSleep";
// The bus filters by this rule, yet replies and the bus's own signals still arrive, so
// ParseMessage tests path, interface and member again.
constexpr const char* kMatchRule =
    "type='signal',sender='org.freedesktop.login1',path='/org/freedesktop/login1',"
    "interface='org.freedesktop.login1.Manager',member='PrepareForSleep'";

// Rounds up to a multiple of to, which must not be 0: Align(13, 8) is 20 / 8 * 8 = 16, and
// Align(16, 8) stays 16.
std::size_t Align(std::size_t at, std::size_t to) { return (at + to - 1) / to * to; }

// Builds one little-endian message; alignment is relative to the message start.
class Writer {
public:
    void Pad(std::size_t to) { mBytes.resize(Align(mBytes.size(), to), 0); }
    void Byte(unsigned char b) { mBytes.push_back(b); }
    void U32(uint32_t v)
    {
        Pad(4);
        for (int i = 0; i < 4; ++i)
            mBytes.push_back(static_cast<unsigned char>(v >> (8 * i)));
    }
    // The length leaves out the closing NUL, which is still written.
    void String(const std::string& s)  // 's' and 'o'
    {
        U32(static_cast<uint32_t>(s.size()));
        mBytes.insert(mBytes.end(), s.begin(), s.end());
        mBytes.push_back(0);
    }
    // Unlike String, the length is a single byte with no padding before it, so s may have at most
    // 255 characters.
    void Signature(const std::string& s)  // 'g'
    {
        mBytes.push_back(static_cast<unsigned char>(s.size()));
        mBytes.insert(mBytes.end(), s.begin(), s.end());
        mBytes.push_back(0);
    }
    // Writes one header field, a struct of a code and a variant. Structs start on a multiple of 8;
    // the code and the one-letter signature take 1 + 3 = 4 bytes, so a string's length follows
    // without padding.
    void Field(unsigned char code, char type, const std::string& value)
    {
        Pad(8);
        Byte(code);
        Signature(std::string(1, type));
        if (type == 'g')
            Signature(value);
        else
            String(value);
    }
    // Overwrites four bytes already written; at + 4 must not go past the end, as nothing is
    // checked or grown here.
    void PutU32At(std::size_t at, uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            mBytes[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(v >> (8 * i));
    }
    std::vector<unsigned char>& Bytes() { return mBytes; }

private:
    std::vector<unsigned char> mBytes;
};

// A method call to the bus itself, with at most one string argument.
std::vector<unsigned char> BusCall(unsigned int serial, const std::string& member,
                                   const std::string* argument)
{
    Writer w;
    w.Byte(kLittleEndian);
    w.Byte(kMethodCall);
    w.Byte(0);
    w.Byte(kProtocolVersion);
    w.U32(0);  // body length, set below
    w.U32(serial);
    w.U32(0);  // header field array length, set below
    // This is offset 16. The zeros written above sit at offsets 4 (body length) and 12 (field
    // array length) and are filled in at the end, once the sizes are known.
    const std::size_t fieldsStart = w.Bytes().size();
    w.Field(kFieldPath, 'o', "/org/freedesktop/DBus");
    w.Field(kFieldDestination, 's', "org.freedesktop.DBus");
    w.Field(kFieldInterface, 's', "org.freedesktop.DBus");
    w.Field(kFieldMember, 's', member);
    if (argument != nullptr)
        w.Field(kFieldSignature, 'g', "s");
    // Taken before the padding, because the field array length leaves out the padding that brings
    // the body to a multiple of 8.
    const std::size_t fieldsEnd = w.Bytes().size();
    w.Pad(8);
    const std::size_t bodyStart = w.Bytes().size();
    if (argument != nullptr)
        w.String(*argument);
    w.PutU32At(4, static_cast<uint32_t>(w.Bytes().size() - bodyStart));
    w.PutU32At(12, static_cast<uint32_t>(fieldsEnd - fieldsStart));
    return w.Bytes();
}

// Reads a message's fields with every length checked against the bytes present.
class Reader {
public:
    // Each reading method takes a limit, the offset it must not read past. The limit itself must
    // not exceed data.size(), since the methods test against it alone. After a false return the
    // position may already have moved, so the caller should give up on the message.
    Reader(std::span<const unsigned char> data, bool bigEndian) : mData(data), mBig(bigEndian) {}
    std::size_t At() const { return mAt; }
    bool Seek(std::size_t at, std::size_t limit)
    {
        if (at > limit)
            return false;
        mAt = at;
        return true;
    }
    bool Pad(std::size_t to, std::size_t limit)
    {
        const std::size_t next = Align(mAt, to);
        if (next > limit)
            return false;
        mAt = next;
        return true;
    }
    bool Byte(unsigned char& b, std::size_t limit)
    {
        if (mAt + 1 > limit)
            return false;
        b = mData[mAt++];
        return true;
    }
    bool U32(uint32_t& v, std::size_t limit)
    {
        if (!Pad(4, limit) || mAt + 4 > limit)
            return false;
        v = 0;
        // Bytes 00 00 00 01 give 1 in a big-endian message and 16777216 in a little-endian one.
        for (int i = 0; i < 4; ++i) {
            const uint32_t b = mData[mAt + static_cast<std::size_t>(i)];
            v |= mBig ? b << (8 * (3 - i)) : b << (8 * i);
        }
        mAt += 4;
        return true;
    }
    // Text of n bytes followed by a NUL.
    bool Text(std::string& s, std::size_t n, std::size_t limit)
    {
        // Testing n against limit first keeps limit - n from wrapping below zero. With limit 10
        // and n 5, a start at 4 fits exactly (4 + 5 + 1 = 10), while a start at 5 leaves no room
        // for the NUL.
        if (n > limit || mAt > limit - n || mAt + n + 1 > limit || mData[mAt + n] != 0)
            return false;
        s.assign(reinterpret_cast<const char*>(mData.data() + mAt), n);
        mAt += n + 1;
        return true;
    }
    bool String(std::string& s, std::size_t limit)
    {
        uint32_t n = 0;
        return U32(n, limit) && Text(s, n, limit);
    }
    bool Signature(std::string& s, std::size_t limit)
    {
        unsigned char n = 0;
        return Byte(n, limit) && Text(s, n, limit);
    }

private:
    std::span<const unsigned char> mData;
    bool mBig;
    std::size_t mAt = 0;
};

}  // namespace

LogindSleepSignal::~LogindSleepSignal() { Close(); }

// May be called repeatedly. Dropping the buffers keeps half a message or an old signal from
// leaking into the next connection. mSerial is left as it is, so numbering continues there.
void LogindSleepSignal::Close()
{
    if (mFd >= 0)
        ::close(mFd);
    mFd = -1;
    mBuffer.clear();
    mPending.clear();
}

std::string LogindSleepSignal::SocketPathOf(const std::string& address)
{
    // Several addresses may be given, separated by ";"; the first unix path is used.
    std::size_t start = 0;
    while (start <= address.size()) {
        std::size_t end = address.find(';', start);
        if (end == std::string::npos)
            end = address.size();
        const std::string one = address.substr(start, end - start);
        if (one.rfind("unix:", 0) == 0) {
            // The key must stand right after "unix:" (offset 5) or after a comma, so a key merely
            // ending in "path" is not taken. From "tcp:host=x;unix:path=/a,guid=1" the result is
            // "/a". With no such entry the result is empty, which Connect refuses.
            const std::size_t p = one.find("path=");
            if (p != std::string::npos && (p == 5 || one[p - 1] == ',')) {
                const std::size_t v = p + 5;
                const std::size_t comma = one.find(',', v);
                return one.substr(v, comma == std::string::npos ? std::string::npos : comma - v);
            }
        }
        start = end + 1;
    }
    return {};
}

bool LogindSleepSignal::SendAll(const std::vector<unsigned char>& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE that could end the
        // process.
        const ssize_t n = ::send(mFd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Does nothing when already connected. Otherwise the order is fixed by the protocol: credentials,
// BEGIN, Hello as the first message, then AddMatch.
bool LogindSleepSignal::Connect()
{
    if (mFd >= 0)
        return true;
    std::string path = kDefaultSystemBus;
    if (const char* env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"))
        path = SocketPathOf(env);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path that fills sun_path would leave no room for the closing NUL, which comes from the
    // zeroed addr.
    if (path.empty() || path.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    mFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mFd < 0)
        return false;
    // Limits each recv during the handshake, so a silent bus cannot block Connect forever.
    const timeval authWait{kAuthTimeoutSeconds, 0};
    ::setsockopt(mFd, SOL_SOCKET, SO_RCVTIMEO, &authWait, sizeof authWait);
    if (::connect(mFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        Close();
        return false;
    }

    // EXTERNAL authentication: the bus checks our credentials on the socket.
    std::string auth(1, '\0');
    auth += "AUTH EXTERNAL ";
    // The protocol wants a NUL byte first, then the uid's decimal digits, each as the hex of its
    // ASCII code: uid 1000 is sent as 31303030.
    const std::string uid = std::to_string(::geteuid());
    for (unsigned char c : uid) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", c);
        auth += hex;
    }
    auth += "\r\n";
    if (!SendAll(std::vector<unsigned char>(auth.begin(), auth.end()))) {
        Close();
        return false;
    }
    std::string line;
    // Reads one byte at a time so that nothing after the line is taken from the socket.
    while (line.size() < kAuthLineMax && (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0)) {
        char c = 0;
        const ssize_t n = ::recv(mFd, &c, 1, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            Close();
            return false;
        }
        line.push_back(c);
    }
    // The bus does not answer BEGIN; messages start straight after it.
    const std::string begin = "BEGIN\r\n";
    if (line.rfind("OK ", 0) != 0 || !SendAll(std::vector<unsigned char>(begin.begin(), begin.end()))) {
        Close();
        return false;
    }
    const std::string rule = kMatchRule;
    // Only the reply to AddMatch is awaited. Hello's reply comes first and is consumed by Drain
    // without effect, since its serial differs.
    if (!SendAll(BusCall(++mSerial, "Hello", nullptr)) || !SendAll(BusCall(++mSerial, "AddMatch", &rule)) ||
        !AwaitReply(mSerial)) {
        Close();
        return false;
    }
    // Switched only now, because AwaitReply depends on blocking reads and Read on non-blocking
    // ones.
    const int flags = ::fcntl(mFd, F_GETFL);
    ::fcntl(mFd, F_SETFL, flags | O_NONBLOCK);
    return true;
}

// Has three outcomes: false means the stream is malformed and cannot be continued; true with used
// 0 means more bytes are needed; true with used above 0 means one whole message, of interest or
// not, which the caller must remove.
bool LogindSleepSignal::ParseMessage(std::span<const unsigned char> data, std::size_t& used,
                                     Message& out)
{
    used = 0;
    out = Message{};
    if (data.size() < kFixedHeader)
        return true;  // not all there yet
    const unsigned char endian = data[0];
    if ((endian != kLittleEndian && endian != kBigEndian) || data[3] != kProtocolVersion)
        return false;
    const bool big = endian == kBigEndian;
    Reader head(data, big);
    unsigned char b = 0;
    uint32_t bodyLength = 0, serial = 0, fieldsLength = 0;
    // Steps over the four single bytes to offset 4, where the lengths begin.
    head.Byte(b, kFixedHeader);
    head.Byte(b, kFixedHeader);
    head.Byte(b, kFixedHeader);
    head.Byte(b, kFixedHeader);
    head.U32(bodyLength, kFixedHeader);
    head.U32(serial, kFixedHeader);
    head.U32(fieldsLength, kFixedHeader);
    // Widened so that a huge claimed length cannot wrap. With 109 bytes of fields and a 4-byte
    // body, the fields end at 125, the body starts at 128 and the total is 132.
    const unsigned long long fieldsEnd = kFixedHeader + static_cast<unsigned long long>(fieldsLength);
    const unsigned long long total = Align(static_cast<std::size_t>(fieldsEnd), 8) + static_cast<unsigned long long>(bodyLength);
    // Tested before waiting for the rest, so a message with an excessive length is refused at once
    // and not buffered.
    if (total > kMaxMessageSize)
        return false;
    if (data.size() < total)
        return true;  // not all there yet
    const unsigned char type = data[1];

    std::string path, interface, member, signature;
    bool hasDestination = false;
    Reader r(data, big);
    r.Seek(kFixedHeader, kFixedHeader);
    const std::size_t end = static_cast<std::size_t>(fieldsEnd);
    while (r.At() < end) {
        unsigned char code = 0;
        std::string sig;
        // Fields start on multiples of 8, and each value here must have a signature of exactly one
        // letter. Values of unknown codes are still read, to reach the next field.
        if (!r.Pad(8, end) || !r.Byte(code, end) || !r.Signature(sig, end) || sig.size() != 1)
            return false;
        std::string text;
        uint32_t number = 0;
        switch (sig[0]) {
        case 's':
        case 'o':
            if (!r.String(text, end))
                return false;
            break;
        case 'g':
            if (!r.Signature(text, end))
                return false;
            break;
        case 'u':
        case 'i':
        case 'b':
            if (!r.U32(number, end))
                return false;
            break;
        case 'y':
            if (!r.Byte(b, end))
                return false;
            break;
        default:
            return false;  // not a type a header field can have
        }
        if (code == kFieldPath)
            path = text;
        else if (code == kFieldInterface)
            interface = text;
        else if (code == kFieldMember)
            member = text;
        else if (code == kFieldDestination)
            hasDestination = true;
        else if (code == kFieldSignature)
            signature = text;
        else if (code == kFieldReplySerial)
            out.replySerial = number;
    }
    // Set before the signal test, so that messages of no interest are consumed as well.
    used = static_cast<std::size_t>(total);
    out.type = type;

    // A broadcast signal carries no destination; one addressed to a single connection is ignored.
    if (type != kSignal || hasDestination || path != kLoginPath || interface != kLoginInterface ||
        member != kSleepMember || signature != "b")
        return true;
    Reader body(data, big);
    body.Seek(Align(end, 8), used);
    uint32_t value = 0;
    // A D-Bus boolean is a 32-bit number that may only be 0 or 1. An empty body fails here too, as
    // used is the limit.
    if (!body.U32(value, used) || value > 1)
        return true;  // a malformed argument: not a signal we can act on
    out.isSleepSignal = true;
    out.sleeping = value == 1;
    return true;
}

// Handles each complete message at the front of mBuffer in order and leaves an incomplete tail for
// the next call. replyType is changed only when the awaited reply turns up; messages behind that
// reply are still handled. An awaited of 0 means no reply is expected.
bool LogindSleepSignal::Drain(std::vector<bool>& sleeping, uint32_t awaited, int& replyType)
{
    for (;;) {
        std::size_t used = 0;
        Message m;
        if (!ParseMessage(mBuffer, used, m))
            return false;
        if (used == 0)
            return true;
        if (m.isSleepSignal)
            sleeping.push_back(m.sleeping);
        if (awaited != 0 && m.replySerial == awaited && (m.type == kMethodReturn || m.type == kError))
            replyType = m.type;
        mBuffer.erase(mBuffer.begin(), mBuffer.begin() + static_cast<std::ptrdiff_t>(used));
    }
}

// Runs on the still blocking socket. Sleep signals that arrive ahead of the reply go to mPending.
// Closing after a failure is left to Connect.
bool LogindSleepSignal::AwaitReply(uint32_t serial)
{
    int replyType = 0;
    unsigned char chunk[4096];
    while (replyType == 0) {
        const ssize_t n = ::recv(mFd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;  // closed, broken, or no answer within the time-out
        mBuffer.insert(mBuffer.end(), chunk, chunk + n);
        if (mBuffer.size() > kMaxBuffered || !Drain(mPending, serial, replyType))
            return false;
    }
    // An error reply also ends the loop, but counts as failure: without the match no signals would
    // be delivered.
    return replyType == kMethodReturn;
}

bool LogindSleepSignal::Read(std::vector<bool>& sleeping)
{
    if (mFd < 0)
        return false;
    // Signals from the time of Connect are older than anything still in the socket, so they go
    // first.
    sleeping.insert(sleeping.end(), mPending.begin(), mPending.end());
    mPending.clear();
    unsigned char chunk[4096];
    for (;;) {
        const ssize_t n = ::recv(mFd, chunk, sizeof chunk, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // The socket is empty for now, which is the normal way out of this loop.
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            Close();
            return false;
        }
        if (n == 0) {
            Close();
            return false;
        }
        mBuffer.insert(mBuffer.end(), chunk, chunk + n);
        // Nothing is drained inside this loop, so the limit bounds what one call can pile up.
        if (mBuffer.size() > kMaxBuffered) {
            Close();
            return false;
        }
    }
    int replyType = 0;
    // A malformed message gives no way to find where the next one starts, so the connection is
    // dropped.
    if (!Drain(sleeping, 0, replyType)) {
        Close();
        return false;
    }
    return true;
}

}  // namespace platform
