#pragma once

// Message type numbers, tracing groups and the per-type tracing state shared by every message.
//
// Type numbers fall in ranges by purpose: 1 to 127 the platform's own messages, 150 to 158 video
// chat, 800 to 829 web-API replies, 1000 to 1003 backup, 1050 to 1060 the stack proxy, 1070 DNS
// queries, 1080 to 1083 STUN-like tests, 1100 to 1107 secure file sync, 1202 to 1212 queued
// messages. Only some have a message class here; the names serve the logging of numbers.

#include <set>

namespace mtype {

// Every named type as X(name, number).
#define TAV_MESSAGE_TYPES(X) \
    X(Error, -1) \
    X(Undefined, 0) \
    X(ConnectOK, 1) \
    X(UdpRelayReady, 2) \
    X(ForwardInitiateConnection, 4) \
    X(InitiateConnection, 5) \
    X(InitiateOK, 6) \
    X(InitiateRefused, 7) \
    X(InitiateReply, 8) \
    X(OpenUdpRelay, 9) \
    X(RelayAt, 10) \
    X(RequestConnect, 11) \
    X(RequestRelay, 12) \
    X(SslMessage, 13) \
    X(WillRequestConnection, 14) \
    X(WillRequestConnectionAck, 15) \
    X(ChatMsg, 16) \
    X(UdpRelayReadyAck, 17) \
    X(PeerUpdate, 18) \
    X(GroupUpdate, 19) \
    X(GuiReqMsg, 20) \
    X(GuiJoinRequest, 21) \
    X(ChatEvent, 22) \
    X(PlatformMetrics, 23) \
    X(UdpConfirmation, 24) \
    X(RequestPeerInfo, 25) \
    X(UdpConnectAck, 26) \
    X(UpdateServer, 27) \
    X(R2R, 28) \
    X(RegistrarUpdate, 29) \
    X(PresenceUpdate, 30) \
    X(RegistrarMsg, 31) \
    X(ControlMsg, 32) \
    X(Terminate, 33) \
    X(UdpConnect, 34) \
    X(SslEncapsulatedMessage, 35) \
    X(SessionSecret, 36) \
    X(KeepAlive, 37) \
    X(KeepAliveAck, 38) \
    X(LogMsg, 39) \
    X(SessionSecretAck, 40) \
    X(RemovePeer, 41) \
    X(AudioMsg, 42) \
    X(AudioCmd, 43) \
    X(AccountUpdate, 44) \
    X(AccountMapUpdate, 46) \
    X(PushPresence, 47) \
    X(RevokeAlert, 48) \
    X(ClientConnect, 49) \
    X(ClientConnectAck, 50) \
    X(DisconnectTcp, 51) \
    X(VpnMessage, 52) \
    X(InvalidateKeyMsg, 53) \
    X(ConfigUpdated, 54) \
    X(PlatformStatusInfo, 55) \
    X(NamePairMsg, 56) \
    X(UdpAck, 57) \
    X(SslCommand, 58) \
    X(LogLevel, 59) \
    X(RegisterRelayMsg, 60) \
    X(DropRelayMsg, 61) \
    X(FindRelayMsg, 62) \
    X(RelayListMsg, 63) \
    X(EchoRequest, 64) \
    X(EchoReply, 65) \
    X(StringMessage, 66) \
    X(NamedSender, 67) \
    X(MetricsData, 68) \
    X(NullMsg, 69) \
    X(OldVersion, 70) \
    X(PeerImageUpdate, 71) \
    X(SignedSender, 72) \
    X(BinaryMessage, 73) \
    X(UpdateAccountInfo, 74) \
    X(UpdatePeerPolicy, 75) \
    X(UpdateDeviceInfo, 76) \
    X(UpdateGroupInfo, 77) \
    X(UpdateJoinRequest, 78) \
    X(UpdateAccountSettings, 79) \
    X(UpdateStatusMessage, 80) \
    X(UpdateImage, 81) \
    X(UpdatePeerAlias, 82) \
    X(UpdateDeviceCode, 83) \
    X(UpdateServiceParameters, 84) \
    X(RequestImages, 85) \
    X(UpdateGateway, 86) \
    X(UpdateSecurityPolicy, 87) \
    X(VpnConnectionError, 88) \
    X(GatewayMsg, 89) \
    X(FindGateKeeper, 90) \
    X(PeerInfoMsg, 91) \
    X(PresenceMsg, 92) \
    X(DeviceUpdate, 93) \
    X(Disconnect, 94) \
    X(FindGateKeeperReply, 95) \
    X(RequestMetaData, 96) \
    X(UpdateMetaData, 97) \
    X(InitNat, 98) \
    X(NewVpnSource, 99) \
    X(NewVpnSourceReply, 100) \
    X(NewVpnNamePair, 101) \
    X(NewVpnNamePairReply, 102) \
    X(HwAddrCheck, 103) \
    X(HwAddrCheckReply, 104) \
    X(AutoUpdateCheck, 105) \
    X(AutoUpdateResponse, 106) \
    X(NotificationCheck, 107) \
    X(NotificationResponse, 108) \
    X(PushMessage, 109) \
    X(SystemMail, 110) \
    X(SleeperOffline, 112) \
    X(ServerUpdate, 113) \
    X(RequestGateKeepersMsg, 114) \
    X(KnownGateKeepersMsg, 115) \
    X(RegisterGateKeeperMsg, 116) \
    X(UpdateClientCache, 118) \
    X(UpdateClientCacheAck, 119) \
    X(RequestPeerDevices, 120) \
    X(PeerDevices, 121) \
    X(RegisterMyLocationMsg, 122) \
    X(RegisterPlatformLocationsMsg, 123) \
    X(LookupMsg, 124) \
    X(TransporterMsg, 125) \
    X(NameHashNotFoundMsg, 126) \
    X(RegisterMyLocationMsgAck, 127) \
    X(VideoChatVideoFrameMsg, 150) \
    X(VideoChatClientConfigMsg, 151) \
    X(VideoChatAudioFrameMsg, 152) \
    X(VideoChatQuitMsg, 153) \
    X(VideoChatRingMsg, 154) \
    X(VideoChatAnsMsg, 155) \
    X(VideoChatPing, 157) \
    X(VideoChatRingResponseMsg, 158) \
    X(WebReqMsg, 800) \
    X(AccountsReply, 801) \
    X(JoinRequestsReply, 802) \
    X(DevicesReply, 803) \
    X(OnlineDevicesReply, 804) \
    X(PeersReply, 805) \
    X(ClientsReply, 806) \
    X(PeerSearchReply, 807) \
    X(DeviceStatusReply, 808) \
    X(PeerDevicesReply, 809) \
    X(ServicesReply, 810) \
    X(PoliciesReply, 811) \
    X(RecentActionsReply, 812) \
    X(ReservedIpReply, 813) \
    X(SystemStatusReply, 814) \
    X(IPAddressesReply, 815) \
    X(DomainPoliciesReply, 816) \
    X(DirectoryReply, 817) \
    X(TestActionResponse, 818) \
    X(PeerLocationReply, 819) \
    X(ClientProxyReply, 820) \
    X(EnableProxyReply, 821) \
    X(ServerClientsReply, 822) \
    X(CommServersReply, 823) \
    X(UserLookupReply, 826) \
    X(RequestIdentitiesReply, 827) \
    X(AuthenticateReply, 828) \
    X(ProxyStatusReply, 829) \
    X(RelinkFiles, 1000) \
    X(RelinkResult, 1001) \
    X(CreateBackup, 1002) \
    X(CreateBackupResult, 1003) \
    X(StackTcpConnectMsg, 1050) \
    X(StackTcpListenMsg, 1051) \
    X(StackUdpBindMsg, 1052) \
    X(StackUdpSendToMsg, 1053) \
    X(StackTcpAcceptAckMsg, 1054) \
    X(StackTcpConnectAckMsg, 1055) \
    X(StackUdpAddrNotifyMsg, 1056) \
    X(StackRequestUdpPortMsg, 1057) \
    X(StackTcpAddrNotifyMsg, 1058) \
    X(StackUdpCloseMsg, 1059) \
    X(StackTcpCloseMsg, 1060) \
    X(DnsQueryMessage, 1070) \
    X(StunBind, 1080) \
    X(StunReply, 1081) \
    X(StunServicesRequest, 1082) \
    X(StunServicesReply, 1083) \
    X(SecureSyncFileInfoRequest, 1100) \
    X(SecureSyncFileInfoResponse, 1101) \
    X(SecureSyncFileResume, 1102) \
    X(SecureSyncFileDelete, 1103) \
    X(SecureSyncFileXfer, 1104) \
    X(SecureSyncVerifyCheckpointRequest, 1105) \
    X(SecureSyncVerifyCheckpointResponse, 1106) \
    X(SecureSyncCancelFile, 1107) \
    X(QMsg, 1202) \
    X(QMsgAck, 1203) \
    X(QMsgChat, 1204) \
    X(QMsgChatEvent, 1205) \
    X(QMsgNotify, 1206) \
    X(QMsgEmail, 1207) \
    X(QMsgEmailUpdateRequest, 1208) \
    X(QMsgEmailUpdate, 1209) \
    X(QMsgJson, 1210) \
    X(QMsgBatch, 1212)

// Held as 32 bits in memory, written as 16 bits. Error (-1) stands for no valid type and
// Undefined (0) for a type not yet set; neither is ever sent.
enum MessageType : int {
#define TAV_MESSAGE_TYPE_ENUM(name, number) name = number,
    TAV_MESSAGE_TYPES(TAV_MESSAGE_TYPE_ENUM)
#undef TAV_MESSAGE_TYPE_ENUM
};

// Tracing groups; their names (BaseMessage::gMessageGroupNames) are also the settings names.
enum MessageGroup : int {
    GroupNone = 0,
    GroupVpn = 1,
    GroupConnectServer = 2,
    GroupMessageQManager = 3,
    GroupRelay = 4,
    GroupStun = 5,
    GroupStackManager = 6,
    GroupSsl = 7,
    GroupSecureSync = 8,
    GroupSignedSender = 9,
    GroupDns = 10,
    GroupGateKeeper = 11,
};

constexpr int kFirstMessageGroup = GroupVpn;
constexpr int kLastMessageGroup = GroupGateKeeper;
constexpr int kMessageGroupRows = 12;
constexpr int kMessageGroupColumns = 40;

// Row g - 1 lists the members of group g, ended by 0; the last row is empty and ends the table.
// A type may belong to several groups.
extern const int gMessageGroups[kMessageGroupRows][kMessageGroupColumns];

// Tracing state of one type: bit g of trackGroups is set while group g traces it, bit g of
// printGroups while group g asks for full dumps.
struct LogState {
    unsigned int trackGroups = 0;
    unsigned int printGroups = 0;
};

// The types whose MessageState records go to the monitor pipe (AppMonitor), filled before
// main runs and never changed.
extern const std::set<MessageType> gMonitorMessages;

}  // namespace mtype
