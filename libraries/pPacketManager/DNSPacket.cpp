/*
 * Parses, builds, rewrites, forwards and relays the DNS messages of one query. A constructor
 * copies the message into mDnsDataBin and parses it into record lists; the builders answer from
 * mTransId, mAskedForName and mCName; the forwarders send the query upstream, and
 * GetAndSendResponse matches the reply, which RelayReply passes on, rewrites or replaces by an
 * error. Ids, types, classes and record TTLs stay in wire order in the fields, so convert them
 * before comparing or counting. A non-empty mCName changes the query sent, the reply accepted and
 * the answer written.
 */
#include "DNSPacket.h"

#include <atomic>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "AddressInfo.h"
#include "AppState.h"
#include "BaseOsUtils.h"
#include "DnsReplyBatch.h"
#include "IpDestination.h"
#include "Log.h"
#include "MutexLocker.h"
#include "OsUtils.h"
#include "BaseThread.h"
#include "methodName.h"

// Shared by the whole process; PutPersonalNames replaces the full set under the mutex, so a reader
// must hold the same mutex.
std::set<SecureName> DNSPacket::mPersonalNames;
Mutex DNSPacket::mPersonalNamesMutex;

namespace {

// Wire-order values: the bytes as they stand on the wire, in a host integer.
unsigned short Wire16(unsigned short host) { return htons(host); }
unsigned int Wire32(unsigned int host) { return htonl(host); }

// The value must already be in wire order, as it goes out byte for byte. A host number given here
// would come out swapped on a little-endian machine (type 1 as 01 00); Put16 is the way in for
// those.
void PutRaw16(Binary& out, unsigned short wire) {
    unsigned char b[2];
    std::memcpy(b, &wire, 2);
    out.WriteBytes(b, 2, false);
}
void PutRaw32(Binary& out, unsigned int wire) {
    unsigned char b[4];
    std::memcpy(b, &wire, 4);
    out.WriteBytes(b, 4, false);
}
void Put16(Binary& out, unsigned short host) { PutRaw16(out, Wire16(host)); }
void Put32(Binary& out, unsigned int host) { PutRaw32(out, Wire32(host)); }
void PutByte(Binary& out, unsigned char b) { out.WriteBytes(&b, 1, false); }

// Bounded reads at the read position of a message buffer; false when too few bytes are left.
bool GetRaw16(Binary& in, unsigned short& wire) {
    // On a short buffer neither the read position nor the output changes, so a caller that ignores
    // the result keeps the value it set before.
    if (in.ReadAvail() < 2) return false;
    unsigned char b[2];
    in.ReadBytes(b, 2);
    std::memcpy(&wire, b, 2);
    return true;
}
bool GetRaw32(Binary& in, unsigned int& wire) {
    if (in.ReadAvail() < 4) return false;
    unsigned char b[4];
    in.ReadBytes(b, 4);
    std::memcpy(&wire, b, 4);
    return true;
}
bool GetBytes(Binary& in, unsigned int n, std::vector<unsigned char>& out) {
    // Tested before the resize, so a claimed length that the message does not hold costs no
    // allocation and leaves the output as it was.
    if (in.ReadAvail() < n) return false;
    out.resize(n);
    if (n > 0) in.ReadBytes(out.data(), n);
    return true;
}

// The buffer keeps a header of its own before the message. Read positions count that header while
// message offsets and GetDataSize do not, hence the kHeaderSize added and taken off around them.
const unsigned char* MessageBytes(const Binary& b) { return b.GetData() + Binary::kHeaderSize; }

// The name at pos of the message; pos ends behind the name as it stands at pos (behind a
// pointer's two bytes when it ends in one). Every pointer hop and every label counts against
// the limits, so loops and over-long names fail.
bool ReadNameAt(const unsigned char* msg, unsigned int size, unsigned int& pos, std::string& out,
                std::vector<unsigned char>* wire = nullptr) {
    std::string name;
    std::vector<unsigned char> bytes;
    unsigned int wireLength = 1;  // the final zero byte
    unsigned int hops = 0;
    unsigned int cursor = pos;
    bool jumped = false;
    for (;;) {
        if (cursor >= size) return false;
        const unsigned int length = msg[cursor];
        if (length == 0) {
            // Once a pointer was followed the cursor stands elsewhere in the message, while the
            // field behind the name begins right after the first pointer. So pos is moved here
            // only for a name without one.
            if (!jumped) pos = cursor + 1;
            bytes.push_back(0);
            break;
        }
        if (length >= 192) {
            if (cursor + 1 >= size) return false;
            // The low 14 bits are an offset from the start of the message: C0 0C gives (0 << 8) |
            // 12 = 12, the first byte behind the DNS header, where the first question's name
            // stands.
            const unsigned int offset = ((length & 0x3F) << 8) | msg[cursor + 1];
            if (offset >= size) return false;
            // A pointer to itself adds no label, so the length limit would not end the loop; the
            // hop count does.
            if (++hops > DNSPacket::kMaxPointerHops) return false;
            if (!jumped) pos = cursor + 2;
            jumped = true;
            cursor = offset;
            continue;
        }
        // Lengths 64 to 191 are read as plain labels; the name limit still holds.
        if (cursor + 1 + length > size) return false;
        wireLength += length + 1;
        if (wireLength > DNSPacket::kMaxNameLength) return false;
        if (!name.empty()) name += '.';
        // The wire copy keeps the letters' case and the length bytes but no pointer, so it can be
        // written into another message as it is. The text form built below is lower-cased for
        // comparing.
        bytes.insert(bytes.end(), msg + cursor, msg + cursor + 1 + length);
        for (unsigned int i = 0; i < length; ++i) {
            const char c = static_cast<char>(std::tolower(msg[cursor + 1 + i]));
            // A dot or backslash inside a label is escaped, so that the text keeps the labels.
            if (c == '.' || c == '\\') name += '\\';
            name += c;
        }
        cursor += 1 + length;
        // A label with nothing after it has no terminating zero.
        if (cursor >= size) return false;
    }
    // The outputs are set only on success. pos may already have moved when a name fails behind a
    // pointer, which is why ParseName sets the read position only after a success.
    out = name;
    if (wire != nullptr) *wire = std::move(bytes);
    return true;
}

// The labels of a name's text form ("\." and "\\" inside a label stand for "." and "\\").
// The empty text is the root (no label). False for an empty label inside a name.
bool SplitLabels(const std::string& name, std::vector<std::string>& labels) {
    labels.clear();
    if (name.empty()) return true;
    std::string label;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        // The escaped character joins the label as it stands: the text a\.b.c gives the two labels
        // "a.b" and "c". A lone backslash at the very end is kept as an ordinary character.
        if (c == '\\' && i + 1 < name.size()) {
            label += name[++i];
        } else if (c == '.') {
            if (label.empty()) return false;
            labels.push_back(std::move(label));
            label.clear();
        } else {
            label += c;
        }
    }
    if (label.empty()) return false;  // a trailing dot or an empty label
    labels.push_back(std::move(label));
    return true;
}

// Whether the wire form of a name (labels and final zero, no pointer) has only labels of 1 to
// 63 bytes and at most 255 bytes in all.
bool WireNameWritable(const std::vector<unsigned char>& wire) {
    if (wire.empty() || wire.size() > DNSPacket::kMaxNameLength) return false;
    size_t at = 0;
    // Steps from length byte to length byte: for 03 w w w 00, at goes from 0 to 4 and stops on the
    // zero, and 4 + 1 equals the size of 5.
    while (at < wire.size() && wire[at] != 0) {
        if (wire[at] > DNSPacket::kMaxLabelLength) return false;
        at += 1 + wire[at];
    }
    // Fails when the last label runs past the end, when the zero is absent and when bytes follow
    // the zero.
    return at + 1 == wire.size();
}

bool IsIPv4(const tav::IPAddr& a) {
    unsigned char b[4];
    return a.GetIPv4(b);
}

bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The written length of a name (labels and the final zero); 0 when it cannot be written.
unsigned int NameWireLength(const std::string& name) {
    // Found by writing the name to a scratch buffer, so the length agrees with what
    // WriteDomainName will write. Zero is free to mean failure, because even the root name takes
    // one byte.
    Binary b;
    if (!DNSPacket::WriteDomainName(b, name)) return 0;
    return b.GetDataSize();
}

// A TTL as read: values with the top bit set count as 0 (RFC 2181 section 8). Wire order in
// and out.
unsigned int ReadTtl(unsigned int wire) { return (ntohl(wire) & 0x80000000u) != 0 ? 0 : wire; }

}  // namespace

// --- Statistics ---

void DNSPacket::DnsStats::Reset() {
    mAlerts = 0;
    mFailedLegacy = 0;
    mFailedVpn.clear();
    // The upper bound of a bucket is its key, the same one AddToDnsStats counts under.
    for (unsigned int bound : kLatencyBuckets) {
        mLegacyLatency[bound] = 0;
        mVpnLatency[bound] = 0;
    }
}

