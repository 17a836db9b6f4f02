// NamedSender and UpdateMessage, the two message bases: their packed forms written by hand, the
// layouts of older senders, the sender check and the version fields of copies.

#include <gtest/gtest.h>

#include <sstream>

#include "NamedSender.h"
#include "ProtocolTestSupport.h"
#include "UpdateMessage.h"

namespace {

using namespace prototest;

// ---------------------------------------------------------------------------------------------
// NamedSender

TEST(NamedSender, TheSenderFollowsTheHeader) {
    // The type number goes out low byte first, followed by the two version bytes. With the 20
    // characters of the name and its NUL the whole message is 25 bytes.
    NamedSender m(mtype::PeerInfoMsg, "cs1.tavoria.reg.tcom");
    EXPECT_EQ(Packed(m), Join({
                             {0x5b, 0x00, 0x01, 0x0b},  // type 91, version 1.11
                             "cs1.tavoria.reg.tcom",    // senderCommonName
                         }));
}

TEST(NamedSender, UnpackReadsTheSenderAndRefusesACutName) {
    const Bytes bytes = Join({{0x5b, 0x00, 0x01, 0x0b}, "cs1.tavoria.reg.tcom"});
    NamedSender m(mtype::PeerInfoMsg, "");
    Binary b = BlockOf(bytes);
    // UnPack returns true when it fails, so EXPECT_FALSE means success here and throughout this
    // file.
    EXPECT_FALSE(m.UnPack(b));
    EXPECT_EQ(m.senderCommonName, "cs1.tavoria.reg.tcom");

    LogCapture log;
    NamedSender cut(mtype::PeerInfoMsg, "");
    // Only the closing NUL is missing. All characters of the name are there, yet the message must
    // be refused, because the end of the string is never found.
    Binary c = BlockOf(Cut(bytes, bytes.size() - 1));
    EXPECT_TRUE(cut.UnPack(c));
    EXPECT_TRUE(log.Has(Log::ERR, "NamedSender::UnPackMessage Binary exception"));
}

// The comparison takes no account of letter case rules for host names: "CS1" against "cs1" is a
// mismatch, and so is a remote name one character short. Two empty names count as equal, while one
// empty name does not match a filled one.
TEST(NamedSender, ValidateSenderComparesByteForByte) {
    struct Case {
        const char* sender;
        const char* remote;
        bool valid;
    };
    const Case cases[] = {
        {"cs1.tavoria.reg.tcom", "cs1.tavoria.reg.tcom", true},
        {"", "", true},
        {"CS1.tavoria.reg.tcom", "cs1.tavoria.reg.tcom", false},
        {"cs1.tavoria.reg.tcom", "cs1.tavoria.reg.tco", false},
        {"", "cs1.tavoria.reg.tcom", false},
        {"cs1.tavoria.reg.tcom", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sender) + " vs " + c.remote);
        // A new capture for each case keeps the line of an earlier mismatch from counting for a
        // later one.
        LogCapture log;
        NamedSender m(mtype::ClientConnectAck, c.sender);
        EXPECT_EQ(m.ValidateSender(c.remote), c.valid);
        // Comparing with the negated result checks both directions: a mismatch must write the line
        // with both names, and a match must not write it.
        EXPECT_EQ(log.Has(Log::INFO, std::string("Error on ClientServicesHandler: sender name does not match socket "
                                                 "remote name, ") +
                                         c.sender + " vs " + c.remote),
                  !c.valid);
    }
}

// The copy constructor and the assignment differ on purpose of this test: a copy is a new message
// of the current version 11, while an assignment takes over the version 5 that was received. Code
// that swaps one for the other changes the bytes that are sent.
TEST(NamedSender, ACopyForgetsThePeersVersionAndAnAssignmentKeepsIt) {
    const Bytes v5 = Join({{0x5b, 0x00, 0x01, 0x05}, "cs1.tavoria.reg.tcom"});
    NamedSender received(mtype::PeerInfoMsg, "");
    Binary b = BlockOf(v5);
    ASSERT_FALSE(received.UnPack(b));
    EXPECT_EQ(received.GetPeerVersion(), 5);

    NamedSender copy(received);
    EXPECT_EQ(copy.GetPeerVersion(), 11);
    EXPECT_EQ(copy.GetMinorVersion(), 11);
    EXPECT_EQ(copy.senderCommonName, "cs1.tavoria.reg.tcom");
    // Byte 3 of the packed form is the minor version, so the reset is seen in the output and not
    // just in the getter.
    EXPECT_EQ(Packed(copy)[3], 0x0b);

    NamedSender assigned(mtype::PeerInfoMsg, "x");
    assigned = received;
    EXPECT_EQ(assigned.GetPeerVersion(), 5);
    // The assigned message packs with minor version 5 again and gives back the received bytes
    // exactly.
    EXPECT_EQ(Packed(assigned), v5);
}

