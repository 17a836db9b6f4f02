// The UDP-enabled listener's receive hook without a port: each datagram is decoded on its own,
// so a block split over two datagrams (from one sender or from two) is dropped, never joined.

#include "LinkTestSupport.h"

#include "EchoRequest.h"
#include "EncapsulatedBinary.h"
#include "UdpEnabledListener.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <memory>
#include <vector>

namespace {

class RecordingListener : public UdpEnabledListener {
public:
    RecordingListener() : UdpEnabledListener(0, 0) {}
    Socket* GetNewHandler() override { return nullptr; }
    void HandleUdpMessage(const BaseMessage* m, const sockaddr* from) override {
        types.push_back(static_cast<int>(m->GetType()));
        UdpEnabledListener::HandleUdpMessage(m, from);
    }
    using UdpEnabledListener::HandleUdpMessage;
    std::vector<int> types;
};

sockaddr_in From(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(0xc6120001);
    return a;
}

TEST(UdpEnabledListenerTest, EachDatagramIsDecodedOnItsOwn) {
    linktest::RegisterLinkMessages();
    // Never started: no thread holds it.
    auto listener = std::make_unique<RecordingListener>();
    Binary b;
    EchoRequest().Pack(b);
    const EncapsulatedBinary frame(b);
    const auto* bytes = reinterpret_cast<const char*>(frame.GetData() + Binary::kHeaderSize);
    const size_t size = frame.GetDataSize();
    const size_t half = size / 2;
    const sockaddr_in x = From(4000);
    const sockaddr_in y = From(4001);
    auto send = [&](const char* p, size_t n, const sockaddr_in& from) {
        listener->HandleUdpMessage(p, n, reinterpret_cast<const sockaddr*>(&from));
    };
    // Halves from one sender, halves from two senders, an empty datagram, garbage.
    send(bytes, half, x);
    send(bytes + half, size - half, x);
    send(bytes, half, x);
    send(bytes + half, size - half, y);
    send(bytes, 0, x);
    send("\x09\x00\x00\x00\x00\x00\x0b\x00\x01", 9, x);
    EXPECT_TRUE(listener->types.empty());
    // A whole frame is taken at once.
    send(bytes, size, y);
    EXPECT_EQ(listener->types, std::vector<int>{mtype::EchoRequest});
}

}  // namespace