// --- Construction and parsing ---

DNSPacket::DNSPacket(Binary& message, const tav::IPAddr& src, const tav::IPAddr& dst, unsigned short srcPort,
                     unsigned short dstPort)
    : mDnsDataBin(MessageBytes(message), message.GetDataSize()),
      mSrcIp(src),
      mSrcPort(srcPort),
      mDestIp(dst),
      mDestPort(dstPort) {
    // A malformed message still gives an object: mIsMalformed is set, and the id, flags and
    // questions read before the failure stay usable. The relay depends on that to answer a damaged
    // reply.
    const int err = ParseDnsData();
    if (err != 0) {
        logger.Write(Log::WARNING, "Parsed Malformed DNS packet: @ DNSPacket - Ignoring - _err[%d]", err);
        if (logger.GetLogLevel() <= Log::WARNING)
            LogDnsPayload(MessageBytes(mDnsDataBin), mDnsDataBin.GetDataSize());
    }
}

DNSPacket::DNSPacket(Binary& message, const tav::IPAddr& addr, unsigned short port)
    : mDnsDataBin(MessageBytes(message), message.GetDataSize()), mSrcIp(addr), mSrcPort(port) {
    // This form leaves the destination unset. GetAndSendResponse uses it for a reply, whose source
    // is the address the query was sent to.
    const int err = ParseDnsData();
    if (err != 0) logger.Write(Log::ERR, "Parsed Malformed DNS packet: @ DNSPacket:%d", err);
}

DNSPacket::~DNSPacket() = default;

int DNSPacket::ParseDnsData() {
    // The query's age starts here; Expired and the latency statistics measure from it.
    mCreateTime = Clock::now();
    mIsMalformed = false;
    mQuestionsComplete = false;
    Binary& in = mDnsDataBin;
    in.SetReadPos(Binary::kHeaderSize);
    if (in.GetDataSize() < kHeaderLength) {
        mIsMalformed = true;
        return kErrShort;
    }
    try {
        GetRaw16(in, mTransId);
        GetRaw16(in, mDnsFlags);
        // The field holds the wire bytes as they came, so reading it byte by byte gives the same
        // result on any machine: byte 0 has the response bit, opcode, truncation and recursion
        // desired, byte 1 recursion available and the response code.
        const unsigned char* flags = reinterpret_cast<const unsigned char*>(&mDnsFlags);
        // A non-zero opcode ends the parse without an error: mIsMalformed stays false, but so does
        // mQuestionsComplete, which keeps IsAnswerTo from matching such a message.
        if ((flags[0] & 0x78) != 0) return 0;  // not a standard query: no question read
        unsigned short qd = 0, an = 0, ns = 0, ar = 0;
        GetRaw16(in, qd);
        GetRaw16(in, an);
        GetRaw16(in, ns);
        GetRaw16(in, ar);
        // The count is only the message's claim. Nothing is reserved for it, and the loop ends
        // with an error at the first question the bytes do not hold; the record loops below work
        // the same way.
        for (unsigned int i = 0; i < ntohs(qd); ++i) {
            QueryName q;
            if (!ParseName(in, q.qName, &q.qWire) || in.ReadAvail() < 4) {
                mIsMalformed = true;
                return kErrQuestion;
            }
            GetRaw16(in, q.qType);
            GetRaw16(in, q.qClass);
            AddNamePaths(q, mQryNames);
        }
        // Set before the records are read, so that a reply cut short in its answers can still be
        // matched to its query and turned into an error for the client.
        mQuestionsComplete = true;
        for (unsigned int i = 0; i < ntohs(an); ++i)
            if (!ParseAnswer(in)) {
                mIsMalformed = true;
                return kErrAnswer;
            }
        for (unsigned int i = 0; i < ntohs(ns); ++i)
            if (!ParseAuthority(in)) {
                mIsMalformed = true;
                return kErrAuthority;
            }
        for (unsigned int i = 0; i < ntohs(ar); ++i)
            if (!ParseAdditional(in)) {
                mIsMalformed = true;
                return kErrAdditional;
            }
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR,
                     "Caught Binary Exception in DNSPacket::DNSPacket(dnsData, srcip, destip, srcport, destport)");
        LogDnsPayload(MessageBytes(mDnsDataBin), mDnsDataBin.GetDataSize());
        mIsMalformed = true;
        return kErrOverrun;
    }
    return 0;
}

bool DNSPacket::ParseName(Binary& message, std::string& out, std::vector<unsigned char>* wire) {
    const unsigned int start = message.GetReadPos();
    // Without this test the unsigned subtraction below would wrap to a huge position.
    if (start < Binary::kHeaderSize) return false;
    unsigned int pos = start - Binary::kHeaderSize;
    if (!ReadNameAt(MessageBytes(message), message.GetDataSize(), pos, out, wire)) return false;
    message.SetReadPos(pos + Binary::kHeaderSize);
    return true;
}

// The DNS server's CNAME lookup, installed when the server is made.
namespace {
// Atomic, so that the lookup can be installed while another thread parses. Until then it is null
// and HasCName finds nothing.
std::atomic<DNSPacket::CNameLookup> gCNameLookup{nullptr};
bool HasCName(const std::string& name, std::string& target) {
    DNSPacket::CNameLookup lookup = gCNameLookup.load();
    return lookup != nullptr && lookup(name, target);
}
}  // namespace

void DNSPacket::SetCNameLookup(CNameLookup lookup) { gCNameLookup.store(lookup); }

void DNSPacket::AddNamePaths(const QueryName& q, std::vector<QueryName>& names) {
    // Runs for each question in turn, so with several questions the last one is the name asked
    // for.
    mAskedForName = q;
    names.push_back(q);
    // The length test leaves at least one character before the suffix: "host.down" has 9, and 9 -
    // 5 leaves "host", while ".down" alone is treated as an ordinary name.
    if (q.qName.size() > 5 && EndsWith(q.qName, ".down")) {
        std::string name = q.qName.substr(0, q.qName.size() - 5);
        std::string target;
        // The shortened name may itself be an alias the DNS server knows; its target then takes
        // its place.
        if (HasCName(name, target)) name = target;
        mIsDownReq = true;
        // The extra entry has no wire bytes, so the writers build it from its text. mAskedForName
        // remains the .down name.
        names.push_back(QueryName{name, q.qType, q.qClass, {}});
        logger.Write(Log::NOTSET, "Name is .down %s\n", name.c_str());
    }
}

namespace {

// Reads the names and fixed fields of the data of a record of the given type, at the read
// position (the start of the data), into the expanded form (names written out in full), and
// checks that they end exactly at dataEnd. Types without names in their data: true, nothing
// expanded.
bool ReadNamedData(Binary& in, unsigned short type, unsigned int dataEnd, std::vector<unsigned char>& expanded,
                   std::string* firstName = nullptr, DNSPacket::SOA* soa = nullptr) {
    Binary out;
    // ParseName follows pointers through the whole message, and the name is then written in full.
    // The expanded data therefore no longer depends on offsets that hold only in the message it
    // came from.
    auto name = [&](std::string* text) {
        std::string n;
        std::vector<unsigned char> wire;
        // A label over 63 bytes inside record data could never be written back.
        if (!DNSPacket::ParseName(in, n, &wire) || !WireNameWritable(wire)) return false;
        if (text != nullptr) *text = n;
        out.WriteBytes(wire.data(), static_cast<unsigned int>(wire.size()), false);
        return true;
    };
    auto fixed = [&](unsigned int n, std::vector<unsigned char>* copy) {
        // The first half keeps the unsigned subtraction from wrapping when a name before these
        // bytes has already run past the end of the data.
        if (in.GetReadPos() > dataEnd || dataEnd - in.GetReadPos() < n) return false;
        std::vector<unsigned char> bytes(n);
        in.ReadBytes(bytes.data(), n);
        out.WriteBytes(bytes.data(), n, false);
        if (copy != nullptr) *copy = std::move(bytes);
        return true;
    };
    switch (type) {
        case DNSPacket::kTypeCNAME:
        case DNSPacket::kTypePTR:
        case DNSPacket::kTypeNS:
            if (!name(firstName)) return false;
            break;
        case DNSPacket::kTypeMX:
            // An MX record has two bytes of preference before its host name.
            if (!fixed(2, nullptr) || !name(firstName)) return false;
            break;
        case DNSPacket::kTypeSRV:
            // Priority, weight and port, two bytes each, stand before the SRV target.
            if (!fixed(6, nullptr) || !name(firstName)) return false;
            break;
        case DNSPacket::kTypeSOA: {
            std::string primary, mailbox;
            std::vector<unsigned char> numbers;
            // The reads must run in this order, as each starts where the last one stopped: two
            // names, then five 32-bit numbers, 5 * 4 = 20 bytes.
            if (!name(&primary) || !name(&mailbox) || !fixed(20, &numbers)) return false;
            if (soa != nullptr) {
                soa->sPrimary = primary;
                soa->sMailbox = mailbox;
                // Listed in the order of the wire. The numbers are turned into host order here,
                // unlike a record's type, class and TTL, and SOA::Pack turns them back.
                unsigned int* v[5] = {&soa->sSerial, &soa->sRefresh, &soa->sRetry, &soa->sExpire, &soa->sMinimum};
                for (int i = 0; i < 5; ++i) {
                    unsigned int x = 0;
                    std::memcpy(&x, numbers.data() + 4 * i, 4);
                    *v[i] = ntohl(x);
                }
            }
            break;
        }
        default:
            // Returns before the end test below with nothing read or expanded; WriteAnswer then
            // falls back to the raw data.
            return true;
    }
    // The data end where the record says: nothing hides behind the names, no name runs on.
    if (in.GetReadPos() != dataEnd) return false;
    const unsigned char* p = MessageBytes(out);
    expanded.assign(p, p + out.GetDataSize());
    return true;
}

}  // namespace

