/*
 * Runs a child process that plays a STUN service inside a network namespace, and answers questions
 * about its traffic by filtering the lines of its messages.jsonl.
 */
#include "StunDouble.h"

namespace testsupport {

namespace {
std::vector<std::string> Args(const NetNs& ns, const std::vector<std::string>& addresses, const std::vector<int>& ports) {
    std::vector<std::string> args = {"--ns", ns.Name(), "--bin", TAV_STUN_DOUBLE};
    for (const auto& a : addresses) args.insert(args.end(), {"--address", a});
    for (const int p : ports) args.insert(args.end(), {"--port", std::to_string(p)});
    return args;
}
}  // namespace

StunDouble::StunDouble(const NetNs& ns, const std::vector<std::string>& addresses, const std::vector<int>& ports)
    : mProcess("STUN double", std::string(TAV_TESTBED_DIR) + "/stun/run", Args(ns, addresses, ports)) {}

std::vector<std::string> StunDouble::Events(const std::string& event, const std::vector<std::string>& with) const {
    std::vector<std::string> out;
    // The match is on raw text, so this must keep the spacing the server writes: `"event":
    // "sent"`, with one space after the colon.
    const std::string key = "\"event\": " + JsonQuoted(event);
    for (const auto& l : NonEmptyLines(mProcess.Read("messages.jsonl"))) {
        if (l.find(key) == std::string::npos) continue;
        bool all = true;
        // With an empty `with` this stays true, so the event alone decides.
        for (const auto& w : with) all = all && l.find(w) != std::string::npos;
        if (all) out.push_back(l);
    }
    return out;
}

}  // namespace testsupport
