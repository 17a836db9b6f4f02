#pragma once
// The relay double (testbed/relay/run) as a child process of a test, in a network namespace of
// the test's own. Test code only.
//
// Start it on the thread that lives as long as the test process (the main thread, or a suite's
// set-up): the double ends when the thread that started it ends, so a killed test leaves no
// server behind, and it removes its state folder as it ends.

#include "DoubleProcess.h"
#include "TestSupport.h"

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

class RelayDouble {
public:
    // Starts the double in ns with the test PKI in pkiDir (testbed/pki/make-pki): TCP on port,
    // UDP on udpPort (0: port) and newUdpPort (0: port + 1). Waits until it listens. Throws
    // std::runtime_error when it does not come up. The destructor stops it and removes its state.
    RelayDouble(const std::string& pkiDir, const NetNs& ns, int port = 443, int udpPort = 0, int newUdpPort = 0);

    pid_t Pid() const { return mProcess.Pid(); }
    const std::string& StateDir() const { return mProcess.StateDir(); }
    int Port() const { return mPort; }
    int UdpPort() const { return mUdpPort; }
    int NewUdpPort() const { return mNewUdpPort; }

    // Replaces the script (control.json), read at every message: members (all optional)
    // "offerNewUdpRelayPort" (true; false acts as an older relay: RelayAt's newUdpRelayPort 0),
    // "dropUdp" (false; true drops every datagram unanswered), "relayAddress" (the address RelayAt
    // names; empty: the address the connection reached the double at).
    void SetControl(const std::string& json) const { mProcess.SetControl(json); }

    // The records (messages.jsonl): one JSON object a line.
    std::string Records() const { return mProcess.Read("messages.jsonl"); }
    // The record lines of an event ("received", "sent", "forwarded", "dropped", "undecodable",
    // "connected", "spliced", "unmatched", "held", "closed") that contain every one of `with`.
    std::vector<std::string> Events(const std::string& event, const std::vector<std::string>& with = {}) const;
    // Waits until at least `count` such lines exist.
    bool WaitForEvents(const std::string& event, const std::vector<std::string>& with, size_t count, int ms) const;

private:
    int mPort;
    int mUdpPort;
    int mNewUdpPort;
    DoubleProcess mProcess;
};

}  // namespace testsupport