bool DNSPacket::ParseAnswer(Binary& in) {
    try {
        AnswerData a;
        if (!ParseName(in, a.sName)) return false;
        // Type 2, class 2, TTL 4 and data length 2 make 10 bytes, so the four reads that follow
        // cannot run short.
        if (in.ReadAvail() < 10) return false;
        unsigned short length = 0;
        GetRaw16(in, a.sType);
        GetRaw16(in, a.sClass);
        GetRaw32(in, a.sTtl);
        a.sTtl = ReadTtl(a.sTtl);
        GetRaw16(in, length);
        const unsigned int dataStart = in.GetReadPos();
        if (!GetBytes(in, ntohs(length), a.sData)) return false;
        const unsigned int dataEnd = in.GetReadPos();
        const unsigned short type = ntohs(a.sType);
        if (type == kTypeA) {
            if (a.sData.size() != 4) return false;  // an address is four bytes, no more, no less
            a.sAddr.PutIPv4(a.sData.data());
        } else if (type == kTypeAAAA) {
            // Data shorter than an address fills the low end with zeros in front: ten bytes go to
            // positions 6 to 15, since 16 - 10 = 6. The size test keeps the copy inside the array.
            unsigned char bytes[16] = {};
            if (!a.sData.empty() && a.sData.size() <= 16)
                std::memcpy(bytes + 16 - a.sData.size(), a.sData.data(), a.sData.size());
            a.sAddr.PutIPv6(bytes, 0);
        } else {
            // Names inside the data are read where they stand, so that pointers resolve against
            // the whole message, and must end exactly at the end of the data.
            in.SetReadPos(dataStart);
            std::string target;
            if (!ReadNamedData(in, type, dataEnd, a.sExpanded, &target)) return false;
            if (type == kTypeCNAME || type == kTypePTR) {
                a.sResponse = target;
                a.sExpanded.clear();  // written from sResponse
            }
            // For a type without names the read position is still at the start of the data, so it
            // has to be moved to the next record here.
            in.SetReadPos(dataEnd);
        }
        mAnswers.push_back(std::move(a));
        return true;
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Caught Binary Exception in DNSPacket::ParseAnswer");
        LogDnsPayload(MessageBytes(mDnsDataBin), mDnsDataBin.GetDataSize());
        return false;
    }
}

bool DNSPacket::ParseAuthority(Binary& in) {
    try {
        AuthorityData a;
        if (!ParseName(in, a.sName)) return false;
        if (in.ReadAvail() < 10) return false;
        unsigned short length = 0;
        GetRaw16(in, a.sType);
        GetRaw16(in, a.sClass);
        GetRaw32(in, a.sTtl);
        a.sTtl = ReadTtl(a.sTtl);
        GetRaw16(in, length);
        const unsigned int dataStart = in.GetReadPos();
        if (!GetBytes(in, ntohs(length), a.sData)) return false;
        const unsigned int dataEnd = in.GetReadPos();
        const unsigned short type = ntohs(a.sType);
        // Only these two kinds are kept, the two whose data WriteAuthority can write. Another kind
        // is logged and stepped over: the message stays valid, but a rewrite of it leaves that
        // record out.
        if (type == kTypeNS || type == kTypeSOA) {
            in.SetReadPos(dataStart);
            std::vector<unsigned char> expanded;
            if (!ReadNamedData(in, type, dataEnd, expanded, &a.sServer, &a.sSoa)) return false;
            if (type == kTypeSOA) a.sServer.clear();
            mAuthorityRecords.push_back(std::move(a));
        } else {
            logger.Write(Log::EVENT, "Received un-handled authority type: %d", type);
        }
        in.SetReadPos(dataEnd);
        return true;
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Caught Binary Exception in DNSPacket::ParseAuthority");
        LogDnsPayload(MessageBytes(mDnsDataBin), mDnsDataBin.GetDataSize());
        return false;
    }
}

bool DNSPacket::ParseAdditional(Binary& in) {
    try {
        AdditionalData a;
        if (!ParseName(in, a.sName)) return false;
        if (!GetRaw16(in, a.sType)) return false;
        if (in.ReadAvail() < 6) return false;
        // An OPT record uses the same six bytes differently: two for the payload size in the class
        // field, one each for extended code and version, and two for flags, which are stored in
        // wire order in sTtl.
        if (ntohs(a.sType) == kTypeOPT) {
            unsigned short flags = 0;
            GetRaw16(in, a.sClass);
            in.ReadBytes(&a.sExtRCode, 1);
            in.ReadBytes(&a.sVersion, 1);
            GetRaw16(in, flags);
            a.sTtl = flags;
        } else {
            GetRaw16(in, a.sClass);
            GetRaw32(in, a.sTtl);
        }
        unsigned short length = 0;
        if (!GetRaw16(in, length)) return false;
        if (!GetBytes(in, ntohs(length), a.sData)) return false;
        mAdditionalRecords.push_back(std::move(a));
        return true;
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Caught Binary Exception in DNSPacket::ParseAdditional");
        LogDnsPayload(MessageBytes(mDnsDataBin), mDnsDataBin.GetDataSize());
        return false;
    }
}

// --- Queries ---

bool DNSPacket::IsResponse() const {
    return (reinterpret_cast<const unsigned char*>(&mDnsFlags)[0] & 0x80) != 0;
}

// The low four bits of the second flag byte: 0x83 gives 3, a name that does not exist.
unsigned int DNSPacket::RCode() const { return reinterpret_cast<const unsigned char*>(&mDnsFlags)[1] & 0x0F; }

// The shift drops the three flags below the opcode and the mask drops the response bit: a first
// byte of 0x28 gives 5.
unsigned int DNSPacket::Opcode() const { return (reinterpret_cast<const unsigned char*>(&mDnsFlags)[0] >> 3) & 0x0F; }

bool DNSPacket::IsTruncated() const {
    return (reinterpret_cast<const unsigned char*>(&mDnsFlags)[0] & 0x02) != 0;
}

bool DNSPacket::QuestionsWritable() const {
    for (const QueryName& q : mQryNames) {
        // A question with wire bytes is judged by them and one without by its text, the same
        // choice WriteQuery makes, so the result tells beforehand whether the question can be
        // echoed.
        if (!q.qWire.empty() ? !WireNameWritable(q.qWire) : NameWireLength(q.qName) == 0) return false;
    }
    return true;
}

bool DNSPacket::IsRequest() const {
    const unsigned char flags0 = reinterpret_cast<const unsigned char*>(&mDnsFlags)[0];
    // The mask covers the response bit and the opcode together, so only a standard query passes.
    if ((flags0 & 0xF8) != 0) return false;
    if (mQryNames.empty()) return true;
    const std::string& name = mQryNames.front().qName;
    // Although the method is const, it records what it learns about a reverse lookup: mRevIpV6
    // here and below, and mRevLookupIp for an IPv4 name.
    if (name.find(':') != std::string::npos) {
        mRevIpV6 = true;
        return false;
    }
    // "in-addr.arpa" has 12 characters, so a name no longer than that has no address in front of
    // it.
    if (name.size() <= 12) return true;
    if (EndsWith(name, "in-addr.arpa")) {
        mRevIpV6 = false;
        const std::string head = name.substr(0, name.size() - 12);
        unsigned char bytes[4] = {0, 0, 0, 0};
        size_t start = 0;
        for (int i = 0; i < 4; ++i) {
            const size_t dot = head.find('.', start);
            if (dot == std::string::npos) break;
            // The labels stand in reverse: for 4.3.2.1.in-addr.arpa the head is "4.3.2.1.", and 4
            // goes to bytes[3], 3 to bytes[2], 2 to bytes[1] and 1 to bytes[0], which makes
            // 1.2.3.4. The head keeps its final dot, so the last number is ended by a dot like the
            // others.
            bytes[3 - i] = static_cast<unsigned char>(std::atoi(head.substr(start, dot - start).c_str()));
            start = dot + 1;
        }
        mRevLookupIp.PutIPv4(bytes);
        return false;
    }
    return true;
}

