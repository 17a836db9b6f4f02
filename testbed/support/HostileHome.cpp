/*
 * Builds a home folder owned by an unprivileged user beside a folder of files that must stay
 * untouched, and offers the moves such a user could make in that home. A test takes a Snapshot,
 * lets the code under test run against planted links or a running Swapper, and compares a second
 * Snapshot with the first. Swapper works on a thread of its own, sharing only atomics with its
 * owner while it runs.
 */
#include "HostileHome.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;

namespace testsupport {

namespace {

std::uint64_t Fnv1a(const std::string& s) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Describes one path as one line of text. lstat reports on a link itself and not on what it points
// to, and only regular files are read for a hash, so a FIFO cannot block the snapshot.
void Facts(std::ostringstream& out, const std::string& path, const std::string& name) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        out << name << " missing\n";
        return;
    }
    // The mode is printed in octal with its file type bits, so a 0600 regular file shows as
    // 100600; the stream then goes back to decimal for the fields that follow.
    out << name << " uid=" << st.st_uid << " gid=" << st.st_gid << " mode=" << std::oct << st.st_mode << std::dec
        << " ino=" << st.st_ino << " size=" << st.st_size;
    if (S_ISREG(st.st_mode))
        out << " hash=" << std::hex << Fnv1a(Slurp(path)) << std::dec;
    out << '\n';
}

}  // namespace

HostileHome::HostileHome() {
    // Giving a folder to another user needs root, so without it the constructor throws here.
    if (::chown(Home().c_str(), kUid, kGid) != 0 || ::chmod(Home().c_str(), 0755) != 0)
        throw std::runtime_error("cannot hand the home to the throw-away user");
    const std::string t = Target();
    ::mkdir(t.c_str(), 0700);
    ::mkdir((t + "/d").c_str(), 0700);
    for (const char* n : {"passwd", "HKCU_registry.ini", "TavoriaPlatform.log", "root.pem", "root.pfx", "secret.key"}) {
        const std::string p = t + "/" + n;
        std::ofstream(p) << "root's own " << n << "\n";
        ::chmod(p.c_str(), 0600);
    }
}

HostileHome::~HostileHome() = default;

void HostileHome::UserDir(const std::string& relative) const {
    const std::string p = Home() + "/" + relative;
    fs::create_directories(p);
    ::lchown(p.c_str(), kUid, kGid);
    ::chmod(p.c_str(), 0755);
}

void HostileHome::UserFile(const std::string& relative, const std::string& content) const {
    // The unlink comes before the write so that a link planted at this path is replaced, not
    // written through.
    const std::string p = Home() + "/" + relative;
    ::unlink(p.c_str());
    std::ofstream(p) << content;
    ::lchown(p.c_str(), kUid, kGid);
    ::chmod(p.c_str(), 0644);
}

void HostileHome::Plant(const std::string& relative, const std::string& target) const {
    const std::string p = Home() + "/" + relative;
    std::error_code ec;
    // remove_all deletes a link itself and leaves its target alone, so planting twice at one path
    // is fine.
    fs::remove_all(p, ec);
    if (::symlink(target.c_str(), p.c_str()) != 0)
        throw std::runtime_error("cannot plant a link at " + p);
    ::lchown(p.c_str(), kUid, kGid);
}

std::string HostileHome::Snapshot() const {
    std::ostringstream out;
    const std::string t = Target();
    Facts(out, t, ".");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(t))
        names.push_back(e.path().filename().string());
    // Directory order is unspecified; sorting keeps the lines of these names in the same order
    // from one snapshot to the next.
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
        Facts(out, t + "/" + n, n);
        if (n == "d")
            for (const auto& e : fs::directory_iterator(t + "/d"))
                Facts(out, e.path().string(), "d/" + e.path().filename().string());
    }
    return out.str();
}

Swapper::Swapper(const std::string& path, const std::string& target) : mPath(path) {
    const std::string other = path + ".swap";
    std::error_code ec;
    fs::remove(other, ec);
    if (::symlink(target.c_str(), other.c_str()) != 0)
        throw std::runtime_error("cannot make the swap link " + other);
    // `other` is captured by value because the thread outlives this constructor.
    mThread = std::thread([this, other] {
        while (!mStop.load()) {
            // RENAME_EXCHANGE trades the two entries in one step, so the path is never missing in
            // between. A failed call is simply tried again and not counted.
            if (::renameat2(AT_FDCWD, mPath.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) == 0)
                ++mSwaps;
        }
        // Leave the folder in place.
        struct stat st {};
        // After an odd number of swaps, say 3, the link sits at mPath and the folder at `other`.
        // One more exchange puts the folder back, so the unlink below removes the link.
        if (::lstat(mPath.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            ::renameat2(AT_FDCWD, mPath.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
        ::unlink(other.c_str());
    });
}

void Swapper::Stop() {
    mStop = true;
    // The check lets Stop() be called by the test and then again by the destructor.
    if (mThread.joinable())
        mThread.join();
}

Swapper::~Swapper() { Stop(); }

}  // namespace testsupport
