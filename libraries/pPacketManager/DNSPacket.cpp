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

#include "AddressInfo.h"
#include "AppState.h"
#include "BaseOsUtils.h"
#include "IpDestination.h"
#include "Log.h"
#include "MutexLocker.h"
#include "OsUtils.h"
#include "BaseThread.h"
#include "methodName.h"

std::set<SecureName> DNSPacket::mPersonalNames;
Mutex DNSPacket::mPersonalNamesMutex;

namespace {

// Wire-order values: the bytes as they stand on the wire, in a host integer.
unsigned short Wire16(unsigned short host) { return htons(host); }
unsigned int Wire32(unsigned int host) { return htonl(host); }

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
    if (in.ReadAvail() < n) return false;
    out.resize(n);
    if (n > 0) in.ReadBytes(out.data(), n);
    return true;
}

const unsigned char* MessageBytes(const Binary& b) { return b.GetData() + Binary::kHeaderSize; }

// The name at pos of the message; pos ends behind the name as it stands at pos (behind a
// pointer's two bytes when it ends in one). Every pointer hop and every label counts against
// the limits, so loops and over-long names fail.
bool ReadNameAt(const unsigned char* msg, unsigned int size, unsigned int& pos, std::string& out) {
    std::string name;
    unsigned int wireLength = 1;  // the final zero byte
    unsigned int hops = 0;
    unsigned int cursor = pos;
    bool jumped = false;
    for (;;) {
        if (cursor >= size) return false;
        const unsigned int length = msg[cursor];
        if (length == 0) {
            if (!jumped) pos = cursor + 1;
            break;
        }
        if (length >= 192) {
            if (cursor + 1 >= size) return false;
            const unsigned int offset = ((length & 0x3F) << 8) | msg[cursor + 1];
            if (offset >= size) return false;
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
        for (unsigned int i = 0; i < length; ++i)
            name += static_cast<char>(std::tolower(msg[cursor + 1 + i]));
        cursor += 1 + length;
        // A label with nothing after it has no terminating zero.
        if (cursor >= size) return false;
    }
    out = name;
    return true;
}

bool IsIPv4(const tav::IPAddr& a) {
    unsigned char b[4];
    return a.GetIPv4(b);
}

bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The written length of a name (labels and the final zero).
unsigned int NameWireLength(const std::string& name) {
    Binary b;
    DNSPacket::WriteDomainName(b, name);
    return b.GetDataSize();
}

}  // namespace

// --- Statistics ---

void DNSPacket::DnsStats::Reset() {
    mAlerts = 0;
    mFailedLegacy = 0;
    mFailedVpn.clear();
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
    const int err = ParseDnsData();
    if (err != 0) {
        logger.Write(Log::WARNING, "Parsed Malformed DNS packet: @ DNSPacket - Ignoring - _err[%d]", err);
        if (logger.GetLogLevel() <= Log::WARNING)
            LogDnsPayload(MessageBytes(mDnsDataBin), mDnsDataBin.GetDataSize());
    }
}

DNSPacket::DNSPacket(Binary& message, const tav::IPAddr& addr, unsigned short port)
    : mDnsDataBin(MessageBytes(message), message.GetDataSize()), mSrcIp(addr), mSrcPort(port) {
    const int err = ParseDnsData();
    if (err != 0) logger.Write(Log::ERR, "Parsed Malformed DNS packet: @ DNSPacket:%d", err);
}

DNSPacket::~DNSPacket() = default;

