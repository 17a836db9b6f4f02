/*
 * Receives datagrams on the listener's UDP port, decodes each into a message and acts on two
 * types: an echo request is answered at once, and a UdpConnect claims the waiting link whose
 * cookie pair it names. The claimed link goes to HandUdpPathTo, which tries to give it a connected
 * socket and otherwise falls back to RelayUdpPathTo. One reference travels with the link:
 * AddSocketToMap takes it, and whoever removes the entry from socketMap must release it exactly
 * once. Links that are never claimed are swept out at the start of each listener turn.
 */
#include "UdpEnabledListener.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "BaseMessage.h"
#include "BaseOsUtils.h"
#include "BaseThread.h"
#include "EchoReply.h"
#include "EncapsulatedBinary.h"
#include "IpDestination.h"
#include "Log.h"
#include "MutexLocker.h"
#include "Socket.h"
#include "UdpConnect.h"
#include "UdpLocalAddress.h"

// Never destroyed: links may leave the map while the process exits.
std::map<UdpEnabledListener::ConnectionId, UdpEnabledListener::SocketEntry>& UdpEnabledListener::socketMap =
    *new std::map<UdpEnabledListener::ConnectionId, UdpEnabledListener::SocketEntry>();
Mutex& UdpEnabledListener::socketMapMutex = *new Mutex();

UdpEnabledListener::UdpEnabledListener(uint16_t tcpPort, uint16_t udpPort) : SocketListener(tcpPort, udpPort) {}

// The map is static, so this drops the waiting links of all listeners in the process, not just
// those of this one.
UdpEnabledListener::~UdpEnabledListener() {
    MutexLocker lock(&socketMapMutex);
    for (auto& [id, entry] : socketMap) BaseThread::ReleaseInstance(entry.socket, "UdpEnabledListener");
    socketMap.clear();
}

std::string UdpEnabledListener::GetMyClassName() const { return "UdpEnabledListener"; }

void UdpEnabledListener::ThreadIterate() {
    // Age is checked once per turn, so an entry can outlive the limit by up to the length of a
    // turn.
    RemoveStaleMapEntries(mMaxAgeSeconds);
    SocketListener::ThreadIterate();
}

void UdpEnabledListener::AddSocketToMap(unsigned cookieA, unsigned cookieB, Socket* s) {
    if (s == nullptr) return;
    // The reference is taken before the pointer enters the map, so no other thread can find an
    // entry without one. If the same socket is registered again under the same pair, the new
    // reference is added before the old one is released and the count never dips.
    s->GetInstance();
    Socket* replaced = nullptr;
    {
        MutexLocker lock(&socketMapMutex);
        // For a new pair, operator[] creates an entry with a null socket, so replaced stays null
        // and nothing is released below.
        SocketEntry& entry = socketMap[{cookieA, cookieB}];
        replaced = entry.socket;
        entry.registered = TimeClass(0LL);
        entry.socket = s;
    }
    // The entry it replaced held a reference too.
    if (replaced != nullptr) BaseThread::ReleaseInstance(replaced, "UdpEnabledListener::AddSocketToMap");
}

void UdpEnabledListener::RemoveStaleMapEntries(unsigned maxAgeSeconds) {
    MutexLocker lock(&socketMapMutex);
    for (auto it = socketMap.begin(); it != socketMap.end();) {
        // The comparison is strict: with a limit of 30, an entry aged 30 seconds stays and one
        // aged 31 goes.
        if (it->second.registered.GetElapsedSeconds() > static_cast<long long>(maxAgeSeconds)) {
            // Logged before the release, because reading the reference count needs the object to
            // be alive still.
            logger.Write(Log::ERR, "UdpEnabledSocket::RemoveStaleMapEntries releasing socket: %p refCount: %d\n",
                         static_cast<void*>(it->second.socket), it->second.socket->GetRefCount());
            BaseThread::ReleaseInstance(it->second.socket, "UdpEnabledListener::RemoveStaleMapEntries");
            // erase returns the next valid iterator; incrementing the erased one would be
            // undefined behaviour.
            it = socketMap.erase(it);
        } else {
            ++it;
        }
    }
}

size_t UdpEnabledListener::MapSize() {
    MutexLocker lock(&socketMapMutex);
    return socketMap.size();
}

void UdpEnabledListener::HandleUdpMessage(const char* data, size_t length, const sockaddr* from) {
    if (data == nullptr || length == 0 || from == nullptr) return;
    EncapsulatedBinary buffer;
    buffer.WriteBytes(reinterpret_cast<const unsigned char*>(data), static_cast<unsigned int>(length), false);
    // An incomplete frame is dropped without a log line, and so is a block with an error; only a
    // complete block that does not decode into a message is logged.
    if (!buffer.HasFullBinary(kMaxUdpBlock)) return;
    Binary block;
    buffer.ExtractBinary(block);
    if (block.GetError()) return;
    // The message lives until the handler returns, so the handler must not keep the pointer.
    std::unique_ptr<BaseMessage> m(BaseMessage::CreateAndUnPack(block));
    if (!m) {
        logger.Write(Log::ERR, "HandleUdpMessage null message on CreateAndUnPack");
        return;
    }
    HandleUdpMessage(m.get(), from);
}

