/*
 * Plays a relay for two peers: it joins their TCP connections by the names and cookies they state,
 * passes UDP datagrams between their endpoints, and records what it sees and sends. Start has to
 * succeed before Run, because it installs the keys and opens the sockets that Run and the UDP
 * thread use. Run hands each accepted connection to a thread of its own, where Serve reads the
 * first message and takes the relay-role or the initiator path. One further thread handles the
 * datagrams of both UDP ports. These threads meet in the list of links, which mLinksMutex guards.
 */
#include "RelayServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "Binary.h"
#include "EncapsulatedBinary.h"
#include "IPAddr.h"
#include "KeyFileStore.h"
#include "OpenUdpRelay.h"
#include "PkiStores.h"
#include "RelayAt.h"
#include "RequestConnect.h"
#include "RequestRelay.h"
#include "UdpRelayReady.h"
#include "UdpRelayReadyAck.h"

namespace fs = std::filesystem;
using doublekit::JsonText;

namespace {

// A first block longer than this is not a message.
constexpr uint32_t kMaxBlock = 1u << 20;
constexpr size_t kSyncMark = EncapsulatedBinary::syncPattern.size();

// Little-endian: the bytes 1A 02 00 00 give 0x21A, which is 538. Reading byte by byte needs no
// alignment of p, but the caller must have checked that four bytes are there.
uint32_t U32At(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

unsigned U16At(const unsigned char* p) { return static_cast<unsigned>(p[0] | p[1] << 8); }

// The numeric flags keep name lookups out, so writing a record does not wait for a DNS answer.
std::string EndpointText(const sockaddr* sa, socklen_t length) {
    char host[NI_MAXHOST] = "?";
    char port[NI_MAXSERV] = "?";
    getnameinfo(sa, length, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV);
    return std::string(host) + ":" + port;
}

std::string PeerText(int fd) {
    sockaddr_storage a{};
    socklen_t l = sizeof a;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &l) != 0) return "?";
    return EndpointText(reinterpret_cast<sockaddr*>(&a), l);
}

