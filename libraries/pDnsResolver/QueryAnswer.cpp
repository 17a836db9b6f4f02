/*
 * Decodes one resource record of a DNS message into plain fields and prints it. UnpackData reads
 * the owner name and the ten fixed bytes, checks that the announced data lies inside the message,
 * and then lets UnpackRdata interpret that data. The order matters, since UnpackRdata depends on
 * mType and, for SRV, on mQName being set. Names go through QueryName::UnpackName with the
 * caller's map, so labels read in one record can serve pointers in later ones.
 */
#include "QueryAnswer.h"

#include <iomanip>

namespace {

uint16_t ReadU16(const char* p) {
    // char may be signed, so each byte goes through uint8_t first; otherwise 0x80 and above would
    // spread sign bits over the result.
    return static_cast<uint16_t>((static_cast<uint8_t>(p[0]) << 8) | static_cast<uint8_t>(p[1]));
}

uint32_t ReadU32(const char* p) {
    // The high half comes first: 00 00 0E 10 gives (0 << 16) | 0x0E10 = 3600.
    return (static_cast<uint32_t>(ReadU16(p)) << 16) | ReadU16(p + 2);
}

// Types whose data is not needed here and is passed over by its length: MD, MF, SOA, MB, MG,
// MR, NULL, WKS, HINFO, MINFO, MX, TXT and the query types AXFR, MAILB, MAILA and ANY.
bool IsSkippedType(uint16_t type) {
    // MX (15) passes, for instance, while AAAA (28) does not and so makes the record unreadable.
    return type == 3 || type == 4 || (type >= 6 && type <= 11) || (type >= 13 && type <= 16) ||
           (type >= 252 && type <= 255);
}

void Line(std::ostream& os, const std::string& prefix, const char* label) {
    os << prefix << std::left << std::setw(28) << label;
}

}  // namespace

QueryAnswer::QueryAnswer() = default;

QueryAnswer::QueryAnswer(const std::string& name, uint16_t type, uint16_t qclass, uint16_t timeToLive)
    : mQName(name), mType(type), mClass(qclass), mTimeToLive(timeToLive) {}

QueryAnswer::QueryAnswer(const QueryAnswer& other) = default;
QueryAnswer& QueryAnswer::operator=(const QueryAnswer& other) = default;
QueryAnswer::~QueryAnswer() = default;

int QueryAnswer::UnpackData(const char* data, uint16_t length, uint16_t offset, QueryName::NameMap& names) {
    const int nameLength = QueryName::UnpackName(data, length, offset, names, mQName);
    if (nameLength < 0)
        return -1;
    const unsigned int fixed = offset + static_cast<unsigned int>(nameLength);
    if (fixed + kFixedLength > length)
        return -1;
    mType = ReadU16(data + fixed);
    mClass = ReadU16(data + fixed + 2);
    mTimeToLive = ReadU32(data + fixed + 4);
    const uint16_t dataLength = ReadU16(data + fixed + 8);
    const unsigned int rdata = fixed + kFixedLength;
    // Worked in unsigned int so that the sum cannot wrap at 16 bits before the check; only then is
    // it narrowed. For a record at 33 with a two-byte owner name and 13 data bytes, fixed is 35,
    // rdata 45 and end 58, so 25 is returned.
    const unsigned int end = rdata + dataLength;
    if (end > length)
        return -1;
    if (UnpackRdata(data, static_cast<uint16_t>(end), static_cast<uint16_t>(rdata), names) < 0)
        return -1;
    return static_cast<int>(end - offset);
}

int QueryAnswer::UnpackRdata(const char* data, uint16_t end, uint16_t offset, QueryName::NameMap& names) {
    // Without this test the unsigned subtraction below would wrap to a huge size.
    if (offset > end)
        return -1;
    const unsigned int size = end - offset;
    switch (mType) {
    case kTypeA: {
        if (size != kAddressLength)
            return -1;
        const auto* b = reinterpret_cast<const uint8_t*>(data + offset);
        mAInfo.sAddress = std::to_string(b[0]) + "." + std::to_string(b[1]) + "." +
                          std::to_string(b[2]) + "." + std::to_string(b[3]);
        return 0;
    }
    case kTypeNs:
    case kTypeCname:
    case kTypePtr:
        // The name must lie inside the record data (its pointers lead further back).
        return QueryName::UnpackName(data, end, offset, names, mCInfo.sName) < 0 ? -1 : 0;
    case kTypeSrv: {
        if (size < kSrvFixedLength)
            return -1;
        // The parts are cut by position, not at the dots, which suits three-letter service and
        // protocol labels: "_tcs._tcp.a.b.c" gives "tcs", "tcp" and "a.b.c". A name of ten
        // characters or fewer leaves the three fields as they were.
        if (mQName.size() > kSrvNameAt) {
            mServiceInfo.sService = mQName.substr(kSrvServiceAt, kSrvLabelLength);
            mServiceInfo.sProtocol = mQName.substr(kSrvProtocolAt, kSrvLabelLength);
            mServiceInfo.sName = mQName.substr(kSrvNameAt);
        }
        mServiceInfo.sPriority = ReadU16(data + offset);
        mServiceInfo.sWeight = ReadU16(data + offset + 2);
        mServiceInfo.sPort = ReadU16(data + offset + 4);
        // end serves as the message length here, so the target cannot run past the record data,
        // yet its pointers may reach back to earlier names.
        return QueryName::UnpackName(data, end, static_cast<uint16_t>(offset + kSrvFixedLength), names,
                                     mServiceInfo.sTarget) < 0
                   ? -1
                   : 0;
    }
    default:
        return IsSkippedType(mType) ? 0 : -1;
    }
}

void QueryAnswer::DebugPrint(std::ostream& os, const std::string& prefix) const {
    os << prefix << "QueryAnswer:\n";
    Line(os, prefix, "  mQName:");
    os << mQName << "\n";
    Line(os, prefix, "  mType:");
    os << mType << "\n";
    Line(os, prefix, "  mClass:");
    os << mClass << "\n";
    Line(os, prefix, "  mTimeToLive:");
    os << mTimeToLive << "\n";
    switch (mType) {
    case kTypeA:
        Line(os, prefix, "  mAInfo.sAddress:");
        os << mAInfo.sAddress << "\n";
        break;
    case kTypeNs:
    case kTypeCname:
    case kTypePtr:
        Line(os, prefix, "  mCInfo.sName:");
        os << mCInfo.sName << "\n";
        break;
    case kTypeSrv:
        Line(os, prefix, "  mServiceInfo.sService:");
        os << mServiceInfo.sService << "\n";
        Line(os, prefix, "  mServiceInfo.sProtocol:");
        os << mServiceInfo.sProtocol << "\n";
        Line(os, prefix, "  mServiceInfo.sName:");
        os << mServiceInfo.sName << "\n";
        Line(os, prefix, "  mServiceInfo.sPriority:");
        os << mServiceInfo.sPriority << "\n";
        Line(os, prefix, "  mServiceInfo.sWeight:");
        os << mServiceInfo.sWeight << "\n";
        Line(os, prefix, "  mServiceInfo.sPort:");
        os << mServiceInfo.sPort << "\n";
        Line(os, prefix, "  mServiceInfo.sTarget:");
        os << mServiceInfo.sTarget << "\n";
        break;
    // Skipped types such as MX land here: they were read without keeping their data.
    default:
        os << prefix << "Type not implemented.\n";
        break;
    }
}
