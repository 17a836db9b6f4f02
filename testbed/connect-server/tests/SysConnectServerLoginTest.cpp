// A platform secure link logs into the connect-server double: a client SslSocket with alice's
// laptop identity from the test PKI, in a device namespace, reaches the double running as its own
// process in its service namespace, sends ClientConnect as soon as its handshake is complete,
// receives the scripted ClientConnectAck and decides on it with LoginReply.
//
//   [device ns: this process, client link] 198.18.32.2 ---veth--- 198.18.32.1 [svc ns: double :443]

#include "ConnectServerDouble.h"
#include "PkiStores.h"
#include "RegistryDouble.h"
#include "TestSupport.h"

#include "BaseMessage.h"
#include "BaseThread.h"
#include "Binary.h"
#include "ClientConnect.h"
#include "ClientConnectAck.h"
#include "InitiateConnection.h"
#include "KeepAliveAck.h"
#include "KeyFileStore.h"
#include "LinkParams.h"
#include "LoginReply.h"
#include "ProtocolDecoders.h"
#include "SslCommand.h"
#include "SslEncapsulatedMessage.h"
#include "SslMessage.h"
#include "SignedSender.h"
#include "SslSocket.h"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

using namespace testsupport;

namespace {

const std::string kSvcAddress = "198.18.32.1";
const std::string kDevAddress = "198.18.32.2";
const std::string kAlice = testbedpki::kAliceLaptopName;
const std::string kConnect = testbedpki::kConnectName;

// The daemon's decoders, the secure link's own messages among them.
void RegisterDecoders() {
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterProtocolDecoders();
    });
}

// The client end: logs in as the connect-server link does, right after its handshake, and keeps
// every login reply with the decision taken on it.
class LoginLink : public SslSocket {
public:
    LoginLink() : SslSocket(false, kFlagClient, LinkParams(kAlice, 0, kConnect, nullptr)) {}
    std::string GetMyClassName() const override { return "LoginLink"; }

    void ClientHandshakeComplete() override {
        SslSocket::ClientHandshakeComplete();
        Send(ClientConnect(GetLocalName()), TRANSPORT_TCP);
    }
    void HandleMessage(BaseMessage* m, bool overTcp) override {
        if (m != nullptr && m->GetType() == mtype::ClientConnectAck) {
            auto* ack = static_cast<ClientConnectAck*>(m);
            std::lock_guard<std::mutex> g(mMutex);
            mDecisions.push_back(LoginReply::Decide(ack, GetRemoteName(), GetLocalName()));
            mAcks.push_back(*ack);
            delete m;
            return;
        }
        if (m != nullptr && m->GetType() == mtype::KeepAliveAck) ++keepAliveAcks;
        if (m != nullptr && m->GetType() == mtype::SignedSender) {
            // The factory let it through only with a valid signature of its sender.
            const auto* s = static_cast<SignedSender*>(m);
            if (s->isValidSignature && std::string(s->mSender.c_str()) == kConnect) ++signedByServer;
        }
        SslSocket::HandleMessage(m, overTcp);
    }
    size_t Replies() {
        std::lock_guard<std::mutex> g(mMutex);
        return mDecisions.size();
    }
    LoginReply Decision(size_t i) {
        std::lock_guard<std::mutex> g(mMutex);
        return mDecisions.at(i);
    }
    ClientConnectAck Ack(size_t i) {
        std::lock_guard<std::mutex> g(mMutex);
        return mAcks.at(i);
    }
    std::atomic<int> keepAliveAcks{0};
    std::atomic<int> signedByServer{0};

private:
    std::mutex mMutex;
    std::vector<LoginReply> mDecisions;
    std::vector<ClientConnectAck> mAcks;
};

// Holds one reference of a link and closes it at the end.
struct HeldLink {
    HeldLink() : link(new LoginLink) { link->GetInstance(); }
    ~HeldLink() {
        link->CloseSocket();
        BaseThread::ReleaseInstance(link, "");
    }
    LoginLink* operator->() const { return link; }
    LoginLink* link;
};