// send may take part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL turns a
// write to a closed connection into an error return; without it SIGPIPE would end the whole
// process. After false, part of the data may already have gone out.
bool WriteAll(int fd, const unsigned char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// The block's message, decoded by its own class (signed ones with their signature checked), or
// null when it is not one of the types given or does not decode.
BaseMessage* Decode(const unsigned char* block, size_t n) {
    // The two bytes behind the header hold the message type, so a shorter block has no type to
    // switch on. The caller owns the object returned.
    if (n < Binary::kHeaderSize + 2) return nullptr;
    Binary b(block + Binary::kHeaderSize, static_cast<unsigned int>(n - Binary::kHeaderSize));
    try {
        switch (U16At(block + Binary::kHeaderSize)) {
            case mtype::RequestRelay: return RequestRelay::CreateAndUnPack(b);
            case mtype::RequestConnect: return RequestConnect::CreateAndUnPack(b);
            case mtype::OpenUdpRelay: return OpenUdpRelay::CreateAndUnPack(b);
            case mtype::UdpRelayReadyAck: return UdpRelayReadyAck::CreateAndUnPack(b);
            default: return nullptr;
        }
    } catch (...) {
        // An exception leaving a detached thread would end the process, so a message that fails to
        // unpack becomes null like one of an unlisted type.
        return nullptr;
    }
}

// otherLabel is put in front of the second pair's member names: "remote" gives "remoteCommonName"
// and "remoteCookie", "your" gives "yourCommonName" and "yourCookie".
std::string Names(const std::string& myName, uint32_t myCookie, const std::string& otherLabel,
                  const std::string& otherName, uint32_t otherCookie) {
    return "\"myCommonName\": " + JsonText(myName) + ", \"myCookie\": " + std::to_string(myCookie) + ", \"" +
           otherLabel + "CommonName\": " + JsonText(otherName) + ", \"" + otherLabel +
           "Cookie\": " + std::to_string(otherCookie);
}

std::string TypeMembers(unsigned type) {
    return "\"type\": " + std::to_string(type) + ", \"name\": " +
           JsonText(BaseMessage::TypeToStr(static_cast<mtype::MessageType>(type)));
}

// Returns -1 when the socket cannot be made or bound, with no descriptor left open.
int UdpSocket(int port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // The address each datagram was sent to, so that answers and forwarded datagrams leave from
    // the address the peer contacted (a peer's connected UDP socket takes nothing else).
    const int on = 1;
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends from the local address `from` (0: as routing chooses).
ssize_t SendFrom(int fd, const void* data, size_t n, const sockaddr_storage& to, socklen_t length, in_addr from) {
    iovec io{const_cast<void*>(data), n};
    msghdr m{};
    m.msg_name = const_cast<sockaddr_storage*>(&to);
    m.msg_namelen = length;
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    // The kernel interface reads a cmsghdr at the start of this buffer, hence the alignment.
    // CMSG_SPACE counts the trailing padding and sizes the buffer; CMSG_LEN below leaves it out
    // and goes into the header.
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    if (from.s_addr != 0) {
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        // ipi_spec_dst sets the source address of the datagram. The interface index stays 0, so
        // routing still picks the interface.
        info.ipi_spec_dst = from;
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
    }
    return sendmsg(fd, &m, 0);
}

// A byte comparison works here because the addresses compared were received into zeroed storage,
// so unused bytes do not differ. Address and port both have to match: a peer that sends from a new
// port is a new endpoint.
bool SameEndpoint(const sockaddr_storage& a, socklen_t al, const sockaddr_storage& b, socklen_t bl) {
    return al == bl && std::memcmp(&a, &b, al) == 0;
}

}  // namespace

// Opens nothing yet; the sockets come with Start. Setting the lowest bit keeps the first cookie
// from being 0: a random 0 becomes 1, a random 6 becomes 7.
RelayServer::RelayServer(const std::string& pkiDir, const std::string& stateDir, int tcpPort, int udpPort,
                         int newUdpPort)
    : mPki(pkiDir), mState(stateDir), mTcpPort(tcpPort), mUdpPort(udpPort), mNewUdpPort(newUdpPort) {
    // Relay cookies differ from run to run, as a relay's would.
    mNextCookie = static_cast<uint32_t>(std::random_device{}()) | 1u;
}

// Returns false after printing the reason to stderr. HOME and the key directory are set before
// InstallStores, so that the stores are installed with the double's own state folder in place, and
// before the UDP thread starts, since changing the environment while other threads read it is not
// allowed.
bool RelayServer::Start() {
    std::error_code ec;
    fs::create_directories(mState + "/home", ec);
    fs::create_directories(mState + "/keystore", ec);
    fs::permissions(mState + "/keystore", fs::perms::owner_all, ec);
    setenv("HOME", (mState + "/home").c_str(), 1);
    platform::KeyFileStore::SetDirectory(mState + "/keystore");
    std::string error;
    if (!testbedpki::InstallStores(mPki, "relay", testbedpki::kRelayName, testbedpki::kRelayCertId, error)) {
        std::fprintf(stderr, "relay double: %s\n", error.c_str());
        return false;
    }
    // IPv4, as the test bed's namespaces are.
    mListenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Lets a new double bind the port while connections of an earlier one are still in TIME_WAIT.
    const int on = 1;
    setsockopt(mListenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(mTcpPort));
    // Also catches a failed socket call: the setsockopt above then merely failed on the descriptor
    // -1.
    if (mListenFd < 0 || bind(mListenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(mListenFd, 64) != 0) {
        std::fprintf(stderr, "relay double: cannot listen on TCP port %d\n", mTcpPort);
        return false;
    }
    mUdpFd = UdpSocket(mUdpPort);
    // Equal ports share one descriptor, as a second bind to the same port would fail. ServeUdp
    // checks for this case so that it does not poll the descriptor twice.
    mNewUdpFd = mNewUdpPort == mUdpPort ? mUdpFd : UdpSocket(mNewUdpPort);
    if (mUdpFd < 0 || mNewUdpFd < 0) {
        std::fprintf(stderr, "relay double: cannot bind UDP ports %d and %d\n", mUdpPort, mNewUdpPort);
        return false;
    }
    // Starts after both sockets are bound, because ServeUdp copies the descriptors once at its
    // beginning. The thread is detached and uses this object, which must therefore live as long as
    // the process.
    std::thread([this] { ServeUdp(); }).detach();
    return true;
}

void RelayServer::Run() {
    // Written after Start has opened the ports, so whoever waits for this file can connect as soon
    // as it holds the process id. The temporary stream closes at the end of the statement, which
    // puts the text on disk before the first accept.
    std::ofstream(mState + "/ready") << getpid() << "\n";
    for (;;) {
        const int fd = accept4(mListenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // These errors concern one call or one connection and leave the listening socket
            // usable. Another error ends Run.
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE) continue;
            std::perror("relay double: accept");
            return;
        }
        // The thread takes over fd. A peer that connects and stays silent blocks its own thread
        // and not the accept loop.
        std::thread([this, fd] { Serve(fd); }).detach();
    }
}

// Called for each RequestRelay and each datagram, so a script replaced during a test counts from
// the next message on. Without a readable JSON file the defaults of Script hold, and a flag
// missing from the file keeps its default as well.
RelayServer::Script RelayServer::ReadScript() const {
    Script s;
    doublekit::Json control = doublekit::ParseJson(doublekit::ReadFile(mState + "/control.json"));
    if (!control) return s;
    s.offerNewUdpRelayPort = doublekit::Bool(control.get(), "offerNewUdpRelayPort", s.offerNewUdpRelayPort);
    s.dropUdp = doublekit::Bool(control.get(), "dropUdp", s.dropUdp);
    s.relayAddress = doublekit::Str(control.get(), "relayAddress");
    return s;
}

// Takes the members without the outer braces. Callers put "event" first and at least one member
// after it, with one space after the colon; RelayDouble::Events searches for exactly that text.
void RelayServer::Record(const std::string& jsonMembers) { mRecords.Append("messages.jsonl", jsonMembers); }

// ---------------------------------------------------------------------------------------------
// TCP

void RelayServer::Serve(int fd) {
    // Taken once at the start, since getpeername can fail after the peer has gone and the later
    // records still need the address.
    const std::string peer = PeerText(fd);
    Record("\"event\": \"connected\", \"transport\": \"tcp\", \"from\": " + JsonText(peer));
    // The first framed block: a u32 length that counts the block's own 8-byte header.
    std::vector<unsigned char> in;
    unsigned char buf[16384];
    uint32_t declared = 0;
    for (;;) {
        // The length is known after four bytes. It must lie between 10 (the header and a type) and
        // kMaxBlock; a value outside ends the reading at once, so a stray stream is not collected
        // until it closes.
        if (in.size() >= 4) {
            declared = U32At(in.data());
            if (declared < Binary::kHeaderSize + 2 || declared > kMaxBlock) break;
            if (in.size() >= declared) break;
        }
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A peer that closes without having sent a byte leaves a "closed" record and no
            // "undecodable" one.
            if (!in.empty())
                Record("\"event\": \"undecodable\", \"transport\": \"tcp\", \"from\": " + JsonText(peer) +
                       ", \"size\": " + std::to_string(in.size()) + ", \"reason\": \"closed inside its first block\"" +
                       ", \"bytes\": \"" + doublekit::Hex(in.data(), std::min<size_t>(in.size(), 64)) + "\"");
            Record("\"event\": \"closed\", \"transport\": \"tcp\", \"from\": " + JsonText(peer));
            close(fd);
            return;
        }
        in.insert(in.end(), buf, buf + n);
    }
    std::unique_ptr<BaseMessage> m;
    // The loop above ends both for a complete block and for a bad length. The range test tells
    // them apart, so Decode runs only when all `declared` bytes have arrived.
    if (declared >= Binary::kHeaderSize + 2 && declared <= kMaxBlock) m.reset(Decode(in.data(), declared));
    // 0 stands for a type that could not be read. Ten bytes are the 8-byte header and the two
    // bytes of the type.
    const unsigned type = declared >= Binary::kHeaderSize + 2 && declared <= kMaxBlock && in.size() >= 10
                              ? U16At(in.data() + Binary::kHeaderSize)
                              : 0;
    // The type test also turns away OpenUdpRelay and UdpRelayReadyAck, which Decode accepts but
    // which belong to the UDP side.
    if (m == nullptr || (type != mtype::RequestRelay && type != mtype::RequestConnect)) {
        // Not a first message of a relayed link: a stray block, a bad signature, or no block.
        const size_t shown = std::min<size_t>(in.size(), 64);
        Record("\"event\": \"undecodable\", \"transport\": \"tcp\", \"from\": " + JsonText(peer) + ", " +
               TypeMembers(type) + ", \"size\": " + std::to_string(in.size()) +
               ", \"reason\": " + JsonText(m == nullptr ? "not a RequestRelay or RequestConnect that decodes and whose signature holds" : "not a first message of a link") +
               ", \"bytes\": \"" + doublekit::Hex(in.data(), shown) + "\"");
        Record("\"event\": \"closed\", \"transport\": \"tcp\", \"from\": " + JsonText(peer));
        close(fd);
        return;
    }
    // One recv can bring more than the first block. With a declared length of 40 and 55 bytes
    // read, `first` gets 40 bytes and `rest` the 15 behind them, which belong to the other peer.
    std::vector<unsigned char> first(in.begin(), in.begin() + declared);
    std::vector<unsigned char> rest(in.begin() + declared, in.end());
    if (type == mtype::RequestRelay) {
        // The cast holds because Decode chose the class by the same two type bytes.
        const auto& r = static_cast<const RequestRelay&>(*m);
        // Shared by the list and the threads of both legs, so the link stays valid whichever leg
        // ends first.
        auto link = std::make_shared<Link>();
        link->requesterName = r.myCommonName;
        link->requesterCookie = r.myCookie;
        link->remoteName = r.remoteCommonName;
        link->remoteCookie = r.remoteCookie;
        link->relayFd = fd;
        Record("\"event\": \"received\", \"transport\": \"tcp\", \"from\": " + JsonText(peer) + ", " +
               TypeMembers(type) + ", \"size\": " + std::to_string(first.size()) + ", \"fields\": {" +
               Names(r.myCommonName, r.myCookie, "remote", r.remoteCommonName, r.remoteCookie) + "}");
        const Script script = ReadScript();
        RelayAt at;
        {
            // The link is listed before RelayAt goes out. An initiator that learns of the relay
            // through that answer and connects at once will find it. Taking the cookie under the
            // same lock keeps two simultaneous requests from getting the same one.
            std::lock_guard<std::mutex> g(mLinksMutex);
            link->relayCookie = mNextCookie++;
            mLinks.push_back(link);
        }
        at.requesterCommonName = r.myCommonName;
        at.requesterCookie = r.myCookie;
        at.remoteCommonName = r.remoteCommonName;
        at.remoteCookie = r.remoteCookie;
        at.relayCookie = link->relayCookie;
        sockaddr_storage local{};
        socklen_t length = sizeof local;
        // The listening socket is bound to all addresses, so the accepted socket has to be asked
        // which address this peer reached. That address is used when the script names none, or one
        // that Put does not take.
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
        if (script.relayAddress.empty() || !at.relayAddress.Put(script.relayAddress))
            at.relayAddress = tav::IPAddr(reinterpret_cast<sockaddr*>(&local));
        at.relayTcpPort = static_cast<unsigned short>(mTcpPort);
        at.relayUdpPort = static_cast<unsigned short>(mUdpPort);
        // 0 tells the requester that there is no new UDP port, although the double still listens
        // on it.
        at.newUdpRelayPort = script.offerNewUdpRelayPort ? static_cast<unsigned short>(mNewUdpPort) : 0;
        Binary b;
        at.Pack(b);
        // The message goes out as the bare block. The sync mark is added to datagrams alone, in
        // SendRelayReady.
        const bool ok = WriteAll(fd, b.GetData(), b.GetTotalSize());
        Record("\"event\": \"sent\", \"transport\": \"tcp\", \"to\": " + JsonText(peer) + ", " +
               TypeMembers(mtype::RelayAt) + ", \"size\": " + std::to_string(b.GetTotalSize()) +
               ", \"ok\": " + (ok ? "true" : "false") + ", \"fields\": {\"requesterCommonName\": " +
               JsonText(at.requesterCommonName) + ", \"requesterCookie\": " + std::to_string(at.requesterCookie) +
               ", \"remoteCommonName\": " + JsonText(at.remoteCommonName) +
               ", \"remoteCookie\": " + std::to_string(at.remoteCookie) +
               ", \"relayCookie\": " + std::to_string(at.relayCookie) +
               ", \"relayAddress\": " + JsonText(at.relayAddress.GetStr()) +
               ", \"relayTcpPort\": " + std::to_string(at.relayTcpPort) +
               ", \"relayUdpPort\": " + std::to_string(at.relayUdpPort) +
               ", \"newUdpRelayPort\": " + std::to_string(at.newUdpRelayPort) + "}");
        ServeRelayRole(link, peer, std::move(rest));
        return;
    }
    const auto& rc = static_cast<const RequestConnect&>(*m);
    Record("\"event\": \"received\", \"transport\": \"tcp\", \"from\": " + JsonText(peer) + ", " + TypeMembers(type) +
           ", \"size\": " + std::to_string(first.size()) + ", \"fields\": {" +
           Names(rc.myCommonName, rc.myCookie, "your", rc.yourCommonName, rc.yourCookie) + "}");
    ServeInitiator(fd, peer, rc, first, rest);
}

