/*
 * Takes a snapshot of a VPN link's state as seven text lines and writes them to the audit log as
 * one framed group. The constructor does all the reading from the socket and its link parameters;
 * LogMessage uses only the stored strings, so it does not need the socket any more. The small
 * helpers turn addresses, byte counts and durations into text.
 */
#include "VpnAuditMessage.h"

#include <cstdio>
#include <sstream>
#include <vector>

#include "IpDestination.h"
#include "Log.h"
#include "MutexLocker.h"
#include "VpnLinkParams.h"
#include "VpnSocket.h"

namespace {

std::string DottedQuad(const tav::IPAddr& address) {
    unsigned char b[4] = {0, 0, 0, 0};
    // An address that yields no IPv4 form is shown as 0.0.0.0.
    if (!address.GetIPv4(b)) return "0.0.0.0";
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

// The whole part, ".", and the first two digits of the rest.
std::string Scaled(uint64_t n, uint64_t unit, const char* suffix) {
    // Digits are cut off, not rounded: 12345 with unit 1000 gives 12, then 345 / 10 = 34, so
    // "12.34". The unit must be at least 100, or the inner division is by zero.
    char text[64];
    std::snprintf(text, sizeof text, "%llu.%02llu%s", static_cast<unsigned long long>(n / unit),
                  static_cast<unsigned long long>((n % unit) / (unit / 100)), suffix);
    return text;
}

}  // namespace

std::string VpnAuditMessage::BytesMessageStr(uint64_t n) {
    // Plain bytes run up to 4999; 5000 becomes "5.00 kB", 999999 "999.99 kB" and 1000000 "1.00
    // MB".
    if (n < 5000) return std::to_string(n) + " bytes";
    if (n < 1000000) return Scaled(n, 1000, " kB");
    return Scaled(n, 1000000, " MB");
}

std::string VpnAuditMessage::UpTimeStr(long long uptimeSeconds, long long roundTripMs) {
    // Negative times count as 0. The day part appears from 86400 seconds on: 93784 gives "1 days
    // 02:03:04".
    const long long up = uptimeSeconds < 0 ? 0 : uptimeSeconds;
    std::string text = "Up Time: ";
    if (up >= 86400) text += std::to_string(up / 86400) + " days ";
    char clock[32];
    std::snprintf(clock, sizeof clock, "%02lld:%02lld:%02lld", (up % 86400) / 3600, (up % 3600) / 60, up % 60);
    return text + clock + ", Pkt RndTrip: " + std::to_string(roundTripMs < 0 ? 0 : roundTripMs) + " ms";
}

VpnAuditMessage::VpnAuditMessage(VpnSocket& socket)
    : AuditMessage(kCategory, VpnSocket::Now(), socket.GetLocalName(), socket.GetRemoteName(), ""),
      mSourceName(socket.GetLocalName()),
      mTargetName(socket.GetRemoteName()) {
    const VpnLinkParams* link = socket.GetVpnLinkParams();
    if (link != nullptr)
        mAddresses = DottedQuad(link->myPrivateAddress.mAddress) + "->" + DottedQuad(link->remotePrivateAddress.mAddress);
    else
        mAddresses = "0.0.0.0->0.0.0.0";
    mUpTime = UpTimeStr(socket.GetUptime(), socket.GetLastRoundTripMs());

    // Every bit of the mask has to be set; a link with only some of them is reported as TCP.
    const bool udpUp = (socket.GetSocketUsage() & MetricsData::kUdpUsageBits) == MetricsData::kUdpUsageBits;
    const bool relay = link != nullptr && link->usingRelay;
    const VpnSocket::NatMode nat = socket.GetNatMode();
    uint64_t written = 0;
    uint64_t read = 0;
    if (udpUp) {
        // NAT is tested before the relay, so a link with both is reported as NAT.
        if (nat == VpnSocket::NAT_BOTH_SIDES || nat == VpnSocket::NAT_CALLER_PREFERRED)
            mTransport = "Using UDP through NAT";
        else if (relay)
            mTransport = "Using UDP through Relay";
        else
            mTransport = "Using UDP with direct connection";
        written = socket.mUdpBytesWritten.load();
        read = socket.mUdpBytesRead.load();
        socket.GetUdpRatesStr(mReceiveRates, mSendRates);
    } else {
        mTransport = relay ? "Using TCP through Relay" : "Using TCP with direct connection";
        written = socket.mTcpBytesWritten.load();
        read = socket.mTcpBytesRead.load();
        // Through a relay the rate lines are those of the UDP side, also while the link runs over TCP.
        if (relay)
            socket.GetUdpRatesStr(mReceiveRates, mSendRates);
        else
            socket.GetTcpRatesStr(mReceiveRates, mSendRates);
    }
    mBytes = "Bytes Written: " + BytesMessageStr(written) + ", Read: " + BytesMessageStr(read);

    if (udpUp) {
        mRemote = "Remote Addr: " + socket.GetUdpDestination().GetIp().GetStr() +
                  ", AES KeyLength: " + std::to_string(socket.GetKeyLength());
    } else {
        mRemote = "Remote Addr: ";
        IpDestination peer;
        // Without a peer address the line tells a valid socket from an invalid one.
        if (socket.GetPeer(peer))
            mRemote += peer.GetIp().GetStr();
        else
            mRemote += socket.IsValid() ? " peer is null" : " Invalid Socket";
        mRemote += ", Protocol: " + socket.GetProtocolVersion();
    }
}

VpnAuditMessage::~VpnAuditMessage() = default;

void VpnAuditMessage::LogMessage(Log& log) const {
    {
        // The categories are loaded on first use under this lock, which is released before the
        // category check and the writing.
        MutexLocker lock(&gEnabledCategoriesMutex);
        if (!gCategoriesLoaded) LoadCategories();
        if (!gAuditEnabled) return;
    }
    if (!CategoryEnabled(kCategory) || log.GetLogLevel() > Log::AUDIT) return;
    const std::vector<const std::string*> lines = {&mAddresses,    &mUpTime,    &mTransport, &mBytes,
                                                   &mReceiveRates, &mSendRates, &mRemote};
    // Held across all seven records, so other writers that take this mutex cannot get between the
    // begin and end marks.
    MutexLocker entry(&log.EntryMutex());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::ostringstream record;
        if (i == 0) record << "---- Begin ----\n";
        // Each line becomes an audit record of its own with the same time and names; the marks are
        // added only to the first and the last.
        record << AuditMessage(kCategory, GetTime(), mSourceName, mTargetName, *lines[i]);
        if (i + 1 == lines.size()) record << "\n----- End -----";
        // Each record without the log's line heading (WriteStr turns it back on).
        log.SetNoHeading(true);
        log.WriteStr(Log::AUDIT, record.str());
        log.SetNoHeading(false);
    }
}
