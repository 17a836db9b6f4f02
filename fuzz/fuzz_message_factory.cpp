// A received block handed to the message factory with every message class of the library
// registered.
//
// Invariant: a message in the current layout (minor version 11 in its header) packs back to
// the very bytes it was read from. Messages of older peers are packed in the current field
// layout under the peer's version byte, so only their packing is exercised.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "BaseMessage.h"
#include "Disconnect.h"
#include "DisconnectTcp.h"
#include "EchoReply.h"
#include "EchoRequest.h"
#include "FuzzSupport.h"
#include "KeepAlive.h"
#include "KeepAliveAck.h"
#include "NamePairMsg.h"
#include "NullMsg.h"
#include "StringMessage.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QuietLogs();
    NullMsg::inited = BaseMessage::RegisterFactory(mtype::NullMsg, &NullMsg::CreateAndUnPack);
    EchoRequest::inited = BaseMessage::RegisterFactory(mtype::EchoRequest, &EchoRequest::CreateAndUnPack);
    EchoReply::inited = BaseMessage::RegisterFactory(mtype::EchoReply, &EchoReply::CreateAndUnPack);
    Disconnect::inited = BaseMessage::RegisterFactory(mtype::Disconnect, &Disconnect::CreateAndUnPack);
    DisconnectTcp::inited = BaseMessage::RegisterFactory(mtype::DisconnectTcp, &DisconnectTcp::CreateAndUnPack);
    KeepAlive::inited = BaseMessage::RegisterFactory(mtype::KeepAlive, &KeepAlive::CreateAndUnPack);
    KeepAliveAck::inited = BaseMessage::RegisterFactory(mtype::KeepAliveAck, &KeepAliveAck::CreateAndUnPack);
    NamePairMsg::inited = BaseMessage::RegisterFactory(mtype::NamePairMsg, &NamePairMsg::CreateAndUnPack);
    StringMessage::inited = BaseMessage::RegisterFactory(mtype::StringMessage, &StringMessage::CreateAndUnPack);
    BaseMessage::inited = BaseMessage::RegisterFactory(0, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Binary b(data, static_cast<unsigned int>(size));
    BaseMessage* m = BaseMessage::CreateAndUnPack(b);
    if (m) {
        const unsigned int used = b.GetReadPos() - Binary::kHeaderSize;
        Binary again;
        m->Pack(again);
        if (size >= 4 && data[3] == BaseMessage::kMinorVersion &&
            (again.GetDataSize() != used ||
             std::memcmp(again.GetData() + Binary::kHeaderSize, data, used) != 0))
            std::abort();
        delete m;
    }
    return 0;
}
