#pragma once
// A wait on a list of descriptors (a poll over them) that reports which became readable or
// writable and which are in error. It keeps its own copy of the list. One object is used by one
// thread at a time; it owns none of the descriptors.

#include <set>
#include <vector>

class SelectFd {
public:
    explicit SelectFd(std::vector<int> const& fds);
    virtual ~SelectFd();

    // Empties the sets, waits at most ms milliseconds for input or priority data on any
    // descriptor, then puts the ready descriptors into readable and those with an error, a
    // hang-up or an invalid descriptor into failed (a descriptor may be in both). 0 when the
    // wait ended (also on a time-out, with both sets empty), -1 when the wait itself failed.
    // With no descriptors it sleeps ms and answers 0.
    int WaitOnRead(std::set<int>& readable, std::set<int>& failed, int ms);
    // The same for writability.
    int WaitOnWrite(std::set<int>& writable, std::set<int>& failed, int ms);
    // The general form of both.
    int Wait(std::set<int>& readable, std::set<int>& writable, std::set<int>& failed, int ms,
             bool forRead, bool forWrite);

private:
    std::vector<int> mFds;
};
