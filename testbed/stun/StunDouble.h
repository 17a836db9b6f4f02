#pragma once
// The STUN double (testbed/stun/run) as a child process of a test, in a network namespace of the
// test's own. Test code only. Start it on a thread that lives as long as the test (see
// DoubleProcess.h).

#include <string>
#include <vector>

#include "DoubleProcess.h"
#include "TestSupport.h"

namespace testsupport {

class StunDouble {
public:
    // Answers on every (address, port) pair. Throws std::runtime_error when it does not come up.
    StunDouble(const NetNs& ns, const std::vector<std::string>& addresses, const std::vector<int>& ports);

    // Replaces the script (control.json): {"altPort": false} (true: answers name the other port).
    void SetControl(const std::string& json) const { mProcess.SetControl(json); }
    // The record lines (messages.jsonl) of an event ("received", "sent", "refused",
    // "undecodable") containing every one of `with`.
    std::vector<std::string> Events(const std::string& event, const std::vector<std::string>& with = {}) const;

private:
    DoubleProcess mProcess;
};

}  // namespace testsupport
