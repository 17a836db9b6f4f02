#pragma once
// DNS messages (RFC 1035, with the EDNS0 OPT record of RFC 6891) as the local DNS server reads,
// answers, forwards and relays them.
//
// One DNSPacket is one received message with its transport context: where it came from and went
// to, the socket on which it was forwarded upstream (mFd) and when it was parsed. Every 16- and
// 32-bit header and record field (id, flags, type, class, TTL) is kept exactly as it stands on
// the wire (network byte order) and is written back byte for byte.
//
// Reading never trusts a length: every read is checked against the bytes left, a name's
// compression pointers are followed at most kMaxPointerHops times and a name is refused once its
// wire form passes kMaxNameLength bytes, an A record needs exactly its four address bytes, and a
// record whose data hold names (CNAME, PTR, NS, MX, SRV, SOA) must end exactly where its data
// length says: a name that ends earlier or later would let bytes hide behind it and be read as
// records of their own. A message that fails any of these checks is marked malformed: a query so
// marked is never answered, and a reply so marked past its question reaches the client as
// SERVFAIL, never as the records read before the fault. TTLs of 2^31 s and above are read as 0 (RFC 2181 section 8).
//
// The text form of a name is lower case, labels joined by "."; a "." or "\" inside a label is
// written "\." or "\\", so that the text reads back as the same labels. A question keeps its
// name's bytes as they were asked (case included), and every answer echoes those bytes.
//
// Writing refuses what the wire cannot carry (an empty label inside a name, a label over 63
// bytes, a name over 255 bytes): an answer that would need such a name is replaced by FORMERR
// (when it is the question's own name) or SERVFAIL, never by another name.
//
// A packet is a value: copies share mFd, and the copy the DNS server keeps owns it. Used by one
// thread at a time (the DNS server's, or one holding the server's locks).

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Binary.h"
#include "IPAddr.h"
#include "Mutex.h"
#include "SecureName.h"

class AddressInfo;
class DnsReplyBatch;
class IpDestination;

class DNSPacket {
public:
    // Record types and classes of the DNS standard, in host order.
    static constexpr unsigned short kTypeA = 1;
    static constexpr unsigned short kTypeNS = 2;
    static constexpr unsigned short kTypeCNAME = 5;
    static constexpr unsigned short kTypeSOA = 6;
    static constexpr unsigned short kTypePTR = 12;
    static constexpr unsigned short kTypeMX = 15;
    static constexpr unsigned short kTypeAAAA = 28;
    static constexpr unsigned short kTypeSRV = 33;
    static constexpr unsigned short kTypeOPT = 41;
    static constexpr unsigned short kClassIN = 1;

    static constexpr unsigned int kHeaderLength = 12;
    static constexpr unsigned int kMaxLabelLength = 63;
    static constexpr unsigned int kMaxNameLength = 255;  // wire form, final zero byte included
    static constexpr unsigned int kMaxPointerHops = 16;  // compression pointers followed per name
    static constexpr unsigned int kMaxMessage = 4080;    // bytes read of one datagram
    static constexpr long long kExpireMs = 5000;         // a forwarded query waits this long
    static constexpr unsigned int kMaxRecordsAnswer = 4; // records of one locally built answer
    static constexpr unsigned int kSocketRetryMs = 50;

    // Response codes of locally built failures.
    static constexpr unsigned char kRCodeFormErr = 1;
    static constexpr unsigned char kRCodeServFail = 2;
    static constexpr unsigned char kRCodeNxDomain = 3;

    // Parse errors, as logged.
    static constexpr int kErrShort = 145;
    static constexpr int kErrQuestion = 172;
    static constexpr int kErrAnswer = 186;
    static constexpr int kErrAuthority = 195;
    static constexpr int kErrAdditional = 205;
    static constexpr int kErrOverrun = 215;

    // The answer-time histogram bounds (ms) and the slow-answer alert thresholds.
    static constexpr unsigned int kLatencyBuckets[8] = {50, 100, 200, 500, 1000, 2000, 3000, 5000};
    static constexpr long long kLegacyAlertMs = 1500;
    static constexpr long long kSecureAlertMs = 3000;

    // Fixed values of locally built answers.
    static constexpr const char* kNotFoundPrimary = "sorvane.localhost";
    static constexpr const char* kNotFoundMailbox = "localhost";
    static constexpr const char* kServiceDomain = "tavoria.com";
    static constexpr const char* kServiceMailbox = "hostmaster@tavoria.com";
    static constexpr unsigned int kCanonicalTtl = 3600;
    static constexpr unsigned int kRewriteSoaTtl = 60;

