#pragma once
// A service double of the test bed (its `run` script, e.g. testbed/connect-server/run) as a child
// process of a test, with a temporary state folder. Test code only.
//
// Start it on the thread that lives as long as the test process (the main thread, or a suite's
// set-up): the double ends when the thread that started it ends, so a killed test leaves no
// server behind, and it removes its state folder as it ends.

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

class DoubleProcess {
public:
    // Runs `run args... --state STATE --temporary-state` and waits until STATE/ready exists.
    // Throws std::runtime_error("the <what> did not start") when it does not come up.
    DoubleProcess(const std::string& what, const std::string& run, const std::vector<std::string>& args);
    // Stops the double (SIGTERM, then SIGKILL) and removes its state folder.
    ~DoubleProcess();
    DoubleProcess(const DoubleProcess&) = delete;
    DoubleProcess& operator=(const DoubleProcess&) = delete;

    pid_t Pid() const { return mPid; }
    const std::string& StateDir() const { return mState; }
    // Replaces STATE/control.json with this text, atomically.
    void SetControl(const std::string& json) const;
    // STATE/<file>, empty when missing.
    std::string Read(const std::string& file) const;

private:
    std::string mState;
    pid_t mPid = -1;
};

// The non-empty lines of a text.
std::vector<std::string> NonEmptyLines(const std::string& text);
// A JSON string of a text (quotes and backslashes escaped).
std::string JsonQuoted(const std::string& s);

}  // namespace testsupport