struct World {
    TempDir dir;
    std::string pki = dir.Path() + "/pki";
    TempHome home;
    NetNs svc;
    NetNs dev;
    Veth link{svc, kSvcAddress, dev, kDevAddress};
    std::unique_ptr<ConnectServerDouble> server;

    void Start() {
        MakePki(pki);
        server = std::make_unique<ConnectServerDouble>(pki, svc);
        const std::string keys = dir.Path() + "/keystore";
        std::filesystem::create_directories(keys);
        std::filesystem::permissions(keys, std::filesystem::perms::owner_all);
        platform::KeyFileStore::SetDirectory(keys);
        std::string error;
        if (!testbedpki::InstallStores(pki, "id-alice-laptop", kAlice, 0, error)) throw std::runtime_error(error);
        RegisterDecoders();
    }
    ~World() {
        server.reset();
        Socket::WaitOnCloseAllSockets(10000);
        platform::KeyFileStore::SetDirectory("");
    }
};
World* gWorld = nullptr;
std::string gSetUpError;

class SysConnectServerLogin : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        if (!CanUseNamespaces()) return;
        try {
            gWorld = new World;
            gWorld->Start();
        } catch (const std::exception& e) {
            gSetUpError = e.what();
        }
    }
    static void TearDownTestSuite() {
        delete gWorld;
        gWorld = nullptr;
    }

protected:
    void SetUp() override {
        if (gWorld == nullptr) GTEST_SKIP() << "needs root and network namespaces";
        ASSERT_TRUE(gSetUpError.empty()) << gSetUpError;
        gWorld->server->SetControl("{}");
    }
    static ConnectServerDouble& Double() { return *gWorld->server; }
    // Connections the double has recorded as closed.
    static size_t Closed() {
        const std::string c = Double().Connections();
        size_t n = 0;
        for (size_t at = 0; (at = c.find(R"("event": "closed")", at)) != std::string::npos; ++at) ++n;
        return n;
    }

    // Connects a fresh link from the device namespace and runs fn with it once it is ready.
    static void WithLink(const std::function<void(LoginLink&)>& fn) {
        gWorld->dev.RunOnThread([&] {
            HeldLink link;
            tav::IPAddr svc;
            ASSERT_TRUE(svc.Put(kSvcAddress));
            ASSERT_TRUE(link->Connect(svc, 443));
            ASSERT_TRUE(WaitFor([&] { return link->GetState() == SslSocket::SSL_SOCKET_READY; }, 60000))
                << link->GetStateStr();
            EXPECT_EQ(link->GetRemoteName(), kConnect);
            fn(*link.link);
        });
    }
};

