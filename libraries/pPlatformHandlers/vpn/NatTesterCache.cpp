// The NAT tester's per-network cache file, its datagram size test and the NAT-mapped sockets it
// hands to the VPN set-up.

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "BaseMessage.h"
#include "BaseOsUtils.h"
#include "Binary.h"
#include "GenericUdp.h"
#include "Log.h"
#include "MacAddress.h"
#include "MutexLocker.h"
#include "NatTester.h"
#include "NetworkAdapter.h"
#include "OsUtils.h"
#include "RunFunctionThread.h"
#include "StunBind.h"
#include "StunReply.h"
#include "StunUdpSocket.h"
#include "mtype.h"

// The relay locations' reload after a test server stopped answering (relay code of this library).
void ReloadRelaysAfterFailure(const tav::IPAddr& failed);

namespace {
const char* TF(bool v) { return v ? "true" : "false"; }

TimeClass NowTime() {
    TimeClass t;
    t.SetCurrentTime();
    return t;
}

// Bytes of a TimeClass pack.
constexpr unsigned kTimePackBytes = 16;
}  // namespace

// Turns the gateway's hardware address into a file name by replacing each colon, so "0a:1b"
// becomes "0a_1b". Other characters must be hex digits; a single stray one makes the whole result
// empty, which SaveToCache and LoadFromCache treat as having no cache file for this network.
std::string NatTester::CachePath(const std::string& gatewayMac) {
    std::string name = gatewayMac;
    for (char& c : name) {
        if (c == ':') c = '_';
        // The text comes from the neighbour table; anything but hex digits would not name a file.
        else if (!std::isxdigit(static_cast<unsigned char>(c)))
            return "";
    }
    if (name.empty()) return "";
    return OsUtils::GetMyFullHome() + "/.tavoria/cache/NatStatus/" + name;
}

// The order of the writes is the file format: UnPack reads the same fields in the same order, so a
// new field belongs at the end, with a length check on the reading side. The lock keeps the
// servers, status and address in one file from mixing two tests.
void NatTester::Pack(Binary& out) const {
    MutexLocker lock(&mParamsMutex);
    mServerIp.Pack(out);
    out.WriteUShort(mServerAPort);
    out.WriteUShort(mServerBPort);
    mServerAltIp.Pack(out);
    out.WriteUShort(mServerAltPort);
    out.WriteUShort(mLocalStunPort);
    out.WriteUShort(mNatStatus);
    out.WriteBool(mAnalysisComplete);
    mPublicIp.Pack(out);
    out.WriteULong(mMaxUdpSize);
    out.WriteUShort(mServerTcpPort);
    out.WriteUShort(mServerAltTcpPort);
    mTestTimeStamp.Pack(out);
}

// Returns true on failure, unlike LoadFromCache, which calls it. The fields up to the public
// address are required; the size, the TCP ports and the time stamp are read only while enough
// bytes remain, so a shorter file still loads.
bool NatTester::UnPack(Binary& in) {
    MutexLocker lock(&mParamsMutex);
    try {
        // Read into temporaries first: a file cut short changes nothing.
        tav::IPAddr server, alt, publicIp;
        // The TCP ports start from the default because a file that ends before them leaves these
        // two variables as they are.
        uint16_t portA = 0, portB = 0, altPort = 0, localPort = 0, status = 0, tcp = kDefaultTcpPort,
                 altTcp = kDefaultTcpPort;
        bool complete = false;
        uint32_t maxUdp = 0;
        // A file without a time stamp gets the present moment as its test time.
        TimeClass stamp = NowTime();
        if (server.UnPack(in)) return true;
        in.ReadUShort(portA);
        in.ReadUShort(portB);
        if (alt.UnPack(in)) return true;
        in.ReadUShort(altPort);
        in.ReadUShort(localPort);
        in.ReadUShort(status);
        in.ReadBool(complete);
        if (publicIp.UnPack(in)) return true;
        if (in.ReadAvail() >= 4) in.ReadULong(maxUdp);
        if (in.ReadAvail() >= 2) {
            in.ReadUShort(tcp);
            in.ReadUShort(altTcp);
        }
        if (in.ReadAvail() >= kTimePackBytes && stamp.UnPack(in)) return true;
        // Catches a read that marked the buffer as bad without throwing. It has to come before the
        // first member is assigned, since from there on the old state is lost.
        if (in.GetError()) return true;
        mServerIp = server;
        mServerAPort = portA;
        mServerBPort = portB;
        mServerAltIp = alt;
        mServerAltPort = altPort;
        // The local port is always the fixed one, whatever a file says.
        mLocalStunPort = kLocalStunPort;
        // The mask keeps the bits 0x02 to 0x80, which cover the declared status flags, and drops
        // bit 0 and the high byte: a stored 0x0103 becomes 0x02.
        mNatStatus = static_cast<uint16_t>(status & 0xFE);
        mAnalysisComplete = complete;
        mPublicIp = publicIp;
        // A stored size beyond what the size test can find is not believed.
        mMaxUdpSize = maxUdp <= kTestLengths[0] ? maxUdp : 0;
        mServerTcpPort = tcp;
        mServerAltTcpPort = altTcp;
        mTestTimeStamp = stamp;
        return false;
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "NatTester::UnPack Binary exception");
        return true;
    }
}