// Carries bytes from the relay-role side to the initiator; ServeInitiator carries the other
// direction in its own thread. Until the initiator comes, the bytes are collected in the link.
void RelayServer::ServeRelayRole(const std::shared_ptr<Link>& link, const std::string& peer,
                                 std::vector<unsigned char> rest) {
    const int fd = link->relayFd;
    if (!rest.empty()) {
        std::lock_guard<std::mutex> g(mLinksMutex);
        link->pendingToInitiator = std::move(rest);
    }
    unsigned char buf[65536];
    for (;;) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        int to = -1;
        {
            // Testing for the initiator and storing the chunk happen under one lock, the one under
            // which ServeInitiator attaches itself and sends what was stored. A chunk read here is
            // thus either stored before that moment or written after it, and cannot overtake the
            // stored bytes.
            std::lock_guard<std::mutex> g(mLinksMutex);
            if (link->initiatorFd < 0)
                link->pendingToInitiator.insert(link->pendingToInitiator.end(), buf, buf + n);
            else
                to = link->initiatorFd;
        }
        if (to < 0) {
            Record("\"event\": \"held\", \"transport\": \"tcp\", \"from\": " + JsonText(peer) +
                   ", \"size\": " + std::to_string(n) + ", \"reason\": \"the initiator has not come yet\"");
            continue;
        }
        // Done outside the lock, so an initiator that reads slowly holds up its own link and not
        // the others.
        const bool ok = WriteAll(to, buf, static_cast<size_t>(n));
        Record("\"event\": \"forwarded\", \"transport\": \"tcp\", \"from\": " + JsonText(peer) +
               ", \"to\": " + JsonText(PeerText(to)) + ", \"size\": " + std::to_string(n) +
               ", \"ok\": " + (ok ? "true" : "false"));
        if (!ok) break;
    }
    // Reached when this side closes, when its socket fails, when the write to the initiator fails,
    // or when EndLeg of the other leg has shut the socket down.
    Record("\"event\": \"closed\", \"transport\": \"tcp\", \"from\": " + JsonText(peer));
    EndLeg(link);
}

