#pragma once
// One connection of the connect-server double: a server secure link that records every message
// it receives (with the bytes of its block as they arrived), answers ClientConnect with the
// scripted ClientConnectAck and keep-alives as the script says, and sends what a command asks.
// Test code only.

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "SslSocket.h"

class DoubleServer;

class DoubleLink : public SslSocket {
public:
    explicit DoubleLink(DoubleServer& server);
    std::string GetMyClassName() const override { return "DoubleLink"; }

    void HandleMessage(BaseMessage* m, bool overTcp) override;
    void HandleDecryptedMessage(BaseMessage* m, bool overTcp) override;
    int ReadTcp(unsigned char* buf, int len, int flags) override;
    bool HandleBadMessageBinary(Binary& block) override;
    bool ServerConnectionFormed() override;
    void ServerHandshakeComplete() override;
    void ConnectionFailed() override;
    void CloseSocket() override;

    // Sends a packed block over TCP and records it as "sent"; false when the link cannot send.
    bool Push(const Binary& block, const std::string& what);
    // The scripted ClientConnectAck.
    bool SendScriptedAck();

private:
    std::string NextBlockHex();
    void RecordReceived(const BaseMessage& m, bool overTcp, bool encapsulated, const std::string& hex);
    std::string ReceivedRecord(const BaseMessage& m, bool overTcp, bool encapsulated, const std::string& hex);

    DoubleServer& mServer;  // lives as long as the process
    std::mutex mBlocksMutex;
    std::vector<unsigned char> mStream;  // bytes of a block not yet whole
    std::deque<std::string> mBlocks;     // whole blocks not yet handled, as hex
    bool mConnected = false;
    bool mClosedRecorded = false;
    bool mRefusedRecorded = false;
    std::mutex mCloseMutex;
};
