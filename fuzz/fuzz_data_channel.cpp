// What a peer can send to a link's data channel: the first byte picks the way in, the rest is
//   0  a packed block (header on) decoded by the factory and dispatched by a ready link, as over
//      UDP: the key messages, the signed UDP connect messages, UdpConfirmation;
//   1  the bytes of a cipher record received over UDP, opened by the link (whose three slots hold
//      keys) and its contents dispatched;
//   2  a datagram on a UDP-enabled listener's port (framed block, echo, UdpConnect).
// The link and the listener have no descriptors, so every answer they try fails quietly; no
// store holds a certificate, so every signature is refused after the fields were read.
//
// Invariant: no read past a length, no key size taken from a secret that did not install.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <netinet/in.h>

#include "BaseMessage.h"
#include "Binary.h"
#include "EchoReply.h"
#include "EchoRequest.h"
#include "FuzzSupport.h"
#include "KeyFileStore.h"
#include "LinkParams.h"
#include "SessionSecret.h"
#include "SessionSecretAck.h"
#include "SslEncapsulatedMessage.h"
#include "SslMessage.h"
#include "SslSocket.h"
#include "TrustedRoots.h"
#include "UdpAck.h"
#include "UdpConfirmation.h"
#include "UdpConnect.h"
#include "UdpConnectAck.h"
#include "UdpEnabledListener.h"

namespace {

class FuzzLink : public SslSocket {
public:
    FuzzLink() : SslSocket(false, kFlagClient, LinkParams("dev.user1.reg.tcom", 1, "srv.user2.reg.tcom", nullptr)) {}
    void CloseSocket() override { SetState(SSL_CLOSING_SOCKET); }
};

class FuzzListener : public UdpEnabledListener {
public:
    FuzzListener() : UdpEnabledListener(0, 0) {}
    Socket* GetNewHandler() override { return nullptr; }
};

FuzzLink* gLink = nullptr;
FuzzListener* gListener = nullptr;
std::string gDir;
void RemoveDir() { std::filesystem::remove_all(gDir); }

template <class T>
void Register(mtype::MessageType type) {
    T::inited = BaseMessage::RegisterFactory(type, &T::CreateAndUnPack);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QuietLogs();
    char dir[] = "/tmp/tavfuzzdatachannelXXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    gDir = dir;
    std::atexit(RemoveDir);
    setenv("HOME", gDir.c_str(), 1);
    platform::KeyFileStore::SetDirectory(gDir + "/keystore");
    TrustedRoots::SetTrustFile(gDir + "/no-trusted-roots");
    Register<SslMessage>(mtype::SslMessage);
    Register<SslEncapsulatedMessage>(mtype::SslEncapsulatedMessage);
    Register<SessionSecret>(mtype::SessionSecret);
    Register<SessionSecretAck>(mtype::SessionSecretAck);
    Register<UdpConfirmation>(mtype::UdpConfirmation);
    Register<UdpConnect>(mtype::UdpConnect);
    Register<UdpConnectAck>(mtype::UdpConnectAck);
    Register<UdpAck>(mtype::UdpAck);
    Register<EchoRequest>(mtype::EchoRequest);
    Register<EchoReply>(mtype::EchoReply);
    BaseMessage::inited = BaseMessage::RegisterFactory(0, nullptr);
    gLink = new FuzzLink();
    for (unsigned short i = 0; i < SslSocket::kKeySlots; ++i) {
        gLink->Cypher(i).GenerateSymmetricKey(i == 1 ? 256 : 128, true);
        gLink->Cypher(i).keyConfirmed = true;
    }
    gListener = new FuzzListener();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t way = data[0] % 3;
    const uint8_t* rest = data + 1;
    const size_t n = size - 1;
    FuzzLink& link = *gLink;
    link.SetState(SslSocket::SSL_SOCKET_READY);
    if (way == 0) {
        if (n < Binary::kHeaderSize) return 0;
        Binary block;
        block.PutSizeAndData(rest, static_cast<unsigned int>(n));
        link.HandleDecryptedMessage(BaseMessage::CreateAndUnPack(block), false);
    } else if (way == 1) {
        SslMessage record(rest, static_cast<unsigned short>(n > SslMessage::kMaxLength ? SslMessage::kMaxLength : n));
        Binary clear;
        if (link.GetUdpDecryptedMessage(&record, clear) == 0 && clear.GetDataSize() > 0) {
            Binary inner(clear.GetData() + Binary::kHeaderSize, clear.GetDataSize());
            link.HandleDecryptedMessage(BaseMessage::CreateAndUnPack(inner), false);
        }
        const unsigned bits = link.GetKeyLength();
        if (bits != 128 && bits != 256) std::abort();
    } else {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_port = htons(4000);
        from.sin_addr.s_addr = htonl(0xc6120001);
        gListener->HandleUdpMessage(reinterpret_cast<const char*>(rest), n, reinterpret_cast<const sockaddr*>(&from));
    }
    return 0;
}