// Writes the current results under the name of the network the device is on now, found through its
// default gateway. Without a gateway or a home directory nothing is written and the results stay
// in memory only.
void NatTester::SaveToCache() {
    tav::IPAddr gateway;
    MacAddress mac;
    if (!NetworkAdapter::GetDefaultGateway(gateway, mac)) {
        logger.Write(Log::ERR, "NatTester::SaveToCache Failed to get default gateway");
        return;
    }
    const std::string path = CachePath(mac.GetStr());
    if (path.empty() || OsUtils::GetMyFullHome().empty()) return;
    Binary block;
    Pack(block);
    block.UnPackToFile(path);
    logger.Write(Log::EVENT, "%s: gwIP: %s gwMAC: %s mPublicIp: %s mAnalysisComplete %s mNeedsNatTest: %s",
                 "NatTester::SaveToCache()", gateway.GetStr().c_str(), mac.GetStr().c_str(),
                 mPublicIp.GetStr().c_str(), TF(mAnalysisComplete), TF(mNeedsNatTest));
    logger.Write(Log::EVENT, "NatTester::RunTest Results: (path = %s)", path.c_str());
}

// True means that a file for this network was read, not that its results are enough: mNeedsNatTest
// tells the caller whether a test is still due. False covers both a missing gateway and a file
// that could not be read.
bool NatTester::LoadFromCache() {
    tav::IPAddr gateway;
    MacAddress mac;
    if (NetworkAdapter::GetDefaultGateway(gateway, mac)) {
        const std::string path = CachePath(mac.GetStr());
        logger.Write(Log::INFO, "NatTest: LoadFromCache: %s", path.c_str());
        Binary block;
        // The order of the conditions matters: UnPack runs only on a block that was really filled
        // from the file, and no file is tried when the path or home directory is empty.
        const bool loaded = !path.empty() && !OsUtils::GetMyFullHome().empty() && block.PackFromFile(path) &&
                            !UnPack(block);
        bool endpointIndependent = false;
        {
            MutexLocker lock(&mParamsMutex);
            endpointIndependent = (mNatStatus & NAT_ENDPOINT_INDEPENDENT) != 0;
            // A test can be skipped only when all three hold: a finished analysis, a valid public
            // address and endpoint-independent mapping. A finished analysis with status 0x04
            // (address dependent) therefore still asks for a new test.
            mNeedsNatTest = !(mAnalysisComplete && mPublicIp.IsValid() && endpointIndependent);
        }
        logger.Write(Log::EVENT,
                     "NatTest:LoadFromCache: gwIP: %s gwMAC: %s mPublicIp: %s mAnalysisComplete %s endpoint "
                     "independent: %s mNeedsNatTest: %s",
                     gateway.GetStr().c_str(), mac.GetStr().c_str(), mPublicIp.GetStr().c_str(),
                     TF(mAnalysisComplete), TF(endpointIndependent), TF(mNeedsNatTest));
        if (loaded) {
            if (mNeedsNatTest) {
                const bool valid = mPublicIp.IsValid();
                // The file may have set the analysis to complete although a new test is due, so
                // that is taken back here.
                PutAnalysisComplete(false);
                logger.Write(Log::EVENT,
                             "NatTester::LoadFromCache: mNeedsNatTest=true - valid ip=[%s], analysis=[%s], endpoint "
                             "independent=[%s]",
                             TF(valid), TF(mAnalysisComplete), TF(endpointIndependent));
            }
            return true;
        }
    }
    // Reached without a gateway or a readable file. The value of mNeedsNatTest worked out above
    // came from whatever was in memory, so it is overwritten with true.
    PutAnalysisComplete(false);
    mNeedsNatTest = true;
    return false;
}