void RelayServer::ServeInitiator(int fd, const std::string& peer, const RequestConnect& rc,
                                 const std::vector<unsigned char>& first, const std::vector<unsigned char>& rest) {
    std::shared_ptr<Link> link;
    std::vector<unsigned char> pending;
    int relayFd = -1;
    {
        std::lock_guard<std::mutex> g(mLinksMutex);
        // Links that already have an initiator or have ended are passed over. If several waiting
        // links carry the same names and cookies, the oldest is taken, because Serve appends new
        // ones at the end.
        for (auto& l : mLinks) {
            // The initiator names itself as the relay-role side's remote and that side as "your".
            if (l->initiatorFd >= 0 || l->relayClosed) continue;
            // The pairs are compared crosswise. If the relay-role side asked as A with cookie 1
            // for B with cookie 2, the initiator must come as B with cookie 2 and name A with
            // cookie 1.
            if (rc.myCommonName == l->remoteName && rc.myCookie == l->remoteCookie &&
                rc.yourCommonName == l->requesterName && rc.yourCookie == l->requesterCookie) {
                link = l;
                break;
            }
        }
        if (link) {
            // From here on ServeRelayRole writes straight to fd, but it needs the mutex to see the
            // change, so it waits until the stored bytes below have gone. The leg is counted in
            // the same step, which keeps EndLeg from closing the descriptors under this thread.
            link->initiatorFd = fd;
            ++link->legsRunning;
            relayFd = link->relayFd;
            pending = std::move(link->pendingToInitiator);
            // The RequestConnect goes first, before any later byte of the initiator; what the
            // relay-role side sent meanwhile goes before anything it sends from now on.
            WriteAll(relayFd, first.data(), first.size());
            if (!rest.empty()) WriteAll(relayFd, rest.data(), rest.size());
            if (!pending.empty()) WriteAll(fd, pending.data(), pending.size());
        }
    }
    // Without a link nothing else knows fd, so it is closed here. With a link the descriptor
    // belongs to the link, and EndLeg closes it.
    if (!link) {
        Record("\"event\": \"unmatched\", \"transport\": \"tcp\", \"from\": " + JsonText(peer) +
               ", \"reason\": \"no waiting link of these names and cookies\"");
        Record("\"event\": \"closed\", \"transport\": \"tcp\", \"from\": " + JsonText(peer));
        close(fd);
        return;
    }
    const std::string relayPeer = PeerText(relayFd);
    // The size counts what was passed on at the start: the RequestConnect and the initiator's
    // bytes that arrived with it. The stored bytes sent the other way are not in it.
    Record("\"event\": \"spliced\", \"transport\": \"tcp\", \"from\": " + JsonText(peer) + ", \"to\": " +
           JsonText(relayPeer) + ", \"relayCookie\": " + std::to_string(link->relayCookie) +
           ", \"size\": " + std::to_string(first.size() + rest.size()));
    unsigned char buf[65536];
    for (;;) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // relayFd is a copy taken under the lock. It stays open while this leg runs, because the
        // leg is counted in legsRunning.
        const bool ok = WriteAll(relayFd, buf, static_cast<size_t>(n));
        Record("\"event\": \"forwarded\", \"transport\": \"tcp\", \"from\": " + JsonText(peer) +
               ", \"to\": " + JsonText(relayPeer) + ", \"size\": " + std::to_string(n) +
               ", \"ok\": " + (ok ? "true" : "false"));
        if (!ok) break;
    }
    Record("\"event\": \"closed\", \"transport\": \"tcp\", \"from\": " + JsonText(peer));
    EndLeg(link);
}

