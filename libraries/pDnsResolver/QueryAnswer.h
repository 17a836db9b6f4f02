#pragma once
// One resource record of a DNS reply (RFC 1035 section 4.1.3), with the data of the types the
// service lookup reads: A, NS/CNAME/PTR and SRV (RFC 2782).

#include <cstdint>
#include <ostream>
#include <string>

#include "QueryName.h"

class QueryAnswer {
public:
    // Owner name, then type, class, time to live and data length.
    static constexpr unsigned int kFixedLength = 10;
    static constexpr unsigned int kAddressLength = 4;
    static constexpr unsigned int kSrvFixedLength = 6;
    // An SRV owner name "_svc._prt.rest": the service at 1, the protocol at 6, the rest at 10.
    static constexpr size_t kSrvServiceAt = 1;
    static constexpr size_t kSrvProtocolAt = 6;
    static constexpr size_t kSrvNameAt = 10;
    static constexpr size_t kSrvLabelLength = 3;

    enum RecordType : uint16_t {
        kTypeA = 1,
        kTypeNs = 2,
        kTypeCname = 5,
        kTypePtr = 12,
        kTypeSrv = 33,
    };

    struct AInfo {
        std::string sAddress;
    };
    struct CInfo {
        std::string sName;
    };
    struct ServiceInfo {
        std::string sService;
        std::string sProtocol;
        std::string sName;
        uint16_t sPriority = 0;
        uint16_t sWeight = 0;
        uint16_t sPort = 0;
        std::string sTarget;
    };

    QueryAnswer();
    QueryAnswer(const std::string& name, uint16_t type, uint16_t qclass, uint16_t timeToLive);
    QueryAnswer(const QueryAnswer& other);
    QueryAnswer& operator=(const QueryAnswer& other);
    virtual ~QueryAnswer();

    // Reads the record at `offset` of the `length` message bytes. The bytes the record occupies
    // (name, fixed part and data), or -1 for a record that cannot be read or a type that is not
    // known here.
    int UnpackData(const char* data, uint16_t length, uint16_t offset, QueryName::NameMap& names);
    // Reads the record data of mType that lies at [offset, end) of the message. 0 or -1.
    int UnpackRdata(const char* data, uint16_t end, uint16_t offset, QueryName::NameMap& names);

    void DebugPrint(std::ostream& os, const std::string& prefix) const;

    std::string mQName;
    uint16_t mType = 0;
    uint16_t mClass = 0;
    uint32_t mTimeToLive = 0;
    AInfo mAInfo;
    CInfo mCInfo;
    ServiceInfo mServiceInfo;
};
