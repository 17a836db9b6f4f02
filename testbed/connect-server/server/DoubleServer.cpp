/*
 * Runs the server half of the double. Start prepares the stores, the decoders, the listener and
 * the command FIFO, in that order; RunCommands then turns lines from the FIFO into calls on a link
 * and records the results. Links come in through the listener and hand set-up messages to Relay,
 * which carries them from one link to another, while NoticeLogin tells former partners of a new
 * login. Both paths and the commands find their target with FindLink. The link list, the name
 * pairs and the cached script each have a mutex, and none of these is held while a message is
 * pushed.
 */
#include "DoubleServer.h"

#include "DoubleKit.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "BaseThread.h"
#include "CertStore.h"
#include "CertificateInfo.h"
#include "Binary.h"
#include "DomainName.h"
#include "DoubleLink.h"
#include "ForwardInitiateConnection.h"
#include "InitiateConnection.h"
#include "InitiateReply.h"
#include "VpnConnectionError.h"
#include "KeepAlive.h"
#include "KeyFileStore.h"
#include "PkiStores.h"
#include "ProtocolDecoders.h"
#include "UpdateGateway.h"
#include "SignedMessage.h"
#include "SocketListener.h"
#include "SslCommand.h"
#include "SslEncapsulatedMessage.h"
#include "SslMessage.h"

namespace fs = std::filesystem;
using doublekit::Bool;
using doublekit::FromHex;
using doublekit::Json;
using doublekit::JsonText;
using doublekit::Num;
using doublekit::ParseJson;
using doublekit::ReadFile;
using doublekit::Str;

// Accepted connections become links of the double.
class DoubleListener : public SocketListener {
public:
    DoubleListener(DoubleServer& server, uint16_t port) : SocketListener(port, 0), mServer(server) {}
    std::string GetMyClassName() const override { return "DoubleListener"; }
    // The link is listed before its handshake has run. FindLink passes over it until its state is
    // ready, so no command or relay picks a connection that is still being set up.
    Socket* GetNewHandler() override {
        auto* link = new DoubleLink(mServer);
        link->GetInstance();  // the double keeps every link until it ends
        mServer.AddLink(link);
        return link;
    }

private:
    DoubleServer& mServer;
};

namespace {

// Wraps a signed message's packed fields (header, reserved word, fields) in the signed envelope,
// whatever its class: the envelope needs only the type.
class EnvelopeSigner : public SignedMessage {
public:
    explicit EnvelopeSigner(unsigned short type) : SignedMessage(static_cast<mtype::MessageType>(type)) {}
    bool ValidSigner() const override { return false; }
    using SignedMessage::Sign;
    // Declaring this overload hides the other Sign overloads of the base class, so the using line
    // brings them back; Command calls the one that takes a certificate list. This form signs
    // nothing and reports false.
    bool Sign(Binary&) const override { return false; }
};

}  // namespace

// mRecords is built from mState by its default initialiser in the class, so mState has to stay
// declared before it.
DoubleServer::DoubleServer(const std::string& pkiDir, const std::string& stateDir, int port)
    : mPki(pkiDir), mState(stateDir), mPort(port), mName(testbedpki::kConnectName),
      mCertId(testbedpki::kConnectCertId) {}

// mListener and the entries of mLinks are plain pointers, so nothing they point to is released
// here; main keeps the server static.
DoubleServer::~DoubleServer() = default;