void RelayServer::EndLeg(const std::shared_ptr<Link>& link) {
    // One leg has ended: the other peer sees the end as well (a relayed link is over when either
    // side leaves). The descriptors close when both legs have ended.
    std::lock_guard<std::mutex> g(mLinksMutex);
    // Set by whichever leg ends first, not just by the relay-role one. It keeps ServeInitiator
    // from attaching a new peer to a link that is ending.
    link->relayClosed = true;
    // shutdown wakes the other leg's blocked recv, which returns 0, while the descriptor number
    // stays taken. Closing here instead could give the number to a newly accepted connection while
    // the other thread still uses it.
    if (link->relayFd >= 0) shutdown(link->relayFd, SHUT_RDWR);
    if (link->initiatorFd >= 0) shutdown(link->initiatorFd, SHUT_RDWR);
    // With two legs running, the first call takes the count from 2 to 1 and returns; the second
    // takes it from 1 to 0 and closes both descriptors.
    if (--link->legsRunning > 0) return;
    close(link->relayFd);
    if (link->initiatorFd >= 0) close(link->initiatorFd);
    // The link remains in mLinks with initiatorFd at -1, just like a waiting one; relayClosed is
    // what tells them apart.
    link->relayFd = link->initiatorFd = -1;
    // Its UDP sides stay until the double ends; nothing comes for them once the peers are gone.
}

