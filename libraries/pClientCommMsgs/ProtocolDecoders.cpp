#include "ProtocolDecoders.h"

#include <mutex>

#include "BaseMessage.h"
#include "ClientConnect.h"
#include "ClientConnectAck.h"
#include "Disconnect.h"
#include "DisconnectTcp.h"
#include "EchoReply.h"
#include "EchoRequest.h"
#include "KeepAlive.h"
#include "KeepAliveAck.h"
#include "NamePairMsg.h"
#include "NullMsg.h"
#include "SignedSender.h"
#include "StringMessage.h"

namespace {

template <class Message>
void Register(mtype::MessageType type) {
    Message::inited = BaseMessage::RegisterFactory(type, &Message::CreateAndUnPack);
}

void RegisterAll() {
    // The protocol messages. Each message class of the connect-server, relay, STUN and peer
    // protocols registers here as it is written, in this order: ConnectOK, DeviceUpdate,
    // DropRelayMsg, FindRelayMsg, ForwardInitiateConnection, HwAddrCheck, HwAddrCheckReply,
    // InitNat, InitiateConnection, InitiateOK, InitiateRefused, InitiateReply, NewVpnNamePair,
    // NewVpnNamePairReply, NewVpnSource, NewVpnSourceReply, NotificationCheck,
    // NotificationResponse, PeerInfoMsg, RegisterRelayMsg, RelayAt, RelayListMsg, RequestConnect,
    // RequestMetaData, RequestRelay, StunBind, StunReply, StunServicesReply, StunServicesRequest,
    // UpdateDeviceInfo, UpdateGroupInfo, UpdatePeerPolicy, VpnConnectionError,
    // WillRequestConnection, WillRequestConnectionAck, RequestImages, UpdateImage, SystemMail,
    // AutoUpdateCheck, AutoUpdateResponse, OpenUdpRelay, UdpRelayReady, UdpRelayReadyAck,
    // ClientConnect, ClientConnectAck, UpdateClientCache, UpdateClientCacheAck, PlatformMetrics.
    Register<ClientConnect>(mtype::ClientConnect);
    Register<ClientConnectAck>(mtype::ClientConnectAck);

    // The end of the static registrations: everything so far moves into the factory.
    BaseMessage::inited = BaseMessage::RegisterFactory(0, nullptr);

    // The base and secure-link messages. The secure-link classes (SessionSecret,
    // SessionSecretAck, SslCommand, SslEncapsulatedMessage, SslMessage, UdpAck, UdpConfirmation,
    // UdpConnect, UdpConnectAck) register here too as they are written.
    Register<Disconnect>(mtype::Disconnect);
    Register<DisconnectTcp>(mtype::DisconnectTcp);
    Register<EchoReply>(mtype::EchoReply);
    Register<EchoRequest>(mtype::EchoRequest);
    Register<KeepAlive>(mtype::KeepAlive);
    Register<KeepAliveAck>(mtype::KeepAliveAck);
    Register<NamePairMsg>(mtype::NamePairMsg);
    Register<NullMsg>(mtype::NullMsg);
    Register<StringMessage>(mtype::StringMessage);
    Register<SignedSender>(mtype::SignedSender);
}

}  // namespace

void RegisterProtocolDecoders() {
    static std::once_flag once;
    std::call_once(once, RegisterAll);
}