    using Clock = std::chrono::steady_clock;

    struct QueryName {
        std::string qName;         // lower case, labels joined by ".", no trailing dot
        unsigned short qType = 0;  // wire order
        unsigned short qClass = 0; // wire order
        // The name's bytes as asked (labels in their case, no pointer, the final zero); empty
        // for a question made here, which is written from qName.
        std::vector<unsigned char> qWire;
    };

    struct AnswerData {
        std::string sName;
        unsigned short sType = 0;  // wire order
        unsigned short sClass = 0; // wire order
        unsigned int sTtl = 0;     // wire order
        std::vector<unsigned char> sData;
        tav::IPAddr sAddr;
        std::string sResponse;
        // MX, NS, SRV and SOA data with their names written out in full (a pointer of the
        // received message means nothing in a message rebuilt from the records); written in
        // place of sData when not empty.
        std::vector<unsigned char> sExpanded;
    };

    struct SOA {
        std::string sPrimary;
        std::string sMailbox;
        unsigned int sSerial = 0, sRefresh = 0, sRetry = 0, sExpire = 0, sMinimum = 0;  // host order
        bool Pack(Binary& out) const;  // false, writing nothing, when a name cannot be written
    };

    struct AuthorityData {
        std::string sName;
        unsigned short sType = 0;
        unsigned short sClass = 0;
        unsigned int sTtl = 0;
        std::vector<unsigned char> sData;
        std::string sServer;
        SOA sSoa;
    };

    struct AdditionalData {
        std::string sName;
        unsigned short sType = 0;   // wire order
        unsigned short sClass = 0;  // wire order; the UDP payload size of an OPT record
        unsigned char sExtRCode = 0;
        unsigned char sVersion = 0;
        unsigned int sTtl = 0;      // wire order; an OPT record's flags in its low 16 bits
        std::vector<unsigned char> sData;
    };

    struct ResourceRecord {
        std::string name;
        unsigned short type = 0;   // wire order
        unsigned short rclass = 0; // wire order
        unsigned int ttl = 0;      // wire order
        std::vector<unsigned char> data;
    };

    struct SrvResourceData {
        unsigned short sPriority = 0, sWeight = 0, sPort = 0;  // wire order
        std::string sTarget;
        bool WriteRawData(Binary& out) const;  // false, writing nothing, when sTarget cannot be
    };

    // The DNS server's resolution statistics.
    struct DnsStats {
        DnsStats() { Reset(); }
        void Reset();
        unsigned int mAlerts = 0;
        std::map<unsigned int, unsigned int> mLegacyLatency;
        std::map<unsigned int, unsigned int> mVpnLatency;
        std::map<SecureName, unsigned int> mFailedVpn;
        unsigned int mFailedLegacy = 0;
    };

    // Where a query goes when the proxy VPN carries DNS: the raw IPv4 packets are handed to the
    // packet interceptor. Installed by the interceptor; absent, no proxy VPN is active.
    class ProxyVpn {
    public:
        virtual ~ProxyVpn() = default;
        // The proxy VPN's private address pair (local, remote); false when there is none.
        virtual bool GetAddresses(tav::IPAddr& local, tav::IPAddr& remote) = 0;
        // Sends one whole IPv4 packet over the proxy VPN.
        virtual void SendViaVpn(const std::vector<unsigned char>& ipPacket) = 0;
    };
    static constexpr unsigned short kVpnSourcePort = 6213;

    // A received datagram (the capture server's constructor). Ports are in network order.
    DNSPacket(Binary& message, const tav::IPAddr& src, const tav::IPAddr& dst, unsigned short srcPort,
              unsigned short dstPort);
    // A reply received from an upstream server.
    DNSPacket(Binary& message, const tav::IPAddr& addr, unsigned short port);
    DNSPacket(const DNSPacket&) = default;
    DNSPacket& operator=(const DNSPacket&) = default;
    virtual ~DNSPacket();

