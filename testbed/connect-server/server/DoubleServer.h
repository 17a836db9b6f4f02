#pragma once
// The connect-server double: listens with the platform's own secure link (a server SslSocket per
// connection, presenting the test PKI's connect-server certificate and requiring a client
// certificate of the platform), speaks the login protocol as a script in its state folder says,
// records what happens as JSON lines, and carries out commands that a test writes into its
// command FIFO. Test code only.
//
// State folder:
//   control.json      the script (see README.md; read again whenever the file has changed)
//   commands          a FIFO: one JSON command a line, carried out in order
//   commands.jsonl    the result of each command, with the command's "id"
//   connections.jsonl "connected", "bytes", "closed" and "refused" events
//   messages.jsonl    every message received ("received": type, name, sender, fields, bytes)
//                     and sent on the double's own account ("sent")
//   double.log        the platform code's log lines
//   ready             written once the double listens and reads commands
//   home/, keystore/  the double's own certificate and key stores
//
// Threads: each link's own thread handles its messages; the main thread reads commands. The
// record files are written under one mutex; the link list under another.

#include <sys/stat.h>

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "DoubleKit.h"

class BaseMessage;
class DoubleLink;
class DoubleListener;

class DoubleServer {
public:
    // What control.json asks for; every member has a default.
    struct Script {
        bool answerLogin = true;
        bool answerKeepAlives = true;
        std::string sender;        // empty: the double's own name
        int code = 0;
        std::string source;        // empty: the address the double sees
        std::string reconnectAddress;
        uint16_t reconnectPort = 0;
        uint8_t reconnectProtocol = 6;
        std::string reconnectHost;
        uint32_t ttl = 3600;
        bool blocked = false;
        bool namesGiven = false;   // false: the client's own name
        std::vector<std::string> names;
        // The answer to UpdateClientCache: an UpdateClientCacheAck packed by the test (its bytes
        // after the block header, as hex); empty: no answer.
        std::string cacheAck;
    };

    DoubleServer(const std::string& pkiDir, const std::string& stateDir, int port);
    ~DoubleServer();
    DoubleServer(const DoubleServer&) = delete;
    DoubleServer& operator=(const DoubleServer&) = delete;

    // Stores, factory, listener and command FIFO; false (reason on stderr) when any fails.
    bool Start();
    // Reads and carries out commands until the process ends.
    void RunCommands();

    // The script as control.json now says. The file is parsed again only when it is another
    // file or has changed (device, inode, size, modification or change time): a relay on the
    // road of a link's set-up neither opens nor parses it.
    Script ReadScript();
    // time < 0: now.
    void RecordConnection(const std::string& jsonMembers, long long time = -1);
    // time < 0: now.
    void RecordMessage(const std::string& jsonMembers, long long time = -1);
    doublekit::Records& Records() { return mRecords; }
    void AddLink(DoubleLink* link);
    // Relays a set-up message that came on `from` (the block as it arrived) to the link
    // of the name it is for: an InitiateConnection as ForwardInitiateConnection with the source
    // address the double saw, InitiateOK and WillRequestConnection(Ack) as they are, a
    // VpnConnectionError to its requester as it is. An
    // InitiateConnection for a name without a link is answered with VpnConnectionError.
    void Relay(DoubleLink& from, const BaseMessage& m, const std::vector<unsigned char>& bytes);
    // A login the double accepted: every other name it has relayed a set-up with gets a
    // VpnConnectionError code 2 (NameOffline) for the name that logged in, as its link with the
    // name was made with a session that has ended.
    void NoticeLogin(DoubleLink& link);

    const std::string& OwnName() const { return mName; }
    unsigned OwnCertId() const { return mCertId; }

private:
    void Append(const std::string& file, const std::string& jsonMembers);
    std::string Command(const std::string& line);
    DoubleLink* FindLink(const std::string& peer);

    std::string mPki;
    std::string mState;
    int mPort;
    std::string mName;
    unsigned mCertId;
    DoubleListener* mListener = nullptr;
    doublekit::Records mRecords{mState};
    std::mutex mScriptMutex;
    bool mScriptRead = false;   // mScript is what the file identified by mScriptStamp said
    bool mScriptFound = false;  // the file existed then
    struct stat mScriptStamp {};
    Script mScript;
    std::mutex mLinksMutex;
    std::vector<DoubleLink*> mLinks;
    std::mutex mPairsMutex;
    // The two names of every set-up the double relayed, in lower case, the smaller first.
    std::set<std::pair<std::string, std::string>> mPairs;
};