// The key-file directory is set before InstallStores runs, and the decoders are registered before
// Listen, so that messages of the first connection can already be decoded. A failure returns at
// once and leaves the earlier steps in place.
bool DoubleServer::Start() {
    // A home and key-file store of its own, inside the state folder.
    std::error_code ec;
    fs::create_directories(mState + "/home", ec);
    fs::create_directories(mState + "/keystore", ec);
    fs::permissions(mState + "/keystore", fs::perms::owner_all, ec);
    setenv("HOME", (mState + "/home").c_str(), 1);
    platform::KeyFileStore::SetDirectory(mState + "/keystore");
    std::string error;
    if (!testbedpki::InstallStores(mPki, "connect", mName, mCertId, error)) {
        std::fprintf(stderr, "connect-server double: %s\n", error.c_str());
        return false;
    }
    // Every message the daemon decodes, the secure link's own among them, and what only a
    // connect server receives: the reports of a device's published resources.
    RegisterProtocolDecoders();
    // A true result from UnPack is the failure case: the message is deleted and the caller gets
    // nullptr. Otherwise the caller receives the new object.
    BaseMessage::RegisterFactory(mtype::UpdateGateway, [](Binary& b) -> BaseMessage* {
        auto* message = new UpdateGateway();
        if (message->UnPack(b)) {
            delete message;
            return nullptr;
        }
        return message;
    });

    mListener = new DoubleListener(*this, static_cast<uint16_t>(mPort));
    mListener->GetInstance();
    if (!mListener->Listen(false)) {
        std::fprintf(stderr, "connect-server double: cannot listen on port %d\n", mPort);
        return false;
    }
    const std::string fifo = mState + "/commands";
    // mkfifo fails when the path exists, so a FIFO left in the state folder by an earlier run has
    // to go first.
    fs::remove(fifo, ec);
    if (mkfifo(fifo.c_str(), 0600) != 0) {
        std::perror("connect-server double: mkfifo");
        return false;
    }
    return true;
}

void DoubleServer::RunCommands() {
    // Opened for reading and writing, so that it never reads an end while no test has it open.
    const int fd = open((mState + "/commands").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::perror("connect-server double: commands");
        return;
    }
    // Written only once the listener is up and the FIFO is open, so whoever waits for this file
    // can connect and send commands at once.
    std::ofstream(mState + "/ready") << getpid() << "\n";
    // One read can end in the middle of a line or bring several lines. The inner loop takes out
    // every whole line, and what has no newline yet stays here until a later read completes it.
    std::string pending;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            // A signal that interrupts the read does not end the loop; another error or an end of
            // file does.
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        pending.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (line.empty()) continue;
            // Parsed here for the id and name that go into the record, and again in Command. A
            // line that does not parse is not passed on: it is recorded as "bad command" with both
            // members empty.
            Json cmd = ParseJson(line);
            const std::string id = cmd ? Str(cmd.get(), "id") : "";
            const std::string name = cmd ? Str(cmd.get(), "command") : "";
            const std::string result = cmd ? Command(line) : "bad command";
            Append("commands.jsonl", "\"id\": " + JsonText(id) + ", \"command\": " + JsonText(name) +
                                         ", \"result\": " + JsonText(result));
        }
    }
    close(fd);
}

std::string DoubleServer::Command(const std::string& line) {
    Json cmd = ParseJson(line);
    const std::string name = Str(cmd.get(), "command");
    // The peer is looked up before the command name is examined, so even an unknown command yields
    // "no such peer" when the peer has no ready link. An empty peer selects the newest ready link.
    DoubleLink* link = FindLink(Str(cmd.get(), "peer"));
    if (link == nullptr) return "no such peer";
    if (name == "disconnect") {
        link->SendDisconnect();
        RecordMessage("\"event\": \"sent\", \"peer\": " + JsonText(link->GetRemoteName()) +
                      ", \"what\": \"SslCommand\", \"type\": 58");
        return "ok";
    }
    if (name == "ack") return link->SendScriptedAck() ? "ok" : "send failed";
    if (name == "keepalive") {
        Binary b;
        KeepAlive(0).Pack(b);
        return link->Push(b, "KeepAlive") ? "ok" : "send failed";
    }
    if (name == "send") {
        std::vector<unsigned char> payload;
        // The payload comes without a block header and starts with the message type. The length
        // check also guarantees the two bytes from which the type is read when signing.
        if (!FromHex(Str(cmd.get(), "hex"), payload) || payload.size() < 4) return "bad bytes";
        Binary b(payload.data(), static_cast<unsigned int>(payload.size()));
        // The envelope is given the type from the first two payload bytes, low byte first: 25 00
        // gives 0x0025, which is 37.
        if (Bool(cmd.get(), "sign", false)) {
            // Signed with the double's own certificate, as the connect server signs.
            const unsigned short type = static_cast<unsigned short>(payload[0] | payload[1] << 8);
            const std::list<CertificateInfo> own{CertificateInfo(mName, mCertId, CertStore::kMyStore)};
            if (!EnvelopeSigner(type).Sign(b, own)) return "signing failed";
        }
        return link->Push(b, Str(cmd.get(), "what", "bytes")) ? "ok" : "send failed";
    }
    if (name == "close") {
        link->CloseSocket();
        return "ok";
    }
    return "unknown command";
}