    // --- Queries on a parsed packet ---
    bool IsRequest() const;
    bool IsRevLookup() const;
    bool IsLegacy() const;
    // True once more than kExpireMs have passed since parsing; then also closes mFd.
    bool Expired();
    std::string GetIPAddressStr() const;
    bool IsMalformed() const { return mIsMalformed; }
    // The first flag byte's response bit.
    bool IsResponse() const;
    // The opcode of the flags (0 for a standard query).
    unsigned int Opcode() const;
    // The first flag byte's truncation bit.
    bool IsTruncated() const;
    // The response code of the flags (host value 0..15).
    unsigned int RCode() const;
    // Whether reply is an answer to this query: a response (QR set) of opcode 0 whose question
    // section was read whole, with the same id and the same first question (name without regard
    // to case, type and class). A reply without a question never matches.
    bool IsAnswerTo(const DNSPacket& reply) const;
    // The message bytes (without the Binary header).
    std::vector<unsigned char> Payload() const;

    // Whether every label of every question is one the wire can carry (1 to 63 bytes).
    bool QuestionsWritable() const;

    // --- Writers ---
    // Each returns false, writing nothing, when a name cannot be written (see above).
    static bool WriteDomainName(Binary& out, const std::string& name);
    bool WriteQuery(const QueryName& q, Binary& out) const;
    bool WriteAnswer(const AnswerData& a, Binary& out) const;
    bool WriteAuthority(const AuthorityData& a, Binary& out) const;
    // Rebuilds mDnsDataBin from the sections: a response with recursion desired and available,
    // the truncation bit and response code of the message kept. False, leaving it unchanged,
    // when a name cannot be written.
    bool UpdateDnsDataBin();

    // --- Static operations ---
    // Appends one query for name (type qtype in host order, class IN) to out: a random id,
    // flags 0 (no recursion asked), one question and no other records. False, writing nothing,
    // when the name has an empty or over-long label or is too long for the wire.
    static bool MakeAQuery(const std::string& name, unsigned short qtype, Binary& out);
    static void PutPersonalNames(const std::set<SecureName>& names);
    // The CNAME lookup of the DNS server, used for names ending in ".down"; none: no CNAMEs.
    using CNameLookup = bool (*)(const std::string& name, std::string& target);
    static void SetCNameLookup(CNameLookup lookup);
    static std::string GetQTypeStr(unsigned short type);  // type in host order
    static void LogDnsPayload(const unsigned char* data, unsigned int length);
    // Reads a name at the read position of message; see the header comment for its limits.
    // wire, when given, receives the name's labels as they stand (case kept) and the final zero.
    static bool ParseName(Binary& message, std::string& out, std::vector<unsigned char>* wire = nullptr);

    // --- Answers (sent through sock, the server's socket, to mSrcIp:mSrcPort) ---
    void SendRespPacket(const std::string& name, const tav::IPAddr& addr, int sock, DnsStats& stats) const;
    void SendRespPacket(const std::string& name, const std::list<AddressInfo>& addrs, int sock,
                        DnsStats& stats) const;
    void SendRespPacket(const std::string& name, const std::string& target, int sock, DnsStats& stats) const;
    void SendNotFoundPacket(int sock, bool first, bool second) const;
    void SendRevLookupPacket(const std::string& name, const std::vector<std::string>& aliases, int sock) const;
    void SendResponse(std::vector<ResourceRecord> records, int sock) const;
    ResourceRecord CreateSrvAnswer(unsigned int ttl, unsigned short priority, unsigned short weight,
                                   unsigned short port) const;
    // Sends the payload of msg; an empty payload is not sent.
    void SendBinaryToSrc(Binary& msg, int sock) const;

    // --- Builders ---
    // Every builder appends one whole message to out; where a name of it cannot be written, the
    // failure answer of MakeErrorPacket instead.
    void MakeDataPacket(const std::string& name, const tav::IPAddr& addr, Binary& out) const;
    void MakeDataPacket(const std::string& name, const std::list<AddressInfo>& addrs, Binary& out) const;
    void MakeDataPacket(const std::string& name, const std::string& target, Binary& out) const;
    void MakeDataPacket(const std::vector<ResourceRecord>& records, Binary& out) const;
    void MakeRevLookupPacket(const std::string& name, const std::vector<std::string>& aliases, Binary& out) const;
    void MakeNotFoundPacket(Binary& out, bool first, bool second) const;
    static void WriteAuthoritySOA(Binary& out, const std::string& primary, const std::string& mailbox,
                                  unsigned int serial, unsigned int refresh, unsigned int retry,
                                  unsigned int expire, unsigned int minimum);
    void MakeCNameDataPacket(Binary& out) const;
    static AnswerData CreateCanonicalAnswer(const std::vector<QueryName>& questions, const std::string& cname);
    // False when the rebuilt message could not be written (mDnsDataBin then unchanged).
    bool AddCanonicalAnswer(const std::vector<QueryName>& questions, const std::string& cname);
    // A failure answer with no records: FORMERR without a question when the question cannot be
    // written back, else the given code (SERVFAIL, say) with the question echoed; truncated
    // sets the truncation bit instead, with response code 0, so that the client asks again
    // over TCP.
    void MakeErrorPacket(Binary& out, unsigned char rcode, bool truncated = false) const;
    void AddToDnsStats(DnsStats& stats) const;

