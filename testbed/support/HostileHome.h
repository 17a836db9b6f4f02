#pragma once
// A home folder as a local user who attacks the root daemon would hold it: the folder belongs to
// a throw-away user (ids in no password database), and next to it lies a root-only folder of
// root-owned 0600 files that the user would like root to change. Snapshot() records everything
// about that folder, so a test can show that nothing the daemon did reached it.
//
// The user's moves (links, FIFOs, swaps) are made by the test itself, as root: what counts is
// that the daemon's code never follows them.

#include <atomic>
#include <string>
#include <thread>

#include "TestSupport.h"

namespace testsupport {

class HostileHome {
public:
    static constexpr unsigned int kUid = 61926;
    static constexpr unsigned int kGid = 61926;

    // HOME becomes a new folder owned by kUid:kGid (mode 0755) for the life of the object.
    HostileHome();
    ~HostileHome();
    HostileHome(const HostileHome&) = delete;
    HostileHome& operator=(const HostileHome&) = delete;

    const std::string& Home() const { return mHome.Path(); }
    // The root-only folder (0700) with the files "passwd", "HKCU_registry.ini",
    // "TavoriaPlatform.log", "root.pem", "root.pfx", "secret.key" (root, 0600) and a folder "d".
    std::string Target() const { return mTarget.Path() + "/root-only"; }

    // Makes a folder below the home as the user would (owner kUid:kGid, mode 0755).
    void UserDir(const std::string& relative) const;
    // Writes a file below the home as the user would (owner kUid:kGid, mode 0644).
    void UserFile(const std::string& relative, const std::string& content) const;
    // Replaces what is at the home-relative path by a symbolic link to target.
    void Plant(const std::string& relative, const std::string& target) const;

    // Owner, group, mode, inode, size and content hash of the target folder and every file in it.
    std::string Snapshot() const;

private:
    TempHome mHome;
    TempDir mTarget;
};

// Swaps a folder and a symbolic link to a target at one path, atomically (renameat2 with
// RENAME_EXCHANGE), on its own thread, until it has done at least minSwaps swaps and Stop() is
// called (or the object dies).
class Swapper {
public:
    Swapper(const std::string& path, const std::string& target);
    ~Swapper();
    Swapper(const Swapper&) = delete;
    Swapper& operator=(const Swapper&) = delete;
    long Swaps() const { return mSwaps.load(); }
    void Stop();

private:
    std::string mPath;
    std::atomic<bool> mStop{false};
    std::atomic<long> mSwaps{0};
    std::thread mThread;
};

}  // namespace testsupport