// The bytes include the block header. A message that is neither an InitiateConnection nor a
// VpnConnectionError is cast to InitiateReply, so relaying a type of another class needs a branch
// of its own.
void DoubleServer::Relay(DoubleLink& from, const BaseMessage& m, const std::vector<unsigned char>& bytes) {
    // With fewer bytes than a header, the subtraction that gives the block's length further down
    // would wrap round to a huge unsigned value.
    if (bytes.size() < Binary::kHeaderSize) return;
    const bool request = m.GetType() == mtype::InitiateConnection;
    // A called side's error goes back to the caller, the requester it names.
    const std::string to = request ? static_cast<const InitiateConnection&>(m).requestedPeerName
                           : m.GetType() == mtype::VpnConnectionError
                               ? static_cast<const VpnConnectionError&>(m).requesterName
                               : static_cast<const InitiateReply&>(m).yourCommonName;
    // FindLink reads an empty name as "the newest ready link", so an empty addressee is kept away
    // from it; otherwise the message would go to an unrelated device.
    DoubleLink* target = to.empty() ? nullptr : FindLink(to);
    if (target == nullptr) {
        // Only a request is answered when its addressee has no ready link; a reply or an error is
        // dropped.
        if (!request) return;
        const auto& ic = static_cast<const InitiateConnection&>(m);
        Binary b;
        VpnConnectionError(ic.mUuid, mName, ic.myCommonName, to, VpnConnectionError::NameNotFound).Pack(b);
        from.Push(b, "VpnConnectionError");
        return;
    }
    // The block as it arrived, under a header of its own (the same bytes).
    Binary block(bytes.data() + Binary::kHeaderSize, static_cast<unsigned int>(bytes.size() - Binary::kHeaderSize));
    if (!request) {
        target->Push(block, m.TypeToStr());
        return;
    }
    {
        // Lower case and a fixed order give both directions one entry: B.x calling a.x and A.x
        // calling b.x both store (a.x, b.x), and the set ignores the repeat. NoticeLogin compares
        // names in the same lower case.
        std::string a = DomainName(static_cast<const InitiateConnection&>(m).myCommonName).GetLowerCase();
        std::string b = DomainName(to).GetLowerCase();
        if (b < a) std::swap(a, b);
        std::lock_guard<std::mutex> g(mPairsMutex);
        mPairs.emplace(a, b);
    }
    ForwardInitiateConnection forward;
    forward.packetSourceAddress = from.GetPeerAddress();
    forward.initiateConnectionBlock = block;
    Binary b;
    forward.Pack(b);
    target->Push(b, "ForwardInitiateConnection");
}

// The partners are copied out under mPairsMutex and told after its release, so a slow push does
// not block a relay that wants to add a pair. Pairs stay in the set, so a later login of the same
// name notifies them again.
void DoubleServer::NoticeLogin(DoubleLink& link) {
    const std::string name = DomainName(link.GetRemoteName()).GetLowerCase();
    std::vector<std::string> others;
    {
        std::lock_guard<std::mutex> g(mPairsMutex);
        for (const auto& [a, b] : mPairs) {
            if (a == name) others.push_back(b);
            // Pairs are sorted by name, not by who called, so the name can be either half: for
            // (a.x, b.x), a login of b.x collects a.x.
            if (b == name) others.push_back(a);
        }
    }
    for (const std::string& other : others) {
        DoubleLink* target = FindLink(other);
        // A name paired with itself leads back to the link that has just logged in, which needs no
        // notice.
        if (target == nullptr || target == &link) continue;
        Binary b;
        VpnConnectionError(tav::UUID(), mName, other, name, VpnConnectionError::NameOffline).Pack(b);
        target->Push(b, "VpnConnectionError");
    }
}

void DoubleServer::AddLink(DoubleLink* link) {
    std::lock_guard<std::mutex> g(mLinksMutex);
    mLinks.push_back(link);
}

