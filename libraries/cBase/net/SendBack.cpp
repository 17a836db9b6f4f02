/*
 * Each pass sends one shared buffer of 'T' bytes and then sleeps; a failed send stops the loop
 * instead, and the destructor gives back the socket reference.
 */
#include "SendBack.h"

#include <vector>

#include "UdpSocket.h"

SendBack::SendBack(UdpSocket& socket, const IpDestination& to) : mSocket(&socket), mTo(to) {
    mSocket->GetInstance();
}

SendBack::~SendBack() { BaseThread::ReleaseInstance(mSocket, "SendBack"); }

std::string SendBack::GetMyClassName() const { return "SendBack"; }

void SendBack::ThreadIterate() {
    static const std::vector<char> data(kDatagramSize, 'T');
    if (!mSocket->SendRaw(data.data(), data.size(), mTo)) {
        StopNextLoop(false);
        return;
    }
    ThreadSleep(kIntervalMs);
}