TEST_F(SysConnectServerLogin, EveryScriptedReplyCodeIsDecidedOnAsTheLinkMust) {
    struct Case {
        const char* name;
        std::string ack;  // the script's "ack" member
        LoginReply::Action action;
        std::vector<std::string> names;
        std::string reconnectHost;
    } cases[] = {
        {"connected, two names", R"({"code": 0, "names": ["Laptop.Alice.acme.tcom", "phone.alice.acme.tcom"]})",
         LoginReply::COMPLETE_LOGIN, {"laptop.alice.acme.tcom", "phone.alice.acme.tcom"}, ""},
        {"connected, no names", R"({"code": 0, "names": []})", LoginReply::COMPLETE_LOGIN, {kAlice}, ""},
        {"reconnect elsewhere",
         R"({"code": 1, "reconnect": {"address": "198.18.32.9", "port": 443, "host": "connect2.acme.tcom"}})",
         LoginReply::RECONNECT, {}, "connect2.acme.tcom"},
        {"version refused", R"({"code": 2})", LoginReply::BAD_SOFTWARE_VERSION, {}, ""},
        {"name revoked", R"({"code": 3, "names": ["laptop.alice.acme.tcom"]})", LoginReply::REVOKE_NAMES,
         {"laptop.alice.acme.tcom"}, ""},
        {"connect error", R"({"code": 4})", LoginReply::DROP_LINK, {}, ""},
        {"database error", R"({"code": 5})", LoginReply::DROP_LINK, {}, ""},
        {"name blocked", R"({"code": 6, "blocked": true})", LoginReply::DISCONNECT_IDENTITY_VPNS, {}, ""},
        {"unknown code", R"({"code": 9})", LoginReply::DROP_LINK, {}, ""},
        {"negative code", R"({"code": -3})", LoginReply::DROP_LINK, {}, ""},
        {"from another server", R"({"code": 0, "sender": "connect.other.tcom"})", LoginReply::WAIT_FOR_REPLY, {},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Double().SetControl(std::string(R"({"ack": )") + c.ack + "}");
        WithLink([&](LoginLink& link) {
            ASSERT_TRUE(WaitFor([&] { return link.Replies() >= 1; }, 60000)) << Double().Messages();
            const LoginReply reply = link.Decision(0);
            EXPECT_EQ(reply.action, c.action);
            if (c.action == LoginReply::COMPLETE_LOGIN || c.action == LoginReply::REVOKE_NAMES) {
                EXPECT_EQ(reply.names, c.names);
            }
            EXPECT_EQ(reply.reconnectHost, c.reconnectHost);
        });
    }
}

TEST_F(SysConnectServerLogin, TheAckCarriesTheScriptAndTheDoubleRecordsTheLoginAsSent) {
    Double().SetControl(R"({"ack": {"code": 0, "ttl": 600, "blocked": true}})");
    const size_t before = Double().Received(mtype::ClientConnect, kAlice).size();
    WithLink([&](LoginLink& link) {
        ASSERT_TRUE(WaitFor([&] { return link.Replies() >= 1; }, 60000)) << Double().Messages();
        const ClientConnectAck ack = link.Ack(0);
        EXPECT_EQ(ack.senderCommonName, kConnect);
        EXPECT_EQ(ack.mReplyCode, ClientConnectAck::CONNECTED);
        // The address the double saw the device at.
        EXPECT_EQ(ack.mSourceAddress.GetStr(), kDevAddress);
        EXPECT_EQ(ack.mCacheTimeToLive, 600u);
        EXPECT_TRUE(ack.mNameBlocked);
        ASSERT_EQ(ack.names.size(), 1u);
        EXPECT_EQ(std::string(ack.names.begin()->c_str()), kAlice);
    });
    const auto logins = Double().Received(mtype::ClientConnect, kAlice);
    ASSERT_EQ(logins.size(), before + 1) << Double().Messages();
    const std::string& rec = logins.back();
    const std::string os = ClientConnect(kAlice).mOSVariant;
    EXPECT_NE(rec.find("\"sender\": \"" + kAlice + "\""), std::string::npos) << rec;
    EXPECT_NE(rec.find(R"("fields": {"mVersion": "1.12.0", "mArchitecture": 5, "mOSVariant": ")" + os +
                       R"(", "mDeviceRole": 1, "mClientFlag": true})"),
              std::string::npos)
        << rec;
    // The block as it arrived, written out by hand.
    auto hexText = [](const std::string& s) {
        static const char* digits = "0123456789abcdef";
        std::string h;
        for (unsigned char ch : s) {
            h += digits[ch >> 4];
            h += digits[ch & 15];
        }
        return h + "00";  // and the string's NUL
    };
    const size_t payload = 2 + 2 + (kAlice.size() + 1) + 7 + 2 + (os.size() + 1) + 4 + 1;
    const size_t total = 8 + payload;
    char length[32];
    std::snprintf(length, sizeof length, "%02x%02x0000", static_cast<unsigned>(total & 0xff), static_cast<unsigned>(total >> 8));
    const std::string expected = std::string(length) +  // block length, u32
                                 "0000" +               // flags
                                 "0b00" +               // format version 11
                                 "3100" +               // type 49
                                 "010b" +               // version 1.11
                                 hexText(kAlice) +      // senderCommonName
                                 hexText("1.12.0") +    // mVersion
                                 "0500" +               // mArchitecture 5
                                 hexText(os) +          // mOSVariant
                                 "01000000" +           // mDeviceRole 1
                                 "01";                  // the client flag, always 1
    EXPECT_NE(rec.find("\"bytes\": \"" + expected + "\""), std::string::npos) << rec << "\n" << expected;
}

