#pragma once
// The connect-server double (testbed/connect-server/run) as a child process of a test, in a
// network namespace of the test's own. Test code only.
//
// Start it on the thread that lives as long as the test process (the main thread, or a suite's
// set-up): the double ends when the thread that started it ends, so a killed test leaves no
// server behind, and it removes its state folder as it ends.

#include "DoubleProcess.h"
#include "TestSupport.h"

#include <sys/types.h>

#include <string>
#include <vector>

class BaseMessage;

namespace testsupport {

class ConnectServerDouble {
public:
    // Starts the double in ns on port with the test PKI in pkiDir (testbed/pki/make-pki) and waits
    // until it listens and reads commands. Throws std::runtime_error when it does not come up.
    ConnectServerDouble(const std::string& pkiDir, const NetNs& ns, int port = 443);
    // The destructor stops the double (SIGTERM, then SIGKILL) and removes its state folder.
    ConnectServerDouble(const ConnectServerDouble&) = delete;
    ConnectServerDouble& operator=(const ConnectServerDouble&) = delete;

    pid_t Pid() const { return mProcess.Pid(); }
    const std::string& StateDir() const { return mProcess.StateDir(); }

    // Replaces the script (control.json) with this JSON object; the next login or keep-alive
    // reads it. Members (all optional): "answerLogin", "answerKeepAlives" (true), and "ack" with
    // "sender" (the double's name), "code" (0), "source" (the client's address as seen),
    // "reconnect" {"address", "port", "protocol", "host"}, "ttl" (3600), "blocked" (false),
    // "names" (the client's own name).
    void SetControl(const std::string& json) const;

    // Carries out a command on the link of peer (empty: the newest link) and returns its result
    // ("ok", "no such peer", "send failed", ...), or "no answer" when the double gave none.
    std::string Command(const std::string& command, const std::string& peer = "",
                        const std::string& extraMembers = "") const;
    // SslCommand 1 (disconnect) to the client.
    std::string Disconnect(const std::string& peer = "") const;
    // The scripted ClientConnectAck, unasked.
    std::string SendAck(const std::string& peer = "") const;
    // A message packed by the test: its bytes after the block header (type first). With sign,
    // the bytes are a signed message's unsigned form (its PackMessage: header, reserved word,
    // fields), which the double wraps in the signed envelope with its own certificate.
    std::string Push(const std::vector<unsigned char>& payload, const std::string& what,
                     const std::string& peer = "", bool sign = false) const;
    // The same for a message the test built: the bytes its Pack writes after the block header.
    std::string Push(const BaseMessage& message, const std::string& what, const std::string& peer = "") const;

    // The records: one JSON object a line.
    std::string Messages() const;
    std::string Connections() const;
    // The record lines of the messages of a type received (from peer, when given).
    std::vector<std::string> Received(int type, const std::string& peer = "") const;
    // Waits until a message of the type has been received (from peer, when given).
    bool WaitForReceived(int type, const std::string& peer, int ms) const;

private:
    DoubleProcess mProcess;
};

}  // namespace testsupport