    // --- Forwarding and relaying ---
    // Sends the query on a UDP socket of its own (mFd), connected to the upstream server, so
    // that only that server's datagrams reach it. True when the socket is open.
    bool ForwardPacket(const IpDestination& upstream);
    // The same on the given socket (UDP, of the upstream's family, bound to no port), which the
    // packet then owns as mFd.
    bool ForwardPacket(const IpDestination& upstream, int socket);
    // Sends the query through the proxy VPN; false when there is none.
    bool ForwardPacketOnVpn(ProxyVpn* vpn) const;
    // Reads one datagram from mFd. A reply to this query is relayed and the socket closed (true);
    // a datagram that answers another query (or is no answer: QR clear, another opcode, a
    // question section that cannot be read) is dropped and the socket stays open for the real
    // reply (false); a failed read closes the socket (true).
    // With a batch, the reply to the client is queued there instead of sent at once. With
    // answeredSocket, the socket of a query whose reply was relayed is handed out there, open,
    // instead of closed (else it receives -1).
    bool GetAndSendResponse(int sock, DnsStats& stats, DnsReplyBatch* batch = nullptr, int* answeredSocket = nullptr);
    void SendDnsResponse(int sock, const unsigned char* data, unsigned int length, DnsStats& stats) const;
    // Relays reply: unchanged, or rewritten when mCName is set. A reply that is malformed past
    // its question goes to the client as SERVFAIL (or, when it had the truncation bit, as an
    // empty truncated answer), never as a shortened success.
    void SendDnsResponse(int sock, Binary& reply, DnsStats& stats) const;
    void CloseFd();

    // --- Members ---
    Clock::time_point mCreateTime;
    std::string mCName;
    std::vector<QueryName> mQryNames;
    std::vector<AnswerData> mAnswers;
    std::vector<AuthorityData> mAuthorityRecords;
    std::vector<AdditionalData> mAdditionalRecords;
    QueryName mAskedForName;
    Binary mDnsDataBin;
    unsigned short mTransId = 0;  // wire order
    unsigned short mDnsFlags = 0; // wire order
    tav::IPAddr mSrcIp;
    unsigned short mSrcPort = 0;  // network order
    mutable tav::IPAddr mRevLookupIp;
    mutable bool mRevIpV6 = false;
    bool mIsDownReq = false;
    tav::IPAddr mDestIp;
    unsigned short mDestPort = 0; // network order
    int mFd = -1;
    bool mIsMalformed = false;
    // The question section was read whole (a reply malformed after it can still be matched).
    bool mQuestionsComplete = false;

    static std::set<SecureName> mPersonalNames;
    static Mutex mPersonalNamesMutex;

private:
    int ParseDnsData();
    void AddNamePaths(const QueryName& q, std::vector<QueryName>& names);
    // Relays a reply that was parsed once into parsed (which a CNAME rewrite changes): the
    // body of SendDnsResponse.
    void RelayReply(int sock, Binary& reply, DNSPacket& parsed, DnsStats& stats, DnsReplyBatch* batch) const;
    // Sends msg to the asker, or queues it in batch when there is one.
    void Deliver(Binary& msg, int sock, DnsReplyBatch* batch) const;
    // IsLegacy's last answer and the name it was given for (a packet's name is asked about
    // several times on its way: routing, statistics, expiry).
    mutable std::string mLegacyName;
    mutable bool mLegacyKnown = false;
    mutable bool mLegacy = false;
    bool ParseAnswer(Binary& in);
    bool ParseAuthority(Binary& in);
    bool ParseAdditional(Binary& in);
    void WriteHeader(Binary& out, unsigned char flags0, unsigned char flags1, unsigned short qd,
                     unsigned short an, unsigned short ns, unsigned short ar) const;
    bool WriteARecord(const std::string& owner, const tav::IPAddr& addr, Binary& out) const;
    QueryName AskedQuestion(const std::string& name) const;
    // Appends body to out when ok, else the failure answer for a name that cannot be written.
    void Finish(bool ok, Binary& body, Binary& out) const;
};