// Tries the sizes from 1450 down and stops at the first one the server confirms, so the result is
// the largest that got through. mMaxUdpSize stays 0 when the socket cannot be set up or no size is
// confirmed.
void NatTester::RunUdpSizeTest() {
    logger.Write(Log::EVENT, "NatTester::RunUdpSizeTest");
    mMaxUdpSize = 0;
    tav::IPAddr server;
    uint16_t portA = 0;
    {
        // The server is copied so that the lock is not held during the receives below, which can
        // last a second for each of the three sizes.
        MutexLocker lock(&mParamsMutex);
        server = mServerIp;
        portA = mServerAPort;
    }
    const int fd = GenericUdp::CreateSocketFd();
    if (fd == -1) {
        logger.Write(Log::ERR, "RunUdpSizeTest failed to CreateSocketFd");
        return;
    }
    // Here 0 is the failure value of Bind, not success.
    if (GenericUdp::Bind(fd, false) == 0) {
        logger.Write(Log::ERR, "RunUdpSizeTest failed to Bind - %s", std::strerror(errno));
        ::close(fd);
        return;
    }
    const IpDestination to(server, portA, IpDestination::kProtocolUdp, "");
    for (const uint32_t length : kTestLengths) {
        // A new request for each size has its own cookie, which tells its answer from a late one
        // to a larger size.
        StunBind request(false);
        Binary bare;
        request.Pack(bare);
        // The request is packed once without padding to learn its own size. The padding then fills
        // the rest after 28 bytes of IP and UDP headers: a bare request of 60 bytes would need
        // 1450 - 60 - 28 = 1362 letters.
        const uint32_t b = bare.GetDataSize();
        if (length > b + kIpUdpHeaders) {
            const uint32_t n = std::max<uint32_t>(length - b - kIpUdpHeaders, 1);
            for (uint32_t i = 0; i < n; ++i) request.mExtendedData.push_back(static_cast<char>('a' + i % 26));
        }
        request.mTestSize = length;
        Binary block;
        request.Pack(block);
        const int sent = OsUtils::Sendto(fd, reinterpret_cast<const char*>(block.GetData() + Binary::kHeaderSize),
                                         block.GetDataSize(), 0, to);
        // A datagram that the system refuses or sends only in part counts as too large, and the
        // next smaller size is tried without waiting for an answer.
        if (sent < static_cast<int>(block.GetDataSize())) continue;
        char buffer[StunUdpSocket::kMaxSizedAnswer];
        const int n = GenericUdp::RecvData(fd, buffer, sizeof(buffer), 0, kSizeReplyWaitMs);
        if (n <= 0) continue;
        Binary received(reinterpret_cast<const unsigned char*>(buffer), static_cast<unsigned>(n));
        std::unique_ptr<BaseMessage> message(BaseMessage::CreateAndUnPack(received));
        if (!message || message->GetType() != mtype::StunReply) continue;
        const auto* reply = static_cast<const StunReply*>(message.get());
        // Only the answer to this request counts, and never a size above the one asked for.
        if (reply->mCookie != request.mCookie || reply->mTestSize == 0 || reply->mTestSize > length) continue;
        mMaxUdpSize = reply->mTestSize;
        break;
    }
    ::close(fd);
}

