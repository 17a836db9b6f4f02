// Prints, as hex, a message the connect-server double can push to a device (its "send" command),
// for the shell tests of the test bed. Test code only.
//
//   connect-message peer-policy add|remove USER
//       an UpdatePeerPolicy of the connect server that adds or removes a peer user
//       ("*.bob.acme.tcom"), sent as it is
//   connect-message relay-list NAME@ADDRESS:PORT:STUN:STUN2 ...
//       the connect server's RelayListMsg, in its unsigned form: the double signs it ("sign": true)
//
// The bytes are the message after its 8-byte block header, as the double's "send" takes them.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Binary.h"
#include "IpDestination.h"
#include "PkiStores.h"
#include "RelayListMsg.h"
#include "UpdatePeerPolicy.h"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: connect-message peer-policy add|remove USER\n"
                 "       connect-message relay-list NAME@ADDRESS:PORT:STUN:STUN2 ...\n");
    return 2;
}

void PrintHex(const Binary& packed) {
    const unsigned char* data = packed.GetData();
    for (size_t i = Binary::kHeaderSize; i < packed.GetTotalSize(); ++i) std::printf("%02x", data[i]);
    std::printf("\n");
}

// "relay1.acme.tcom@198.18.66.21:7789:3478:3479"
bool ParseRelay(const std::string& text, std::vector<IpDestination>& relays, std::vector<RelayListMsg::PortPair>& stun) {
    const size_t at = text.find('@');
    if (at == std::string::npos || at == 0) return false;
    std::vector<std::string> parts;
    size_t start = at + 1;
    for (;;) {
        const size_t colon = text.find(':', start);
        parts.push_back(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    if (parts.size() != 4) return false;
    unsigned long ports[3];
    for (int i = 0; i < 3; ++i) {
        char* end = nullptr;
        ports[i] = std::strtoul(parts[i + 1].c_str(), &end, 10);
        if (parts[i + 1].empty() || *end != '\0' || ports[i] == 0 || ports[i] > 65535) return false;
    }
    tav::IPAddr address;
    if (!address.Put(parts[0].c_str())) return false;
    relays.emplace_back(address, static_cast<uint16_t>(ports[0]), IpDestination::kProtocolTcp, text.substr(0, at));
    stun.emplace_back(static_cast<unsigned short>(ports[1]), static_cast<unsigned short>(ports[2]));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return Usage();
    const std::string what = argv[1];
    Binary packed;
    if (what == "peer-policy" && argc == 4) {
        const std::string action = argv[2];
        if (action != "add" && action != "remove") return Usage();
        const UpdatePeerPolicy policy(DomainName(testbedpki::kConnectName), SecureName(argv[3]),
                                      action == "add" ? UpdateMessage::ADD : UpdateMessage::REMOVE);
        policy.Pack(packed);
    } else if (what == "relay-list") {
        std::vector<IpDestination> relays;
        std::vector<RelayListMsg::PortPair> stun;
        for (int i = 2; i < argc; ++i)
            if (!ParseRelay(argv[i], relays, stun)) {
                std::fprintf(stderr, "connect-message: bad relay %s\n", argv[i]);
                return Usage();
            }
        const RelayListMsg list(testbedpki::kConnectName, testbedpki::kConnectCertId, relays, stun);
        list.PackMessage(packed);
    } else {
        return Usage();
    }
    PrintHex(packed);
    return 0;
}
