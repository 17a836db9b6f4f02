#include "ProtocolDecoders.h"

#include <mutex>

#include "BaseMessage.h"
#include "ClientConnect.h"
#include "ClientConnectAck.h"
#include "ConnectOK.h"
#include "Disconnect.h"
#include "DisconnectTcp.h"
#include "EchoReply.h"
#include "EchoRequest.h"
#include "ForwardInitiateConnection.h"
#include "HwAddrCheck.h"
#include "HwAddrCheckReply.h"
#include "InitNat.h"
#include "InitiateConnection.h"
#include "InitiateRefused.h"
#include "KeepAlive.h"
#include "KeepAliveAck.h"
#include "NamePairMsg.h"
#include "NewVpnNamePair.h"
#include "NewVpnNamePairReply.h"
#include "NewVpnSource.h"
#include "NewVpnSourceReply.h"
#include "NullMsg.h"
#include "OpenUdpRelay.h"
#include "RelayAt.h"
#include "RequestConnect.h"
#include "RequestRelay.h"
#include "SignedSender.h"
#include "StringMessage.h"
#include "StunBind.h"
#include "StunReply.h"
#include "UdpRelayReady.h"
#include "UdpRelayReadyAck.h"
#include "VpnConnectionError.h"
// Account updates and cache synchronisation.
#include "RequestImages.h"
#include "UpdateClientCache.h"
#include "UpdateClientCacheAck.h"
#include "UpdateDeviceInfo.h"
#include "UpdateGroupInfo.h"
#include "UpdateImage.h"
#include "UpdatePeerPolicy.h"
// Relay directory, status and notification messages.
#include "DropRelayMsg.h"
#include "FindRelayMsg.h"
#include "RegisterRelayMsg.h"
#include "RelayListMsg.h"
#include "StunServicesReply.h"
#include "StunServicesRequest.h"
#include "AutoUpdateCheck.h"
#include "AutoUpdateResponse.h"
#include "NotificationCheck.h"
#include "NotificationResponse.h"
#include "PlatformMetrics.h"
#include "RequestMetaData.h"
#include "SystemMail.h"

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
    Register<ConnectOK>(mtype::ConnectOK);
    Register<ForwardInitiateConnection>(mtype::ForwardInitiateConnection);
    Register<HwAddrCheck>(mtype::HwAddrCheck);
    Register<HwAddrCheckReply>(mtype::HwAddrCheckReply);
    Register<InitNat>(mtype::InitNat);
    Register<InitiateConnection>(mtype::InitiateConnection);
    Register<InitiateRefused>(mtype::InitiateRefused);
    Register<NewVpnNamePair>(mtype::NewVpnNamePair);
    Register<NewVpnNamePairReply>(mtype::NewVpnNamePairReply);
    Register<NewVpnSource>(mtype::NewVpnSource);
    Register<NewVpnSourceReply>(mtype::NewVpnSourceReply);
    Register<RelayAt>(mtype::RelayAt);
    Register<RequestConnect>(mtype::RequestConnect);
    Register<RequestRelay>(mtype::RequestRelay);
    Register<StunBind>(mtype::StunBind);
    Register<StunReply>(mtype::StunReply);
    Register<VpnConnectionError>(mtype::VpnConnectionError);
    Register<OpenUdpRelay>(mtype::OpenUdpRelay);
    Register<UdpRelayReady>(mtype::UdpRelayReady);
    Register<UdpRelayReadyAck>(mtype::UdpRelayReadyAck);
    Register<ClientConnect>(mtype::ClientConnect);
    Register<ClientConnectAck>(mtype::ClientConnectAck);
    // Account updates and cache synchronisation (UpdateGateway is only sent: no decoder).
    Register<UpdateDeviceInfo>(mtype::UpdateDeviceInfo);
    Register<UpdateGroupInfo>(mtype::UpdateGroupInfo);
    Register<UpdatePeerPolicy>(mtype::UpdatePeerPolicy);
    Register<RequestImages>(mtype::RequestImages);
    Register<UpdateImage>(mtype::UpdateImage);
    Register<UpdateClientCache>(mtype::UpdateClientCache);
    Register<UpdateClientCacheAck>(mtype::UpdateClientCacheAck);
    // Relay directory, status and notification messages.
    Register<DropRelayMsg>(mtype::DropRelayMsg);
    Register<FindRelayMsg>(mtype::FindRelayMsg);
    Register<RegisterRelayMsg>(mtype::RegisterRelayMsg);
    Register<RelayListMsg>(mtype::RelayListMsg);
    Register<StunServicesReply>(mtype::StunServicesReply);
    Register<StunServicesRequest>(mtype::StunServicesRequest);
    Register<AutoUpdateCheck>(mtype::AutoUpdateCheck);
    Register<AutoUpdateResponse>(mtype::AutoUpdateResponse);
    Register<NotificationCheck>(mtype::NotificationCheck);
    Register<NotificationResponse>(mtype::NotificationResponse);
    Register<PlatformMetrics>(mtype::PlatformMetrics);
    Register<RequestMetaData>(mtype::RequestMetaData);
    Register<SystemMail>(mtype::SystemMail);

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