bool DNSPacket::IsRevLookup() const {
    const unsigned char flags0 = reinterpret_cast<const unsigned char*>(&mDnsFlags)[0];
    // IsRequest runs only when recursion is desired, so the reverse address it records is
    // refreshed only then.
    return (flags0 & 0x01) != 0 && !IsRequest();
}

bool DNSPacket::IsLegacy() const {
    const std::string& name = mCName.empty() ? mAskedForName.qName : mCName;
    // The result is kept together with the name it was worked out for. When mCName is set later
    // the name differs and the test runs again, so no caller has to reset the cache.
    if (!mLegacyKnown || name != mLegacyName) {
        mLegacy = !SecureName::HasValidTopLevelName(DomainName(name));
        mLegacyName = name;
        mLegacyKnown = true;
    }
    return mLegacy;
}

bool DNSPacket::Expired() {
    const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - mCreateTime).count();
    // An age of exactly kExpireMs is not yet expired. Expiry also closes the upstream socket, so a
    // query that returned true can receive no more replies.
    if (age <= kExpireMs) return false;
    CloseFd();
    return true;
}

void DNSPacket::CloseFd() {
    if (mFd >= 0) ::close(mFd);
    // The reset makes a second call do nothing. Without it that call could close an unrelated
    // descriptor that had been given the same number since.
    mFd = -1;
}

std::string DNSPacket::GetIPAddressStr() const {
    for (const AnswerData& a : mAnswers)
        if (a.sAddr.IsValid()) return a.sAddr.GetStr();
    return "no-answers";
}

bool DNSPacket::IsAnswerTo(const DNSPacket& reply) const {
    // Only a response of a standard query answers: a datagram with QR clear is another query
    // (or a forgery), whatever its id and question.
    if (!reply.IsResponse() || reply.Opcode() != 0 || !reply.mQuestionsComplete) return false;
    if (reply.mTransId != mTransId || reply.mQryNames.empty() || mQryNames.empty()) return false;
    const QueryName& mine = mQryNames.front();
    const QueryName& theirs = reply.mQryNames.front();
    // Names are lower-cased when read.
    const std::string& asked = mCName.empty() ? mine.qName : mCName;
    return theirs.qName == asked && theirs.qType == mine.qType && theirs.qClass == mine.qClass;
}

std::vector<unsigned char> DNSPacket::Payload() const {
    const unsigned char* p = MessageBytes(mDnsDataBin);
    return {p, p + mDnsDataBin.GetDataSize()};
}

// --- Writers ---

bool DNSPacket::WriteDomainName(Binary& out, const std::string& name) {
    std::vector<std::string> labels;
    if (!SplitLabels(name, labels)) return false;
    // All labels and the total are checked before the first byte is written, so a failure leaves
    // out untouched and callers can write something else there.
    size_t total = 1;
    for (const std::string& label : labels) {
        if (label.size() > kMaxLabelLength) return false;
        total += 1 + label.size();
    }
    if (total > kMaxNameLength) return false;
    for (const std::string& label : labels) {
        PutByte(out, static_cast<unsigned char>(label.size()));
        out.WriteBytes(reinterpret_cast<const unsigned char*>(label.data()), static_cast<unsigned int>(label.size()),
                       false);
    }
    // The root name has no labels and consists of this byte alone.
    PutByte(out, 0);
    return true;
}

bool DNSPacket::WriteQuery(const QueryName& q, Binary& out) const {
    if (!q.qWire.empty()) {
        // The question's own bytes, as asked.
        if (!WireNameWritable(q.qWire)) return false;
        out.WriteBytes(q.qWire.data(), static_cast<unsigned int>(q.qWire.size()), false);
    } else if (!WriteDomainName(out, q.qName)) {
        return false;
    }
    // Both fields are still in wire order and go out raw; Put16 would swap them a second time.
    PutRaw16(out, q.qType);
    PutRaw16(out, q.qClass);
    return true;
}

bool DNSPacket::WriteAnswer(const AnswerData& a, Binary& out) const {
    // Built apart and appended at the end, so a record that fails leaves no half-written bytes in
    // out.
    Binary record;
    if (!WriteDomainName(record, a.sName)) return false;
    PutRaw16(record, a.sType);
    PutRaw16(record, a.sClass);
    PutRaw32(record, a.sTtl);
    const unsigned short type = ntohs(a.sType);
    if (type == kTypeA) {
        unsigned char b[4] = {};
        a.sAddr.GetIPv4(b);
        Put16(record, 4);
        record.WriteBytes(b, 4, false);
    } else if (type == kTypeAAAA) {
        unsigned char b[16] = {};
        a.sAddr.GetIPv6(b);
        Put16(record, 16);
        record.WriteBytes(b, 16, false);
    } else if (type == kTypeCNAME || type == kTypePTR) {
        // The name is written without compression, so its length is measured anew; the length
        // field of the received record may have counted a pointer's two bytes instead of the full
        // name.
        const unsigned int length = NameWireLength(a.sResponse);
        if (length == 0) return false;
        Put16(record, static_cast<unsigned short>(length));
        WriteDomainName(record, a.sResponse);
    } else {
        // The expanded form comes first, because the raw data of an MX or SRV record, for example,
        // may hold pointers that would lead to the wrong place in the new message.
        const std::vector<unsigned char>& data = a.sExpanded.empty() ? a.sData : a.sExpanded;
        if (data.size() > 0xFFFF) return false;
        Put16(record, static_cast<unsigned short>(data.size()));
        if (!data.empty()) record.WriteBytes(data.data(), static_cast<unsigned int>(data.size()), false);
    }
    out.WriteBytes(MessageBytes(record), record.GetDataSize(), false);
    return true;
}

bool DNSPacket::SOA::Pack(Binary& out) const {
    Binary soa;
    if (!WriteDomainName(soa, sPrimary) || !WriteDomainName(soa, sMailbox)) return false;
    // These numbers are in host order, so they go through Put32 and not PutRaw32.
    for (unsigned int v : {sSerial, sRefresh, sRetry, sExpire, sMinimum}) Put32(soa, v);
    out.WriteBytes(MessageBytes(soa), soa.GetDataSize(), false);
    return true;
}

bool DNSPacket::WriteAuthority(const AuthorityData& a, Binary& out) const {
    Binary record;
    if (!WriteDomainName(record, a.sName)) return false;
    PutRaw16(record, a.sType);
    PutRaw16(record, a.sClass);
    PutRaw32(record, a.sTtl);
    const unsigned short type = ntohs(a.sType);
    if (type == kTypeNS) {
        const unsigned int length = NameWireLength(a.sServer);
        if (length == 0) return false;
        Put16(record, static_cast<unsigned short>(length));
        WriteDomainName(record, a.sServer);
    } else if (type == kTypeSOA) {
        // Packed first, because the data length has to be written ahead of the data.
        Binary soa;
        if (!a.sSoa.Pack(soa)) return false;
        Put16(record, static_cast<unsigned short>(soa.GetDataSize()));
        record.WriteBytes(MessageBytes(soa), soa.GetDataSize(), false);
    } else {
        Put16(record, 0);
    }
    out.WriteBytes(MessageBytes(record), record.GetDataSize(), false);
    return true;
}

bool DNSPacket::SrvResourceData::WriteRawData(Binary& out) const {
    Binary data;
    // The three numbers must be in wire order already, as CreateSrvAnswer makes them.
    PutRaw16(data, sPriority);
    PutRaw16(data, sWeight);
    PutRaw16(data, sPort);
    if (!WriteDomainName(data, sTarget)) return false;
    out.WriteBytes(MessageBytes(data), data.GetDataSize(), false);
    return true;
}

bool DNSPacket::UpdateDnsDataBin() {
    Binary out;
    PutRaw16(out, mTransId);
    // A response with recursion desired and available. The truncation bit and the response
    // code of the message are kept: a truncated reply stays one (the client then asks over
    // TCP), and a rewritten NXDOMAIN or SERVFAIL stays what the upstream server said.
    PutByte(out, static_cast<unsigned char>(0x81 | (IsTruncated() ? 0x02 : 0x00)));
    PutByte(out, static_cast<unsigned char>(0x80 | RCode()));
    Put16(out, static_cast<unsigned short>(mQryNames.size()));
    Put16(out, static_cast<unsigned short>(mAnswers.size()));
    Put16(out, static_cast<unsigned short>(mAuthorityRecords.size()));
    // Additional records are parsed but not written back, an OPT record among them, so their count
    // has to be zero.
    Put16(out, 0);
    for (const QueryName& q : mQryNames)
        if (!WriteQuery(q, out)) return false;
    for (const AnswerData& a : mAnswers)
        if (!WriteAnswer(a, out)) return false;
    for (const AuthorityData& a : mAuthorityRecords)
        if (!WriteAuthority(a, out)) return false;
    // The old message is replaced only when the new one is complete and within the limit; on false
    // mDnsDataBin still holds the former bytes.
    if (out.GetDataSize() > kMaxMessage) return false;
    mDnsDataBin = out;
    return true;
}