void UdpEnabledListener::HandleUdpMessage(const BaseMessage* m, const sockaddr* from) {
    if (m == nullptr || from == nullptr) return;
    switch (static_cast<int>(m->GetType())) {
        case mtype::EchoRequest:
            SendUdpMessage(EchoReply(), tav::IPAddr(from), BaseOsUtils::GetSockaddrPort(*from));
            break;
        case mtype::UdpConnect: {
            const auto* c = static_cast<const UdpConnect*>(m);
            Socket* link = nullptr;
            {
                MutexLocker lock(&socketMapMutex);
                // The pair is ordered: a link registered with AddSocketToMap(5, 9, s) is found by
                // yourCookie 5 and myCookie 9, not the other way round.
                auto it = socketMap.find({c->yourCookie, c->myCookie});
                if (it == socketMap.end()) {
                    logger.Write(Log::ERR, "SocketMap entry not found.");
                    return;
                }
                link = it->second.socket;
                // Erasing without a release moves the map's reference to link, which HandUdpPathTo
                // must then give up on every path. It also means that a repeated UdpConnect with
                // the same pair finds no entry.
                socketMap.erase(it);
            }
            // Called after the lock's scope has ended, so that link threads can register while
            // sockets are being opened.
            HandUdpPathTo(link, from);
            break;
        }
        default:
            break;
    }
}

void UdpEnabledListener::HandUdpPathTo(Socket* link, const sockaddr* from) {
    const IpDestination sender(from, IpDestination::kProtocolUdp, "");
    // The link's own socket on the listener's port, connected to the peer: the kernel hands it
    // the peer's datagrams and its replies leave from the address and port the peer sent to, as
    // the relay through loopback did, without this thread in the middle of every datagram.
    // Bound to the address the peer sent to: a socket on the wildcard address would lose to a
    // listener bound to that address.
    const tav::IPAddr local = UdpReplySource(sender);
    // Preset so that the log line below reports a sensible reason when no open is attempted, for
    // an invalid local address or a UDP port of 0.
    errno = EADDRNOTAVAIL;
    const int fd = local.IsValid() && mUdpPort != 0
                       ? udplocal::OpenConnectedOnPort(local, mUdpPort, from, BaseOsUtils::GetSockaddrLen(*from))
                       : -1;
    if (fd != -1) {
        // If the link refuses the socket, that is only logged; relaying is tried only when no
        // socket could be opened. The reference is released either way.
        if (!link->UseUdpSocketOnListenerPort(fd, sender))
            logger.Write(Log::ERR, "UdpEnabledListener::HandleUdpMessage: the link did not take its UDP socket");
        BaseThread::ReleaseInstance(link, "UdpEnabledListener::HandleUdpMessage");
        return;
    }
    logger.Write(Log::INFO, "UdpEnabledListener::HandleUdpMessage: no socket of its own on port %d (%s), relaying",
                 static_cast<int>(mUdpPort), std::strerror(errno));
    // The reference goes along with the call, so it must not be released here as well.
    RelayUdpPathTo(link, from);
}

void UdpEnabledListener::RelayUdpPathTo(Socket* link, const sockaddr* from) {
    uint16_t port = 0;
    if (!Socket::GetNewPort(port)) {
        BaseThread::ReleaseInstance(link, "UdpEnabledListener::HandleUdpMessage");
        return;
    }
    tav::IPAddr loopback;
    loopback.Put(from->sa_family == AF_INET ? "127.0.0.1" : "::1");
    const IpDestination sender(from, IpDestination::kProtocolUdp, "");
    // The relay entry is added only once the link's socket is open, so datagrams are not directed
    // to a port nobody reads. A port taken by GetNewPort is given back only if the open fails.
    if (link->OpenUdpSocket(port, &loopback, mUdpPort, true)) {
        link->PutUdpDestination(sender);
        SocketListener::AddUdpDestination(sender, IpDestination(loopback, port, IpDestination::kProtocolUdp, ""));
    } else {
        Socket::ReleasePort(port);
    }
    BaseThread::ReleaseInstance(link, "UdpEnabledListener::HandleUdpMessage");
}

void UdpEnabledListener::SendUdpMessage(const BaseMessage& m, const tav::IPAddr& to, unsigned short port) {
    Binary b;
    m.Pack(b);
    EncapsulatedBinary frame(b);
    // The address is freed with std::free rather than delete, and the unique_ptr does so on every
    // return.
    std::unique_ptr<sockaddr, decltype(&std::free)> address(to.MakeSockaddr(port), &std::free);
    if (!address) return;
    // mSendMutex is held through the send, mListenFdsMutex only while the descriptor is picked.
    // Other code that needs both should take them in this order to avoid a deadlock.
    MutexLocker sendLock(&mSendMutex);
    int fd = -1;
    {
        MutexLocker lock(&mListenFdsMutex);
        if (!mUdpListenFds.empty()) fd = mUdpListenFds.front();
    }
    if (fd == -1) return;
    // From the address the peer sent its request to, so that a peer that dialled that address
    // takes the answer.
    const tav::IPAddr source = UdpReplySource(IpDestination(to, port, IpDestination::kProtocolUdp, ""));
    // Sending starts kHeaderSize bytes into the buffer, so the buffer's own leading header does
    // not go on the wire.
    udplocal::SendFromAddress(fd, frame.GetData() + Binary::kHeaderSize, frame.GetDataSize(), address.get(),
                              BaseOsUtils::GetSockaddrLen(*address), source);
}