// The returned pointer outlives the lock because the list only grows and GetNewHandler took a
// reference on each link. The state can still change after the return, so a caller must expect a
// send to fail.
DoubleLink* DoubleServer::FindLink(const std::string& peer) {
    std::lock_guard<std::mutex> g(mLinksMutex);
    // Ended links stay in the list, so a peer that reconnected has several entries; going from the
    // newest back finds its latest ready one.
    for (auto it = mLinks.rbegin(); it != mLinks.rend(); ++it) {
        DoubleLink* l = *it;
        if (l->GetState() != SslSocket::SSL_SOCKET_READY) continue;
        if (peer.empty() || DomainName(l->GetRemoteName()) == DomainName(peer)) return l;
    }
    return nullptr;
}

namespace {

bool SameFile(const struct stat& a, const struct stat& b) {
    // Size and modification time can both match after a rewrite. The inode reveals a file renamed
    // into place, and the change time moves even when a writer sets the modification time back.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

DoubleServer::Script DoubleServer::ReadScript() {
    const std::string path = mState + "/control.json";
    struct stat st {};
    const bool found = ::stat(path.c_str(), &st) == 0;
    std::lock_guard<std::mutex> g(mScriptMutex);
    // A file that is still missing counts as unchanged, so its empty stamp is not compared.
    if (mScriptRead && found == mScriptFound && (!found || SameFile(st, mScriptStamp))) return mScript;
    Script s;
    // Stamped before the read: a change made while it reads is seen at the next call.
    mScriptRead = true;
    mScriptFound = found;
    mScriptStamp = st;
    // The defaults are cached before parsing because the return for a missing or unparsable file
    // skips the later stores. Such a file therefore means the default script until it changes.
    mScript = s;
    Json control = ParseJson(ReadFile(path));
    if (!control) return s;
    const cJSON* c = control.get();
    s.answerLogin = Bool(c, "answerLogin", s.answerLogin);
    s.answerKeepAlives = Bool(c, "answerKeepAlives", s.answerKeepAlives);
    s.cacheAck = Str(c, "cacheAck");
    const cJSON* ack = cJSON_GetObjectItemCaseSensitive(c, "ack");
    if (!cJSON_IsObject(ack)) {
        mScript = s;
        return s;
    }
    s.sender = Str(ack, "sender");
    s.code = static_cast<int>(Num(ack, "code", 0));
    s.source = Str(ack, "source");
    // An absent member keeps its default: {"ack": {"code": 0, "ttl": 600}} gives 600, and without
    // "ttl" the value stays 3600.
    s.ttl = static_cast<uint32_t>(Num(ack, "ttl", s.ttl));
    s.blocked = Bool(ack, "blocked", false);
    if (const cJSON* r = cJSON_GetObjectItemCaseSensitive(ack, "reconnect"); cJSON_IsObject(r)) {
        s.reconnectAddress = Str(r, "address");
        s.reconnectPort = static_cast<uint16_t>(Num(r, "port", 0));
        s.reconnectProtocol = static_cast<uint8_t>(Num(r, "protocol", 6));
        s.reconnectHost = Str(r, "host");
    }
    if (const cJSON* names = cJSON_GetObjectItemCaseSensitive(ack, "names"); cJSON_IsArray(names)) {
        // An empty array differs from an absent one: "names": [] asks for an answer without names,
        // while leaving the member out means the client's own name. Entries that are not strings
        // are skipped.
        s.namesGiven = true;
        const cJSON* n = nullptr;
        cJSON_ArrayForEach(n, names) {
            if (cJSON_IsString(n)) s.names.emplace_back(n->valuestring);
        }
    }
    mScript = s;
    return s;
}

// A caller can pass the time of an earlier event, so a record held back until messages are
// forwarded still shows when the read took place.
void DoubleServer::RecordConnection(const std::string& jsonMembers, long long time) {
    mRecords.Append("connections.jsonl", jsonMembers, time);
}

void DoubleServer::RecordMessage(const std::string& jsonMembers, long long time) {
    mRecords.Append("messages.jsonl", jsonMembers, time);
}

void DoubleServer::Append(const std::string& file, const std::string& jsonMembers) { mRecords.Append(file, jsonMembers); }