// --- Static operations ---

bool DNSPacket::MakeAQuery(const std::string& name, unsigned short qtype, Binary& out) {
    std::vector<unsigned char> labels;
    std::string text = name;
    // One final dot is dropped. An empty name or a single dot then leaves no text, the loop is
    // skipped and the query asks for the root.
    if (!text.empty() && text.back() == '.') text.pop_back();
    size_t start = 0;
    while (!text.empty()) {
        size_t dot = text.find('.', start);
        size_t end = dot == std::string::npos ? text.size() : dot;
        size_t length = end - start;
        // An empty label ("a..b") fails here. "a.bc" becomes 01 a 02 b c 00; a backslash is an
        // ordinary character here, unlike in WriteDomainName.
        if (length == 0 || length > kMaxLabelLength) return false;
        labels.push_back(static_cast<unsigned char>(length));
        labels.insert(labels.end(), text.begin() + static_cast<long>(start), text.begin() + static_cast<long>(end));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    labels.push_back(0);
    if (labels.size() > kMaxNameLength) return false;

    // The id is not handed back apart, so a caller that wants to match the reply has to read it
    // from the first two bytes of the query.
    unsigned char id[2];
    OsUtils::Random(id, sizeof id);
    Binary message;
    message.WriteBytes(id, 2, false);
    Put16(message, 0);  // flags: a standard query, recursion not requested
    Put16(message, 1);  // questions
    Put16(message, 0);  // answers
    Put16(message, 0);  // authority records
    Put16(message, 0);  // additional records
    message.WriteBytes(labels.data(), static_cast<unsigned int>(labels.size()), false);
    Put16(message, qtype);
    Put16(message, kClassIN);
    // Raw bytes, kept out of the buffer's CSV debugging form.
    out.WriteBytes(MessageBytes(message), message.GetDataSize(), false);
    return true;
}

void DNSPacket::PutPersonalNames(const std::set<SecureName>& names) {
    MutexLocker locker(&mPersonalNamesMutex);
    mPersonalNames = names;
}

std::string DNSPacket::GetQTypeStr(unsigned short type) {
    // The type must be in host order, so a stored qType goes through ntohs first.
    switch (type) {
        case 1: return "QTYPE-A";
        case 5: return "QTYPE-CNAME";
        case 12: return "QTYPE-PTR";
        case 15: return "QTYPE-MX";
        case 28: return "QTYPE-AAAA";
        case 64: return "QTYPE-SVCB";
        case 65: return "QTYPE-HTTPS";
        default: return "UNKNOWN";
    }
}

void DNSPacket::LogDnsPayload(const unsigned char* data, unsigned int length) {
    std::string text = "DNS Payload Packet: ";
    char piece[16];
    for (unsigned int i = 0; i < length; ++i) {
        if (i % 16 == 0) {
            // The offset opens a row of 16 bytes, "0010" for the second one. At its longest this
            // is a line feed, 8 digits, a space and the final zero, 11 characters, which fits the
            // piece.
            std::snprintf(piece, sizeof piece, "\n%04x ", i);
            text += piece;
        }
        std::snprintf(piece, sizeof piece, "%02x ", data[i]);
        text += piece;
    }
    text += "\n";
    logger.WriteStr(Log::EVENT, text);
}

// --- Builders ---

void DNSPacket::WriteHeader(Binary& out, unsigned char flags0, unsigned char flags1, unsigned short qd,
                            unsigned short an, unsigned short ns, unsigned short ar) const {
    // The client matches the answer by this id, so it returns in the wire order it came in. The
    // counts are host numbers and must agree with what the builder writes after the header.
    PutRaw16(out, mTransId);
    PutByte(out, flags0);
    PutByte(out, flags1);
    Put16(out, qd);
    Put16(out, an);
    Put16(out, ns);
    Put16(out, ar);
}

bool DNSPacket::WriteARecord(const std::string& owner, const tav::IPAddr& addr, Binary& out) const {
    unsigned char b[4] = {};
    addr.GetIPv4(b);
    // The name is the one step that can fail, and it comes before the fixed fields, so a false
    // result leaves nothing of the record in out.
    if (!WriteDomainName(out, owner)) return false;
    Put16(out, kTypeA);
    Put16(out, kClassIN);
    // A lifetime of one second, so that a client soon asks again and learns of a changed address.
    Put32(out, 1);
    Put16(out, 4);
    out.WriteBytes(b, 4, false);
    return true;
}

DNSPacket::QueryName DNSPacket::AskedQuestion(const std::string& name) const {
    // When the name asked for has the given secure name, the question goes back with its own
    // bytes, letter case included. Otherwise a question for the given name is made with the type
    // and class that were asked.
    if (SecureName::MakeSecureName(DomainName(mAskedForName.qName)) == SecureName(name)) return mAskedForName;
    return QueryName{name, mAskedForName.qType, mAskedForName.qClass, {}};
}

void DNSPacket::MakeErrorPacket(Binary& out, unsigned char rcode, bool truncated) const {
    // Tried first, because the flags, the response code and the question count all depend on
    // whether the question can be written.
    Binary question;
    const bool echo = WriteQuery(mAskedForName, question);
    const unsigned char flags0 = static_cast<unsigned char>(0x81 | (truncated && echo ? 0x02 : 0x00));
    // A question that cannot be echoed gives FORMERR whatever was asked for. Next, a truncated
    // answer carries code 0, so that the client goes by the truncation bit; otherwise the code is
    // used as given: 2 makes the byte 0x82.
    const unsigned char flags1 = static_cast<unsigned char>(0x80 | (!echo ? kRCodeFormErr : truncated ? 0 : rcode));
    WriteHeader(out, flags0, flags1, echo ? 1 : 0, 0, 0, 0);
    if (echo) out.WriteBytes(MessageBytes(question), question.GetDataSize(), false);
}

void DNSPacket::Finish(bool ok, Binary& body, Binary& out) const {
    // The builders write to a body of their own and may carry on after a failed step, because that
    // body reaches out only when every step succeeded.
    if (ok) {
        out.WriteBytes(MessageBytes(body), body.GetDataSize(), false);
        return;
    }
    logger.Write(Log::WARNING, "DNSPacket: an answer for %s holds a name the wire cannot carry; answering %s",
                 mAskedForName.qName.c_str(), QuestionsWritable() ? "SERVFAIL" : "FORMERR");
    MakeErrorPacket(out, kRCodeServFail);
}

void DNSPacket::MakeDataPacket(const std::string& name, const tav::IPAddr& addr, Binary& out) const {
    // out stays empty for such an address, and SendBinaryToSrc sends nothing for an empty message.
    if (!IsIPv4(addr)) {
        logger.Write(Log::FATAL, "DNSPacket::MakeDataPacket: IPV6 not supported.");
        return;
    }
    Binary body;
    // With a CNAME there are two answers: the CNAME record and the address of its target.
    WriteHeader(body, 0x81, 0x80, 1, mCName.empty() ? 1 : 2, 0, 0);
    bool ok = WriteQuery(mAskedForName, body);
    if (ok && !mCName.empty()) ok = WriteAnswer(CreateCanonicalAnswer(mQryNames, mCName), body);
    // The address belongs to the CNAME's target, so that a resolver can follow the chain from the
    // question to the target and on to the address.
    ok = ok && WriteARecord(mCName.empty() ? name : mCName, addr, body);
    Finish(ok, body, out);
}

void DNSPacket::MakeDataPacket(const std::string& name, const std::list<AddressInfo>& addrs, Binary& out) const {
    // Addresses other than IPv4 are left out. The counting and the writing loop must use the same
    // test, or the header would announce a wrong number of records; a list without IPv4 gives an
    // answer with no address.
    unsigned short count = mCName.empty() ? 0 : 1;
    for (const AddressInfo& a : addrs)
        if (IsIPv4(a.mAddress)) ++count;
    Binary body;
    WriteHeader(body, 0x81, 0x80, 1, count, 0, 0);
    bool ok = WriteQuery(AskedQuestion(name), body);
    if (ok && !mCName.empty()) ok = WriteAnswer(CreateCanonicalAnswer(mQryNames, mCName), body);
    for (const AddressInfo& a : addrs)
        if (ok && IsIPv4(a.mAddress)) ok = WriteARecord(mCName.empty() ? name : mCName, a.mAddress, body);
    Finish(ok, body, out);
}

void DNSPacket::MakeDataPacket(const std::string& name, const std::string& target, Binary& out) const {
    Binary body;
    WriteHeader(body, 0x81, 0x80, 1, 1, 0, 0);
    bool ok = WriteQuery(AskedQuestion(name), body);
    // The owner is a pointer to offset 12, where the question's name begins. This holds only while
    // the question is the first thing behind the 12-byte header.
    PutByte(body, 0xC0);
    PutByte(body, 0x0C);
    PutRaw16(body, mAskedForName.qType);
    Put16(body, kClassIN);
    Put32(body, 1);
    const unsigned int length = NameWireLength(target);
    ok = ok && length != 0;
    if (ntohs(mAskedForName.qType) == kTypeMX) {
        // The data is the two-byte preference and the name: mail.example.com takes 5 + 8 + 4 + 1 =
        // 18 bytes, so the length is 20.
        Put16(body, static_cast<unsigned short>(length + 2));
        Put16(body, 10);
    } else {
        Put16(body, static_cast<unsigned short>(length));
    }
    ok = ok && WriteDomainName(body, target);
    Finish(ok, body, out);
}

void DNSPacket::MakeDataPacket(const std::vector<ResourceRecord>& records, Binary& out) const {
    // Records past the cap are dropped, and the header's count comes from the same number as the
    // loop.
    const size_t count = std::min<size_t>(records.size(), kMaxRecordsAnswer);
    Binary body;
    WriteHeader(body, 0x81, 0x80, 1, static_cast<unsigned short>(count), 0, 0);
    const bool ok = WriteQuery(mAskedForName, body);
    for (size_t i = 0; i < count; ++i) {
        const ResourceRecord& r = records[i];
        // The owner is a pointer to the question's name, whatever name the record has. Type, class
        // and TTL must already be in wire order.
        PutByte(body, 0xC0);
        PutByte(body, 0x0C);
        PutRaw16(body, r.type);
        PutRaw16(body, r.rclass);
        PutRaw32(body, r.ttl);
        Put16(body, static_cast<unsigned short>(r.data.size()));
        if (!r.data.empty()) body.WriteBytes(r.data.data(), static_cast<unsigned int>(r.data.size()), false);
    }
    Finish(ok, body, out);
}

void DNSPacket::MakeRevLookupPacket(const std::string& name, const std::vector<std::string>& aliases,
                                    Binary& out) const {
    // out stays empty, so the sender sends no datagram at all.
    if (name.empty()) return;
    Binary body;
    WriteHeader(body, 0x81, 0x80, 1, static_cast<unsigned short>(1 + aliases.size()), 0, 0);
    // The question's name as asked, then type PTR and class IN whatever was asked.
    bool ok = WriteQuery(QueryName{mAskedForName.qName, Wire16(kTypePTR), Wire16(kClassIN), mAskedForName.qWire}, body);
    // The body ends here with that zero, the type and the class, 1 + 2 + 2 = 5 bytes. For
    // 4.3.2.1.in-addr.arpa the name takes 22 bytes, the body 12 + 22 + 4 = 38, and the zero stands
    // at 33.
    const unsigned int zero = body.GetDataSize() - 5;  // the question name's final zero
    PutByte(body, 0xC0);
    PutByte(body, 0x0C);
    Put16(body, kTypePTR);
    Put16(body, kClassIN);
    Put32(body, 1);
    const unsigned int length = NameWireLength(name);
    ok = ok && length != 0;
    Put16(body, static_cast<unsigned short>(length));
    ok = ok && WriteDomainName(body, name);
    // From the zero: itself 1, question type and class 4, pointer 2, record type 2, class 2, TTL 4
    // and length 2, together 17. In the example above the data begins at 33 + 17 = 50. Any change
    // to the fields written before it must change this number too.
    const unsigned int target = zero + 17;  // the PTR record's data
    for (const std::string& alias : aliases) {
        // Each alias is a CNAME whose data is a pointer to the name inside the PTR record, so that
        // name is written once: offset 50 becomes C0 32.
        ok = ok && WriteDomainName(body, alias);
        Put16(body, kTypeCNAME);
        Put16(body, kClassIN);
        Put32(body, 1);
        Put16(body, 2);
        PutByte(body, static_cast<unsigned char>(0xC0 | (target >> 8)));
        PutByte(body, static_cast<unsigned char>(target & 0xFF));
    }
    Finish(ok, body, out);
}

void DNSPacket::WriteAuthoritySOA(Binary& out, const std::string& primary, const std::string& mailbox,
                                  unsigned int serial, unsigned int refresh, unsigned int retry, unsigned int expire,
                                  unsigned int minimum) {
    WriteDomainName(out, primary);
    WriteDomainName(out, mailbox);
    for (unsigned int v : {serial, refresh, retry, expire, minimum}) Put32(out, v);
}

void DNSPacket::MakeNotFoundPacket(Binary& out, bool first, bool second) const {
    // Always a response to a standard query (opcode 0), reverse lookups included: a resolver
    // drops an answer whose opcode is not the one it asked with.
    const unsigned char out0 = 0x81;
    // The first flag wins over the second: it gives no error without recursion available, the
    // second no error with it, and with neither the answer is 0x83, recursion available and
    // NXDOMAIN.
    const unsigned char out1 = first ? 0x00 : (second ? 0x80 : 0x83);
    Binary body;
    WriteHeader(body, out0, out1, 1, 0, 1, 0);
    const bool ok = WriteQuery(mAskedForName, body);
    // The SOA in the authority section is where a resolver learns how long it may keep a negative
    // answer. It is built apart so that its length is known before it is written.
    Binary soa;
    WriteAuthoritySOA(soa, kNotFoundPrimary, kNotFoundMailbox, 0, 3600, 3600, 3600, 1);
    PutByte(body, 0xC0);
    PutByte(body, 0x0C);
    Put16(body, kTypeSOA);
    Put16(body, kClassIN);
    // A resolver takes the lesser of this TTL and the SOA's minimum: with 0 and 1 that is 0, so
    // the negative answer is not kept.
    Put32(body, 0);
    Put16(body, static_cast<unsigned short>(soa.GetDataSize()));
    body.WriteBytes(MessageBytes(soa), soa.GetDataSize(), false);
    Finish(ok, body, out);
}

void DNSPacket::MakeCNameDataPacket(Binary& out) const {
    PutRaw16(out, mTransId);
    // The client's own flags go upstream, so the message stays a query with the same recursion
    // wish. The record sections are announced as empty, so additional records of the client's
    // query are not carried over.
    PutRaw16(out, mDnsFlags);
    Put16(out, static_cast<unsigned short>(mQryNames.size()));
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, 0);
    for (size_t i = 0; i < mQryNames.size(); ++i) {
        QueryName q = mQryNames[i];
        if (i == 0) {
            q.qName = mCName;
            // WriteQuery prefers the wire bytes to the text, so without this the client's name
            // would go out instead of the CNAME target.
            q.qWire.clear();
        }
        WriteQuery(q, out);
    }
}

