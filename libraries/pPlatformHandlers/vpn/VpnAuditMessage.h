#pragma once
// VpnAuditMessage: the statistics record of a VPN link that closes, an audit entry of category
// "VpnStats" (source the link's own name, target its remote name, no text of its own) that
// carries seven lines, written as seven audit lines between "---- Begin ----" and
// "----- End -----":
//   addresses   "100.72.0.1->100.72.0.2" (own and peer's private addresses)
//   up time     "Up Time: [D days ]HH:MM:SS, Pkt RndTrip: N ms"
//   transport   "Using UDP through NAT" / "... through Relay" / "... with direct connection",
//               "Using TCP through Relay" / "Using TCP with direct connection"
//   bytes       "Bytes Written: X, Read: Y" (BytesMessageStr)
//   receive and send rate lines of the link
//   remote      "Remote Addr: A, AES KeyLength: K" over UDP, else "Remote Addr: A, Protocol: P"
// Building it resets the link's rate samplers.

#include <cstdint>
#include <string>

#include "AuditMessage.h"

class Log;
class VpnSocket;

class VpnAuditMessage : public AuditMessage {
public:
    static constexpr const char* kCategory = "VpnStats";

    // All seven lines from the link as it is now.
    explicit VpnAuditMessage(VpnSocket& socket);
    ~VpnAuditMessage() override;

    // Writes the record (nothing while auditing is off, "VpnStats" is not enabled or the log
    // does not write AUDIT lines).
    void LogMessage(Log& log) const;

    // 4999 -> "4999 bytes", 123456 -> "123.45 kB", 1090000 -> "1.09 MB".
    static std::string BytesMessageStr(uint64_t n);
    // "Up Time: 1 days 01:01:01, Pkt RndTrip: 42 ms"; the days only from one day up.
    static std::string UpTimeStr(long long uptimeSeconds, long long roundTripMs);

    std::string mAddresses;
    std::string mUpTime;
    std::string mTransport;
    std::string mReceiveRates;
    std::string mSendRates;
    std::string mBytes;
    std::string mRemote;

private:
    std::string mSourceName;
    std::string mTargetName;
};
