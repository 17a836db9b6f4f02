#pragma once
// One connection of the connect-server double: a server secure link that records every message
// it receives (with the bytes of its block as they arrived), answers ClientConnect with the
// scripted ClientConnectAck and keep-alives as the script says, and sends what a command asks.
// Test code only.
//
// Each link reads on a thread of its own, which waits on the link's descriptor itself: a message
// to relay is read, checked and forwarded by the thread the kernel wakes, not handed from a
// poller to a worker. What it records of a read ("bytes") is written after the pass that read
// it has handled and forwarded its messages, before any later record of the link.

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
    bool ThreadPreStart() override;
    void ThreadIterate() override;

    // Sends a packed block over TCP and records it as "sent"; false when the link cannot send.
    bool Push(const Binary& block, const std::string& what);
    // The scripted ClientConnectAck.
    bool SendScriptedAck();

private:
    using Block = std::vector<unsigned char>;
    Block NextBlock();
    void RecordReceived(const BaseMessage& m, bool overTcp, bool encapsulated, const std::string& hex);
    std::string ReceivedRecord(const BaseMessage& m, bool overTcp, bool encapsulated, const std::string& hex);
    // Writes the "bytes" records kept back so far.
    void WriteHeldBytes();

    DoubleServer& mServer;  // lives as long as the process
    std::mutex mBlocksMutex;
    std::vector<unsigned char> mStream;  // bytes of a block not yet whole
    std::deque<Block> mBlocks;           // whole blocks not yet handled
    // "bytes" records of the current pass (time of the read, members), written at its end.
    std::mutex mHeldBytesMutex;
    std::vector<std::pair<long long, std::string>> mHeldBytes;
    bool mConnected = false;
    bool mClosedRecorded = false;
    bool mRefusedRecorded = false;
    std::mutex mCloseMutex;
};