DNSPacket::AnswerData DNSPacket::CreateCanonicalAnswer(const std::vector<QueryName>& questions,
                                                       const std::string& cname) {
    AnswerData a;
    if (questions.empty()) return a;
    a.sName = questions.front().qName;
    a.sType = Wire16(kTypeCNAME);
    // Copied in wire order from the question; the type and TTL are host numbers and have to be
    // converted.
    a.sClass = questions.front().qClass;
    a.sTtl = Wire32(kCanonicalTtl);
    a.sResponse = cname;
    return a;
}

bool DNSPacket::AddCanonicalAnswer(const std::vector<QueryName>& questions, const std::string& cname) {
    // Counts as a success and changes nothing, so the reply is then delivered as it came.
    if (questions.empty()) return true;
    // The upstream reply repeats the question for the CNAME target, which the client never asked.
    // Its own question must be put back, or it would not accept the answer.
    mQryNames = questions;
    mCName = cname;
    // The CNAME record goes first and the upstream records for its target follow, the order in
    // which a client follows the chain.
    std::vector<AnswerData> answers{CreateCanonicalAnswer(questions, cname)};
    answers.insert(answers.end(), mAnswers.begin(), mAnswers.end());
    const bool hadAnswers = !mAnswers.empty();
    mAnswers = std::move(answers);
    // Without upstream answers the upstream authority records are dropped and the SOA below stands
    // alone; with answers they stay and the SOA is added behind them.
    if (!hadAnswers) mAuthorityRecords.clear();
    AuthorityData soa;
    soa.sName = questions.front().qName;
    soa.sType = Wire16(kTypeSOA);
    soa.sClass = Wire16(kClassIN);
    soa.sTtl = Wire32(kRewriteSoaTtl);
    soa.sSoa.sPrimary = kServiceDomain;
    soa.sSoa.sMailbox = kServiceMailbox;
    soa.sSoa.sSerial = 746265088;
    soa.sSoa.sRefresh = soa.sSoa.sRetry = soa.sSoa.sExpire = soa.sSoa.sMinimum = 1800;
    mAuthorityRecords.push_back(soa);
    // On false the lists are already changed while mDnsDataBin is not, so the caller must not send
    // this message; RelayReply answers SERVFAIL instead.
    return UpdateDnsDataBin();
}

