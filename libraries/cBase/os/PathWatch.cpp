/*
 * Turns inotify events into a per-watch number that falls to 0 once something on the watched paths
 * has changed. One registry holds the descriptor, the lock and a map from kernel watch descriptors
 * to the watches interested in them. Arming registers the folders on the way and then the target.
 * No thread reads events in the background: they stay queued until Arm or State drains them under
 * the lock. Draining disarms the owners an event concerns, so a call on one watch can disarm
 * another.
 */
#include "PathWatch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>

namespace {

// A name on the way to a target: its creation, removal, renaming (either way) or a change of its
// owner, mode or link count.
constexpr uint32_t kNameEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB;
// A watched inode itself renamed, removed, changed in owner or mode, or gone from the watch.
constexpr uint32_t kSelfEvents = IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;
constexpr uint32_t kWriteEvents = IN_MODIFY | IN_CLOSE_WRITE;

// The owner pointer is not owning; it stays valid because a watch's destructor disarms it, which
// removes its interests.
struct Interest {
    PathWatch* owner;
    std::string child;  // the next name on the way; empty for the target itself
    bool contents;
};

std::atomic<unsigned long> gArmings{0};

// Empty and "." parts are dropped, so "/a//./b/" gives {"a", "b"} and "/" gives an empty list with
// ok true. A ".." part or a relative path clears ok.
std::vector<std::string> Components(const std::string& path, bool& ok) {
    std::vector<std::string> out;
    ok = !path.empty() && path[0] == '/';
    size_t start = 1;
    while (ok && start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        std::string c = path.substr(start, end - start);
        if (c == "..")
            ok = false;
        else if (!c.empty() && c != ".")
            out.push_back(std::move(c));
        start = end + 1;
    }
    return out;
}

}  // namespace

struct PathWatchRegistry {
    // Guards the members below and also mState and mWds of the watches; the methods ending in
    // Locked expect it held.
    std::mutex mutex;
    int fd = -1;
    uint64_t lastState = 0;
    std::map<int, std::vector<Interest>> byWd;

    bool Open() {
        // Non-blocking, so that a read of an empty queue ends the drain instead of waiting with
        // the lock held.
        if (fd < 0)
            fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        return fd >= 0;
    }

    void DisarmLocked(PathWatch* w) {
        // A descriptor can be listed twice, as when two targets share a parent folder; the first
        // pass removes its interests and the second finds nothing of this watch left.
        for (int wd : w->mWds) {
            auto it = byWd.find(wd);
            if (it == byWd.end())
                continue;
            auto& list = it->second;
            for (auto i = list.begin(); i != list.end();)
                i = i->owner == w ? list.erase(i) : i + 1;
            if (list.empty()) {
                ::inotify_rm_watch(fd, wd);
                byWd.erase(it);
            }
        }
        w->mWds.clear();
        w->mState = 0;
    }

    // The kernel mask of a descriptor is the union of what its interests asked for, so each event
    // must be matched again here. An event without a name concerns the watched inode itself, one
    // with a name an entry in the watched folder.
    static bool Relevant(const Interest& in, const inotify_event& ev) {
        const bool named = ev.len > 0;
        if (!named)
            return (ev.mask & (kSelfEvents | (in.child.empty() && in.contents ? kWriteEvents : 0u))) != 0;
        if (!in.child.empty())
            return (ev.mask & kNameEvents) != 0 && in.child == ev.name;
        return in.contents && (ev.mask & (kNameEvents | kWriteEvents)) != 0;
    }

    // Reads every queued event and disarms each watch that one of them concerns.
    void DrainLocked() {
        if (fd < 0)
            return;
        alignas(inotify_event) char buf[16384];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            // Owners are collected first because DisarmLocked edits the lists being walked. One
            // may appear twice; the mState test skips it the second time.
            std::vector<PathWatch*> changed;
            for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
                off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                if (ev->mask & IN_Q_OVERFLOW) {
                    // Events were lost: nothing can be vouched for.
                    for (auto& [wd, list] : byWd)
                        for (const Interest& in : list)
                            changed.push_back(in.owner);
                    continue;
                }
                auto it = byWd.find(ev->wd);
                if (it == byWd.end())
                    continue;
                for (const Interest& in : it->second)
                    if (Relevant(in, *ev))
                        changed.push_back(in.owner);
            }
            for (PathWatch* w : changed)
                if (w->mState != 0)
                    DisarmLocked(w);
        }
    }

    bool Add(PathWatch* w, const std::string& path, uint32_t mask, Interest in) {
        // Paths to the same inode share one descriptor. IN_MASK_ADD widens its mask; without it,
        // this call would replace the mask and drop events other interests rely on.
        const int wd = ::inotify_add_watch(fd, path.c_str(), mask | IN_DONT_FOLLOW | IN_MASK_ADD);
        if (wd < 0)
            return false;
        in.owner = w;
        byWd[wd].push_back(std::move(in));
        w->mWds.push_back(wd);
        return true;
    }

    bool ArmLocked(PathWatch* w, const PathWatch::Target& t) {
        bool ok = false;
        const auto parts = Components(t.path, ok);
        if (!ok)
            return false;
        std::string dir = "/";
        for (size_t k = 0; k < parts.size(); ++k) {
            // Top down, each folder watched before the next name is looked at: a swap of any
            // name below a watched folder is seen, also one made while this runs.
            struct stat st {};
            if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                return false;
            // For "/a/b" this watches "/" for the name "a" and "/a" for "b"; the target itself is
            // added after the loop.
            if (!Add(w, dir, kNameEvents | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR, Interest{nullptr, parts[k], false}))
                return false;
            dir += (k == 0 ? "" : "/") + parts[k];
        }
        struct stat st {};
        if (::lstat(dir.c_str(), &st) != 0)
            return errno == ENOENT && !t.contents && !parts.empty();  // its creation is a change
        if (S_ISLNK(st.st_mode))
            return false;
        uint32_t mask = IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
        if (t.contents)
            mask |= kWriteEvents | (S_ISDIR(st.st_mode) ? kNameEvents : 0u);
        return Add(w, dir, mask, Interest{nullptr, std::string(), t.contents});
    }
};

namespace {

PathWatchRegistry& Registry() {
    static auto* registry = new PathWatchRegistry();  // outlives every static watch
    return *registry;
}

}  // namespace

PathWatch::~PathWatch() { Disarm(); }

bool PathWatch::Arm(const std::vector<Target>& targets) {
    PathWatchRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Older events are consumed before the new interests exist, since a descriptor shared with
    // another watch would otherwise deliver them to this arming.
    r.DrainLocked();
    r.DisarmLocked(this);
    if (!r.Open())
        return false;
    for (const Target& t : targets) {
        if (!r.ArmLocked(this, t)) {
            // Undoes the interests that earlier targets, or the folders of this one, have already
            // registered.
            r.DisarmLocked(this);
            return false;
        }
    }
    ++gArmings;
    mState = ++r.lastState;
    return true;
}

uint64_t PathWatch::State() {
    PathWatchRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (mState == 0)
        return 0;
    r.DrainLocked();
    // Read after the drain, which may just have set it to 0.
    return mState;
}

void PathWatch::Disarm() {
    PathWatchRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.DisarmLocked(this);
}

unsigned long PathWatch::Armings() { return gArmings.load(); }
