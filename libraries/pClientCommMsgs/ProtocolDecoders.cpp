/*
 * Fills the message factory, pairing each message type number with the function that builds that
 * message from a block. RegisterProtocolDecoders is the only entry point and lets RegisterAll run
 * once. RegisterAll works in three stages whose order matters: the protocol messages, the closing
 * call for type 0, then the base and secure-link messages. Each registration also leaves its
 * result in the message class's own static flag, and the closing call does so for BaseMessage.
 */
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
#include "InitiateOK.h"
#include "InitiateRefused.h"
#include "InitiateReply.h"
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
#include "SessionSecret.h"
#include "SessionSecretAck.h"
#include "SignedSender.h"
#include "SslCommand.h"
#include "SslEncapsulatedMessage.h"
#include "SslMessage.h"
#include "StringMessage.h"
#include "StunBind.h"
#include "StunReply.h"
#include "UdpAck.h"
#include "UdpConfirmation.h"
#include "UdpConnect.h"
#include "UdpConnectAck.h"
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
#include "WillRequestConnection.h"
#include "WillRequestConnectionAck.h"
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
#include "DeviceUpdate.h"
#include "PeerInfoMsg.h"

namespace {

// Message must offer a static CreateAndUnPack and a static inited, or the instantiation does not
// compile. The type number is passed separately and nothing compares it with the class:
// Register<RelayAt>(mtype::RelayListMsg) would compile and file the wrong decoder, so both names
// on a line have to agree.
template <class Message>
void Register(mtype::MessageType type) {
    // The flag takes whatever RegisterFactory returns, so a refused registration shows up as false
    // in that class alone and does not stop the ones after it. In the message classes here,
    // CheckInited hands this flag back.
    Message::inited = BaseMessage::RegisterFactory(type, &Message::CreateAndUnPack);
}

// Runs under the once_flag below and has no guard of its own, so a direct call would register each
// type again.
void RegisterAll() {
    // The protocol messages of the connect-server, relay, STUN and peer protocols, in the
    // daemon's registration order (UpdateGateway and PlatformStatusInfo are only sent).
    Register<ConnectOK>(mtype::ConnectOK);
    Register<DeviceUpdate>(mtype::DeviceUpdate);
    Register<DropRelayMsg>(mtype::DropRelayMsg);
    Register<FindRelayMsg>(mtype::FindRelayMsg);
    Register<ForwardInitiateConnection>(mtype::ForwardInitiateConnection);
    Register<HwAddrCheck>(mtype::HwAddrCheck);
    Register<HwAddrCheckReply>(mtype::HwAddrCheckReply);
    Register<InitNat>(mtype::InitNat);
    Register<InitiateConnection>(mtype::InitiateConnection);
    Register<InitiateOK>(mtype::InitiateOK);
    Register<InitiateRefused>(mtype::InitiateRefused);
    Register<InitiateReply>(mtype::InitiateReply);
    Register<NewVpnNamePair>(mtype::NewVpnNamePair);
    Register<NewVpnNamePairReply>(mtype::NewVpnNamePairReply);
    Register<NewVpnSource>(mtype::NewVpnSource);
    Register<NewVpnSourceReply>(mtype::NewVpnSourceReply);
    Register<NotificationCheck>(mtype::NotificationCheck);
    // The function registered here returns null when a block does not decode, so whoever calls a
    // decoder from the factory must be ready for null as well as for a message.
    Register<NotificationResponse>(mtype::NotificationResponse);
    Register<PeerInfoMsg>(mtype::PeerInfoMsg);
    Register<RegisterRelayMsg>(mtype::RegisterRelayMsg);
    Register<RelayAt>(mtype::RelayAt);
    Register<RelayListMsg>(mtype::RelayListMsg);
    Register<RequestConnect>(mtype::RequestConnect);
    Register<RequestMetaData>(mtype::RequestMetaData);
    Register<RequestRelay>(mtype::RequestRelay);
    Register<StunBind>(mtype::StunBind);
    Register<StunReply>(mtype::StunReply);
    Register<StunServicesReply>(mtype::StunServicesReply);
    Register<StunServicesRequest>(mtype::StunServicesRequest);
    Register<UpdateDeviceInfo>(mtype::UpdateDeviceInfo);
    Register<UpdateGroupInfo>(mtype::UpdateGroupInfo);
    Register<UpdatePeerPolicy>(mtype::UpdatePeerPolicy);
    Register<VpnConnectionError>(mtype::VpnConnectionError);
    Register<WillRequestConnection>(mtype::WillRequestConnection);
    Register<WillRequestConnectionAck>(mtype::WillRequestConnectionAck);
    Register<RequestImages>(mtype::RequestImages);
    Register<UpdateImage>(mtype::UpdateImage);
    Register<SystemMail>(mtype::SystemMail);
    Register<AutoUpdateCheck>(mtype::AutoUpdateCheck);
    Register<AutoUpdateResponse>(mtype::AutoUpdateResponse);
    Register<OpenUdpRelay>(mtype::OpenUdpRelay);
    Register<UdpRelayReady>(mtype::UdpRelayReady);
    Register<UdpRelayReadyAck>(mtype::UdpRelayReadyAck);
    Register<ClientConnect>(mtype::ClientConnect);
    Register<ClientConnectAck>(mtype::ClientConnectAck);
    Register<UpdateClientCache>(mtype::UpdateClientCache);
    Register<UpdateClientCacheAck>(mtype::UpdateClientCacheAck);
    // Last of the batch that the closing call takes over. A new protocol message belongs above
    // that call, together with its include at the top.
    Register<PlatformMetrics>(mtype::PlatformMetrics);

    // The end of the static registrations: everything so far moves into the factory.
    BaseMessage::inited = BaseMessage::RegisterFactory(0, nullptr);

    // The base and secure-link messages.
    Register<Disconnect>(mtype::Disconnect);
    // These follow the type 0 call and so are not part of the batch it moved; each goes to
    // RegisterFactory after the static registrations have ended. Moving a line from here to the
    // group above, or back, changes which side of that call it falls on.
    Register<DisconnectTcp>(mtype::DisconnectTcp);
    Register<EchoReply>(mtype::EchoReply);
    Register<EchoRequest>(mtype::EchoRequest);
    Register<KeepAlive>(mtype::KeepAlive);
    Register<KeepAliveAck>(mtype::KeepAliveAck);
    Register<NamePairMsg>(mtype::NamePairMsg);
    Register<NullMsg>(mtype::NullMsg);
    Register<StringMessage>(mtype::StringMessage);
    Register<SignedSender>(mtype::SignedSender);
    Register<SessionSecret>(mtype::SessionSecret);
    Register<SessionSecretAck>(mtype::SessionSecretAck);
    Register<SslCommand>(mtype::SslCommand);
    Register<SslEncapsulatedMessage>(mtype::SslEncapsulatedMessage);
    Register<SslMessage>(mtype::SslMessage);
    Register<UdpAck>(mtype::UdpAck);
    Register<UdpConfirmation>(mtype::UdpConfirmation);
    Register<UdpConnect>(mtype::UdpConnect);
    Register<UdpConnectAck>(mtype::UdpConnectAck);
}

}  // namespace

void RegisterProtocolDecoders() {
    // The flag is a function static, so it is shared by all callers and lasts for the life of the
    // process.
    static std::once_flag once;
    // A thread that arrives while another is registering waits here until that run is complete, so
    // no caller returns with a half-filled factory. If RegisterAll throws, the flag stays unset
    // and the next call starts again from the first registration.
    std::call_once(once, RegisterAll);
}
