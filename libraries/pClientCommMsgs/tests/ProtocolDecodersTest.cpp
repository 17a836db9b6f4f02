// The daemon's message factory: which types it decodes, that every decodable message clones
// through it, and that the send-only and unknown types are dropped.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>

#include "ClientConnect.h"
#include "ClientConnectAck.h"
#include "Disconnect.h"
#include "DisconnectTcp.h"
#include "EchoReply.h"
#include "EchoRequest.h"
#include "KeepAlive.h"
#include "KeepAliveAck.h"
#include "MutexLocker.h"
#include "NamePairMsg.h"
#include "NullMsg.h"
#include "ProtocolTestSupport.h"
#include "SignedSender.h"
#include "NewVpnSourceReply.h"
#include "InitiateRefused.h"
#include "RelayAt.h"
#include "StringMessage.h"
#include "StunBind.h"
#include "StunReply.h"
#include "VpnConnectionError.h"
// Account updates and cache synchronisation.
#include "RequestImages.h"
#include "UpdateClientCache.h"
#include "UpdateClientCacheAck.h"
#include "UpdateDeviceInfo.h"
#include "UpdateGroupInfo.h"
#include "UpdateImage.h"
#include "UpdatePeerPolicy.h"
// Status, metrics, notification and update-check messages.
#include "AutoUpdateCheck.h"
#include "AutoUpdateResponse.h"
#include "NotificationCheck.h"
#include "NotificationResponse.h"
#include "PlatformMetrics.h"
#include "RequestMetaData.h"
#include "SystemMail.h"

