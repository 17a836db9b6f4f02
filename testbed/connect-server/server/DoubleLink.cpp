/*
 * Serves one client connection of the double: it overrides the hooks of SslSocket to record what
 * happens and to answer as the script says. ReadTcp keeps a copy of the incoming stream and cuts
 * it into a queue of blocks; HandleMessage and HandleBadMessageBinary each take one block off,
 * which pairs a message with its raw bytes. That pairing holds only while every TCP message takes
 * exactly one block, in order of arrival. Connection events and messages go to separate records of
 * the server, and replies leave through Push, which records them as well.
 */
#include "DoubleLink.h"

#include <sstream>

#include "BaseMessage.h"
#include "Binary.h"
#include "ClientConnect.h"
#include "ClientConnectAck.h"
#include "DoubleKit.h"
#include "DoubleServer.h"
#include "IPAddr.h"
#include "IpDestination.h"
#include "KeepAlive.h"
#include "LinkParams.h"
#include "NamedSender.h"
#include "SslCommand.h"

namespace {

// The error lines that the platform code logs on a link's thread, so that a refused handshake
// can be recorded with its reason (the log listener fills it; see main.cpp).
thread_local std::string tErrors;

// The link whose pass is running on this thread.
thread_local const DoubleLink* tIterating = nullptr;

// Least significant byte first: 10 01 00 00 gives 0x110, or 272. The casts come before the shifts
// so that a high top byte is not shifted into the sign bit of an int.
uint32_t U32At(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

std::string Hex(const std::vector<unsigned char>& bytes) { return doublekit::Hex(bytes.data(), bytes.size()); }

// A block longer than this is not a message; the socket layer drops the connection.
constexpr uint32_t kMaxBlock = 1u << 20;

// Returns a JSON object that goes into the record unquoted. The casts are unchecked and trust the
// type number to match the class; types without a case give an empty object.
std::string Fields(const BaseMessage& m) {
    switch (static_cast<int>(m.GetType())) {
        case mtype::ClientConnect: {
            const auto& c = static_cast<const ClientConnect&>(m);
            return "{\"mVersion\": " + doublekit::JsonText(c.mVersion) +
                   ", \"mArchitecture\": " + std::to_string(static_cast<int>(c.mArchitecture)) +
                   ", \"mOSVariant\": " + doublekit::JsonText(c.mOSVariant) +
                   ", \"mDeviceRole\": " + std::to_string(c.mDeviceRole) +
                   ", \"mClientFlag\": " + (c.mClientFlag ? "true" : "false") + "}";
        }
        case mtype::KeepAlive:
            return "{\"mValue\": " + std::to_string(static_cast<const KeepAlive&>(m).mValue) + "}";
        case mtype::SslCommand:
            return "{\"commandCode\": " + std::to_string(static_cast<const SslCommand&>(m).commandCode) + "}";
        default: return "{}";
    }
}

}  // namespace

// Collects per thread, so ServerConnectionFormed, which clears the text, and ConnectionFailed,
// which reads it, have to run on the thread that logs the errors.
void DoubleLinkLogLine(bool error, const std::string& text) {
    if (error) tErrors += (tErrors.empty() ? "" : "; ") + text;
}

DoubleLink::DoubleLink(DoubleServer& server)
    : SslSocket(true, kFlagServer, LinkParams(server.OwnName(), server.OwnCertId(), "", nullptr)), mServer(server) {
    // A thread of its own (see DoubleLink.h): the listener starts the link so.
    mUseThreadPool = false;
}

bool DoubleLink::ThreadPreStart() {
    if (SslSocket::ThreadPreStart()) return true;
    // A refused handshake: the connection goes now, as it would from a pool's worker.
    CloseSocket();
    return false;
}

void DoubleLink::ThreadIterate() {
    // While this is set, ReadTcp on this thread holds its records back. It is cleared before the
    // flush, so a later read outside a pass is written directly.
    tIterating = this;
    SslSocket::ThreadIterate();
    tIterating = nullptr;
    WriteHeldBytes();
}

void DoubleLink::WriteHeldBytes() {
    std::lock_guard<std::mutex> g(mHeldBytesMutex);
    // Each record carries the time of its read, not of this write.
    for (const auto& [time, members] : mHeldBytes) mServer.RecordConnection(members, time);
    mHeldBytes.clear();
}

bool DoubleLink::ServerConnectionFormed() {
    // Errors left on this thread from before would otherwise show up in the reason for this
    // refusal.
    tErrors.clear();
    return SslSocket::ServerConnectionFormed();
}

void DoubleLink::ServerHandshakeComplete() {
    SslSocket::ServerHandshakeComplete();
    // From here on CloseSocket records a "closed" event, and ConnectionFailed no longer records a
    // refusal.
    mConnected = true;
    mServer.RecordConnection("\"event\": \"connected\", \"peer\": " + doublekit::JsonText(GetRemoteName()) +
                             ", \"address\": " + doublekit::JsonText(GetPeerAddress().GetStr()) +
                             ", \"version\": " + doublekit::JsonText(GetProtocolVersion()));
}

void DoubleLink::ConnectionFailed() {
    SslSocket::ConnectionFailed();
    {
        // The socket layer may report the failed start again while the link closes.
        std::lock_guard<std::mutex> g(mCloseMutex);
        if (mConnected || mRefusedRecorded) return;
        mRefusedRecorded = true;
    }
    mServer.RecordConnection("\"event\": \"refused\", \"reason\": " + doublekit::JsonText(tErrors));
}

void DoubleLink::CloseSocket() {
    // What was read before the end is recorded before it.
    WriteHeldBytes();
    {
        std::lock_guard<std::mutex> g(mCloseMutex);
        // A refused connection gets no "closed" event, and repeated calls record only one.
        if (mConnected && !mClosedRecorded) {
            mClosedRecorded = true;
            mServer.RecordConnection("\"event\": \"closed\", \"peer\": " + doublekit::JsonText(GetRemoteName()));
        }
    }
    // Called with mCloseMutex released: the socket layer may report a failed start from in here,
    // and ConnectionFailed takes the same mutex.
    SslSocket::CloseSocket();
}

int DoubleLink::ReadTcp(unsigned char* buf, int len, int flags) {
    const int n = SslSocket::ReadTcp(buf, len, flags);
    // End of stream and errors leave no record and do not touch the copied stream.
    if (n <= 0) return n;
    std::string record = "\"event\": \"bytes\", \"peer\": " + doublekit::JsonText(GetRemoteName()) +
                         ", \"length\": " + std::to_string(n) + ", \"hex\": \"" +
                         doublekit::Hex(buf, static_cast<size_t>(n)) + "\"";
    if (tIterating == this) {
        // Written when this pass has handled what it read.
        std::lock_guard<std::mutex> g(mHeldBytesMutex);
        mHeldBytes.emplace_back(doublekit::NowMs(), std::move(record));
    } else {
        mServer.RecordConnection(record);
    }
    // Cut the stream into blocks as the socket layer will, to record each message's bytes.
    std::lock_guard<std::mutex> g(mBlocksMutex);
    // A read may end in the middle of a block or span several, so the rest stays in mStream for
    // the next one.
    mStream.insert(mStream.end(), buf, buf + n);
    while (mStream.size() >= 4) {
        // The length counts the whole block, its own four bytes included. With 30 bytes buffered
        // and a declared length of 20, one block is queued and 10 bytes wait.
        const uint32_t declared = U32At(mStream.data());
        // A length of 0 would never shorten the stream and so loop forever. After a bad length the
        // next block's start is unknown, so all buffered bytes go.
        if (declared < Binary::kHeaderSize || declared > kMaxBlock) {
            mStream.clear();
            break;
        }
        if (mStream.size() < declared) break;
        mBlocks.emplace_back(mStream.begin(), mStream.begin() + declared);
        mStream.erase(mStream.begin(), mStream.begin() + declared);
    }
    return n;
}

// Gives an empty block when nothing is queued, so the record then shows empty bytes.
DoubleLink::Block DoubleLink::NextBlock() {
    std::lock_guard<std::mutex> g(mBlocksMutex);
    if (mBlocks.empty()) return {};
    Block block = std::move(mBlocks.front());
    mBlocks.pop_front();
    return block;
}

bool DoubleLink::HandleBadMessageBinary(Binary& block) {
    // The block is taken even though it could not be decoded; left in the queue, it would be
    // paired with the next message.
    mServer.RecordMessage("\"event\": \"undecodable\", \"peer\": " + doublekit::JsonText(GetRemoteName()) +
                          ", \"bytes\": \"" + Hex(NextBlock()) + "\"");
    return SslSocket::HandleBadMessageBinary(block);
}

std::string DoubleLink::ReceivedRecord(const BaseMessage& m, bool overTcp, bool encapsulated,
                                       const std::string& hex) {
    // Only messages derived from NamedSender carry a sender; for others the member is an empty
    // string.
    const auto* named = dynamic_cast<const NamedSender*>(&m);
    std::ostringstream debug;
    m.DebugPrint(debug, "");
    return std::string("\"event\": \"received\", \"peer\": ") + doublekit::JsonText(GetRemoteName()) +
                          ", \"type\": " + std::to_string(static_cast<int>(m.GetType())) +
                          ", \"name\": " + doublekit::JsonText(m.TypeToStr()) +
                          ", \"sender\": " + doublekit::JsonText(named ? named->senderCommonName : "") +
                          ", \"fields\": " + Fields(m) + ", \"debug\": " + doublekit::JsonText(debug.str()) +
                          ", \"transport\": \"" + (overTcp ? "tcp" : "udp") + "\", \"encapsulated\": " +
                          (encapsulated ? "true" : "false") + ", \"bytes\": \"" + hex + "\"";
}

void DoubleLink::RecordReceived(const BaseMessage& m, bool overTcp, bool encapsulated, const std::string& hex) {
    mServer.RecordMessage(ReceivedRecord(m, overTcp, encapsulated, hex));
}

void DoubleLink::HandleDecryptedMessage(BaseMessage* m, bool overTcp) {
    // A message that arrived inside an SslEncapsulatedMessage (recorded itself as well).
    if (m != nullptr) RecordReceived(*m, overTcp, true, "");
    SslSocket::HandleDecryptedMessage(m, overTcp);
}

void DoubleLink::HandleMessage(BaseMessage* m, bool overTcp) {
    if (m == nullptr) return;
    // Taken before any branch can return, so the queue stays in step. A UDP message never passed
    // through ReadTcp and has no block.
    const Block block = overTcp ? NextBlock() : Block();
    const int type = static_cast<int>(m->GetType());
    if (type == mtype::InitiateConnection || type == mtype::InitiateOK || type == mtype::WillRequestConnection ||
        type == mtype::WillRequestConnectionAck || type == mtype::VpnConnectionError) {
        // A link's set-up waits for the forward, not for the records: they are put together
        // and written after it, the received message first, as if written at its arrival.
        const long long arrived = doublekit::NowMs();
        doublekit::Records::Held held(mServer.Records());
        if (overTcp) mServer.Relay(*this, *m, block);
        // The record is built from the message, so this has to come before the delete.
        held.Front("messages.jsonl", ReceivedRecord(*m, overTcp, false, Hex(block)), arrived);
        delete m;
        return;
    }
    // Recorded before any answer, so that the "received" line stands ahead of the "sent" line that
    // Push writes.
    RecordReceived(*m, overTcp, false, Hex(block));
    if (type == mtype::ClientConnect) {
        const DoubleServer::Script script = mServer.ReadScript();
        delete m;
        // The login is noticed only after an ack with code 0 was sent. With code 5 the client
        // still gets its ack, but NoticeLogin is not called.
        if (script.answerLogin && SendScriptedAck() && script.code == 0) mServer.NoticeLogin(*this);
        return;
    }
    if (type == mtype::UpdateClientCache) {
        const DoubleServer::Script script = mServer.ReadScript();
        delete m;
        std::vector<unsigned char> payload;
        // The client gets no answer when the script has no cacheAck, or one that is not hex or
        // decodes to fewer than 4 bytes.
        if (script.cacheAck.empty() || !doublekit::FromHex(script.cacheAck, payload) || payload.size() < 4) return;
        Push(Binary(payload.data(), static_cast<unsigned int>(payload.size())), "UpdateClientCacheAck");
        return;
    }
    // An unanswered keep-alive has been recorded above all the same. The script is read here only
    // for keep-alives.
    if (type == mtype::KeepAlive && !mServer.ReadScript().answerKeepAlives) {
        delete m;
        return;
    }
    // Everything else gets the platform's own handling. The message is not deleted here, unlike in
    // the branches that return early.
    SslSocket::HandleMessage(m, overTcp);
}

bool DoubleLink::Push(const Binary& block, const std::string& what) {
    const bool ok = SendMessage(block, TRANSPORT_TCP);
    const unsigned char* p = block.GetData();
    // The type is the two bytes after the header, low byte first: 2c 01 gives 300. A block too
    // short to hold them is recorded as type 0.
    const unsigned type = block.GetTotalSize() >= Binary::kHeaderSize + 2
                              ? p[Binary::kHeaderSize] | p[Binary::kHeaderSize + 1] << 8
                              : 0;
    // Failed sends are recorded too, with "ok" false.
    mServer.RecordMessage("\"event\": \"sent\", \"peer\": " + doublekit::JsonText(GetRemoteName()) +
                          ", \"what\": " + doublekit::JsonText(what) + ", \"type\": " + std::to_string(type) +
                          ", \"ok\": " + (ok ? "true" : "false") + ", \"bytes\": \"" +
                          doublekit::Hex(p, block.GetTotalSize()) + "\"");
    return ok;
}

bool DoubleLink::SendScriptedAck() {
    const DoubleServer::Script s = mServer.ReadScript();
    ClientConnectAck ack;
    ack.senderCommonName = s.sender.empty() ? mServer.OwnName() : s.sender;
    ack.mReplyCode = static_cast<ClientConnectAck::ReplyCode>(s.code);
    // Put both checks and stores the address; a missing or unreadable one falls back to the
    // address the client is seen at.
    if (s.source.empty() || !ack.mSourceAddress.Put(s.source)) ack.mSourceAddress = GetPeerAddress();
    // Either one is enough for a redirect; with a host alone the address stays as constructed.
    if (!s.reconnectAddress.empty() || !s.reconnectHost.empty()) {
        tav::IPAddr address;
        if (!s.reconnectAddress.empty()) address.Put(s.reconnectAddress);
        ack.mReconnectDestination = IpDestination(address, s.reconnectPort, s.reconnectProtocol, s.reconnectHost);
    }
    ack.mCacheTimeToLive = s.ttl;
    ack.mNameBlocked = s.blocked;
    // An empty list in the script differs from no list: the first acknowledges no names, the
    // second the client's own name.
    if (s.namesGiven) {
        for (const auto& n : s.names) ack.names.insert(SecureName(n));
    } else {
        ack.names.insert(SecureName(GetRemoteName()));
    }
    Binary b;
    ack.Pack(b);
    return Push(b, "ClientConnectAck");
}
