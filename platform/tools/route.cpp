// Stand-in for macOS route(8): adds and deletes routes of the main table through rtnetlink.
//
//   route [-n] [-q] add|delete [-net|-host] [-inet|-inet6] DESTINATION [GATEWAY]
//
// DESTINATION is an address, a network as address/prefix-length, or "default". A GATEWAY that is
// one of this host's own addresses means "through the interface that holds it", as on macOS;
// any other gateway is the next hop. Prints macOS's lines ("add net 10.1.2.0: gateway 10.1.2.3")
// and exits 1 with "route: writing to routing socket: ..." when the kernel refuses; 64 on a bad
// command line, 68 on text that is not an address.
//
// A link's host route is added on the way to its first packet, so this is one small program
// that speaks to the kernel itself: one address dump (only when a gateway is given) and one
// route request, instead of a shell and two ip(8) runs.

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../NetlinkSocket.h"

namespace {

constexpr int kExitUsage = 64;
constexpr int kExitBadAddress = 68;

[[noreturn]] void Usage() {
    std::fputs("usage: route [-n] [-q] add|delete [-net|-host] [-inet|-inet6] destination "
               "[gateway]\n",
               stderr);
    std::exit(kExitUsage);
}

// Only address characters are taken as an address.
void CheckAddressText(const std::string& text) {
    if (text == "default") return;
    bool ok = !text.empty();
    for (char c : text)
        if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == '.' || c == ':' || c == '/' ||
              c == '%'))
            ok = false;
    if (!ok) {
        std::fprintf(stderr, "route: bad address: %s\n", text.c_str());
        std::exit(kExitBadAddress);
    }
}

// An IPv4 address in the forms iproute2 takes: one to four dotted parts, each a number in C
// notation up to 255, the missing parts zero.
bool ParseV4(const std::string& text, unsigned char (&out)[16]) {
    std::memset(out, 0, sizeof out);
    const char* p = text.c_str();
    for (int i = 0; i < 4; ++i) {
        char* end = nullptr;
        errno = 0;
        const unsigned long n = std::strtoul(p, &end, 0);
        if (end == p || n > 255 || errno != 0) return false;
        out[i] = static_cast<unsigned char>(n);
        if (*end == '\0') return true;
        if (i == 3 || *end != '.') return false;
        p = end + 1;
    }
    return false;
}

bool ParseAddress(int family, const std::string& text, unsigned char (&out)[16]) {
    if (family == AF_INET) return ParseV4(text, out);
    std::memset(out, 0, sizeof out);
    return inet_pton(AF_INET6, text.c_str(), out) == 1;
}

std::size_t AddressSize(int family) { return family == AF_INET ? 4 : 16; }

// The interface index that holds the address, or 0. The local address of a point-to-point
// entry counts, as ip(8) lists it first.
unsigned int InterfaceHolding(int family, const unsigned char (&address)[16]) {
    unsigned int found = 0;
    ifaddrmsg request{};
    request.ifa_family = static_cast<unsigned char>(family);
    int error = 0;
    platform::Dump(RTM_GETADDR, &request, sizeof request, [&](const nlmsghdr* h) {
        if (found != 0 || h->nlmsg_type != RTM_NEWADDR || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
        const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
        if (ifa->ifa_family != family) return;
        const unsigned char* local = nullptr;
        const unsigned char* peer = nullptr;
        std::size_t attrLeft = h->nlmsg_len - NLMSG_LENGTH(sizeof(ifaddrmsg));
        for (auto a = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(ifa) + NLMSG_ALIGN(sizeof(ifaddrmsg)));
             RTA_OK(a, attrLeft); a = RTA_NEXT(a, attrLeft)) {
            if (RTA_PAYLOAD(a) < AddressSize(family)) continue;
            if (a->rta_type == IFA_LOCAL) local = static_cast<const unsigned char*>(RTA_DATA(a));
            if (a->rta_type == IFA_ADDRESS) peer = static_cast<const unsigned char*>(RTA_DATA(a));
        }
        const unsigned char* shown = local != nullptr ? local : peer;
        if (shown != nullptr && std::memcmp(shown, address, AddressSize(family)) == 0) found = ifa->ifa_index;
    }, error);
    return found;
}