// ---------------------------------------------------------------------------------------------
// UDP

void RelayServer::ServeUdp() {
    std::vector<pollfd> fds{{mUdpFd, POLLIN, 0}};
    if (mNewUdpFd != mUdpFd) fds.push_back({mNewUdpFd, POLLIN, 0});
    // Larger than the biggest UDP payload, so no datagram is cut off.
    std::vector<unsigned char> buf(65536);
    for (;;) {
        // Waits without a time limit. An error other than an interrupted call ends the UDP
        // service, while TCP goes on.
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (auto& p : fds) {
            if ((p.revents & POLLIN) == 0) continue;
            // Zeroed for each datagram because SameEndpoint compares raw bytes. The msghdr is also
            // built anew each time, since recvmsg overwrites its length fields with what it
            // received.
            sockaddr_storage from{};
            iovec io{buf.data(), buf.size()};
            alignas(cmsghdr) unsigned char control[256];
            msghdr m{};
            m.msg_name = &from;
            m.msg_namelen = sizeof from;
            m.msg_iov = &io;
            m.msg_iovlen = 1;
            m.msg_control = control;
            m.msg_controllen = sizeof control;
            // poll can report a datagram that the kernel then discards, for instance for a bad
            // checksum. A blocking read would wait there and leave the other port unserved.
            const ssize_t n = recvmsg(p.fd, &m, MSG_DONTWAIT);
            if (n < 0) continue;
            in_addr local{};
            // ipi_addr is the destination address in the datagram's header. If the kernel gives no
            // such entry, local stays 0 and SendFrom leaves the choice to routing.
            for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c))
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                    in_pktinfo info;
                    std::memcpy(&info, CMSG_DATA(c), sizeof info);
                    local = info.ipi_addr;
                }
            HandleDatagram(p.fd, local, buf.data(), static_cast<size_t>(n), from, m.msg_namelen);
        }
    }
}

