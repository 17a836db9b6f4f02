#include "TestUdpSocket.h"

#include "Binary.h"
#include "SendBack.h"

std::atomic<uint64_t> TestUdpSocket::mBytesReceived{0};

TestUdpSocket::TestUdpSocket(uint16_t& port, bool useThreadPool, int family) : UdpSocket(port, useThreadPool, family) {}

TestUdpSocket::~TestUdpSocket() = default;

std::string TestUdpSocket::GetMyClassName() const { return "TestUdpSocket"; }

void TestUdpSocket::HandleRaw(Binary& datagram, const IpDestination& from) {
    mBytesReceived += datagram.GetDataSize();
    if (mAnswered.exchange(true))
        return;
    // The thread holds its own reference of the socket and ends when sending fails.
    auto* sender = new SendBack(*this, from);
    sender->Start();
}