void AddAttribute(nlmsghdr& header, std::size_t room, unsigned short type, const void* data,
                  std::size_t length) {
    const std::size_t at = NLMSG_ALIGN(header.nlmsg_len);
    if (at + RTA_SPACE(length) > room) return;  // the request buffer is sized for every attribute
    auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&header) + at);
    a->rta_type = type;
    a->rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
    std::memcpy(RTA_DATA(a), data, length);
    header.nlmsg_len = static_cast<unsigned int>(at + RTA_SPACE(length));
}

// Sends one route request and waits for the kernel's acknowledgement. 0, or an errno value with
// `message` set to the kernel's reason text when it gave one.
int RouteRequest(const nlmsghdr& request, std::string& message) {
    platform::NetlinkSocket nl(true);
    if (nl.Fd() < 0) return errno;
    if (send(nl.Fd(), &request, request.nlmsg_len, 0) < 0) return errno;
    alignas(nlmsghdr) char buffer[8192];
    for (;;) {
        const ssize_t n = recv(nl.Fd(), buffer, sizeof buffer, 0);
        if (n < 0) return errno;
        if (n == 0) return EIO;
        std::size_t left = static_cast<std::size_t>(n);
        for (auto h = reinterpret_cast<const nlmsghdr*>(buffer);
             left >= sizeof(nlmsghdr) && h->nlmsg_len >= sizeof(nlmsghdr) && h->nlmsg_len <= left;
             h = platform::NextMessage(h, left)) {
            if (h->nlmsg_type != NLMSG_ERROR) continue;
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return EIO;
            const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
            if (e->error == 0) return 0;
            // The extended acknowledgement's attributes follow the echoed request header (the
            // request's body is not echoed on an error when the socket asks for the reason).
            std::size_t offset = NLMSG_LENGTH(sizeof(nlmsgerr));
            if (!(h->nlmsg_flags & NLM_F_CAPPED)) offset += NLMSG_ALIGN(e->msg.nlmsg_len) - sizeof(nlmsghdr);
            if ((h->nlmsg_flags & NLM_F_ACK_TLVS) && offset < h->nlmsg_len) {
                std::size_t attrLeft = h->nlmsg_len - offset;
                for (auto a = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(h) + offset);
                     RTA_OK(a, attrLeft); a = RTA_NEXT(a, attrLeft)) {
                    if (a->rta_type != NLMSGERR_ATTR_MSG || RTA_PAYLOAD(a) == 0) continue;
                    const char* text = static_cast<const char*>(RTA_DATA(a));
                    message.assign(text, strnlen(text, RTA_PAYLOAD(a)));
                }
            }
            return -e->error;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool quiet = false;
    std::string cmd, kind, dest, gw;
    int family = AF_UNSPEC;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-n" || arg == "-v") {
        } else if (arg == "-q") {
            quiet = true;
        } else if (arg == "add" || arg == "delete") {
            if (!cmd.empty()) Usage();
            cmd = arg;
        } else if (arg == "-net" || arg == "-host") {
            kind = arg.substr(1);
        } else if (arg == "-inet") {
            family = AF_INET;
        } else if (arg == "-inet6") {
            family = AF_INET6;
        } else if (!arg.empty() && arg[0] == '-') {
            Usage();
        } else if (dest.empty()) {
            dest = arg;
        } else if (gw.empty()) {
            gw = arg;
        } else {
            Usage();
        }
    }
    if (cmd.empty() || dest.empty()) Usage();
    CheckAddressText(dest);
    if (!gw.empty()) CheckAddressText(gw);

    if (family == AF_UNSPEC)
        family = (dest + gw).find(':') != std::string::npos ? AF_INET6 : AF_INET;
    const unsigned int fullBits = family == AF_INET ? 32 : 128;
    std::string address = dest;  // the destination's address part
    unsigned int prefix = 0;
    bool prefixGiven = false;
    if (dest != "default") {
        const std::size_t slash = dest.find('/');
        if (slash != std::string::npos) {
            if (kind == "host") Usage();
            address = dest.substr(0, slash);
            prefixGiven = true;
        } else if (kind == "host" || kind.empty()) {
            kind = "host";
        }
    }
    if (kind.empty()) kind = "net";
    const std::string label = dest.substr(0, dest.find('/'));

    // The kernel's reason for a refusal, and macOS's lines for it.
    auto refused = [&](const std::string& reason) {
        std::fprintf(stderr, "route: writing to routing socket: %s\n", reason.c_str());
        if (!gw.empty())
            std::fprintf(stderr, "%s %s %s: gateway %s: %s\n", cmd.c_str(), kind.c_str(),
                         label.c_str(), gw.c_str(), reason.c_str());
        else
            std::fprintf(stderr, "%s %s %s: %s\n", cmd.c_str(), kind.c_str(), label.c_str(),
                         reason.c_str());
        return 1;
    };

    unsigned char dst[16] = {};
    if (dest == "default") {
        prefix = 0;
    } else {
        bool ok = ParseAddress(family, address, dst);
        prefix = fullBits;
        if (ok && prefixGiven) {
            const std::string bits = dest.substr(dest.find('/') + 1);
            char* end = nullptr;
            const unsigned long n = std::strtoul(bits.c_str(), &end, 10);
            ok = !bits.empty() && *end == '\0' && n <= fullBits;
            prefix = static_cast<unsigned int>(n);
        }
        if (!ok)
            return refused(std::string("Error: ") + (family == AF_INET ? "inet" : "inet6") +
                           " prefix is expected rather than \"" + dest + "\".");
    }
    unsigned char gateway[16] = {};
    unsigned int oif = 0;
    if (!gw.empty()) {
        if (!ParseAddress(family, gw, gateway))
            return refused(std::string("Error: ") + (family == AF_INET ? "inet" : "inet6") +
                           " address is expected rather than \"" + gw + "\".");
        oif = InterfaceHolding(family, gateway);
    }
    if (cmd == "add" && gw.empty()) Usage();

    struct {
        nlmsghdr header;
        rtmsg body;
        char attributes[256];
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    request.header.nlmsg_seq = 1;
    request.body.rtm_family = static_cast<unsigned char>(family);
    request.body.rtm_table = RT_TABLE_MAIN;
    request.body.rtm_dst_len = static_cast<unsigned char>(prefix);
    if (cmd == "add") {
        request.header.nlmsg_type = RTM_NEWROUTE;
        request.header.nlmsg_flags |= NLM_F_CREATE | NLM_F_EXCL;
        request.body.rtm_protocol = RTPROT_BOOT;
        request.body.rtm_type = RTN_UNICAST;
        // Through an interface of ours the destination is on the link; through a next hop it
        // lies beyond it.
        request.body.rtm_scope = oif != 0 ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    } else {
        request.header.nlmsg_type = RTM_DELROUTE;
        request.body.rtm_scope = RT_SCOPE_NOWHERE;
    }
    const std::size_t room = sizeof request;
    if (dest != "default") AddAttribute(request.header, room, RTA_DST, dst, AddressSize(family));
    if (oif != 0) {
        AddAttribute(request.header, room, RTA_OIF, &oif, sizeof oif);
        AddAttribute(request.header, room, RTA_PREFSRC, gateway, AddressSize(family));
    } else if (!gw.empty()) {
        AddAttribute(request.header, room, RTA_GATEWAY, gateway, AddressSize(family));
    }

    std::string message;
    const int error = RouteRequest(request.header, message);
    if (error == 0) {
        if (!quiet) {
            if (!gw.empty())
                std::printf("%s %s %s: gateway %s\n", cmd.c_str(), kind.c_str(), label.c_str(),
                            gw.c_str());
            else
                std::printf("%s %s %s\n", cmd.c_str(), kind.c_str(), label.c_str());
        }
        return 0;
    }
    if (error == EEXIST) return refused("File exists");
    if (error == ESRCH || message.find("not found") != std::string::npos)
        return refused("not in table");
    if (error == ENETUNREACH || message.find("Nexthop has invalid gateway") != std::string::npos)
        return refused("Network is unreachable");
    if (!message.empty()) return refused("Error: " + message + ".");
    return refused(std::string("RTNETLINK answers: ") + std::strerror(error));
}
