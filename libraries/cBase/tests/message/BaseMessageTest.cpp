// The message header, the factory, type names, tracing and receipt waits.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

#include "BaseMessage.h"
#include "BaseOsUtils.h"
#include "Disconnect.h"
#include "DisconnectTcp.h"
#include "EchoReply.h"
#include "EchoRequest.h"
#include "ErrorMessage.h"
#include "BaseOsUtils.h"
#include "TestSupport.h"
#include "MessageTestSupport.h"
#include "MutexLocker.h"
#include "NamePairMsg.h"
#include "NullMsg.h"
#include "StringMessage.h"

namespace {

using Bytes = std::vector<unsigned char>;
using msgtest::LogCapture;

// Leaves out the 8-byte block header, so the expected bytes begin with the message's own header:
// type as two bytes with the low one first, then major and minor version.
Bytes PayloadOf(const Binary& b) {
    return Bytes(b.GetData() + Binary::kHeaderSize, b.GetData() + b.GetTotalSize());
}

// Wraps hand-written message bytes as a received block. Its block header is a fresh one with
// version 11, which a successful UnPack of a message replaces by the sender's minor version.
Binary BlockWithPayload(const Bytes& payload) {
    return Binary(payload.data(), static_cast<unsigned int>(payload.size()));
}

TEST(BaseMessage, PackedFormsOfTheBasicMessages) {
    NamePairMsg pair;
    pair.mSender = "a";
    pair.mRecipient = "bc";
    StringMessage text;
    text.mText = "hi";
    // Holds the message by reference, so Pack runs on the real class of the object. The messages
    // must therefore outlive the table, which is why they are locals declared ahead of it.
    struct Case {
        const char* name;
        const BaseMessage& message;
        Bytes payload;
    };
    EchoRequest echo;
    EchoReply reply;
    Disconnect disconnect;
    DisconnectTcp disconnectTcp;
    NullMsg null;
    const Case cases[] = {
        {"EchoRequest", echo, {0x40, 0x00, 0x01, 0x0b}},  // type 64, major 1, minor 11
        {"EchoReply", reply, {0x41, 0x00, 0x01, 0x0b}},   // type 65
        {"Disconnect", disconnect, {0x5e, 0x00, 0x01, 0x0b}},         // type 94
        {"DisconnectTcp", disconnectTcp, {0x33, 0x00, 0x01, 0x0b}},   // type 51
        {"NullMsg", null, {0x45, 0x00, 0x01, 0x0b}},                  // type 69
        {"NamePairMsg", pair, {0x38, 0x00, 0x01, 0x0b,  // type 56, 1.11
                               0x61, 0x00,              // sender "a"
                               0x62, 0x63, 0x00}},      // recipient "bc"
        {"StringMessage", text, {0x42, 0x00, 0x01, 0x0b,  // type 66, 1.11
                                 0x68, 0x69, 0x00}},      // "hi"
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Binary b;
        c.message.Pack(b);
        EXPECT_EQ(PayloadOf(b), c.payload);
        EXPECT_EQ(b.GetVersion(), 11);
    }
}

TEST(BaseMessage, PeerVersionChoosesTheMinorByte) {
    // Peer versions 1 to 10 are used as they are; 0 and whatever lies above 11 give the own minor
    // version 11. 0x0107 shows that the full 16-bit number is compared: its low byte alone would
    // have given 7.
    const std::pair<unsigned short, unsigned char> cases[] = {
        {7, 0x07}, {1, 0x01}, {10, 0x0a}, {0, 0x0b}, {11, 0x0b}, {12, 0x0b}, {0x0107, 0x0b},
    };
    for (const auto& [peer, minor] : cases) {
        SCOPED_TRACE(peer);
        EchoRequest m;
        m.SetPeerVersion(peer);
        Binary b;
        m.Pack(b);
        EXPECT_EQ(PayloadOf(b), (Bytes{0x40, 0x00, 0x01, minor}));
    }
}

TEST(BaseMessage, UnpackTakesTheSendersVersion) {
    Binary b = BlockWithPayload({0x40, 0x00,  // type 64
                                 0x01, 0x04}); // version 1.4
    EchoRequest m;
    // UnPack returns false on success and true on failure. Here it also moves the sender's minor
    // version 4 into the block and into the message, in place of 11.
    EXPECT_FALSE(m.UnPack(b));
    EXPECT_EQ(b.GetVersion(), 4);
    EXPECT_EQ(m.GetPeerVersion(), 4);
    EXPECT_EQ(m.GetMinorVersion(), 4);
    EXPECT_TRUE(m.IsReceived());
    // An answer made from it goes out in the peer's version.
    EchoRequest answer(m);
    // A copy keeps the peer version but not the received mark. The mark makes the destruction of a
    // message count as a receipt, so copying it would signal one arrival twice.
    EXPECT_FALSE(answer.IsReceived());
    Binary out;
    answer.Pack(out);
    EXPECT_EQ(PayloadOf(out), (Bytes{0x40, 0x00, 0x01, 0x04}));
}

TEST(BaseMessage, ShortHeaderIsNotReceived) {
    LogCapture log;
    // Type and major version are there, the minor version is missing. The base class logs the
    // failed read first, then the derived class logs its own line, so both are expected.
    Binary b = BlockWithPayload({0x40, 0x00, 0x01});
    EchoRequest m;
    EXPECT_TRUE(m.UnPack(b));
    EXPECT_FALSE(m.IsReceived());
    EXPECT_TRUE(log.Has(Log::ERR, "Caught Binary Exception in BaseMessage::UnPackMessage"));
    EXPECT_TRUE(log.Has(Log::ERR, "EchoRequest::UnPackMessage binary exception"));
}

TEST(BaseMessage, CheckVersionPeeksWithoutConsuming) {
    Binary b = BlockWithPayload({0x5e, 0x00, 0x01, 0x0b});
    // 0x5e is 94. The read position stays at 8, behind the block header, so the same block can
    // still be unpacked from its beginning afterwards.
    EXPECT_EQ(BaseMessage::CheckVersion(b), 94u);
    EXPECT_EQ(b.GetReadPos(), 8u);
    LogCapture log;
    Binary s = BlockWithPayload({0x5e, 0x00});
    // 0xFFFFFFFF is -1 as an unsigned number, the type named "Error". The failed peek also leaves
    // the error flag of the block set.
    EXPECT_EQ(BaseMessage::CheckVersion(s), 0xFFFFFFFFu);
    EXPECT_TRUE(s.GetError());
    EXPECT_TRUE(log.Has(Log::ERR, "Caught Binary Exception in BaseMessage::CheckVersion"));
}

TEST(BaseMessage, FactoryMakesTheRegisteredClass) {
    // The factories have to be registered before CreateAndUnPack can turn a type number into a
    // class, so tests that use the factory start with this call.
    msgtest::StaticSetUp();
    EXPECT_TRUE(BaseMessage::inited);
    Binary b = BlockWithPayload({0x38, 0x00, 0x01, 0x0b, 0x61, 0x00, 0x62, 0x63, 0x00});
    BaseMessage* m = BaseMessage::CreateAndUnPack(b);
    ASSERT_NE(m, nullptr);
    // The type bytes 0x38 0x00 are 56, which picks NamePairMsg. The cast proves that the object
    // has that class and was not merely filled as a base message.
    auto* pair = dynamic_cast<NamePairMsg*>(m);
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(pair->mSender, "a");
    EXPECT_EQ(pair->mRecipient, "bc");
    EXPECT_TRUE(pair->IsReceived());
    EXPECT_TRUE(pair->CheckInited());
    // The caller owns what CreateAndUnPack returns.
    delete m;
}

TEST(BaseMessage, FactoryFailures) {
    msgtest::StaticSetUp();
    // Capturing starts after the set-up, so lines logged by the registration cannot satisfy the
    // checks below.
    LogCapture log;
    {
        // The type cannot be determined from a cut header, so the lookup goes on with -1 and the
        // log speaks of "Error" rather than of type 64.
        Binary b = BlockWithPayload({0x40, 0x00, 0x01});  // three payload bytes
        EXPECT_EQ(BaseMessage::CreateAndUnPack(b), nullptr);
        EXPECT_TRUE(log.Has(Log::ERR, "BaseMessage::CreateAndUnPack No factory found for Error val -1"));
        EXPECT_TRUE(log.Has(Log::ERR, "BaseMessage::CreateAndUnPack Failed for Error"));
    }
    {
        // 0x10 is 16. A type can have a name without having a factory; the name still appears in
        // the log line.
        Binary b = BlockWithPayload({0x10, 0x00, 0x01, 0x0b});  // ChatMsg: no class
        EXPECT_EQ(BaseMessage::CreateAndUnPack(b), nullptr);
        EXPECT_TRUE(log.Has(Log::ERR, "BaseMessage::CreateAndUnPack No factory found for ChatMsg val 16"));
    }
    {
        log.Clear();
        // The sender "a" is complete, but the recipient "b" has no closing zero byte, so reading
        // it fails. The caller gets null, not a half-filled message.
        Binary b = BlockWithPayload({0x38, 0x00, 0x01, 0x0b, 0x61, 0x00, 0x62});  // recipient cut
        EXPECT_EQ(BaseMessage::CreateAndUnPack(b), nullptr);
        EXPECT_TRUE(log.Has(Log::ERR, "NamePairMsg::UnPackMessage Binary exception"));
        EXPECT_TRUE(log.Has(Log::ERR, "BaseMessage::CreateAndUnPack Failed for NamePairMsg"));
    }
}

TEST(BaseMessage, CloneMakesAReceivedCopyOfRegisteredTypes) {
    msgtest::StaticSetUp();
    StringMessage s;
    s.mText = "copy me";
    // The clone is marked as received although s never was, and it is of the registered class. The
    // caller has to delete it.
    BaseMessage* c = s.Clone();
    ASSERT_NE(c, nullptr);
    ASSERT_NE(dynamic_cast<StringMessage*>(c), nullptr);
    EXPECT_EQ(static_cast<StringMessage*>(c)->mText, "copy me");
    EXPECT_TRUE(c->IsReceived());
    delete c;

    // Nothing is registered for this type, so Clone has no factory to make the copy with and
    // returns null instead of slicing to the base class.
    class Unregistered : public BaseMessage {
    public:
        Unregistered() : BaseMessage(mtype::GroupUpdate) {}
    };
    Unregistered u;
    EXPECT_EQ(u.Clone(), nullptr);
}

TEST(BaseMessage, TypeNames) {
    // The table tests the borders of the number ranges and the gaps between them: 44 and 46 have
    // names while 45 is "Unknown". It also covers -1, 0 and the largest 16-bit value.
    const std::pair<int, const char*> cases[] = {
        {-1, "Error"}, {0, "Undefined"}, {1, "ConnectOK"}, {2, "UdpRelayReady"}, {3, "Unknown"},
        {37, "KeepAlive"}, {44, "AccountUpdate"}, {45, "Unknown"}, {46, "AccountMapUpdate"},
        {59, "LogLevel"}, {64, "EchoRequest"}, {110, "SystemMail"}, {111, "Unknown"},
        {112, "SleeperOffline"}, {117, "Unknown"}, {127, "RegisterMyLocationMsgAck"},
        {128, "Unknown"}, {149, "Unknown"}, {150, "VideoChatVideoFrameMsg"}, {156, "Unknown"},
        {158, "VideoChatRingResponseMsg"}, {800, "WebReqMsg"}, {824, "Unknown"}, {825, "Unknown"},
        {829, "ProxyStatusReply"}, {1003, "CreateBackupResult"}, {1060, "StackTcpCloseMsg"},
        {1070, "DnsQueryMessage"}, {1083, "StunServicesReply"}, {1107, "SecureSyncCancelFile"},
        {1202, "QMsg"}, {1211, "Unknown"}, {1212, "QMsgBatch"}, {1213, "Unknown"}, {65535, "Unknown"},
    };
    for (const auto& [number, name] : cases) {
        SCOPED_TRACE(number);
        EXPECT_EQ(BaseMessage::TypeToStr(static_cast<mtype::MessageType>(number)), name);
    }
    // Counts the names over the whole range, so one that is added or lost is noticed even when the
    // table above does not list it. "Error" for -1 and "Undefined" for 0 are among the 199.
    int named = 0;
    for (int t = -1; t <= 2000; ++t)
        named += BaseMessage::TypeToStr(static_cast<mtype::MessageType>(t)) != "Unknown";
    EXPECT_EQ(named, 199);
}

TEST(BaseMessage, DebugPrint) {
    NamePairMsg m;
    m.mSender = "s";
    m.mRecipient = "r";
    std::ostringstream os;
    // The prefix is put before each line, those of the base class included. The base part comes
    // first, then the fields of the derived class.
    m.DebugPrint(os, "> ");
    EXPECT_EQ(os.str(),
              "> << class BaseMessage >>\n"
              "> myType = NamePairMsg\n"
              "> majorVersion = 1\n"
              "> minorVersion = 11\n"
              "> << class NamePairMsg >>\n"
              "> mSender = s\n"
              "> mRecipient = r\n");
    std::ostringstream e;
    EchoRequest().DebugPrint(e, "");
    EXPECT_EQ(e.str(), "<< class BaseMessage >>\nmyType = EchoRequest\nmajorVersion = 1\nminorVersion = 11\n<Class EchoRequest>\n");
}

TEST(BaseMessage, VersionsAndAbstract) {
    EchoReply m;
    EXPECT_EQ(m.GetCurrentMajorVersion(), 1);
    EXPECT_EQ(m.GetCurrentMinorVersion(), 11);
    EXPECT_EQ(m.GetJSONAbstract(), "");
    EXPECT_EQ(m.TypeToStr(), "EchoReply");
}

// Registration phases run once per process, so they are checked in a fresh child process.
TEST(BaseMessageDeathTest, RegistrationPhases) {
    // The "threadsafe" style starts the test program anew for the child. A plain fork would
    // inherit registrations that earlier tests in this process have already made.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Registrations are collected until RegisterFactory(0, nullptr) moves them to where the lookup
    // finds them; later ones take effect directly. Since ok && skips the remaining steps after a
    // failure, the exit code is 0 only if the whole sequence went as expected.
    EXPECT_EXIT(
        {
            auto f1 = [](Binary&) -> BaseMessage* { return new EchoRequest(); };
            auto f2 = [](Binary&) -> BaseMessage* { return new EchoReply(); };
            bool ok = BaseMessage::RegisterFactory(64, f1);   // collected
            ok = ok && !BaseMessage::RegisterFactory(64, f2); // the first wins
            Binary b = BlockWithPayload({0x40, 0x00, 0x01, 0x0b});
            ok = ok && BaseMessage::CreateAndUnPack(b) == nullptr;  // not moved yet
            ok = ok && BaseMessage::RegisterFactory(0, nullptr);
            ok = ok && !BaseMessage::RegisterFactory(64, f2);       // after the move, too
            ok = ok && BaseMessage::RegisterFactory(65, f2);
            // After the move, 0 is a type like any other: registered once, and no factory.
            ok = ok && BaseMessage::RegisterFactory(0, nullptr);
            ok = ok && !BaseMessage::RegisterFactory(0, nullptr);
            Binary z = BlockWithPayload({0x00, 0x00, 0x01, 0x0b});
            ok = ok && BaseMessage::CreateAndUnPack(z) == nullptr;
            Binary c = BlockWithPayload({0x40, 0x00, 0x01, 0x0b});
            BaseMessage* m = BaseMessage::CreateAndUnPack(c);
            ok = ok && m && dynamic_cast<EchoRequest*>(m);
            delete m;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---- tracing ----

class Tracing : public ::testing::Test {
protected:
    // The set of traced types is static and shared by the whole process. Clearing it before and
    // after keeps settings from leaking into or out of a test.
    void SetUp() override { BaseMessage::ClearLogTypes(); }
    void TearDown() override { BaseMessage::ClearLogTypes(); }
    LogCapture log;
};

// Compares the full line at EVENT level. A full dump that merely begins with the same words is
// therefore not counted.
int CountEvent(LogCapture& log, const std::string& text) {
    int n = 0;
    for (const auto& [level, line] : log.Lines()) n += level == Log::EVENT && line == text;
    return n;
}

TEST_F(Tracing, NothingIsTracedByDefault) {
    Binary b;
    Disconnect().Pack(b);
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(Tracing, GroupsAddUp) {
    msgtest::StaticSetUp();
    // The second argument switches the group on or off, the third asks for the full dump. With
    // false there, a packed or unpacked message gives one line.
    BaseMessage::EnableMessageLog(mtype::GroupRelay, true, false);
    Binary b;
    Disconnect().Pack(b);
    EXPECT_EQ(CountEvent(log, "Packed: Disconnect"), 1);
    BaseMessage* m = BaseMessage::CreateAndUnPack(b);
    delete m;
    EXPECT_EQ(CountEvent(log, "Unpacked: Disconnect"), 1);

    // A second group of the same type asks for the full dump.
    BaseMessage::EnableMessageLog(mtype::GroupVpn, true, true);
    log.Clear();
    Binary c;
    Disconnect().Pack(c);
    // The dump may be spread over several log entries, so they are joined before the search.
    std::string all;
    for (const auto& [level, line] : log.Lines()) all += line;
    EXPECT_NE(all.find("Packed: Disconnect\n<< class BaseMessage >>\nmyType = Disconnect\n"), std::string::npos);
    EXPECT_NE(all.find("Disconnect:\n"), std::string::npos);

    // Switching it off leaves the one-line trace of the first group.
    BaseMessage::EnableMessageLog(mtype::GroupVpn, false, false);
    log.Clear();
    Binary d;
    Disconnect().Pack(d);
    EXPECT_EQ(CountEvent(log, "Packed: Disconnect"), 1);
    // A single line is left: the dump asked for by GroupVpn has ended, while GroupRelay still
    // traces the same type. Switching off one group must not drop what another one asked for.
    EXPECT_EQ(log.Lines().size(), 1u);
}

TEST_F(Tracing, GroupsOutsideTheTableChangeNothing) {
    // Valid groups run from 1 to 11; 0 and 12 are the nearest numbers outside. They must be
    // ignored, not used as an index.
    BaseMessage::EnableMessageLog(static_cast<mtype::MessageGroup>(0), true, true);
    BaseMessage::EnableMessageLog(static_cast<mtype::MessageGroup>(12), true, true);
    EXPECT_TRUE(BaseMessage::logTypes().empty());
}

TEST_F(Tracing, TypesAddedAndRemovedOneByOne) {
    // The flag beside each type chooses the full dump; false gives the one-line trace.
    BaseMessage::AddLogTypes({{mtype::EchoReply, false}, {mtype::NullMsg, false}}, mtype::GroupDns);
    Binary b;
    EchoReply().Pack(b);
    NullMsg().Pack(b);
    EXPECT_EQ(CountEvent(log, "Packed: EchoReply"), 1);
    EXPECT_EQ(CountEvent(log, "Packed: NullMsg"), 1);
    BaseMessage::RemoveLogType(mtype::EchoReply);
    // The entry was added with false and is removed with true: removal goes by the type and
    // disregards the flag.
    BaseMessage::RemoveLogTypes({{mtype::NullMsg, true}});
    log.Clear();
    EchoReply().Pack(b);
    NullMsg().Pack(b);
    EXPECT_TRUE(log.Lines().empty());
    // An explicit track of an untraced type.
    EchoReply().LogMessage(Log::EVENT, "Look: ", false, true);
    EXPECT_EQ(CountEvent(log, "Look: EchoReply"), 1);
}

TEST_F(Tracing, GroupMembership) {
    // Every member of every group is traced once its group is on.
    for (int g = mtype::kFirstMessageGroup; g <= mtype::kLastMessageGroup; ++g) {
        // Starting from an empty table for each group makes the count below that of this group
        // alone.
        BaseMessage::ClearLogTypes();
        BaseMessage::EnableMessageLog(static_cast<mtype::MessageGroup>(g), true, false);
        int members = 0;
        for (const auto& [type, state] : BaseMessage::logTypes()) {
            // trackGroups holds one bit per group number, so group 3 alone gives 1 << 3 = 8. With
            // separate bits, a type can belong to several groups and lose one of them without
            // losing the rest.
            EXPECT_EQ(state.trackGroups, 1u << g);
            ++members;
        }
        // Indexed by group number. Groups start at 1, so entry 0 is filler; group 1 has 29 types
        // and group 11 has 12.
        const int expected[] = {0, 29, 18, 9, 13, 4, 8, 6, 5, 2, 1, 12};
        EXPECT_EQ(members, expected[g]) << BaseMessage::gMessageGroupNames[g];
    }
}

TEST(MessageLogging, SettingsValues) {
    const std::string key = "Software\\Tavoria\\Sorvane Connection\\T-Sorvane Service";
    testsupport::TempHome home;
    std::string hive = home.Path() + "/.tavoria/HKCU_registry.ini";
    BaseOsUtils::SetDefaultHKey(hive);
    // The value is compared without regard to case: "PRINT" gives 2, "Track" gives 1, and an
    // unknown word such as "verbose" counts as 0.
    BaseOsUtils::SetRegistryString(hive, key, "GroupSsl", "PRINT");
    BaseOsUtils::SetRegistryString(hive, key, "GroupDns", "Track");
    BaseOsUtils::SetRegistryString(hive, key, "GroupStun", "verbose");
    EXPECT_EQ(BaseMessage::GetMessageLogging("GroupSsl", key), 2u);
    EXPECT_EQ(BaseMessage::GetMessageLogging("GroupDns", key), 1u);
    EXPECT_EQ(BaseMessage::GetMessageLogging("GroupStun", key), 0u);
    EXPECT_EQ(BaseMessage::GetMessageLogging("GroupRelay", key), 0u);  // missing: "none"
    std::string written;
    // "other" would come back if nothing had been stored, so "none" proves that the earlier query
    // wrote its default into the registry.
    BaseOsUtils::GetRegistryString(hive, key, "GroupRelay", written, "other");
    EXPECT_EQ(written, "none");
    std::map<mtype::MessageGroup, unsigned int> groups;
    BaseMessage::GetGroupLogging(groups, key);
    // The size is checked before the lookups below, because operator[] would itself add a missing
    // group with the value 0.
    EXPECT_EQ(groups.size(), 11u);
    EXPECT_EQ(groups[mtype::GroupSsl], 2u);
    EXPECT_EQ(groups[mtype::GroupDns], 1u);
    EXPECT_EQ(groups[mtype::GroupVpn], 0u);
}

// ---- receipt waits ----

// A message of a type that no other test receives, so receipts of other tests never count.
class WaitMsg : public BaseMessage {
public:
    WaitMsg() : BaseMessage(mtype::ChatEvent) {}
};

// Makes a received message and destroys it: the receipt event.
void Receive() {
    // m is packed but never unpacked, so its own destruction signals nothing. The unpacked r is
    // the one whose deletion is the receipt, which gives exactly one per call.
    WaitMsg m;
    Binary b;
    m.Pack(b);
    WaitMsg* r = new WaitMsg();
    ASSERT_FALSE(r->UnPack(b));
    delete r;
}

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

TEST(ReceiptWait, ReceiptJustBeforeTheWaitCounts) {
    Receive();
    auto t = Clock::now();
    // The receipt came before anyone waited, so it must have been remembered. This closes the gap
    // between sending a request and starting to wait for its answer.
    EXPECT_TRUE(BaseMessage::WaitForMessage(mtype::ChatEvent, 10000));
    EXPECT_LT(MsSince(t), 5000);  // at once, not after the 10 s wait
}

TEST(ReceiptWait, OlderReceiptIsDiscarded) {
    Receive();
    // 80 ms makes the remembered receipt too old to count, so the following wait does not mistake
    // an earlier message for the expected one.
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    auto t = Clock::now();
    EXPECT_FALSE(BaseMessage::WaitForMessage(mtype::ChatEvent, 150));
    // The bound lies 10 ms under the requested 150 ms because MsSince cuts to whole milliseconds
    // and timers are not exact.
    EXPECT_GE(MsSince(t), 140);  // it waited its full time
    EXPECT_FALSE(BaseMessage::WaitForMessage(mtype::ChatEvent, 0));  // the entry is gone
}

TEST(ReceiptWait, NotReceivedMessagesDoNotSignal) {
    { WaitMsg m; }
    EXPECT_FALSE(BaseMessage::WaitForMessage(mtype::ChatEvent, 60));
}

TEST(ReceiptWait, NoSignalWhileExiting) {
    // The flag must be up when the message is destroyed, since that is when a receipt is
    // signalled. It is taken down before the wait so that the wait itself runs under normal
    // conditions.
    BaseOsUtils::Exiting = true;
    Receive();
    BaseOsUtils::Exiting = false;
    EXPECT_FALSE(BaseMessage::WaitForMessage(mtype::ChatEvent, 60));
}

TEST(ReceiptWait, OneReceiptWakesEveryWaiter) {
    // Atomic because both threads add to it; a successful wait adds 1 and a time-out adds 0.
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i)
        waiters.emplace_back([&] { woken += BaseMessage::WaitForMessage(mtype::ChatEvent, 20000); });
    // Wait until both waiters are registered.
    for (int i = 0; i < 2000; ++i) {
        {
            // The map is shared with the waiting threads, so it is read under its mutex. The inner
            // block releases the lock before the sleep; otherwise the waiters could not register.
            MutexLocker lock(&BaseMessage::messageWaitMutex());
            auto it = BaseMessage::messageWaitMap().find(mtype::ChatEvent);
            if (it != BaseMessage::messageWaitMap().end() && it->second.size() == 2) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto t = Clock::now();
    Receive();
    for (auto& th : waiters) th.join();
    EXPECT_EQ(woken.load(), 2);
    // Well below the 20 s time-out, so the waiters were woken and did not simply run out.
    EXPECT_LT(MsSince(t), 10000);
    // Once the waiters are through, the entry for the type must be gone, or a later wait could
    // find a receipt that was already used.
    MutexLocker lock(&BaseMessage::messageWaitMutex());
    EXPECT_EQ(BaseMessage::messageWaitMap().count(mtype::ChatEvent), 0u);
}

TEST(ReceiptWait, TimeOutWithoutMessage) {
    auto t = Clock::now();
    EXPECT_FALSE(BaseMessage::WaitForMessage(mtype::ChatEvent, 100));
    EXPECT_GE(MsSince(t), 90);
}

// ---- ErrorMessage ----

TEST(ErrorMessage, CodeAndSystemText) {
    ErrorMessage e(2);
    EXPECT_EQ(e.GetCode(), 2u);
    EXPECT_EQ(e.GetText(), L"No such file or directory");
    // The constructor without arguments takes the current errno, so it has to be set directly
    // before, with no call in between that could change it.
    errno = 13;
    ErrorMessage f;
    EXPECT_EQ(f.GetCode(), 13u);
    EXPECT_EQ(f.GetText(), L"Permission denied");
    ErrorMessage g(f);
    // PutCode replaces the code but adds its text behind the existing one, so code and text no
    // longer describe the same single error.
    g.PutCode(2);
    EXPECT_EQ(g.GetCode(), 2u);
    EXPECT_EQ(g.GetText(), L"Permission deniedNo such file or directory");  // appended
}

}  // namespace