TEST_F(SysConnectServerLogin, KeepAlivesAreAnsweredAndTheDisconnectCommandEndsTheLink) {
    WithLink([&](LoginLink& link) {
        ASSERT_TRUE(WaitFor([&] { return link.Replies() >= 1; }, 60000));
        // After its idle period the client's keep-alive reaches the double, which answers it.
        ASSERT_TRUE(Double().WaitForReceived(mtype::KeepAlive, kAlice, 60000)) << Double().Messages();
        EXPECT_TRUE(WaitFor([&] { return link.keepAliveAcks.load() >= 1; }, 60000));
        // SslCommand 1 from the double: the link closes.
        EXPECT_EQ(Double().Disconnect(kAlice), "ok");
        EXPECT_TRUE(WaitFor([&] { return link.GetState() == SslSocket::SSL_CLOSING_SOCKET; }, 60000))
            << link.GetStateStr();
    });
    EXPECT_TRUE(WaitFor([] { return Double().Connections().find(R"("event": "closed", "peer": ")" + kAlice) !=
                                    std::string::npos; },
                        60000));
}

TEST_F(SysConnectServerLogin, TheClientsDisconnectIsRecordedAndClosesTheDoublesLink) {
    const size_t closedBefore = Closed();
    WithLink([&](LoginLink& link) {
        ASSERT_TRUE(WaitFor([&] { return link.Replies() >= 1; }, 60000));
        link.SendDisconnect();
        ASSERT_TRUE(Double().WaitForReceived(mtype::SslCommand, kAlice, 60000)) << Double().Messages();
        const std::string rec = Double().Received(mtype::SslCommand, kAlice).back();
        EXPECT_NE(rec.find(R"("fields": {"commandCode": 1})"), std::string::npos) << rec;
        EXPECT_NE(rec.find(R"("encapsulated": true)"), std::string::npos) << rec;
        EXPECT_TRUE(WaitFor([&] { return link.GetState() == SslSocket::SSL_CLOSING_SOCKET; }, 60000))
            << link.GetStateStr();
    });
    EXPECT_TRUE(WaitFor([&] { return Closed() > closedBefore; }, 60000)) << Double().Connections();
}

TEST_F(SysConnectServerLogin, TheDoublePushesPackedAndSignedMessagesAndTheScriptedAckOnCommand) {
    WithLink([&](LoginLink& link) {
        ASSERT_TRUE(WaitFor([&] { return link.Replies() >= 1; }, 60000));
        // A message packed here, pushed through the double as it stands.
        ClientConnectAck revoke;
        revoke.senderCommonName = kConnect;
        revoke.mReplyCode = ClientConnectAck::NAME_REVOKED;
        revoke.names.insert(SecureName(kAlice));
        Binary b;
        revoke.Pack(b);
        const std::vector<unsigned char> payload(b.GetData() + Binary::kHeaderSize, b.GetData() + b.GetTotalSize());
        EXPECT_EQ(Double().Push(payload, "revocation", kAlice), "ok");
        ASSERT_TRUE(WaitFor([&] { return link.Replies() >= 2; }, 60000));
        EXPECT_EQ(link.Decision(1).action, LoginReply::REVOKE_NAMES);
        // The scripted answer, unasked.
        Double().SetControl(R"({"ack": {"code": 2}})");
        EXPECT_EQ(Double().SendAck(kAlice), "ok");
        ASSERT_TRUE(WaitFor([&] { return link.Replies() >= 3; }, 60000));
        EXPECT_EQ(link.Decision(2).action, LoginReply::BAD_SOFTWARE_VERSION);
        // A signed message in its unsigned form, signed by the double as the connect server.
        SignedSender fromServer{SecureName(kConnect), testbedpki::kConnectCertId, SecureName(kAlice)};
        Binary unsignedForm;
        fromServer.PackMessage(unsignedForm);
        EXPECT_EQ(Double().Push(std::vector<unsigned char>(unsignedForm.GetData() + Binary::kHeaderSize,
                                                           unsignedForm.GetData() + unsignedForm.GetTotalSize()),
                                "signed sender", kAlice, true),
                  "ok");
        EXPECT_TRUE(WaitFor([&] { return link.signedByServer.load() == 1; }, 60000)) << Double().Messages();
        EXPECT_EQ(Double().Command("disconnect", "nobody.alice.acme.tcom"), "no such peer");
    });
    const std::string sent = Double().Messages();
    EXPECT_NE(sent.find(R"("event": "sent", "peer": ")" + kAlice + R"(", "what": "revocation", "type": 50, "ok": true)"),
              std::string::npos)
        << sent;
}

}  // namespace

