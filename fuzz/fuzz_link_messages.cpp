// The bytes a peer sends inside the TLS stream of a secure link: blocks back to back, each led by
// its u32 length as the socket layer frames them, decoded by the message factory and dispatched
// by a ready link (SslMessage, SslEncapsulatedMessage with its inner message, SslCommand,
// keep-alives). The link has no TCP side, so every answer it tries fails quietly.
//
// Invariant: every decoded message is freed by the link; a disconnect only closes the link.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "BaseMessage.h"
#include "Binary.h"
#include "FuzzSupport.h"
#include "KeepAlive.h"
#include "KeepAliveAck.h"
#include "LinkParams.h"
#include "SslCommand.h"
#include "SslEncapsulatedMessage.h"
#include "SslMessage.h"
#include "SslSocket.h"

namespace {

class FuzzLink : public SslSocket {
public:
    FuzzLink() : SslSocket(false, kFlagClient, LinkParams("dev.user1.reg.tcom", 1, "srv.user2.reg.tcom", nullptr)) {}
    void CloseSocket() override { SetState(SSL_CLOSING_SOCKET); }
};

// One link for the whole run (never started): its state is set afresh for every block.
FuzzLink* gLink = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QuietLogs();
    KeepAlive::inited = BaseMessage::RegisterFactory(mtype::KeepAlive, &KeepAlive::CreateAndUnPack);
    KeepAliveAck::inited = BaseMessage::RegisterFactory(mtype::KeepAliveAck, &KeepAliveAck::CreateAndUnPack);
    SslMessage::inited = BaseMessage::RegisterFactory(mtype::SslMessage, &SslMessage::CreateAndUnPack);
    SslEncapsulatedMessage::inited =
        BaseMessage::RegisterFactory(mtype::SslEncapsulatedMessage, &SslEncapsulatedMessage::CreateAndUnPack);
    SslCommand::inited = BaseMessage::RegisterFactory(mtype::SslCommand, &SslCommand::CreateAndUnPack);
    BaseMessage::inited = BaseMessage::RegisterFactory(0, nullptr);
    gLink = new FuzzLink();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzLink& link = *gLink;
    size_t pos = 0;
    while (size - pos >= 4) {
        uint32_t length = 0;
        std::memcpy(&length, data + pos, 4);  // little-endian hosts only, as the blocks are
        if (length < Binary::kHeaderSize || length > size - pos) break;
        Binary block;
        block.PutSizeAndData(data + pos, length);
        pos += length;
        link.SetState(SslSocket::SSL_SOCKET_READY);
        link.HandleMessage(BaseMessage::CreateAndUnPack(block), true);
        // The same bytes over UDP, where an encapsulated message needs a data-channel key.
        block.SetReadPos(Binary::kHeaderSize);
        link.SetState(SslSocket::SSL_SOCKET_READY);
        link.HandleMessage(BaseMessage::CreateAndUnPack(block), false);
    }
    return 0;
}