// Sorts a datagram into one of three paths: an OpenUdpRelay registers its sender as a side of a
// link, an UdpRelayReadyAck is answered, and the rest is forwarded to the other side of the
// sender's link. Runs on the UDP thread alone, yet locks mLinks because the TCP threads add links.
void RelayServer::HandleDatagram(int fd, in_addr local, const unsigned char* data, size_t n, const sockaddr_storage& from,
                                 socklen_t length) {
    const std::string source = EndpointText(reinterpret_cast<const sockaddr*>(&from), length);
    const std::string port = std::to_string(fd == mUdpFd ? mUdpPort : mNewUdpPort);
    const std::string where = "\"transport\": \"udp\", \"port\": " + port + ", \"from\": " + JsonText(source) +
                              ", \"size\": " + std::to_string(n);
    // Comes before any decoding, so registrations are dropped as well and no endpoint becomes
    // known while the script says so.
    if (ReadScript().dropUdp) {
        Record("\"event\": \"dropped\", " + where + ", \"reason\": \"the script drops UDP\"");
        return;
    }
    // One frame a datagram: the block (its u32 length counting its own header) and the sync mark.
    const bool frame = n >= Binary::kHeaderSize + kSyncMark && U32At(data) == n - kSyncMark &&
                       std::equal(data + n - kSyncMark, data + n, EncapsulatedBinary::syncPattern.begin());
    // The flags stand right behind the four length bytes, at offset 4. With the cypher flag set
    // the body cannot be read, so neither its type nor its names are looked at. The subtraction
    // cannot wrap, because `frame` has already shown that n covers the header and the mark.
    const bool plain = frame && n - kSyncMark >= Binary::kHeaderSize + 2 &&
                       (U16At(data + 4) & Binary::kCypherDataFlag) == 0;
    const unsigned type = plain ? U16At(data + Binary::kHeaderSize) : 0;

    // Just these two types are meant for the relay itself. Other readable messages fall through
    // and are forwarded like encrypted ones.
    if (plain && (type == mtype::OpenUdpRelay || type == mtype::UdpRelayReadyAck)) {
        std::unique_ptr<BaseMessage> m(Decode(data, n - kSyncMark));
        if (m == nullptr) {
            Record("\"event\": \"undecodable\", " + where + ", " + TypeMembers(type) +
                   ", \"reason\": \"does not decode, or its signature does not hold\"");
            return;
        }
        if (type == mtype::OpenUdpRelay) {
            const auto& o = static_cast<const OpenUdpRelay&>(*m);
            Record("\"event\": \"received\", " + where + ", " + TypeMembers(type) + ", \"fields\": {" +
                   Names(o.myCommonName, o.myCookie, "your", o.yourCommonName, o.yourCookie) +
                   ", \"mMaxUdpSendSize\": " + std::to_string(o.mMaxUdpSendSize) +
                   ", \"mWillAckUdpRelayReady\": " + (o.mWillAckUdpRelayReady ? "true" : "false") + "}");
            bool found = false;
            {
                std::lock_guard<std::mutex> g(mLinksMutex);
                // Goes through all links without stopping at a match: when a peer has asked for
                // the same names and cookies more than once, each of those links learns the
                // endpoint.
                for (auto& l : mLinks) {
                    Endpoint* side = nullptr;
                    // Either peer may register, and its own name decides the side. For a link
                    // requested by A for B, a message from A naming B fills requesterUdp, and one
                    // from B naming A fills remoteUdp.
                    if (o.myCommonName == l->requesterName && o.myCookie == l->requesterCookie &&
                        o.yourCommonName == l->remoteName && o.yourCookie == l->remoteCookie)
                        side = &l->requesterUdp;
                    else if (o.myCommonName == l->remoteName && o.myCookie == l->remoteCookie &&
                             o.yourCommonName == l->requesterName && o.yourCookie == l->requesterCookie)
                        side = &l->remoteUdp;
                    if (side == nullptr) continue;
                    // A repeated OpenUdpRelay overwrites the endpoint, so a peer can move to
                    // another address or port. The socket and the local address are kept too, so
                    // that forwarded datagrams leave from where this side sent its own.
                    side->known = true;
                    side->fd = fd;
                    side->local = local;
                    side->address = from;
                    side->length = length;
                    found = true;
                }
            }
            if (!found) {
                Record("\"event\": \"dropped\", " + where + ", " + TypeMembers(type) +
                       ", \"reason\": \"no link of these names and cookies\"");
                return;
            }
            // First answer of the exchange, with an acknowledgement requested. The acknowledgement
            // is answered below by a second one that requests none, which ends the exchange.
            SendRelayReady(fd, local, from, length, static_cast<int32_t>(o.mMaxUdpSendSize), true, o.myCommonName);
            return;
        }
        const auto& ack = static_cast<const UdpRelayReadyAck&>(*m);
        Record("\"event\": \"received\", " + where + ", " + TypeMembers(type) + ", \"fields\": {\"myCommonName\": " +
               JsonText(ack.myCommonName) + ", \"mMaxUdpSendSize\": " + std::to_string(ack.mMaxUdpSendSize) + "}");
        bool known = false;
        {
            std::lock_guard<std::mutex> g(mLinksMutex);
            for (auto& l : mLinks) {
                // An UdpRelayReadyAck is matched by its sender's name and not by cookies, so the
                // sender's address must also be the one that this name registered.
                if ((l->requesterUdp.known && SameEndpoint(l->requesterUdp.address, l->requesterUdp.length, from, length) &&
                     ack.myCommonName == l->requesterName) ||
                    (l->remoteUdp.known && SameEndpoint(l->remoteUdp.address, l->remoteUdp.length, from, length) &&
                     ack.myCommonName == l->remoteName))
                    known = true;
            }
        }
        if (!known) {
            Record("\"event\": \"dropped\", " + where + ", " + TypeMembers(type) +
                   ", \"reason\": \"not from the endpoint of that name\"");
            return;
        }
        SendRelayReady(fd, local, from, length, ack.mMaxUdpSendSize, false, ack.myCommonName);
        return;
    }

    // Anything else: from one known side to the other, as it is.
    bool known = false;
    // A copy filled under the lock, so the sending below needs no lock. If the other side has not
    // registered, its `known` flag stays unset and the datagram is dropped.
    Endpoint to;
    {
        std::lock_guard<std::mutex> g(mLinksMutex);
        for (auto& l : mLinks) {
            if (l->requesterUdp.known && SameEndpoint(l->requesterUdp.address, l->requesterUdp.length, from, length)) {
                // Set even when the other side is missing, which lets the records tell an unknown
                // sender from a link that is half registered.
                known = true;
                if (l->remoteUdp.known) to = l->remoteUdp;
            } else if (l->remoteUdp.known && SameEndpoint(l->remoteUdp.address, l->remoteUdp.length, from, length)) {
                known = true;
                if (l->requesterUdp.known) to = l->requesterUdp;
            }
            // Stops at the first link that has this endpoint, so a datagram goes to one receiver
            // at most.
            if (known) break;
        }
    }
    // A datagram that is not a frame adds nothing here. It is still forwarded when its sender is
    // known; the frame test decides just how it is recorded.
    const std::string what = plain ? ", " + TypeMembers(type) : std::string(frame ? ", \"frame\": \"cypher\"" : "");
    if (!known) {
        if (!frame)
            Record("\"event\": \"undecodable\", " + where + ", \"reason\": \"not a frame, from an unknown endpoint\"" +
                   ", \"bytes\": \"" + doublekit::Hex(data, std::min<size_t>(n, 64)) + "\"");
        else
            Record("\"event\": \"dropped\", " + where + what + ", \"reason\": \"unknown endpoint\"");
        return;
    }
    if (!to.known) {
        Record("\"event\": \"dropped\", " + where + what + ", \"reason\": \"the other side is not known yet\"");
        return;
    }
    // Leaves through the socket on which the receiver registered, which need not be the one the
    // datagram came in on. With ports 443 and 444, a datagram received on 443 goes out from 444 if
    // the other side registered there.
    const ssize_t sent = SendFrom(to.fd, data, n, to.address, to.length, to.local);
    Record("\"event\": \"forwarded\", " + where + what + ", \"to\": " +
           JsonText(EndpointText(reinterpret_cast<const sockaddr*>(&to.address), to.length)) +
           ", \"ok\": " + (sent == static_cast<ssize_t>(n) ? "true" : "false"));
}

