// The TCP side of the message socket: the input is cut into chunks (each led by a one-byte
// length) that arrive one after the other on the socket's stream descriptor; after each chunk
// the socket reads and hands out whole blocks as it does for a peer.
//
// Invariant: every message handed out is whole (a block of at least 12 bytes), there are never
// more of them than the bytes allow, and a peer whose bytes cannot be framed loses the link
// rather than the reader running past them.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "BaseMessage.h"
#include "Disconnect.h"
#include "FuzzSupport.h"
#include "KeepAlive.h"
#include "NullMsg.h"
#include "Socket.h"
#include "StringMessage.h"

namespace {

// Counts what it is handed; a lost link only marks it, so that nothing leaves this input.
class FuzzSocket : public Socket {
public:
    FuzzSocket() : Socket(false) {}
    void HandleMessage(BaseMessage* msg, bool) override {
        if (msg == nullptr) std::abort();
        ++messages;
        delete msg;
    }
    void HandleRaw(const char*, int, bool) override {}
    void SocketLost() override { lost = true; }
    size_t messages = 0;
    bool lost = false;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QuietLogs();
    NullMsg::inited = BaseMessage::RegisterFactory(mtype::NullMsg, &NullMsg::CreateAndUnPack);
    KeepAlive::inited = BaseMessage::RegisterFactory(mtype::KeepAlive, &KeepAlive::CreateAndUnPack);
    Disconnect::inited = BaseMessage::RegisterFactory(mtype::Disconnect, &Disconnect::CreateAndUnPack);
    StringMessage::inited = BaseMessage::RegisterFactory(mtype::StringMessage, &StringMessage::CreateAndUnPack);
    BaseMessage::inited = BaseMessage::RegisterFactory(0, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    FuzzSocket s;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(0xC6120001);  // 198.18.0.1
    if (!s.SetTcpSocket(fds[0], reinterpret_cast<sockaddr*>(&peer))) std::abort();
    size_t pos = 0;
    size_t fed = 0;
    while (pos < size && s.GetTcpFd() != -1) {
        size_t n = data[pos++] * 8u + 1;
        if (n > size - pos) n = size - pos;
        if (::send(fds[1], data + pos, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
        pos += n;
        fed += n;
        s.ReadMessage(1, Socket::kSideTcp, true, false);
    }
    if (s.messages > fed / 12) std::abort();
    ::close(fds[1]);
    return 0;
}
