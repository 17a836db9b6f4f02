#pragma once
// The answering thread of a TestUdpSocket: sends a kDatagramSize-byte test datagram to one
// destination every kIntervalMs until a send fails (the socket was closed) or it is stopped.
// It holds one reference of the socket for its whole life.

#include <cstdint>
#include <string>

#include "BaseThread.h"
#include "IpDestination.h"

class UdpSocket;

class SendBack : public BaseThread {
public:
    static constexpr unsigned int kDatagramSize = 1100;
    static constexpr unsigned int kIntervalMs = 20;

    SendBack(UdpSocket& socket, const IpDestination& to);
    ~SendBack() override;

    void ThreadIterate() override;
    std::string GetMyClassName() const override;  // "SendBack"

private:
    UdpSocket* mSocket;
    IpDestination mTo;
};