void RelayServer::SendRelayReady(int fd, in_addr local, const sockaddr_storage& to, socklen_t length, int32_t size, bool requestAck,
                                 const std::string& forName) {
    UdpRelayReady ready;
    // The same name and certificate id that Start passed to InstallStores, so the message names
    // the identity whose keys were installed.
    ready.myCommonName = testbedpki::kRelayName;
    ready.myCertId = testbedpki::kRelayCertId;
    ready.mMaxUdpSendSize = size;
    ready.mRequestAck = requestAck;
    Binary b;
    ready.Pack(b);
    // Put together before the size check, because the failure record and the "sent" record share
    // these members.
    const std::string members = "\"transport\": \"udp\", \"port\": " +
                                std::to_string(fd == mUdpFd ? mUdpPort : mNewUdpPort) + ", \"to\": " +
                                JsonText(EndpointText(reinterpret_cast<const sockaddr*>(&to), length)) + ", " +
                                TypeMembers(mtype::UdpRelayReady) + ", \"for\": " + JsonText(forName) +
                                ", \"fields\": {\"myCommonName\": " + JsonText(ready.myCommonName) +
                                ", \"myCertId\": " + std::to_string(ready.myCertId) +
                                ", \"mMaxUdpSendSize\": " + std::to_string(size) +
                                ", \"mRequestAck\": " + (requestAck ? "true" : "false") + "}";
    // A result no longer than the header has no body, which is taken as a failed signing. Nothing
    // is sent then, and the record tells a test why the answer is missing.
    if (b.GetTotalSize() <= Binary::kHeaderSize) {
        Record("\"event\": \"signing failed\", " + members);
        return;
    }
    // Block and sync mark go out in one datagram, the same form HandleDatagram expects of incoming
    // frames. The mark is not counted in the block's own length.
    std::vector<unsigned char> datagram(b.GetData(), b.GetData() + b.GetTotalSize());
    datagram.insert(datagram.end(), EncapsulatedBinary::syncPattern.begin(), EncapsulatedBinary::syncPattern.end());
    const ssize_t sent = SendFrom(fd, datagram.data(), datagram.size(), to, length, local);
    Record("\"event\": \"sent\", " + members + ", \"size\": " + std::to_string(datagram.size()) +
           ", \"ok\": " + (sent == static_cast<ssize_t>(datagram.size()) ? "true" : "false"));
}