void DNSPacket::AddToDnsStats(DnsStats& stats) const {
    const long long t =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - mCreateTime).count();
    // Zero means that no bucket is wide enough, and the query is then counted as failed even
    // though an answer is being sent.
    unsigned int bound = 0;
    // The first bound above the time is taken, so the bounds have to rise. With bounds of 10 and
    // 50, say, an answer after exactly 10 ms counts under 50.
    for (unsigned int b : kLatencyBuckets)
        if (static_cast<long long>(b) > t) {
            bound = b;
            break;
        }
    if (IsLegacy()) {
        // Alerts are counted apart from the buckets, so one slow answer can add to both.
        if (t > kLegacyAlertMs) ++stats.mAlerts;
        if (bound != 0) ++stats.mLegacyLatency[bound];
        else ++stats.mFailedLegacy;
    } else {
        if (t > kSecureAlertMs) ++stats.mAlerts;
        if (bound != 0) ++stats.mVpnLatency[bound];
        else ++stats.mFailedVpn[SecureName(mAskedForName.qName)];
    }
}

// --- Answers ---

void DNSPacket::SendBinaryToSrc(Binary& msg, int sock) const {
    if (msg.GetDataSize() == 0 || sock < 0) return;  // nothing to say is not an empty datagram
    // MakeSockaddr returns memory that has to be freed here after the send. The port is kept in
    // wire order and converted for it.
    sockaddr* to = mSrcIp.MakeSockaddr(ntohs(mSrcPort));
    if (to == nullptr) return;
    ::sendto(sock, MessageBytes(msg), msg.GetDataSize(), 0, to, BaseOsUtils::GetSockaddrLen(*to));
    std::free(to);
}

void DNSPacket::SendRespPacket(const std::string& name, const tav::IPAddr& addr, int sock, DnsStats& stats) const {
    AddToDnsStats(stats);
    Binary out;
    MakeDataPacket(name, addr, out);
    SendBinaryToSrc(out, sock);
    // The query is answered, so its upstream socket is given up; the cast is needed because the
    // method is const.
    const_cast<DNSPacket*>(this)->CloseFd();
}

void DNSPacket::SendRespPacket(const std::string& name, const std::list<AddressInfo>& addrs, int sock,
                               DnsStats& stats) const {
    AddToDnsStats(stats);
    const std::string first = addrs.empty() ? std::string() : addrs.front().mAddress.GetStr();
    if (!IsLegacy() && !addrs.empty())
        logger.Write(Log::EVENT, "DNS resolved3: %s -> %s", name.c_str(), first.c_str());
    logger.Write(Log::INFO, "DNSPacket::SendRespPacket: mCallback: %p name: %s ip: %s dnsfd: %d",
                 static_cast<void*>(nullptr), name.c_str(), first.c_str(), sock);
    Binary out;
    MakeDataPacket(name, addrs, out);
    SendBinaryToSrc(out, sock);
    const_cast<DNSPacket*>(this)->CloseFd();
}

void DNSPacket::SendRespPacket(const std::string& name, const std::string& target, int sock,
                               DnsStats& stats) const {
    AddToDnsStats(stats);
    if (!IsLegacy()) logger.Write(Log::EVENT, "DNS resolved2: %s -> %s", name.c_str(), target.c_str());
    logger.Write(Log::NOTSET, "DNSPacket::SendRespPacket: mCallback: %p name: %s ip: %s dnsfd: %d",
                 static_cast<void*>(nullptr), name.c_str(), target.c_str(), sock);
    Binary out;
    MakeDataPacket(name, target, out);
    SendBinaryToSrc(out, sock);
    const_cast<DNSPacket*>(this)->CloseFd();
}

void DNSPacket::SendNotFoundPacket(int sock, bool first, bool second) const {
    Binary out;
    MakeNotFoundPacket(out, first, second);
    SendBinaryToSrc(out, sock);
    const_cast<DNSPacket*>(this)->CloseFd();
}

void DNSPacket::SendRevLookupPacket(const std::string& name, const std::vector<std::string>& aliases,
                                    int sock) const {
    Binary out;
    MakeRevLookupPacket(name, aliases, out);
    SendBinaryToSrc(out, sock);
    const_cast<DNSPacket*>(this)->CloseFd();
}

void DNSPacket::SendResponse(std::vector<ResourceRecord> records, int sock) const {
    Binary out;
    MakeDataPacket(records, out);
    SendBinaryToSrc(out, sock);
}

DNSPacket::ResourceRecord DNSPacket::CreateSrvAnswer(unsigned int ttl, unsigned short priority, unsigned short weight,
                                                     unsigned short port) const {
    ResourceRecord r;
    r.name = mAskedForName.qName;
    r.type = mAskedForName.qType;
    r.rclass = mAskedForName.qClass;
    // The arguments are host numbers, while MakeDataPacket writes a record's fields raw, so the
    // conversion has to be done here.
    r.ttl = Wire32(ttl);
    // mCName serves as the SRV target, so it must be set before the call; an empty one is written
    // as the root name.
    SrvResourceData srv{Wire16(priority), Wire16(weight), Wire16(port), mCName};
    Binary data;
    srv.WriteRawData(data);
    r.data.assign(MessageBytes(data), MessageBytes(data) + data.GetDataSize());
    return r;
}

// --- Forwarding and relaying ---

bool DNSPacket::ForwardPacket(const IpDestination& upstream) {
    // The socket's family must be that of the server's address, or the connect would fail.
    const int family = IsIPv4(upstream.GetIp()) ? AF_INET : AF_INET6;
    // There is no limit on the tries: while no socket can be had the calling thread sleeps between
    // them, so this returns only with a descriptor in hand.
    int fd;
    // Non-blocking and closed on exec from the start: one system call instead of four.
    while ((fd = BaseOsUtils::GetSocket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) < 0)
        BaseThread::ThreadSleep(kSocketRetryMs);
    return ForwardPacket(upstream, fd);
}

bool DNSPacket::ForwardPacket(const IpDestination& upstream, int socket) {
    static tav::IPAddr lastServer;  // the capture server's thread only
    const tav::IPAddr server = upstream.GetIp();
    const unsigned short port = upstream.mPort;
    // A query forwarded a second time gives up its earlier socket, and with it a late reply from
    // the earlier server.
    CloseFd();
    // From here the packet owns the socket, also when the connect or the send below fails; the
    // caller must not close it.
    mFd = socket;
    // Connected to the server: the kernel then delivers only the server's own datagrams.
    sockaddr* to = server.MakeSockaddr(port);
    if (to == nullptr || ::connect(mFd, to, BaseOsUtils::GetSockaddrLen(*to)) != 0) {
        // Saved before the logging calls, which may change errno.
        const int err = errno;
        logger.Write(Log::ERR, "DNSPacket::ForwardPacket: failed to bind to %s@%d, Error(%d): %s",
                     server.GetStr().c_str(), port, err, std::strerror(err));
    } else {
        // The query as asked goes out as it came; only a CNAME's needs a message of its own.
        std::optional<Binary> query;
        // The new message is built inside the optional, so a query without a CNAME is sent from
        // mDnsDataBin without a copy.
        if (!mCName.empty()) MakeCNameDataPacket(query.emplace());
        const Binary& bytes = query ? *query : mDnsDataBin;
        if (::send(mFd, MessageBytes(bytes), bytes.GetDataSize(), 0) < 0) {
            const int err = errno;
            logger.Write(Log::ERR, "DNSPacket::ForwardPacket: failed sendto  %s@%d, Error(%d): %s",
                         server.GetStr().c_str(), port, err, std::strerror(err));
        }
    }
    std::free(to);
    if (server != lastServer) {
        logger.Write(Log::INFO, "DNSPacket::ForwardPacket - sent to NEW SERVER: %s@%d (last %s:%d)",
                     server.GetStr().c_str(), port, lastServer.GetStr().c_str(), port);
        lastServer = server;
        // Set whenever the server differs from the last one used, which includes the first query
        // that goes out.
        AppState::SetVpnUpdate(true);
    }
    // Tells whether the packet holds a socket, not whether the query left: a failed connect or
    // send has only been logged by now.
    return mFd > 0;
}