int DNSPacket::ParseDnsData() {
    mCreateTime = Clock::now();
    mIsMalformed = false;
    Binary& in = mDnsDataBin;
    in.SetReadPos(Binary::kHeaderSize);
    if (in.GetDataSize() < kHeaderLength) {
        mIsMalformed = true;
        return kErrShort;
    }
    try {
        GetRaw16(in, mTransId);
        GetRaw16(in, mDnsFlags);
        const unsigned char* flags = reinterpret_cast<const unsigned char*>(&mDnsFlags);
        if ((flags[0] & 0x78) != 0) return 0;  // not a standard query: no question read
        unsigned short qd = 0, an = 0, ns = 0, ar = 0;
        GetRaw16(in, qd);
        GetRaw16(in, an);
        GetRaw16(in, ns);
        GetRaw16(in, ar);
        for (unsigned int i = 0; i < ntohs(qd); ++i) {
            QueryName q;
            if (!ParseName(in, q.qName) || in.ReadAvail() < 4) {
                mIsMalformed = true;
                return kErrQuestion;
            }
            GetRaw16(in, q.qType);
            GetRaw16(in, q.qClass);
            AddNamePaths(q, mQryNames);
        }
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

bool DNSPacket::ParseName(Binary& message, std::string& out) {
    const unsigned int start = message.GetReadPos();
    if (start < Binary::kHeaderSize) return false;
    unsigned int pos = start - Binary::kHeaderSize;
    if (!ReadNameAt(MessageBytes(message), message.GetDataSize(), pos, out)) return false;
    message.SetReadPos(pos + Binary::kHeaderSize);
    return true;
}

// The DNS server's CNAME lookup, installed when the server is made.
namespace {
std::atomic<DNSPacket::CNameLookup> gCNameLookup{nullptr};
bool HasCName(const std::string& name, std::string& target) {
    DNSPacket::CNameLookup lookup = gCNameLookup.load();
    return lookup != nullptr && lookup(name, target);
}
}  // namespace

void DNSPacket::SetCNameLookup(CNameLookup lookup) { gCNameLookup.store(lookup); }

void DNSPacket::AddNamePaths(const QueryName& q, std::vector<QueryName>& names) {
    mAskedForName = q;
    names.push_back(q);
    if (q.qName.size() > 5 && EndsWith(q.qName, ".down")) {
        std::string name = q.qName.substr(0, q.qName.size() - 5);
        std::string target;
        if (HasCName(name, target)) name = target;
        mIsDownReq = true;
        names.push_back(QueryName{name, q.qType, q.qClass});
        logger.Write(Log::NOTSET, "Name is .down %s\n", name.c_str());
    }
}

bool DNSPacket::ParseAnswer(Binary& in) {
    try {
        AnswerData a;
        if (!ParseName(in, a.sName)) return false;
        if (in.ReadAvail() < 10) return false;
        unsigned short length = 0;
        GetRaw16(in, a.sType);
        GetRaw16(in, a.sClass);
        GetRaw32(in, a.sTtl);
        GetRaw16(in, length);
        const unsigned int dataStart = in.GetReadPos();
        if (!GetBytes(in, ntohs(length), a.sData)) return false;
        const unsigned short type = ntohs(a.sType);
        if (type == kTypeA) {
            if (a.sData.size() < 4) return false;  // no address to take
            a.sAddr.PutIPv4(a.sData.data());
        } else if (type == kTypeAAAA) {
            unsigned char bytes[16] = {};
            if (!a.sData.empty() && a.sData.size() <= 16)
                std::memcpy(bytes + 16 - a.sData.size(), a.sData.data(), a.sData.size());
            a.sAddr.PutIPv6(bytes, 0);
        } else if (type == kTypeCNAME || type == kTypePTR) {
            in.SetReadPos(a.sData.empty() ? Binary::kHeaderSize : dataStart);
            if (!ParseName(in, a.sResponse)) return false;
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
        GetRaw16(in, length);
        const unsigned int dataStart = in.GetReadPos();
        if (!GetBytes(in, ntohs(length), a.sData)) return false;
        const unsigned int dataEnd = in.GetReadPos();
        const unsigned short type = ntohs(a.sType);
        if (type == kTypeNS) {
            in.SetReadPos(a.sData.empty() ? Binary::kHeaderSize : dataStart);
            if (!ParseName(in, a.sServer)) return false;
            mAuthorityRecords.push_back(std::move(a));
        } else if (type == kTypeSOA) {
            in.SetReadPos(a.sData.empty() ? Binary::kHeaderSize : dataStart);
            if (!ParseName(in, a.sSoa.sPrimary) || !ParseName(in, a.sSoa.sMailbox)) return false;
            if (in.ReadAvail() < 20) return false;
            unsigned int v[5];
            for (unsigned int& x : v) {
                GetRaw32(in, x);
                x = ntohl(x);
            }
            a.sSoa.sSerial = v[0];
            a.sSoa.sRefresh = v[1];
            a.sSoa.sRetry = v[2];
            a.sSoa.sExpire = v[3];
            a.sSoa.sMinimum = v[4];
            mAuthorityRecords.push_back(std::move(a));
        } else {
            logger.Write(Log::EVENT, "Received un-handled authority type: %d", type);
            in.SetReadPos(dataEnd);
        }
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

unsigned int DNSPacket::RCode() const { return reinterpret_cast<const unsigned char*>(&mDnsFlags)[1] & 0x0F; }

bool DNSPacket::IsRequest() const {
    const unsigned char flags0 = reinterpret_cast<const unsigned char*>(&mDnsFlags)[0];
    if ((flags0 & 0xF8) != 0) return false;
    if (mQryNames.empty()) return true;
    const std::string& name = mQryNames.front().qName;
    if (name.find(':') != std::string::npos) {
        mRevIpV6 = true;
        return false;
    }
    if (name.size() <= 12) return true;
    if (EndsWith(name, "in-addr.arpa")) {
        mRevIpV6 = false;
        const std::string head = name.substr(0, name.size() - 12);
        unsigned char bytes[4] = {0, 0, 0, 0};
        size_t start = 0;
        for (int i = 0; i < 4; ++i) {
            const size_t dot = head.find('.', start);
            if (dot == std::string::npos) break;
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
    return (flags0 & 0x01) != 0 && !IsRequest();
}

bool DNSPacket::IsLegacy() const {
    return !SecureName::HasValidTopLevelName(DomainName(mCName.empty() ? mAskedForName.qName : mCName));
}

bool DNSPacket::Expired() {
    const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - mCreateTime).count();
    if (age <= kExpireMs) return false;
    CloseFd();
    return true;
}

void DNSPacket::CloseFd() {
    if (mFd >= 0) ::close(mFd);
    mFd = -1;
}

std::string DNSPacket::GetIPAddressStr() const {
    for (const AnswerData& a : mAnswers)
        if (a.sAddr.IsValid()) return a.sAddr.GetStr();
    return "no-answers";
}

bool DNSPacket::IsAnswerTo(const DNSPacket& reply) const {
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

void DNSPacket::WriteDomainName(Binary& out, const std::string& name) {
    size_t start = 0;
    while (start <= name.size() && !name.empty()) {
        const size_t dot = name.find('.', start);
        const size_t end = dot == std::string::npos ? name.size() : dot;
        const size_t length = std::min<size_t>(end - start, kMaxLabelLength);
        if (end > start) {
            PutByte(out, static_cast<unsigned char>(length));
            out.WriteBytes(reinterpret_cast<const unsigned char*>(name.data() + start),
                           static_cast<unsigned int>(length), false);
        }
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    PutByte(out, 0);
}

void DNSPacket::WriteQuery(const QueryName& q, Binary& out) const {
    WriteDomainName(out, q.qName);
    PutRaw16(out, q.qType);
    PutRaw16(out, q.qClass);
}

void DNSPacket::WriteAnswer(const AnswerData& a, Binary& out) const {
    WriteDomainName(out, a.sName);
    PutRaw16(out, a.sType);
    PutRaw16(out, a.sClass);
    PutRaw32(out, a.sTtl);
    const unsigned short type = ntohs(a.sType);
    if (type == kTypeA) {
        unsigned char b[4] = {};
        a.sAddr.GetIPv4(b);
        Put16(out, 4);
        out.WriteBytes(b, 4, false);
    } else if (type == kTypeAAAA) {
        unsigned char b[16] = {};
        a.sAddr.GetIPv6(b);
        Put16(out, 16);
        out.WriteBytes(b, 16, false);
    } else if (type == kTypeCNAME || type == kTypePTR) {
        Put16(out, static_cast<unsigned short>(NameWireLength(a.sResponse)));
        WriteDomainName(out, a.sResponse);
    } else {
        Put16(out, static_cast<unsigned short>(a.sData.size()));
        if (!a.sData.empty()) out.WriteBytes(a.sData.data(), static_cast<unsigned int>(a.sData.size()), false);
    }
}

void DNSPacket::SOA::Pack(Binary& out) const {
    WriteDomainName(out, sPrimary);
    WriteDomainName(out, sMailbox);
    for (unsigned int v : {sSerial, sRefresh, sRetry, sExpire, sMinimum}) Put32(out, v);
}

void DNSPacket::WriteAuthority(const AuthorityData& a, Binary& out) const {
    WriteDomainName(out, a.sName);
    PutRaw16(out, a.sType);
    PutRaw16(out, a.sClass);
    PutRaw32(out, a.sTtl);
    const unsigned short type = ntohs(a.sType);
    if (type == kTypeNS) {
        Put16(out, static_cast<unsigned short>(NameWireLength(a.sServer)));
        WriteDomainName(out, a.sServer);
    } else if (type == kTypeSOA) {
        Binary soa;
        a.sSoa.Pack(soa);
        Put16(out, static_cast<unsigned short>(soa.GetDataSize()));
        out.WriteBytes(MessageBytes(soa), soa.GetDataSize(), false);
    } else {
        Put16(out, 0);
    }
}

void DNSPacket::SrvResourceData::WriteRawData(Binary& out) const {
    PutRaw16(out, sPriority);
    PutRaw16(out, sWeight);
    PutRaw16(out, sPort);
    WriteDomainName(out, sTarget);
}

void DNSPacket::UpdateDnsDataBin() {
    Binary out;
    PutRaw16(out, mTransId);
    // A response with recursion desired and available. The response code of the message is
    // kept: a rewritten NXDOMAIN or SERVFAIL stays what the upstream server said.
    PutByte(out, 0x81);
    PutByte(out, static_cast<unsigned char>(0x80 | RCode()));
    Put16(out, static_cast<unsigned short>(mQryNames.size()));
    Put16(out, static_cast<unsigned short>(mAnswers.size()));
    Put16(out, static_cast<unsigned short>(mAuthorityRecords.size()));
    Put16(out, 0);
    for (const QueryName& q : mQryNames) WriteQuery(q, out);
    for (const AnswerData& a : mAnswers) WriteAnswer(a, out);
    for (const AuthorityData& a : mAuthorityRecords) WriteAuthority(a, out);
    mDnsDataBin = out;
}

// --- Static operations ---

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
        labels.insert(labels.end(), text.begin() + static_cast<long>(start), text.begin() + static_cast<long>(end));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    labels.push_back(0);
    if (labels.size() > kMaxNameLength) return false;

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
    PutRaw16(out, mTransId);
    PutByte(out, flags0);
    PutByte(out, flags1);
    Put16(out, qd);
    Put16(out, an);
    Put16(out, ns);
    Put16(out, ar);
}

void DNSPacket::WriteARecord(const std::string& owner, const tav::IPAddr& addr, Binary& out) const {
    unsigned char b[4] = {};
    addr.GetIPv4(b);
    WriteDomainName(out, owner);
    Put16(out, kTypeA);
    Put16(out, kClassIN);
    Put32(out, 1);
    Put16(out, 4);
    out.WriteBytes(b, 4, false);
}

const std::string& DNSPacket::AskedQuestionName(const std::string& name) const {
    if (SecureName::MakeSecureName(DomainName(mAskedForName.qName)) == SecureName(name)) return mAskedForName.qName;
    return name;
}

void DNSPacket::MakeDataPacket(const std::string& name, const tav::IPAddr& addr, Binary& out) const {
    if (!IsIPv4(addr)) {
        logger.Write(Log::FATAL, "DNSPacket::MakeDataPacket: IPV6 not supported.");
        return;
    }
    WriteHeader(out, 0x81, 0x80, 1, mCName.empty() ? 1 : 2, 0, 0);
    WriteQuery(mAskedForName, out);
    if (!mCName.empty()) WriteAnswer(CreateCanonicalAnswer(mQryNames, mCName), out);
    WriteARecord(mCName.empty() ? name : mCName, addr, out);
}

void DNSPacket::MakeDataPacket(const std::string& name, const std::list<AddressInfo>& addrs, Binary& out) const {
    unsigned short count = mCName.empty() ? 0 : 1;
    for (const AddressInfo& a : addrs)
        if (IsIPv4(a.mAddress)) ++count;
    WriteHeader(out, 0x81, 0x80, 1, count, 0, 0);
    WriteQuery(QueryName{AskedQuestionName(name), mAskedForName.qType, mAskedForName.qClass}, out);
    if (!mCName.empty()) WriteAnswer(CreateCanonicalAnswer(mQryNames, mCName), out);
    for (const AddressInfo& a : addrs)
        if (IsIPv4(a.mAddress)) WriteARecord(mCName.empty() ? name : mCName, a.mAddress, out);
}

void DNSPacket::MakeDataPacket(const std::string& name, const std::string& target, Binary& out) const {
    WriteHeader(out, 0x81, 0x80, 1, 1, 0, 0);
    WriteQuery(QueryName{AskedQuestionName(name), mAskedForName.qType, mAskedForName.qClass}, out);
    PutByte(out, 0xC0);
    PutByte(out, 0x0C);
    PutRaw16(out, mAskedForName.qType);
    Put16(out, kClassIN);
    Put32(out, 1);
    const unsigned int length = NameWireLength(target);
    if (ntohs(mAskedForName.qType) == kTypeMX) {
        Put16(out, static_cast<unsigned short>(length + 2));
        Put16(out, 10);
    } else {
        Put16(out, static_cast<unsigned short>(length));
    }
    WriteDomainName(out, target);
}

void DNSPacket::MakeDataPacket(const std::vector<ResourceRecord>& records, Binary& out) const {
    const size_t count = std::min<size_t>(records.size(), kMaxRecordsAnswer);
    WriteHeader(out, 0x81, 0x80, 1, static_cast<unsigned short>(count), 0, 0);
    WriteQuery(mAskedForName, out);
    for (size_t i = 0; i < count; ++i) {
        const ResourceRecord& r = records[i];
        PutByte(out, 0xC0);
        PutByte(out, 0x0C);
        PutRaw16(out, r.type);
        PutRaw16(out, r.rclass);
        PutRaw32(out, r.ttl);
        Put16(out, static_cast<unsigned short>(r.data.size()));
        if (!r.data.empty()) out.WriteBytes(r.data.data(), static_cast<unsigned int>(r.data.size()), false);
    }
}

void DNSPacket::MakeRevLookupPacket(const std::string& name, const std::vector<std::string>& aliases,
                                    Binary& out) const {
    if (name.empty()) return;
    WriteHeader(out, 0x81, 0x80, 1, static_cast<unsigned short>(1 + aliases.size()), 0, 0);
    const unsigned int questionLength = NameWireLength(mAskedForName.qName);
    WriteDomainName(out, mAskedForName.qName);
    Put16(out, kTypePTR);
    Put16(out, kClassIN);
    const unsigned int zero = kHeaderLength + questionLength - 1;
    PutByte(out, 0xC0);
    PutByte(out, 0x0C);
    Put16(out, kTypePTR);
    Put16(out, kClassIN);
    Put32(out, 1);
    Put16(out, static_cast<unsigned short>(NameWireLength(name)));
    WriteDomainName(out, name);
    const unsigned int target = zero + 17;  // the PTR record's data
    for (const std::string& alias : aliases) {
        WriteDomainName(out, alias);
        Put16(out, kTypeCNAME);
        Put16(out, kClassIN);
        Put32(out, 1);
        Put16(out, 2);
        PutByte(out, static_cast<unsigned char>(0xC0 | (target >> 8)));
        PutByte(out, static_cast<unsigned char>(target & 0xFF));
    }
}

void DNSPacket::WriteAuthoritySOA(Binary& out, const std::string& primary, const std::string& mailbox,
                                  unsigned int serial, unsigned int refresh, unsigned int retry, unsigned int expire,
                                  unsigned int minimum) {
    WriteDomainName(out, primary);
    WriteDomainName(out, mailbox);
    for (unsigned int v : {serial, refresh, retry, expire, minimum}) Put32(out, v);
}

void DNSPacket::MakeNotFoundPacket(Binary& out, bool first, bool second) const {
    const unsigned char flags0 = reinterpret_cast<const unsigned char*>(&mDnsFlags)[0];
    const unsigned char out0 = ((flags0 & 0x01) != 0 && !IsRequest()) ? 0x8C : 0x81;
    const unsigned char out1 = first ? 0x00 : (second ? 0x80 : 0x83);
    WriteHeader(out, out0, out1, 1, 0, 1, 0);
    WriteQuery(mAskedForName, out);
    Binary soa;
    WriteAuthoritySOA(soa, kNotFoundPrimary, kNotFoundMailbox, 0, 3600, 3600, 3600, 1);
    PutByte(out, 0xC0);
    PutByte(out, 0x0C);
    Put16(out, kTypeSOA);
    Put16(out, kClassIN);
    Put32(out, 0);
    Put16(out, static_cast<unsigned short>(soa.GetDataSize()));
    out.WriteBytes(MessageBytes(soa), soa.GetDataSize(), false);
}

void DNSPacket::MakeCNameDataPacket(Binary& out) const {
    PutRaw16(out, mTransId);
    PutRaw16(out, mDnsFlags);
    Put16(out, static_cast<unsigned short>(mQryNames.size()));
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, 0);
    for (size_t i = 0; i < mQryNames.size(); ++i) {
        QueryName q = mQryNames[i];
        if (i == 0) q.qName = mCName;
        WriteQuery(q, out);
    }
}

DNSPacket::AnswerData DNSPacket::CreateCanonicalAnswer(const std::vector<QueryName>& questions,
                                                       const std::string& cname) {
    AnswerData a;
    if (questions.empty()) return a;
    a.sName = questions.front().qName;
    a.sType = Wire16(kTypeCNAME);
    a.sClass = questions.front().qClass;
    a.sTtl = Wire32(kCanonicalTtl);
    a.sResponse = cname;
    return a;
}

void DNSPacket::AddCanonicalAnswer(const std::vector<QueryName>& questions, const std::string& cname) {
    if (questions.empty()) return;
    mQryNames = questions;
    mCName = cname;
    std::vector<AnswerData> answers{CreateCanonicalAnswer(questions, cname)};
    answers.insert(answers.end(), mAnswers.begin(), mAnswers.end());
    const bool hadAnswers = !mAnswers.empty();
    mAnswers = std::move(answers);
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
    UpdateDnsDataBin();
}

void DNSPacket::AddToDnsStats(DnsStats& stats) const {
    const long long t =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - mCreateTime).count();
    unsigned int bound = 0;
    for (unsigned int b : kLatencyBuckets)
        if (static_cast<long long>(b) > t) {
            bound = b;
            break;
        }
    if (IsLegacy()) {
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
    r.ttl = Wire32(ttl);
    SrvResourceData srv{Wire16(priority), Wire16(weight), Wire16(port), mCName};
    Binary data;
    srv.WriteRawData(data);
    r.data.assign(MessageBytes(data), MessageBytes(data) + data.GetDataSize());
    return r;
}

// --- Forwarding and relaying ---

bool DNSPacket::ForwardPacket(const IpDestination& upstream) {
    static tav::IPAddr lastServer;  // the capture server's thread only
    const tav::IPAddr server = upstream.GetIp();
    const unsigned short port = upstream.mPort;
    const int family = IsIPv4(server) ? AF_INET : AF_INET6;
    CloseFd();
    while ((mFd = BaseOsUtils::GetSocket(family, SOCK_DGRAM, 0)) < 0) BaseThread::ThreadSleep(kSocketRetryMs);
    ::fcntl(mFd, F_SETFD, FD_CLOEXEC);
    ::fcntl(mFd, F_SETFL, ::fcntl(mFd, F_GETFL) | O_NONBLOCK);
    // Connected to the server: the kernel then delivers only the server's own datagrams.
    sockaddr* to = server.MakeSockaddr(port);
    if (to == nullptr || ::connect(mFd, to, BaseOsUtils::GetSockaddrLen(*to)) != 0) {
        const int err = errno;
        logger.Write(Log::ERR, "DNSPacket::ForwardPacket: failed to bind to %s@%d, Error(%d): %s",
                     server.GetStr().c_str(), port, err, std::strerror(err));
    } else {
        Binary query;
        if (!mCName.empty()) MakeCNameDataPacket(query);
        const Binary& bytes = mCName.empty() ? mDnsDataBin : query;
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
        AppState::SetVpnUpdate(true);
    }
    return mFd > 0;
}

namespace {
unsigned short Checksum(const unsigned char* data, size_t length, unsigned int sum = 0) {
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
    if (payload > 1500 - 28) return false;
    std::vector<unsigned char> p(28 + payload, 0);
    unsigned char src[4] = {}, dst[4] = {};
    local.GetIPv4(src);
    remote.GetIPv4(dst);
    const unsigned int total = 28 + payload;
    p[0] = 0x45;
    p[2] = static_cast<unsigned char>(total >> 8);
    p[3] = static_cast<unsigned char>(total);
    p[8] = 64;
    p[9] = 17;
    std::memcpy(&p[12], src, 4);
    std::memcpy(&p[16], dst, 4);
    const unsigned short ipSum = Checksum(p.data(), 20);
    p[10] = static_cast<unsigned char>(ipSum >> 8);
    p[11] = static_cast<unsigned char>(ipSum);
    const unsigned int udpLength = 8 + payload;
    p[20] = kVpnSourcePort >> 8;
    p[21] = kVpnSourcePort & 0xFF;
    p[23] = 53;
    p[24] = static_cast<unsigned char>(udpLength >> 8);
    p[25] = static_cast<unsigned char>(udpLength);
    std::memcpy(&p[28], MessageBytes(bytes), payload);
    // The pseudo-header: addresses, protocol, UDP length.
    unsigned int sum = 17 + udpLength;
    for (int i = 0; i < 4; i += 2) sum += ((src[i] << 8) | src[i + 1]) + ((dst[i] << 8) | dst[i + 1]);
    unsigned short udpSum = Checksum(&p[20], udpLength, sum);
    if (udpSum == 0) udpSum = 0xFFFF;
    p[26] = static_cast<unsigned char>(udpSum >> 8);
    p[27] = static_cast<unsigned char>(udpSum);
    vpn->SendViaVpn(p);
    return true;
}

bool DNSPacket::GetAndSendResponse(int sock, DnsStats& stats) {
    unsigned char buffer[kMaxMessage];
    const ssize_t n = ::recv(mFd, buffer, sizeof buffer, 0);
    if (n <= 0) {
        CloseFd();
        return true;
    }
    Binary reply(buffer, static_cast<unsigned int>(n));
    DNSPacket parsed(reply, mDestIp, mDestPort);
    if (parsed.mIsMalformed || !IsAnswerTo(parsed)) {
        logger.Write(Log::WARNING, "DNSPacket::GetAndSendResponse: dropped a reply that does not answer query %04hx",
                     ntohs(mTransId));
        return false;
    }
    SendDnsResponse(sock, reply, stats);
    CloseFd();
    return true;
}

void DNSPacket::SendDnsResponse(int sock, const unsigned char* data, unsigned int length, DnsStats& stats) const {
    Binary reply(data, length);
    SendDnsResponse(sock, reply, stats);
}

void DNSPacket::SendDnsResponse(int sock, Binary& reply, DnsStats& stats) const {
    if (!mCName.empty()) {
        DNSPacket parsed(reply, mDestIp, mSrcIp, mDestPort, mSrcPort);
        parsed.AddCanonicalAnswer(mQryNames, mCName);
        SendBinaryToSrc(parsed.mDnsDataBin, sock);
        return;
    }
    AddToDnsStats(stats);
    if (!IsLegacy()) {
        DNSPacket parsed(reply, tav::IPAddr(), 0);
        std::string result = parsed.GetIPAddressStr();
        std::string questions;
        for (const QueryName& q : mQryNames) {
            questions += " qType: [" + GetQTypeStr(ntohs(q.qType)) + "]";
            questions += " qClass: [" + std::to_string(ntohs(q.qClass)) + "]";
            questions += " mId: [" + std::to_string(ntohs(mTransId)) + "]";
            if (ntohs(q.qType) == kTypePTR) {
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
    SendBinaryToSrc(reply, sock);
}
