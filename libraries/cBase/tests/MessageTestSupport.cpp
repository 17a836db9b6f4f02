/*
 * Registers a factory for each basic message type, so that tests can turn received bytes into
 * message objects. Every test may call StaticSetUp: the first call does the work, and concurrent
 * callers wait until it has finished.
 */
#include "MessageTestSupport.h"

#include <mutex>

#include "BaseMessage.h"
#include "Disconnect.h"
#include "DisconnectTcp.h"
#include "EchoReply.h"
#include "EchoRequest.h"
#include "KeepAlive.h"
#include "KeepAliveAck.h"
#include "NamePairMsg.h"
#include "NullMsg.h"
#include "StringMessage.h"

namespace msgtest {

void StaticSetUp() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Each class keeps the result of its own registration in its inited member.
        NullMsg::inited = BaseMessage::RegisterFactory(mtype::NullMsg, &NullMsg::CreateAndUnPack);
        EchoRequest::inited = BaseMessage::RegisterFactory(mtype::EchoRequest, &EchoRequest::CreateAndUnPack);
        EchoReply::inited = BaseMessage::RegisterFactory(mtype::EchoReply, &EchoReply::CreateAndUnPack);
        Disconnect::inited = BaseMessage::RegisterFactory(mtype::Disconnect, &Disconnect::CreateAndUnPack);
        DisconnectTcp::inited = BaseMessage::RegisterFactory(mtype::DisconnectTcp, &DisconnectTcp::CreateAndUnPack);
        KeepAlive::inited = BaseMessage::RegisterFactory(mtype::KeepAlive, &KeepAlive::CreateAndUnPack);
        KeepAliveAck::inited = BaseMessage::RegisterFactory(mtype::KeepAliveAck, &KeepAliveAck::CreateAndUnPack);
        NamePairMsg::inited = BaseMessage::RegisterFactory(mtype::NamePairMsg, &NamePairMsg::CreateAndUnPack);
        StringMessage::inited = BaseMessage::RegisterFactory(mtype::StringMessage, &StringMessage::CreateAndUnPack);
        // Type 0 with a null factory ends the registrations, so this call must stay last; a new
        // message type belongs above it.
        BaseMessage::inited = BaseMessage::RegisterFactory(0, nullptr);
    });
}

}  // namespace msgtest