namespace {

using namespace prototest;

// The signed types: packing them needs the device's own identity.
const std::set<unsigned int> kSignedTypes = {mtype::SignedSender,  mtype::InitNat,       mtype::RequestRelay,
                                            mtype::OpenUdpRelay,  mtype::UdpRelayReady, mtype::UdpRelayReadyAck,
                                            mtype::NewVpnSource,  mtype::NewVpnNamePair, mtype::NewVpnNamePairReply,
                                            mtype::RequestConnect, mtype::ConnectOK,    mtype::HwAddrCheck,
                                            mtype::HwAddrCheckReply, mtype::InitiateConnection,
                                            mtype::ForwardInitiateConnection,
                                            // Relay directory messages.
                                            mtype::FindRelayMsg, mtype::RelayListMsg, mtype::DropRelayMsg,
                                            mtype::RegisterRelayMsg, mtype::StunServicesRequest,
                                            mtype::StunServicesReply};

// Copies the keys of the shared factory map while holding its mutex. The lock ends with the
// function, so callers can loop over the result and clone or register messages without holding it.
std::set<unsigned int> RegisteredTypes() {
    std::set<unsigned int> types;
    MutexLocker lock(&BaseMessage::messageFactoryMutex());
    for (const auto& entry : BaseMessage::messageFactories()) types.insert(entry.first);
    return types;
}

// One filled-in message of every type the daemon decodes, except the signed ones, which need
// the device's own identity to be packed (their clones are tested with their class).
std::map<mtype::MessageType, std::function<std::unique_ptr<BaseMessage>()>> Samples() {
    // Each entry is a function that builds a new message when called, so the samples share no
    // state. Fields are filled with values that can be told apart, because the clone test compares
    // packed bytes and a field lost in cloning would go unnoticed if it held its default.
    return {
        {mtype::ClientConnect,
         [] {
             auto m = std::make_unique<ClientConnect>("dev.user1.reg.tcom");
             m->mOSVariant = "macOS 13.1";
             return m;
         }},
        {mtype::ClientConnectAck,
         [] {
             auto m = std::make_unique<ClientConnectAck>();
             m->senderCommonName = "cs1.tavoria.reg.tcom";
             m->mReplyCode = ClientConnectAck::NAME_REVOKED;
             // The address comes from the range reserved for benchmark tests, so it belongs to no
             // public host.
             m->mSourceAddress.PutIPv4(198, 18, 0, 9);
             m->mCacheTimeToLive = 1200;
             // One entry makes the list non-empty, so the clone has to carry over its elements
             // too.
             m->names = {SecureName("old.user1.reg.tcom")};
             return m;
         }},
        {mtype::Disconnect, [] { return std::make_unique<Disconnect>(); }},
        {mtype::DisconnectTcp, [] { return std::make_unique<DisconnectTcp>(); }},
        {mtype::EchoReply, [] { return std::make_unique<EchoReply>(); }},
        {mtype::EchoRequest, [] { return std::make_unique<EchoRequest>(); }},
        {mtype::KeepAlive, [] { return std::make_unique<KeepAlive>(42); }},
        {mtype::KeepAliveAck, [] { return std::make_unique<KeepAliveAck>(); }},
        {mtype::NamePairMsg,
         [] {
             auto m = std::make_unique<NamePairMsg>();
             // Sender and recipient differ, so a clone that exchanged them would pack to other
             // bytes.
             m->mSender = "a.user1.reg.tcom";
             m->mRecipient = "b.user2.reg.tcom";
             return m;
         }},
        {mtype::NullMsg, [] { return std::make_unique<NullMsg>(); }},
        {mtype::NewVpnSourceReply,
         [] { return std::make_unique<NewVpnSourceReply>(SecureName("new.user1.reg.tcom"), true); }},
        {mtype::InitiateRefused,
         [] {
             auto m = std::make_unique<InitiateRefused>();
             m->yourCommonName = "dev.user1.reg.tcom";
             m->yourCookie = 7;
             return m;
         }},
        {mtype::VpnConnectionError,
         [] {
             // The identifier is created once inside the original. Its clone is compared with that
             // same object, so the test needs no fixed value.
             return std::make_unique<VpnConnectionError>(tav::UUID(), "peer.user2.reg.tcom", "dev.user1.reg.tcom",
                                                         "peer.user2.reg.tcom", VpnConnectionError::TunnelLimit);
         }},
        {mtype::RelayAt,
         [] {
             auto m = std::make_unique<RelayAt>();
             m->requesterCommonName = "dev.user1.reg.tcom";
             m->remoteCommonName = "peer.user2.reg.tcom";
             // Names, address and port are all set, so each of them takes part in the byte
             // comparison.
             m->relayAddress.PutIPv4(198, 18, 0, 20);
             m->relayTcpPort = 443;
             return m;
         }},
        {mtype::StunBind,
         [] {
             auto m = std::make_unique<StunBind>(true);
             m->mTestSize = 600;
             m->mExtendedData = "xyz";
             return m;
         }},
        {mtype::StunReply,
         [] {
             // The address is filled before the message is built, since the constructor takes it
             // as an argument.
             tav::IPAddr from;
             from.PutIPv4(198, 18, 0, 3);
             auto m = std::make_unique<StunReply>(0x01020304u, from, 4500);
             // The alternative port differs from the 4500 given to the constructor, so mixing up
             // the two would show in the bytes.
             m->mAltPort = 3479;
             return m;
         }},
        {mtype::StringMessage,
         [] {
             auto m = std::make_unique<StringMessage>();
             m->mText = "hello";
             return m;
         }},
        // Account updates and cache synchronisation.
        {mtype::UpdatePeerPolicy,
         [] {
             // The name with the leading asterisk checks that a wildcard survives cloning like a
             // plain name.
             return std::make_unique<UpdatePeerPolicy>(DomainName("dev.user1.reg.tcom"),
                                                       SecureName("*.user2.reg.tcom"), UpdateMessage::REMOVE);
         }},
        {mtype::UpdateDeviceInfo,
         [] {
             // The device settings are completed first and then passed in, so the message gets
             // them through its constructor and not by later changes.
             DeviceInfo info;
             info.PutTcpOnly(true);
             info.PutDeviceId("org1", "AAAAA-BBBBB-CCCCC");
             return std::make_unique<UpdateDeviceInfo>(DomainName("dev.user1.reg.tcom"), "pc.user1.reg.tcom",
                                                       UpdateMessage::MODIFY, info);
         }},
        {mtype::UpdateGroupInfo,
         [] {
             auto m = std::make_unique<UpdateGroupInfo>();
             m->GroupName = "Sales";
             // The update type is a rename, and the old and the new group name hold different
             // texts, so neither can take the other's place unnoticed.
             m->UpdateType = UpdateMessage::RENAME;
             m->mNewGroupName = "Sales EU";
             m->info = {DomainName("user2.reg.tcom")};
             return m;
         }},
        {mtype::UpdateImage,
         [] {
             auto m = std::make_unique<UpdateImage>();
             m->mUserName = "user2.reg.tcom";
             m->mFileExtension = "jpg";
             // The image content is written as a short string. The clone test compares bytes and
             // does not need a picture that can be decoded.
             m->mImage.WriteString("JFIF");
             m->mUseDefaultImage = true;
             return m;
         }},
        {mtype::RequestImages,
         [] {
             // The list holds one pair with two different texts, so an exchange of its halves
             // would be seen.
             return std::make_unique<RequestImages>("dev.user1.reg.tcom", true,
                                                    std::vector<std::pair<std::string, std::string>>{{"user", "a.jpg"}});
         }},
        {mtype::UpdateClientCache,
         [] {
             auto m = std::make_unique<UpdateClientCache>("dev.user1.reg.tcom");
             m->mMissing = true;
             // Indexing creates the entry in each of these maps. With one entry in each, the clone
             // must copy the items, the peer time stamps and the group time stamps.
             m->mItems[UpdateClientCache::DomainInfo] = TimeClass();
             m->mPeerInfoTimeStamps[DomainName("user2.reg.tcom")] = TimeClass();
             m->mDomainGroups["Sales"] = TimeClass();
             return m;
         }},
        {mtype::UpdateClientCacheAck,
         [] {
             auto m = std::make_unique<UpdateClientCacheAck>();
             m->senderCommonName = "cs1.tavoria.reg.tcom";
             // Indexing creates the item with default values, and only the second half of the pair
             // is then written. The peer and group entries below are made the same way, with one
             // field set in each.
             m->mItems[UpdateClientCache::PeerSecurity].second.WriteString("user1.reg.tcom");
             m->mPeerInfos[DomainName("user2.reg.tcom")].mFirstName = "Bob";
             m->mDomainGroups["Sales"].name = "Sales";
             // The removed peer and the account have different names, so the two lists cannot be
             // exchanged without changing the packed form.
             m->mRemovedPeerInfos = {DomainName("user3.reg.tcom")};
             m->mAccounts = {DomainName("dev.user1.reg.tcom")};
             m->mCacheIdentity = "dev.user1.reg.tcom";
             return m;
         }},
        // Status, metrics, notification and update-check messages.
        {mtype::AutoUpdateCheck,
         [] {
             auto m = std::make_unique<AutoUpdateCheck>();
             // 2.5 is exact in binary floating point, so no rounding enters the comparison.
             m->version = 2.5f;
             m->arch = "x86_64";
             m->channel = 'b';
             m->app = "Olvesta";
             return m;
         }},
        {mtype::AutoUpdateResponse,
         [] {
             auto m = std::make_unique<AutoUpdateResponse>();
             m->ok = true;
             m->json = "{}";
             return m;
         }},
        {mtype::NotificationCheck,
         [] {
             auto m = std::make_unique<NotificationCheck>();
             // The two numbers differ from each other, so a swap in the clone would show.
             m->last = 9;
             m->mFixedValue = 5;
             m->mDeveloper = true;
             return m;
         }},
        {mtype::NotificationResponse,
         [] {
             auto m = std::make_unique<NotificationResponse>();
             m->id = 3;
             m->data = "note";
             return m;
         }},
        {mtype::PlatformMetrics,
         [] { return std::make_unique<PlatformMetrics>(SecureName("dev.user1.reg.tcom"), "{}"); }},
        {mtype::RequestMetaData,
         [] {
             auto m = std::make_unique<RequestMetaData>();
             // One file name makes the list non-empty, and the trailing text is set as well, so
             // both must reach the clone.
             m->filenames = {"a.json"};
             m->mTrailingText = "t";
             return m;
         }},
        {mtype::SystemMail,
         [] {
             auto m = std::make_unique<SystemMail>();
             m->to = SecureName("dev.user1.reg.tcom");
             // Only the seconds are set, to a fixed value, so the sample does not depend on the
             // clock through this field.
             m->date.mSeconds = 1000;
             m->subject = "s";
             return m;
         }},
    };
}

// The two sets must be equal, so a type that is missing from the factory fails the test just like
// one that was added without being listed here. A newly registered class therefore needs an entry
// in this list and also one in either kSignedTypes or Samples, or the clone test below stops at
// it.
TEST(ProtocolDecoders, TheFactoryDecodesExactlyTheDaemonsTypes) {
    Decoders();
    // The message classes written so far; later classes join this list as they register.
    const std::set<unsigned int> expected = {
        mtype::ClientConnect, mtype::ClientConnectAck, mtype::Disconnect, mtype::DisconnectTcp,
        mtype::EchoReply,     mtype::EchoRequest,      mtype::KeepAlive,  mtype::KeepAliveAck,
        mtype::NamePairMsg,   mtype::NullMsg,          mtype::StringMessage, mtype::SignedSender,
        mtype::InitNat,       mtype::StunBind,         mtype::StunReply,   mtype::RelayAt,
        mtype::RequestRelay,  mtype::OpenUdpRelay,     mtype::UdpRelayReady, mtype::UdpRelayReadyAck,
        mtype::NewVpnSource,  mtype::NewVpnSourceReply, mtype::NewVpnNamePair, mtype::NewVpnNamePairReply,
        mtype::RequestConnect, mtype::ConnectOK,       mtype::HwAddrCheck, mtype::HwAddrCheckReply,
        mtype::InitiateRefused, mtype::VpnConnectionError, mtype::InitiateConnection,
        mtype::ForwardInitiateConnection,
        // Account updates and cache synchronisation.
        mtype::UpdatePeerPolicy, mtype::UpdateDeviceInfo, mtype::UpdateGroupInfo, mtype::UpdateImage,
        mtype::RequestImages, mtype::UpdateClientCache, mtype::UpdateClientCacheAck,
        // Relay directory messages.
        mtype::FindRelayMsg, mtype::RelayListMsg, mtype::DropRelayMsg, mtype::RegisterRelayMsg,
        mtype::StunServicesRequest, mtype::StunServicesReply,
        // Status, metrics, notification and update-check messages.
        mtype::AutoUpdateCheck, mtype::AutoUpdateResponse, mtype::NotificationCheck,
        mtype::NotificationResponse, mtype::PlatformMetrics, mtype::RequestMetaData, mtype::SystemMail,
    };
    EXPECT_EQ(RegisteredTypes(), expected);
    // The flags are read after Decoders() has run, because they report that the set-up took place.
    EXPECT_TRUE(BaseMessage::inited);
    EXPECT_TRUE(ClientConnect::inited);
    EXPECT_TRUE(ClientConnectAck::inited);
    EXPECT_TRUE(SignedSender::inited);
    EXPECT_TRUE(KeepAlive::inited);
    EXPECT_TRUE(StringMessage::inited);
    // CheckInited is asked on objects, whereas the flags above are static members; both ways must
    // agree.
    EXPECT_TRUE(ClientConnect().CheckInited());
    EXPECT_TRUE(ClientConnectAck().CheckInited());
}

// Decoders() already calls RegisterProtocolDecoders, so the direct call here is at least the
// second one in the process. It must neither add nor remove types, nor clear the flags, because
// any test may run the set-up again.
TEST(ProtocolDecoders, ASecondSetUpChangesNothing) {
    Decoders();
    const auto before = RegisteredTypes();
    RegisterProtocolDecoders();
    EXPECT_EQ(RegisteredTypes(), before);
    EXPECT_TRUE(ClientConnect::inited);
    EXPECT_TRUE(BaseMessage::inited);
}

TEST(ProtocolDecoders, EveryDecodedTypeClonesThroughTheFactory) {
    // The set-up must come first. With an empty factory map the loop below would have nothing to
    // check and the test would pass without cloning anything.
    Decoders();
    const auto samples = Samples();
    // The loop runs over the registered types and not over the samples, so a decodable type
    // without a sample is found and not silently left out.
    for (unsigned int type : RegisteredTypes()) {
        // Signed types are skipped before the lookup, since they have no sample and would
        // otherwise fail the assertion below.
        if (kSignedTypes.count(type) != 0) continue;
        SCOPED_TRACE(BaseMessage::TypeToStr(static_cast<mtype::MessageType>(type)));
        auto it = samples.find(static_cast<mtype::MessageType>(type));
        // A fatal assertion is needed because the iterator is dereferenced next. It ends the whole
        // test, so the types after the missing one are not checked in that run.
        ASSERT_NE(it, samples.end()) << "no sample message";
        std::unique_ptr<BaseMessage> original = it->second();
        // Clone returns a plain pointer, and the caller takes ownership of it here.
        std::unique_ptr<BaseMessage> clone(original->Clone());
        ASSERT_NE(clone, nullptr);
        // A clone must be a second object. If it were the same one, the comparisons below would
        // prove nothing and both owners would delete it.
        EXPECT_NE(clone.get(), original.get());
        EXPECT_EQ(clone->GetType(), original->GetType());
        // With a dereferenced polymorphic object typeid gives the real class. The type number
        // alone would not be enough, because an object of a base class can carry the same number.
        EXPECT_EQ(typeid(*clone), typeid(*original));
        // Equal packed forms show that the fields which are sent were carried over. A member that
        // is not packed is not covered by this check.
        EXPECT_EQ(Packed(*clone), Packed(*original));
    }
}

// Send-only types, numbers without a class and numbers without a name.
TEST(ProtocolDecoders, TypesWithoutADecoderAreDropped) {
    // The factory is filled first, so that a missing decoder is due to the type itself and not to
    // a set-up that has not run.
    Decoders();
    struct Case {
        unsigned short type;
        const char* name;
    };
    // The first three numbers have a name but no decoder, while 3 and 999 have neither and are
    // reported as "Unknown". The name column is the text expected in the log.
    const Case cases[] = {
        {55, "PlatformStatusInfo"}, {86, "UpdateGateway"}, {67, "NamedSender"}, {3, "Unknown"}, {999, "Unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // The type is split low byte first: 999 is 0x03e7 and becomes 0xe7, 0x03. The version
        // bytes are the current 1.11, so the version gives no reason for a refusal.
        const Bytes bytes = Join({{static_cast<unsigned char>(c.type & 0xff), static_cast<unsigned char>(c.type >> 8),
                                   0x01, 0x0b},
                                  "cs1.tavoria.reg.tcom",
                                  {0x00, 0x00, 0x00, 0x00}});
        Binary b = BlockOf(bytes);
        // An unknown type gives a null pointer and no exception, so a caller has to test the
        // result before using it.
        EXPECT_EQ(BaseMessage::CreateAndUnPack(b), nullptr);
        // The log line contains both the name and the number, which keeps 3 and 999 apart although
        // both are called "Unknown".
        EXPECT_TRUE(log.Has(Log::ERR, std::string("BaseMessage::CreateAndUnPack No factory found for ") + c.name +
                                          " val " + std::to_string(c.type)));
    }
}

TEST(ProtocolDecoders, TypeNames) {
    EXPECT_EQ(BaseMessage::TypeToStr(mtype::ClientConnect), "ClientConnect");
    EXPECT_EQ(BaseMessage::TypeToStr(mtype::ClientConnectAck), "ClientConnectAck");
    // Numbers without an enumerator of their own need the cast. Three different texts are expected
    // for them: 0 is "Undefined", -1 is "Error" and an unused number such as 3 is "Unknown".
    EXPECT_EQ(BaseMessage::TypeToStr(static_cast<mtype::MessageType>(0)), "Undefined");
    EXPECT_EQ(BaseMessage::TypeToStr(static_cast<mtype::MessageType>(-1)), "Error");
    EXPECT_EQ(BaseMessage::TypeToStr(static_cast<mtype::MessageType>(3)), "Unknown");
    // A type can have a name without being decodable: 67 is named here, while the test above
    // expects the factory to drop it.
    EXPECT_EQ(BaseMessage::TypeToStr(static_cast<mtype::MessageType>(67)), "NamedSender");
}

}  // namespace
