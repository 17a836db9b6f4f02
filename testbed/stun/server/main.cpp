// stun-double --state DIR --address A [--address B] --port P [--port Q] [--temporary-state]:
// the STUN-like service of the test bed. Binds one UDP socket for every address and port given
// and answers each StunBind from the socket it reached (see ../README.md). Started by `run`,
// which puts it into its network namespace. Ends on SIGTERM, SIGINT or SIGHUP and when the
// process that started it ends.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "BaseMessage.h"
#include "Binary.h"
#include "DoubleKit.h"
#include "IPAddr.h"
#include "ProtocolDecoders.h"
#include "StunBind.h"
#include "StunReply.h"
#include "mtype.h"

namespace {

struct Endpoint {
    int fd;
    std::string address;
    int port;
};

// Answers are never larger than this datagram, nor larger than the request's own datagram plus
// its IP and UDP headers: the request is unauthenticated and its source may be forged.
constexpr uint32_t kMaxAnswer = 1500;
constexpr uint32_t kIpUdpHeaders = 28;

}  // namespace

int main(int argc, char** argv) {
    std::string state;
    std::vector<std::string> addresses;
    std::vector<int> ports;
    bool temporary = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--temporary-state") == 0)
            temporary = true;
        else if (i + 1 >= argc)
            break;
        else if (std::strcmp(argv[i], "--state") == 0)
            state = argv[++i];
        else if (std::strcmp(argv[i], "--address") == 0)
            addresses.push_back(argv[++i]);
        else if (std::strcmp(argv[i], "--port") == 0)
            ports.push_back(std::atoi(argv[++i]));
    }
    if (state.empty() || addresses.empty() || ports.empty()) {
        std::fprintf(stderr, "usage: stun-double --state DIR --address A [--address B] --port P [--port Q]\n");
        return 2;
    }
    doublekit::EndWithStarter(state, temporary);
    doublekit::LogToFile(state + "/double.log");
    RegisterProtocolDecoders();
    doublekit::Records records(state);

    std::vector<Endpoint> endpoints;
    for (const auto& a : addresses)
        for (const int p : ports) {
            const int fd = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(static_cast<uint16_t>(p));
            if (fd < 0 || inet_pton(AF_INET, a.c_str(), &sa.sin_addr) != 1 ||
                bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
                std::fprintf(stderr, "stun-double: cannot bind %s:%d\n", a.c_str(), p);
                return 1;
            }
            endpoints.push_back({fd, a, p});
        }
    std::ofstream(state + "/ready") << "ready\n";

    std::vector<pollfd> polls;
    for (const auto& e : endpoints) polls.push_back({e.fd, POLLIN, 0});
    unsigned char buffer[65536];
    for (;;) {
        if (poll(polls.data(), polls.size(), -1) <= 0) continue;
        for (size_t i = 0; i < polls.size(); ++i) {
            if ((polls[i].revents & POLLIN) == 0) continue;
            const Endpoint& at = endpoints[i];
            sockaddr_in from{};
            socklen_t fromLength = sizeof(from);
            const ssize_t n =
                recvfrom(at.fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n <= 0) continue;
            char fromText[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &from.sin_addr, fromText, sizeof(fromText));
            const int fromPort = ntohs(from.sin_port);
            const std::string where = "\"at\": \"" + at.address + ":" + std::to_string(at.port) + "\", \"from\": \"" +
                                      fromText + ":" + std::to_string(fromPort) + "\", \"size\": " + std::to_string(n);
            Binary block(buffer, static_cast<unsigned>(n));
            std::unique_ptr<BaseMessage> message(BaseMessage::CreateAndUnPack(block));
            if (!message || message->GetType() != mtype::StunBind) {
                records.Append("messages.jsonl", "\"event\": \"undecodable\", " + where);
                continue;
            }
            const auto* request = static_cast<const StunBind*>(message.get());
            const auto control = doublekit::ParseJson(doublekit::ReadFile(state + "/control.json"));
            const bool altPort = doublekit::Bool(control.get(), "altPort", false);
            records.Append("messages.jsonl", "\"event\": \"received\", " + where + ", \"cookie\": " +
                                                 std::to_string(request->mCookie) + ", \"testSize\": " +
                                                 std::to_string(request->mTestSize) + ", \"altPortQuery\": " +
                                                 (request->mAltPortQuery ? "true" : "false"));
            Binary out;
            if (request->mTestSize != 0) {
                if (request->mTestSize > kMaxAnswer || request->mTestSize > static_cast<uint32_t>(n) + kIpUdpHeaders) {
                    records.Append("messages.jsonl", "\"event\": \"refused\", " + where);
                    continue;
                }
                StunReply(*request).Pack(out);
            } else {
                tav::IPAddr source;
                source.Put(fromText);
                StunReply reply(request->mCookie, source, static_cast<unsigned short>(fromPort));
                // Never set: the NAT tester then counts every answer alike (see README.md).
                reply.mTestInitFirst = false;
                // Only the first port names the other port, so that a test socket's answers come
                // to four (one request each to A, B and the alternate server, and one to the port
                // named). Every address alike: which relay the device takes for its server A is
                // the device's choice (the one that answered its connect first).
                if (altPort && !request->mAltPortQuery && ports.size() > 1 && at.port == ports[0])
                    reply.mAltPort = static_cast<unsigned short>(ports[1]);
                reply.Pack(out);
            }
            sendto(at.fd, out.GetData() + Binary::kHeaderSize, out.GetDataSize(), 0,
                   reinterpret_cast<sockaddr*>(&from), fromLength);
            records.Append("messages.jsonl", "\"event\": \"sent\", " + where + ", \"replySize\": " +
                                                 std::to_string(out.GetDataSize()));
        }
    }
}
