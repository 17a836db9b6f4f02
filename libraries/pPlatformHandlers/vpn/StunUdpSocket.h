#pragma once
// The NAT tester's UDP socket: sends binding requests (StunBind) and records one
// NatTester::TestResult per request in the result map its owner hands it; fills in the public
// endpoint a matching reply (StunReply) reports, and follows a reply's alternate port with a
// request of its own. It reflects binding requests that reach it, and answers the configured
// health probe ("NagiosRequest") with the worker pool's state.
//
// Runs its own receive thread; sends run on the owner's thread. mMutex before the results mutex
// before the send list's mutex. The owner detaches the socket (Detach) before letting it go;
// from then on binding requests are not sent and replies are ignored.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Condition.h"
#include "IPAddr.h"
#include "IpDestination.h"
#include "Mutex.h"
#include "NatTester.h"
#include "StunBind.h"
#include "UdpSocket.h"

class BaseMessage;
class StunReply;

class StunUdpSocket : public UdpSocket {
public:
    static constexpr uint32_t kMaxMessageSize = 1452;
    // The health probe: at most this many bytes.
    static constexpr uint32_t kMaxProbeLength = 100;
    // A sized request is answered only up to this datagram size.
    static constexpr uint32_t kMaxSizedAnswer = 1500;

    // One sent request that may have to be sent again; holds a counted reference to the socket.
    class SendInfo {
    public:
        SendInfo();
        SendInfo(StunUdpSocket* socket, const StunBind& bind, const IpDestination& destination);
        SendInfo(const SendInfo& other);
        SendInfo& operator=(const SendInfo& other);
        virtual ~SendInfo();

        StunUdpSocket* socket = nullptr;
        StunBind bind;
        IpDestination destination;
    };

    StunUdpSocket(std::map<uint32_t, NatTester::TestResult>& results, Mutex& resultsMutex, uint16_t& port,
                  bool poolFlag, int family);
    ~StunUdpSocket() override;

    std::string GetMyClassName() const override;
    void SocketLost() override;
    bool CheckNagios(const char* data, uint32_t length, const IpDestination& source) override;
    void HandleRaw(Binary& block, const IpDestination& source) override;

    void Init();
    bool SendMessage(const BaseMessage& message, const IpDestination& destination);
    bool SendMessage(const BaseMessage& message, const IpDestination& destination, Condition*& condition);
    void HandleMessage(const BaseMessage* message, const IpDestination& source);
    void HandleStunBind(const StunBind* request, const IpDestination& source);
    void HandleStunReply(const StunReply* reply, const IpDestination& source);
    void PutMessageVector(std::vector<SendInfo>* list, Mutex* listMutex);
    // Clears both result pointers: nothing is recorded any more.
    void Detach();

    Condition mCondition;

private:
    std::map<uint32_t, NatTester::TestResult>* mResults;
    Mutex* mResultsMutex;
    Mutex mMutex;
    Mutex* mSendInfosMutex = nullptr;
    std::vector<SendInfo>* mSendInfos = nullptr;
    // The size of the datagram being handled (receive thread only).
    uint32_t mReceivedLength = 0;
};