// Sends a binding request from a socket on the local port and, once answered, gives the caller
// that same descriptor with the public endpoint the server saw. The caller owns the descriptor and
// must keep using it, because the mapping belongs to its local port. A -1 with true means that no
// mapping is available for another reason than a silent server.
std::pair<int, bool> NatTester::GetMyMapping(IpDestination& local, IpDestination& mapped, bool force) {
    static const char* method = "NatTester::GetMyMapping()";
    {
        std::ostringstream text;
        text << local;
        logger.Write(Log::INFO, "GetMyMapping: %s", text.str().c_str());
    }
    if (local.mProtocol != IpDestination::kProtocolUdp) {
        logger.Write(Log::WARNING, "NatTester does not support %d protocol.", local.mProtocol);
        return {-1, true};
    }
    tav::IPAddr server;
    uint16_t portA = 0;
    {
        MutexLocker lock(&mParamsMutex);
        // Only endpoint-independent mapping makes the port seen by the test server valid for other
        // peers too. With force the caller accepts a mapping that may hold for the server alone.
        if ((mNatStatus & NAT_ENDPOINT_INDEPENDENT) == 0 && !force) {
            logger.Write(Log::WARNING, "NatTester does not support evaluated NAT device");
            return {-1, true};
        }
        server = mServerIp;
        portA = mServerAPort;
    }
    // A map and mutex of this call's own keep its reply apart from mTestResults. The socket works
    // on both by reference, so each way out after the start closes it before they go out of scope.
    std::map<uint32_t, TestResult> results;
    Mutex resultsMutex;
    uint16_t port = local.mPort;
    auto* socket = new StunUdpSocket(results, resultsMutex, port, false, (server.mFamily != tav::NetAddr::kFamilyIPv4) ? AF_INET6 : AF_INET);
    // The constructor may leave another port in the variable than the one asked for, and the
    // caller learns it through local.
    local.mPort = port;
    socket->GetInstance();
    socket->Start();
    // Balances GetInstance and Start; each return below runs it exactly once.
    const auto close = [&] {
        socket->Detach();
        socket->CloseSocket();
        BaseThread::ReleaseInstance(socket, "");
    };
    const IpDestination to(server, portA, IpDestination::kProtocolUdp, "");
    StunBind request(false);
    Condition* condition = nullptr;
    // The first send hands back the condition that the loop waits on. The resends use the form
    // without it, so an answer to any of them ends the same wait.
    socket->SendMessage(request, to, condition);
    const auto start = std::chrono::steady_clock::now();
    const auto waited = [&] {
        return static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    };
    logger.Write(Log::EVENT, "%s Sent a test packet to relay: %s@%d Waiting: [%d]ms)", method, server.GetStr().c_str(),
                 portA, 100);
    bool signalled = false;
    unsigned w = 100;
    // The waits grow by 200 ms: 100, 300, 500, 700 and 900, with a resend after each of the first
    // four. The budget is then 1, so a last wait of 1000 ms follows without a resend. In all, five
    // requests are sent and a silent server costs about 3.5 seconds.
    for (int budget = 5; !signalled;) {
        if (condition->Wait(w, 0) != 0) {
            signalled = true;
            break;
        }
        if (budget < 2) {
            if (condition->Wait(1000, 0) != 0) {
                signalled = true;
                break;
            }
            logger.Write(Log::ERR, "%s Test packet using relay: %s@%d timed out - Total time waited: [%lld]ms.", method,
                         server.GetStr().c_str(), portA, waited());
            // The socket is closed before the relays are reloaded. The false in the result is the
            // caller's sign that this server gave no answer.
            close();
            ReloadRelaysAfterFailure(server);
            logger.Write(Log::EVENT, "%s Called ReloadRelays", method);
            return {-1, false};
        }
        logger.Write(Log::EVENT, "%s Sending another test packet to relay: %s@%d Waiting: [%d]ms)", method,
                     server.GetStr().c_str(), portA, w + 200);
        socket->SendMessage(request, to);
        --budget;
        w += 200;
    }
    logger.Write(Log::EVENT, "NatTester::GetMyMapping Okay. Waited [%lld]ms from response from relay: %s@%d", waited(),
                 server.GetStr().c_str(), portA);
    TestResult found;
    {
        // A signal comes with any message; the reply may still be on its way into the map.
        MutexLocker lock(&resultsMutex);
        for (const auto& [cookie, entry] : results)
            if (entry.received) {
                found = entry;
                break;
            }
    }
    if (!found.received) {
        logger.Write(Log::ERR, "NatTester test packet timed out.");
        close();
        return {-1, true};
    }
    mapped = IpDestination(found.natIp, found.natPort, IpDestination::kProtocolUdp, "");
    // The descriptor has to leave the socket object before close(), which would otherwise shut the
    // very socket whose mapping is being returned.
    const int fd = socket->TransferUdpFd();
    close();
    tav::IPAddr fdAddress;
    unsigned short fdPort = 0;
    // The address and port read back here serve the log entry only.
    BaseOsUtils::GetSockInfo(fd, fdAddress, fdPort);
    logger.Write(Log::METRICS,
                 "GetMyMapping Found fd: %d local: ip: %s local port: %d fd ip: %s fd port: %d natted: ip: %s port: %d",
                 fd, local.GetIp().GetStr().c_str(), local.mPort, fdAddress.GetStr().c_str(), fdPort,
                 found.natIp.GetStr().c_str(), found.natPort);
    return {fd, true};
}
