#pragma once
// Tells cheaply whether anything on a few paths may have changed, for callers that keep what
// they read through those paths (a parse, a verdict, an open file) and must see every change at
// their next use. Part of the safe path facility: it never opens, reads or follows anything
// itself; it only says when the caller must go through UserTree again.
//
// Contract:
// - Arm(paths) watches (inotify) each path and every folder above it up to "/". What counts as
//   a change: a name on the way created, removed, renamed or replaced, or its owner, mode or
//   link count changed; the watched file or folder itself renamed or removed; and, when the
//   contents are watched, any write to the file or to any file in the folder (entries made,
//   removed, renamed, written or changed in owner or mode). Events of other names in the folders
//   above are no change.
// - Arm fails (and the watch stays unarmed) when a component of a path is a symbolic link or a
//   folder on the way is missing; the last component of a path may be missing when its contents
//   are not watched (its creation is then a change).
// - State() is 0 while the watch is not armed; once armed it is a number that no other arming of
//   any watch in the process ever gives, and it stays the same until a change is seen: then the
//   watch disarms itself and State() answers 0 until the caller arms it again. A caller that
//   arms, then reads through the paths, then takes State() and finds it non-zero has read a state
//   that stays current for as long as State() answers the same number: any change after the
//   arming is seen at the next State().
// - Changes made where the kernel does not report them to inotify (another mount of the same
//   files that this namespace does not see through, a lower layer of an overlay changed beneath
//   it) are not seen.
// - Threads: any; one process-wide inotify descriptor and lock serve every watch. Nothing here
//   writes to a log (the log writer itself uses it).

#include <cstdint>
#include <string>
#include <vector>

class PathWatch {
public:
    struct Target {
        std::string path;      // absolute
        bool contents = true;  // a write to the file (or to a file in the folder) is a change
    };

    PathWatch() = default;
    ~PathWatch();
    PathWatch(const PathWatch&) = delete;
    PathWatch& operator=(const PathWatch&) = delete;

    bool Arm(const std::vector<Target>& targets);
    uint64_t State();
    void Disarm();

    // How many times any watch was armed in this process, for tests.
    static unsigned long Armings();

private:
    friend struct PathWatchRegistry;
    uint64_t mState = 0;  // guarded by the registry's lock
    std::vector<int> mWds;
};
