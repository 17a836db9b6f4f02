// A received block handed to the message factory as the daemon sets it up: every message type
// the daemon decodes, the base messages and the protocol messages alike.
//
// Invariants:
// - a decoded message of the current version packs to bytes that decode again, to a message of the same type that
//   packs to the very same bytes (readers fill defaults, collapse duplicate names and write
//   constant fields, so the first packing may differ from the input, never the second);
// - a message of the base types in the current layout (minor version 11 in its header) packs
//   back to the very bytes it was read from.
// Signed messages cannot be packed again without the device's own identity; they are only
// decoded. Their envelope's signatures never validate here, so the field readers of the signed
// types listed in kSignedReaders also read the input as a bare signed message (MessageHeader on). The process has a home, key store and trust file of its own, so nothing outside is
// touched.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "BaseMessage.h"
#include "DropRelayMsg.h"
#include "FindRelayMsg.h"
#include "FuzzSupport.h"
#include "IPAddr.h"
#include "KeyFileStore.h"
#include "OpenUdpRelay.h"
#include "ProtocolDecoders.h"
#include "RegisterRelayMsg.h"
#include "RelayListMsg.h"
#include "RequestRelay.h"
#include "SignedMessage.h"
#include "StunServicesReply.h"
#include "StunServicesRequest.h"
#include "TrustedRoots.h"
#include "UdpRelayReadyAck.h"

namespace {

std::string gDir;
void RemoveDir() { std::filesystem::remove_all(gDir); }

// The types whose readers keep every byte they read and have no optional fields.
const std::set<int> kExactTypes = {
    mtype::NullMsg,      mtype::EchoRequest, mtype::EchoReply,   mtype::Disconnect,  mtype::DisconnectTcp,
    mtype::KeepAlive,    mtype::KeepAliveAck, mtype::NamePairMsg, mtype::StringMessage,
};

// A login reply whose reconnect destination has no address but a host name would have the name
// looked up when the reply is packed: the fuzzer's names must not reach the system's resolver,
// so such a reply is only decoded.
bool PackingWouldLookUpAName(const uint8_t* data, size_t size) {
    if (size < 2 || (data[0] | (data[1] << 8)) != mtype::ClientConnectAck) return false;
    Binary b(data, static_cast<unsigned int>(size));
    try {
        unsigned short type = 0, code = 0, port = 0;
        unsigned char major = 0, minor = 0, protocol = 0;
        std::string sender, host;
        b.ReadUShort(type);
        b.ReadByte(major);
        b.ReadByte(minor);
        b.SetVersion(minor);
        b.ReadString(sender);
        b.ReadUShort(code);
        tav::IPAddr source, destination;
        if (source.UnPack(b) || destination.UnPack(b)) return false;
        b.ReadUShort(port);
        b.ReadByte(protocol);
        b.ReadString(host);
        return !destination.IsValid() && !host.empty();
    } catch (const Binary::Exception&) {
        return false;
    }
}

// An empty message of each signed type whose field reader is fuzzed on its own.
template <class Message>
std::unique_ptr<SignedMessage> Make() {
    return std::make_unique<Message>();
}
const std::map<int, std::unique_ptr<SignedMessage> (*)()> kSignedReaders = {
    {mtype::FindRelayMsg, &Make<FindRelayMsg>},         {mtype::RelayListMsg, &Make<RelayListMsg>},
    {mtype::DropRelayMsg, &Make<DropRelayMsg>},         {mtype::RegisterRelayMsg, &Make<RegisterRelayMsg>},
    {mtype::StunServicesRequest, &Make<StunServicesRequest>}, {mtype::StunServicesReply, &Make<StunServicesReply>},
    // What a relay reads from the clients (the test bed's relay double decodes them).
    {mtype::RequestRelay, &Make<RequestRelay>},         {mtype::OpenUdpRelay, &Make<OpenUdpRelay>},
    {mtype::UdpRelayReadyAck, &Make<UdpRelayReadyAck>},
};

void ReadSignedFields(const uint8_t* data, size_t size) {
    if (size < 2) return;
    const auto it = kSignedReaders.find(data[0] | (data[1] << 8));
    if (it == kSignedReaders.end()) return;
    Binary b(data, static_cast<unsigned int>(size));
    std::unique_ptr<SignedMessage> m = it->second();
    (void)m->UnPackMessage(b);
}

std::unique_ptr<BaseMessage> Decode(Binary& b) { return std::unique_ptr<BaseMessage>(BaseMessage::CreateAndUnPack(b)); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QuietLogs();
    char dir[] = "/tmp/tavfuzzfactoryXXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    gDir = dir;
    std::atexit(RemoveDir);
    setenv("HOME", gDir.c_str(), 1);
    platform::KeyFileStore::SetDirectory(gDir + "/keystore");
    TrustedRoots::SetTrustFile(gDir + "/no-trusted-roots");
    RegisterProtocolDecoders();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ReadSignedFields(data, size);
    Binary b(data, static_cast<unsigned int>(size));
    std::unique_ptr<BaseMessage> m = Decode(b);
    if (!m || dynamic_cast<SignedMessage*>(m.get()) != nullptr || PackingWouldLookUpAName(data, size)) return 0;

    Binary once;
    m->Pack(once);
    if (size >= 4 && data[3] == BaseMessage::kMinorVersion && kExactTypes.count(m->GetType()) != 0) {
        const unsigned int used = b.GetReadPos() - Binary::kHeaderSize;
        if (once.GetDataSize() != used || std::memcmp(once.GetData() + Binary::kHeaderSize, data, used) != 0)
            std::abort();
    }
    // An answer to an older peer is written in the current layout under the peer's version,
    // which its reader does not take back; only its packing is exercised.
    if (once.GetDataSize() < 4 || once.GetData()[Binary::kHeaderSize + 3] != BaseMessage::kMinorVersion) return 0;
    std::unique_ptr<BaseMessage> again = Decode(once);
    if (!again || again->GetType() != m->GetType()) std::abort();
    Binary twice;
    again->Pack(twice);
    if (twice.GetDataSize() != once.GetDataSize() ||
        std::memcmp(twice.GetData() + Binary::kHeaderSize, once.GetData() + Binary::kHeaderSize,
                    once.GetDataSize()) != 0)
        std::abort();
    return 0;
}
