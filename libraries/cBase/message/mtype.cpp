/*
 * Constant data that tells which message types belong to which tracing group and which types go to
 * monitoring. The group table works by position: row g - 1 belongs to group g, so the rows must
 * keep the order of MessageGroup, and a group inserted in the middle shifts all later rows. The
 * two tables are independent, so adding a type to one does not add it to the other: UdpConnect is
 * listed for GroupVpn and GroupSsl but is not monitored.
 */
#include "mtype.h"

namespace mtype {

// A row needs its closing 0 within the 40 columns, which leaves room for 39 types; the longest
// row, GroupVpn, holds 29. Disconnect (94) stands in the first and fourth rows, so it belongs to
// groups 1 and 4.
const int gMessageGroups[kMessageGroupRows][kMessageGroupColumns] = {
    // GroupVpn
    {InitiateConnection, Disconnect, DisconnectTcp, ForwardInitiateConnection, InitiateOK,
     InitiateRefused, InitiateReply, RequestConnect, RelayAt, RequestRelay, ConnectOK,
     UdpConfirmation, UdpConnect, UdpConnectAck, HwAddrCheck, HwAddrCheckReply, OpenUdpRelay,
     NewVpnSource, NewVpnSourceReply, NewVpnNamePair, NewVpnNamePairReply, SessionSecret,
     SessionSecretAck, TransporterMsg, WillRequestConnection, WillRequestConnectionAck,
     VpnConnectionError, UdpRelayReady, UdpRelayReadyAck, 0},
    // GroupConnectServer
    {RelayListMsg, FindRelayMsg, ClientConnect, ClientConnectAck, PeerInfoMsg, RequestImages,
     UpdateAccountInfo, UpdateAccountSettings, UpdateClientCache, UpdateClientCacheAck,
     UpdateDeviceInfo, UpdateGroupInfo, UpdateImage, UpdatePeerAlias, UpdatePeerPolicy,
     UpdateSecurityPolicy, UpdateServiceParameters, UpdateStatusMessage, 0},
    // GroupMessageQManager
    {QMsg, QMsgAck, QMsgChat, QMsgChatEvent, QMsgEmail, QMsgEmailUpdate, QMsgEmailUpdateRequest,
     QMsgJson, QMsgNotify, 0},
    // GroupRelay
    {KeepAlive, Disconnect, EchoRequest, EchoReply, FindRelayMsg, OpenUdpRelay, RelayListMsg,
     StunBind, StunReply, StunServicesReply, StunServicesRequest, UdpRelayReady, UdpRelayReadyAck, 0},
    // GroupStun
    {StunBind, StunReply, StunServicesReply, StunServicesRequest, 0},
    // GroupStackManager
    {StackRequestUdpPortMsg, StackTcpAcceptAckMsg, StackTcpConnectAckMsg, StackTcpConnectMsg,
     StackTcpListenMsg, StackUdpAddrNotifyMsg, StackUdpBindMsg, StackUdpCloseMsg, 0},
    // GroupSsl
    {SslEncapsulatedMessage, SessionSecret, SessionSecretAck, UdpConnect, KeepAlive, KeepAliveAck, 0},
    // GroupSecureSync
    {SecureSyncFileInfoRequest, SecureSyncFileInfoResponse, SecureSyncFileResume,
     SecureSyncFileDelete, SecureSyncFileXfer, 0},
    // GroupSignedSender
    {SignedSender, NamedSender, 0},
    // GroupDns
    {DnsQueryMessage, 0},
    // GroupGateKeeper
    {KnownGateKeepersMsg, NameHashNotFoundMsg, RegisterMyLocationMsg, RegisterMyLocationMsgAck,
     RegisterRelayMsg, RequestGateKeepersMsg, LookupMsg, RegisterGateKeeperMsg,
     RegisterPlatformLocationsMsg, TransporterMsg, FindRelayMsg, RelayListMsg, 0},
    // end of the table
    {0},
};

// Unlike the array above, this set is filled by a constructor at run time, so static initialisers
// in other source files must not count on its contents. The order of entries has no effect.
const std::set<MessageType> gMonitorMessages = {
    ConnectOK,          ForwardInitiateConnection, InitiateConnection,    InitiateOK,
    InitiateRefused,    InitiateReply,             RelayAt,               RequestConnect,
    RequestRelay,       WillRequestConnection,     WillRequestConnectionAck, DisconnectTcp,
    Disconnect,         RequestGateKeepersMsg,     KnownGateKeepersMsg,   RegisterGateKeeperMsg,
    RegisterMyLocationMsg, RegisterPlatformLocationsMsg, LookupMsg,   TransporterMsg,
    NameHashNotFoundMsg,
};

}  // namespace mtype