namespace {

// Counts the opens of one file of a folder (inotify on the folder, so that a file put in the
// name's place by a rename is counted as well).
class FileOpens {
public:
    FileOpens(const std::string& dir, std::string name) : mName(std::move(name)) {
        mFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (mFd >= 0) ::inotify_add_watch(mFd, dir.c_str(), IN_OPEN);
    }
    ~FileOpens() {
        if (mFd >= 0) ::close(mFd);
    }
    FileOpens(const FileOpens&) = delete;
    FileOpens& operator=(const FileOpens&) = delete;
    bool Ok() const { return mFd >= 0; }
    // Opens seen since the last call.
    int Take() {
        int n = 0;
        alignas(inotify_event) char buf[8192];
        for (;;) {
            const ssize_t got = ::read(mFd, buf, sizeof buf);
            if (got <= 0) return n;
            for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
                if (ev->len > 0 && mName == ev->name) ++n;
                off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
        }
    }

private:
    std::string mName;
    int mFd = -1;
};

}  // namespace

// The double reads its script only when the file has changed: a login with the script unchanged
// gets the same answer without the file being opened, a changed script is seen at the next login,
// and a set-up message is relayed without the script. A relayed message's records are written
// after the forward, its "received" line before the "sent" line of the forward.
TEST_F(SysConnectServerLogin, TheScriptIsReadWhenItChangedAndSetUpMessagesAreRelayedWithoutIt) {
    Double().SetControl(R"({"ack": {"code": 0, "ttl": 600}})");
    WithLink([&](LoginLink& link) {
        ASSERT_TRUE(WaitFor([&] { return link.Replies() >= 1; }, 60000)) << Double().Messages();
        EXPECT_EQ(link.Ack(0).mCacheTimeToLive, 600u);
        FileOpens opens(Double().StateDir(), "control.json");
        ASSERT_TRUE(opens.Ok());

        link.Send(ClientConnect(kAlice), Socket::TRANSPORT_TCP);
        ASSERT_TRUE(WaitFor([&] { return link.Replies() >= 2; }, 60000)) << Double().Messages();
        EXPECT_EQ(link.Ack(1).mCacheTimeToLive, 600u);
        EXPECT_EQ(opens.Take(), 0);

        // A request for this very name goes back to this link as ForwardInitiateConnection.
        InitiateConnection request;
        request.myCommonName = kAlice;
        request.requestedPeerName = kAlice;
        request.myPort = 4567;
        ASSERT_EQ(link.Send(request, Socket::TRANSPORT_TCP), SslSocket::kSendOk);
        auto forwarded = [] {
            return Double().Messages().find(R"("what": "ForwardInitiateConnection", "type": 4, "ok": true)") !=
                   std::string::npos;
        };
        ASSERT_TRUE(WaitFor(forwarded, 60000)) << Double().Messages();
        EXPECT_EQ(opens.Take(), 0);
        const std::string messages = Double().Messages();
        const size_t received = messages.find(R"("name": "InitiateConnection")");
        const size_t sent = messages.find(R"("what": "ForwardInitiateConnection")");
        ASSERT_NE(received, std::string::npos) << messages;
        EXPECT_LT(received, sent) << messages;

        Double().SetControl(R"({"ack": {"code": 0, "ttl": 700}})");
        link.Send(ClientConnect(kAlice), Socket::TRANSPORT_TCP);
        ASSERT_TRUE(WaitFor([&] { return link.Replies() >= 3; }, 60000)) << Double().Messages();
        EXPECT_EQ(link.Ack(2).mCacheTimeToLive, 700u);
        EXPECT_EQ(opens.Take(), 1);
    });
}
