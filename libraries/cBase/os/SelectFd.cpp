/*
 * Turns a list of descriptors into one poll call and sorts the answer into sets. WaitOnRead and
 * WaitOnWrite both go through Wait with a throwaway set for the direction not asked for. The poll
 * array is built afresh for each wait, so nothing carries over from one call to the next.
 */
#include "SelectFd.h"

#include <poll.h>

#include "BaseThread.h"
#include "OsUtils.h"

SelectFd::SelectFd(std::vector<int> const& fds) : mFds(fds) {}

SelectFd::~SelectFd() = default;

int SelectFd::WaitOnRead(std::set<int>& readable, std::set<int>& failed, int ms) {
    std::set<int> writable;
    return Wait(readable, writable, failed, ms, true, false);
}

int SelectFd::WaitOnWrite(std::set<int>& writable, std::set<int>& failed, int ms) {
    std::set<int> readable;
    return Wait(readable, writable, failed, ms, false, true);
}

int SelectFd::Wait(std::set<int>& readable, std::set<int>& writable, std::set<int>& failed, int ms,
                   bool forRead, bool forWrite) {
    readable.clear();
    writable.clear();
    failed.clear();
    if (mFds.empty()) {
        // A negative ms would be a huge number once cast to unsigned, so only a positive time
        // sleeps.
        if (ms > 0) BaseThread::ThreadSleep(static_cast<unsigned int>(ms));
        return 0;
    }
    short events = 0;
    if (forRead) events |= POLLIN | POLLPRI;
    if (forWrite) events |= POLLOUT;
    std::vector<pollfd> fds;
    fds.reserve(mFds.size());
    for (int fd : mFds) fds.push_back(pollfd{fd, events, 0});
    int reported = OsUtils::Poll(fds.data(), static_cast<unsigned int>(fds.size()), ms);
    if (reported < 0) return -1;
    // poll reports these three whether asked for or not, which is why events above does not name
    // them.
    constexpr short kFailure = POLLERR | POLLHUP | POLLNVAL;
    for (const pollfd& p : fds) {
        // reported is the number of descriptors with an event, so the loop can stop once that many
        // have been seen.
        if (reported <= 0) break;
        if (p.revents == 0) continue;
        --reported;
        if (p.revents & POLLIN) readable.insert(p.fd);
        if (p.revents & POLLOUT) {
            writable.insert(p.fd);
            if (p.revents & kFailure) failed.insert(p.fd);
        } else if (p.revents & kFailure) {
            failed.insert(p.fd);
        }
    }
    return 0;
}
