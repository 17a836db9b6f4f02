/*
 * Runs the relay double as a child process and lets a test look through its records, which are
 * searched as plain text without parsing the JSON.
 */
#include "RelayDouble.h"

namespace testsupport {

// With port 443 and both UDP arguments 0, the child gets UDP port 443 and new UDP port 444.
RelayDouble::RelayDouble(const std::string& pkiDir, const NetNs& ns, int port, int udpPort, int newUdpPort)
    : mPort(port),
      mUdpPort(udpPort != 0 ? udpPort : port),
      mNewUdpPort(newUdpPort != 0 ? newUdpPort : port + 1),
      mProcess("relay double", std::string(TAV_TESTBED_DIR) + "/relay/run",
               {"--pki", pkiDir, "--ns", ns.Name(), "--port", std::to_string(mPort), "--udp-port",
                std::to_string(mUdpPort), "--new-udp-port", std::to_string(mNewUdpPort), "--bin", TAV_RELAY_DOUBLE}) {}

// The key ends in a comma, so the event must be followed by another member in its line. An empty
// `with` lets every line of the event through.
std::vector<std::string> RelayDouble::Events(const std::string& event, const std::vector<std::string>& with) const {
    std::vector<std::string> out;
    const std::string key = "\"event\": " + JsonQuoted(event) + ",";
    for (const auto& l : NonEmptyLines(Records())) {
        if (l.find(key) == std::string::npos) continue;
        bool all = true;
        for (const auto& w : with) all = all && l.find(w) != std::string::npos;
        if (all) out.push_back(l);
    }
    return out;
}

bool RelayDouble::WaitForEvents(const std::string& event, const std::vector<std::string>& with, size_t count,
                                int ms) const {
    // Reads the records afresh at each check, so lines written before the call count too.
    return WaitFor([&] { return Events(event, with).size() >= count; }, ms);
}

}  // namespace testsupport