namespace {
unsigned short Checksum(const unsigned char* data, size_t length, unsigned int sum = 0) {
    // Adds the data as big-endian 16-bit words; an odd last byte counts as the high half of a
    // word. The carries are then folded back in: 0x1FFFE becomes 0xFFFE + 1 = 0xFFFF, whose
    // complement is 0. The starting sum lets the UDP checksum include its pseudo-header.
    for (size_t i = 0; i + 1 < length; i += 2) sum += (data[i] << 8) | data[i + 1];
    if (length % 2) sum += data[length - 1] << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<unsigned short>(~sum);
}
}  // namespace

bool DNSPacket::ForwardPacketOnVpn(ProxyVpn* vpn) const {
    tav::IPAddr local, remote;
    if (vpn == nullptr || !vpn->GetAddresses(local, remote)) return false;
    Binary query;
    if (!mCName.empty()) MakeCNameDataPacket(query);
    const Binary& bytes = mCName.empty() ? mDnsDataBin : query;
    const unsigned int payload = bytes.GetDataSize();
    // 20 bytes of IPv4 header and 8 of UDP leave 1472 for the message in a 1500-byte packet. A
    // larger one is refused, since nothing here splits it.
    if (payload > 1500 - 28) return false;
    // Filled with zeros, on which the code below relies: the checksum fields must be zero while
    // the sums are made, and the bytes not set below are meant to stay zero.
    std::vector<unsigned char> p(28 + payload, 0);
    unsigned char src[4] = {}, dst[4] = {};
    local.GetIPv4(src);
    remote.GetIPv4(dst);
    const unsigned int total = 28 + payload;
    // Version 4 and a header length of five 32-bit words, the 20 bytes summed below.
    p[0] = 0x45;
    p[2] = static_cast<unsigned char>(total >> 8);
    p[3] = static_cast<unsigned char>(total);
    p[8] = 64;
    // Protocol 17 is UDP; the same number enters the pseudo-header sum.
    p[9] = 17;
    std::memcpy(&p[12], src, 4);
    std::memcpy(&p[16], dst, 4);
    // Has to come after the last header field is set, because a later change would make the sum
    // wrong.
    const unsigned short ipSum = Checksum(p.data(), 20);
    p[10] = static_cast<unsigned char>(ipSum >> 8);
    p[11] = static_cast<unsigned char>(ipSum);
    const unsigned int udpLength = 8 + payload;
    p[20] = kVpnSourcePort >> 8;
    p[21] = kVpnSourcePort & 0xFF;
    // The high byte, p[22], is still zero, so the destination is port 53.
    p[23] = 53;
    p[24] = static_cast<unsigned char>(udpLength >> 8);
    p[25] = static_cast<unsigned char>(udpLength);
    std::memcpy(&p[28], MessageBytes(bytes), payload);
    // The pseudo-header: addresses, protocol, UDP length.
    unsigned int sum = 17 + udpLength;
    for (int i = 0; i < 4; i += 2) sum += ((src[i] << 8) | src[i + 1]) + ((dst[i] << 8) | dst[i + 1]);
    unsigned short udpSum = Checksum(&p[20], udpLength, sum);
    // In UDP over IPv4 a zero field means that no checksum was made, so a sum of zero is sent as
    // its equal, 0xFFFF.
    if (udpSum == 0) udpSum = 0xFFFF;
    p[26] = static_cast<unsigned char>(udpSum >> 8);
    p[27] = static_cast<unsigned char>(udpSum);
    vpn->SendViaVpn(p);
    return true;
}

bool DNSPacket::GetAndSendResponse(int sock, DnsStats& stats, DnsReplyBatch* batch, int* answeredSocket) {
    if (answeredSocket != nullptr) *answeredSocket = -1;
    unsigned char buffer[kMaxMessage];
    const ssize_t n = ::recv(mFd, buffer, sizeof buffer, 0);
    // An error or an empty datagram ends the query: the socket is closed and true reports it
    // finished, with no answer sent and answeredSocket left at -1.
    if (n <= 0) {
        CloseFd();
        return true;
    }
    Binary reply(buffer, static_cast<unsigned int>(n));
    // Parsed once: the match below and the relay (its malformed test, a CNAME rewrite, the log
    // line of a secure name) read the same parse.
    DNSPacket parsed(reply, mDestIp, mDestPort);
    // A reply malformed past its question still answers this query: the relay turns it into
    // SERVFAIL. One that cannot be matched is not an answer at all.
    if (!IsAnswerTo(parsed)) {
        logger.Write(Log::WARNING, "DNSPacket::GetAndSendResponse: dropped a reply that does not answer query %04hx",
                     ntohs(mTransId));
        // The socket stays open, because the real reply may still arrive on it.
        return false;
    }
    RelayReply(sock, reply, parsed, stats, batch);
    // A caller that asks for the socket receives it open and owns it from then on. mFd is cleared
    // so that neither the CloseFd below nor a later one closes it under the new owner.
    if (answeredSocket != nullptr) {
        *answeredSocket = mFd;
        mFd = -1;
    }
    CloseFd();
    return true;
}

void DNSPacket::SendDnsResponse(int sock, const unsigned char* data, unsigned int length, DnsStats& stats) const {
    Binary reply(data, length);
    SendDnsResponse(sock, reply, stats);
}

void DNSPacket::SendDnsResponse(int sock, Binary& reply, DnsStats& stats) const {
    // The addresses and ports are exchanged, since the reply travels from the query's destination
    // to its source.
    DNSPacket parsed(reply, mDestIp, mSrcIp, mDestPort, mSrcPort);
    RelayReply(sock, reply, parsed, stats, nullptr);
}

void DNSPacket::Deliver(Binary& msg, int sock, DnsReplyBatch* batch) const {
    if (batch == nullptr) {
        SendBinaryToSrc(msg, sock);
        return;
    }
    // An empty message is skipped here as in SendBinaryToSrc, so both ways of sending follow the
    // same rule.
    if (msg.GetDataSize() == 0) return;
    batch->Add(sock, MessageBytes(msg), msg.GetDataSize(), mSrcIp, ntohs(mSrcPort));
}

void DNSPacket::RelayReply(int sock, Binary& reply, DNSPacket& parsed, DnsStats& stats, DnsReplyBatch* batch) const {
    if (parsed.mIsMalformed) {
        // Cut or corrupt past its question: never relayed as a shorter success. A truncated
        // reply stays truncated (the client asks again over TCP); anything else is SERVFAIL.
        logger.Write(Log::WARNING, "DNSPacket::SendDnsResponse: malformed reply for %s answered as %s",
                     mAskedForName.qName.c_str(), parsed.IsTruncated() ? "truncated" : "SERVFAIL");
        Binary failure;
        MakeErrorPacket(failure, kRCodeServFail, parsed.IsTruncated());
        Deliver(failure, sock, batch);
        return;
    }
    if (!mCName.empty()) {
        // Success means that parsed now holds the rewritten message in its own buffer; the bytes
        // in reply are still the upstream ones and must not be sent here.
        if (parsed.AddCanonicalAnswer(mQryNames, mCName)) {
            Deliver(parsed.mDnsDataBin, sock, batch);
        } else {
            logger.Write(Log::WARNING, "DNSPacket::SendDnsResponse: the reply for %s cannot be rewritten; SERVFAIL",
                         mAskedForName.qName.c_str());
            Binary failure;
            MakeErrorPacket(failure, kRCodeServFail);
            Deliver(failure, sock, batch);
        }
        return;
    }
    // Malformed and rewritten replies have returned above, so only replies passed on unchanged are
    // counted here.
    AddToDnsStats(stats);
    if (!IsLegacy()) {
        std::string result = parsed.GetIPAddressStr();
        std::string questions;
        for (const QueryName& q : mQryNames) {
            questions += " qType: [" + GetQTypeStr(ntohs(q.qType)) + "]";
            questions += " qClass: [" + std::to_string(ntohs(q.qClass)) + "]";
            questions += " mId: [" + std::to_string(ntohs(mTransId)) + "]";
            if (ntohs(q.qType) == kTypePTR) {
                // A PTR answer has a name and no address, so the text for the log is taken from
                // the first PTR record, or stays "no-answers" when there is none or its name is
                // empty.
                result = "no-answers";
                for (const AnswerData& a : parsed.mAnswers)
                    if (ntohs(a.sType) == kTypePTR) {
                        if (!a.sResponse.empty()) result = a.sResponse;
                        break;
                    }
            }
        }
        logger.Write(Log::EVENT, "DNS resolved1: %s -> %s %s", mAskedForName.qName.c_str(), result.c_str(),
                     questions.c_str());
    }
    // The upstream bytes go out untouched, so records the parser does not keep still reach the
    // client.
    Deliver(reply, sock, batch);
}
