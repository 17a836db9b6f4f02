/*
 * Asks one name server a single DNS question over UDP and hands back the decoded reply. ResQuery
 * turns a name and type into a packed query and passes the bytes to SendQuery, which opens a
 * socket for that query alone, sends, and reads datagrams until one matches or the time runs out.
 * The only state kept between queries is mServer, so a server must be set before ResQuery can
 * succeed.
 */
#include "DnsResolver.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <vector>

#include "BaseOsUtils.h"
#include "Log.h"
#include "NetworkAdapter.h"
#include "OsUtils.h"
#include "SelectFd.h"

namespace {

// Closes the socket on every way out.
class SocketCloser {
public:
    explicit SocketCloser(int fd) : mFd(fd) {}
    ~SocketCloser() {
        if (mFd >= 0)
            ::close(mFd);
    }
    // A copy would close the same descriptor a second time, by when its number may belong to
    // another open file.
    SocketCloser(const SocketCloser&) = delete;
    SocketCloser& operator=(const SocketCloser&) = delete;

private:
    int mFd;
};

}  // namespace

DnsResolver::DnsResolver() { InitNameServer(); }

DnsResolver::DnsResolver(const tav::IPAddr& server) : mServer(server) {}

DnsResolver::DnsResolver(const DnsResolver& other) = default;
DnsResolver& DnsResolver::operator=(const DnsResolver& other) = default;
DnsResolver::~DnsResolver() = default;

void DnsResolver::InitNameServer() {
    std::vector<tav::IPAddr> servers;
    NetworkAdapter::GetDnsServers(servers);
    // This return leaves mServer as it was, so a later call that finds no servers keeps the
    // earlier choice.
    if (servers.empty()) {
        logger.Write(Log::ERR, "DnsResolver::InitNameServer: Default DNS servers not found.");
        logger.Write(Log::ERR, "DnsResolver::InitNameServer NO SERVERS FOUND");
        return;
    }
    logger.Write(Log::STATUS, "DnsResolver::InitNameServer Retrieved server: %s", servers[0].GetStr().c_str());
    if (servers.size() == 1) {
        mServer = servers[0];
        return;
    }
    // The remainder keeps the index inside the list: with 3 servers, r = 200 gives 200 % 3 = 2,
    // the last one.
    unsigned char r = 0;
    OsUtils::Random(&r, 1);
    mServer = servers[r % servers.size()];
}

int DnsResolver::ResQuery(const char* name, int qclass, int qtype, DnsReply& reply) {
    if (!mServer.IsValid() || qclass != DnsQuery::kClassIn || name == nullptr)
        return -1;
    DnsQuery query;
    switch (qtype) {
    case QueryAnswer::kTypeSrv:
        query.MakeSrvQuery(name);
        break;
    case QueryAnswer::kTypePtr:
        query.MakePtrQuery(name);
        break;
    case QueryAnswer::kTypeA:
        query.MakeAQuery(name);
        break;
    default:
        return -1;
    }
    char buffer[kMaxDatagram];
    const int length = query.PackData(buffer, sizeof buffer);
    if (length <= 0)
        return -1;
    return SendQuery(buffer, static_cast<unsigned>(length), reply, kQueryTimeoutMs);
}

int DnsResolver::SendQuery(const char* data, unsigned length, DnsReply& reply, unsigned timeout) {
    // The query as sent: what a reply must match.
    DnsQuery asked;
    if (asked.UnpackData(data, length) < 0)
        return -1;

    alignas(sockaddr_storage) char address[kSockaddrBufferSize] = {};
    auto* server = reinterpret_cast<sockaddr*>(address);
    if (BaseOsUtils::GetAddressInfoUdpHint(mServer, server, kDnsPort) != 0 ||
        (server->sa_family != AF_INET && server->sa_family != AF_INET6))
        return -1;

    const int fd = BaseOsUtils::GetSocket(server->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    SocketCloser closer(fd);
    // Connected, the socket receives datagrams from the server only.
    if (BaseOsUtils::Connect(fd, server, BaseOsUtils::GetSockaddrLen(*server), BaseOsUtils::mDefaultConnectTime) != 0)
        return -1;
    if (OsUtils::Send(fd, data, length, 0) != static_cast<int>(length))
        return -1;

    using Clock = std::chrono::steady_clock;
    // One fixed deadline covers all rounds, so dropped datagrams cannot stretch the wait: with
    // 3000 ms, a stray one after 1200 ms leaves 1800 ms for the next.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout);
    SelectFd wait({fd});
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return -1;
        std::set<int> readable, failed;
        if (wait.WaitOnRead(readable, failed, static_cast<int>(left)) != 0 || readable.count(fd) == 0)
            return -1;
        char buffer[kMaxDatagram];
        const int received = OsUtils::Recv(fd, buffer, sizeof buffer, 0);
        if (received < 1)
            return -1;
        // Decoded into a separate object first, so that reply stays untouched by datagrams that
        // are dropped or carry an error code.
        DnsQuery head;
        if (head.UnpackData(buffer, static_cast<unsigned long>(received)) < 0 || !head.IsReplyTo(asked))
            continue;  // not the reply to this query: dropped
        if (head.GetResponseCode() != 0)
            return -1;
        // Answers read before a record that cannot be read are kept.
        reply.UnpackData(buffer, static_cast<unsigned long>(received));
        // The result of the decoding is not looked at, so 0 can come with few answers or none;
        // callers must check what reply holds.
        return 0;
    }
}