TEST(NamedSender, DebugPrint) {
    std::ostringstream os;
    // The prefix must appear at the start of each printed line, the class heading included.
    NamedSender(mtype::PeerInfoMsg, "a.b.c.d").DebugPrint(os, "> ");
    EXPECT_NE(os.str().find("> << class NamedSender >>\n> NamedSender:\n> senderCommonName = a.b.c.d\n"),
              std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// UpdateMessage

const Bytes kUpdate = Join({
    {0x4c, 0x00, 0x01, 0x0b},                         // type 76, version 1.11
    "cs1.tavoria.reg.tcom",                           // senderCommonName
    {0x00, 0xf1, 0x53, 0x65, 0x00, 0x00, 0x00, 0x00,  // mTimeStamp: seconds 1700000000,
     0x40, 0xe2, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}, //   microseconds 123456
    "dev.user1.reg.tcom",                             // mUserDestination
    {0x01},                                           // error
});

TEST(UpdateMessage, PackedForm) {
    UpdateMessage m(mtype::UpdateDeviceInfo, DomainName("cs1.tavoria.reg.tcom"));
    // The defaults are checked before the fields are filled, since the assignments below would
    // hide a wrong start value.
    EXPECT_EQ(m.mTimeStamp.mSeconds, 0);
    EXPECT_EQ(m.mTimeStamp.mMicroseconds, 0);
    EXPECT_TRUE(m.mUserDestination.empty());
    EXPECT_FALSE(m.error);
    m.mTimeStamp.mSeconds = 1700000000;
    m.mTimeStamp.mMicroseconds = 123456;
    m.mUserDestination = "dev.user1.reg.tcom";
    m.error = true;
    EXPECT_EQ(Packed(m), kUpdate);
}

// Returns the message even when unpacking failed, so a caller must look at `failed` before it
// relies on the fields. The type is given to the constructor and the sender starts empty, so a
// sender found later was read from the bytes.
UpdateMessage Unpacked(const Bytes& bytes, bool& failed) {
    UpdateMessage m(mtype::UpdateDeviceInfo, DomainName(""));
    Binary b = BlockOf(bytes);
    failed = m.UnPack(b);
    return m;
}

// The minor version in the fourth byte selects the layout. Version 5 has 8 bytes of time where the
// current form has 16. Version 1 has neither time nor destination, so those fields must keep their
// defaults, 0 and empty, while the sender and the error flag are still read.
TEST(UpdateMessage, TheLayoutFollowsTheSendersVersion) {
    struct Case {
        const char* name;
        Bytes bytes;
        long long seconds;
        std::string destination;
        bool error;
    };
    const Case cases[] = {
        {"current", kUpdate, 1700000000, "dev.user1.reg.tcom", true},
        {"version 5: 32-bit time values",
         Join({{0x4c, 0x00, 0x01, 0x05}, "cs1.tavoria.reg.tcom",
               {0x10, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00},  // seconds 16, microseconds 32
               "dev.user1.reg.tcom", {0x00}}),
         16, "dev.user1.reg.tcom", false},
        {"version 1 without error: a dropped u32 and the flag",
         Join({{0x4c, 0x00, 0x01, 0x01}, "cs1.tavoria.reg.tcom", {0xaa, 0xbb, 0xcc, 0xdd}, {0x00}}), 0, "", false},
        {"version 1 with error: and a dropped nested block",
         Join({{0x4c, 0x00, 0x01, 0x01}, "cs1.tavoria.reg.tcom", {0xaa, 0xbb, 0xcc, 0xdd}, {0x01},
               {0x03, 0x00, 0x00, 0x00}, {0x01, 0x02, 0x03}}),
         0, "", true},
        {"version 0 is read as version 1",
         Join({{0x4c, 0x00, 0x01, 0x00}, "cs1.tavoria.reg.tcom", {0x00, 0x00, 0x00, 0x00}, {0x00}}), 0, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from true means that the assertion below passes only if the helper really
        // stored a success.
        bool failed = true;
        UpdateMessage m = Unpacked(c.bytes, failed);
        ASSERT_FALSE(failed);
        EXPECT_EQ(m.senderCommonName, "cs1.tavoria.reg.tcom");
        EXPECT_EQ(m.mTimeStamp.mSeconds, c.seconds);
        EXPECT_EQ(static_cast<const std::string&>(m.mUserDestination), c.destination);
        EXPECT_EQ(m.error, c.error);
    }
}

TEST(UpdateMessage, CutUpdatesAreRefused) {
    const Bytes oldWithError = Join({{0x4c, 0x00, 0x01, 0x01}, "cs1.tavoria.reg.tcom", {0, 0, 0, 0}, {0x01},
                                     {0x03, 0x00, 0x00, 0x00}, {0x01, 0x02, 0x03}});
    LogCapture log;
    for (const Bytes* full : {&kUpdate, &oldWithError}) {
        // The header, the 20 characters and the NUL make 25. Shorter cuts would end inside the
        // sender, which the base part reads and the NamedSender test covers; from 25 on, the
        // failure belongs to the update's own fields.
        const std::size_t afterName = 4 + std::string("cs1.tavoria.reg.tcom").size() + 1;
        // The current form has 61 bytes and is cut at 25 to 60, the old one has 37 and is cut at
        // 25 to 36. The old form shows that data which is read and dropped must still be complete.
        for (std::size_t n = afterName; n < full->size(); ++n) {
            SCOPED_TRACE(n);
            bool failed = false;
            Unpacked(Cut(*full, n), failed);
            EXPECT_TRUE(failed);
        }
    }
    EXPECT_TRUE(log.Has(Log::ERR, "Caught Binary Exception in UpdateMessage::UnPackMessage"));
}

TEST(UpdateMessage, UpdateTypeTexts) {
    UpdateMessage m(mtype::UpdateDeviceInfo, DomainName(""));
    const char* names[] = {"ADD", "MODIFY", "REMOVE", "RENAME", "REPLACE", "_ERROR", "ADD_FROM_REGISTRAR"};
    // The texts are matched by position, so inserting or reordering enumerators breaks this loop.
    // Values just outside the range, 7 and -1, must give an empty text.
    for (int i = 0; i < 7; ++i) EXPECT_EQ(m.UpdateTypeToStr(static_cast<UpdateMessage::UpdateType>(i)), names[i]);
    EXPECT_EQ(m.UpdateTypeToStr(static_cast<UpdateMessage::UpdateType>(7)), "");
    EXPECT_EQ(m.UpdateTypeToStr(static_cast<UpdateMessage::UpdateType>(-1)), "");
}

TEST(UpdateMessage, CopiesKeepTheFields) {
    bool failed = true;
    const UpdateMessage received = Unpacked(kUpdate, failed);
    ASSERT_FALSE(failed);
    // The received message already has version 11, so a copy and an assignment give the same bytes
    // here, unlike with the version 5 message of the NamedSender test.
    UpdateMessage copy(received);
    EXPECT_EQ(Packed(copy), kUpdate);
    // The target starts with another sender, so equal bytes prove that the old name was replaced.
    UpdateMessage assigned(mtype::UpdateDeviceInfo, DomainName("other"));
    assigned = received;
    EXPECT_EQ(Packed(assigned), kUpdate);
}

TEST(UpdateMessage, DebugPrint) {
    bool failed = true;
    const UpdateMessage m = Unpacked(kUpdate, failed);
    std::ostringstream os;
    m.DebugPrint(os, "");
    const std::string text = os.str();
    EXPECT_NE(text.find("<< class UpdateMessage >>\n"), std::string::npos);
    EXPECT_NE(text.find("mUserDestination = dev.user1.reg.tcom\n"), std::string::npos);
    EXPECT_NE(text.find("error = true\n"), std::string::npos);
    // The expected time is built with the same GetDateTime call, so the check does not depend on
    // how a date is written out.
    EXPECT_NE(text.find("mTimeStamp = " + m.mTimeStamp.GetDateTime(false) + "\n"), std::string::npos);
}

}  // namespace
