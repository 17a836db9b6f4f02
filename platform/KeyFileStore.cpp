/*
 * Adds, reads and removes secret files inside one directory. Each of the three operations takes
 * the same path: clear the error text, test the name, open and check the directory, then act
 * through the open descriptor with the *at calls. The checks use fstat on descriptors, so what was
 * checked is also what gets used, even if a path changes meanwhile. The only state kept between
 * calls is the directory override.
 */
#include "KeyFileStore.h"
#include "UniqueFd.h"

#include "tav_config.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace platform {

namespace {

using Fd = platform::UniqueFd;

// Held only while the path is copied in or out, not during file system calls.
std::mutex gDirMutex;
std::string gDirOverride;  // guarded by gDirMutex

void SetError(std::string& error, const std::string& text) {
    error = text.substr(0, KeyFileStore::kMaxErrorText);
}

std::string ErrnoText(const char* what, const std::string& path, int err) {
    return std::string(what) + " " + path + ": " + std::strerror(err);
}

// The mask keeps the permission, set-id and sticky bits and drops the file type: a directory's
// st_mode of 040755 gives "0755".
std::string Octal(unsigned mode) {
    std::array<char, 16> buf{};
    std::snprintf(buf.data(), buf.size(), "%04o", mode & 07777);
    return buf.data();
}

// Makes the missing directories of path: ancestors 0755, the store itself 0700.
void MakeMissingDirs(const std::string& path) {
    // Starting at 1 skips a leading slash. For "/a/b" the first round finds the slash at 2 and
    // makes "/a" with 0755; the second finds none and makes "/a/b" with 0700.
    for (std::size_t pos = 1; pos != std::string::npos;) {
        pos = path.find('/', pos);
        const std::string part = path.substr(0, pos);
        const bool last = (pos == std::string::npos);
        if (!part.empty())
            ::mkdir(part.c_str(), last ? 0700 : 0755);  // EEXIST is fine: checked when opened
        if (!last)
            ++pos;
    }
}

// Opens the store's directory and checks that it is a directory of our own user with no group
// or other permission bits.
KeyFileStore::Status OpenStoreDir(Fd& dir, std::string& error) {
    std::string path = KeyFileStore::Directory();
    // Without this, "/a/b/" would make MakeMissingDirs treat "/a/b" as an ancestor and give it
    // 0755. A trailing slash would also let a link be followed despite O_NOFOLLOW. A path of just
    // "/" is kept.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    // lstat sees a dangling link as present, so nothing is created for it and the open below
    // refuses it. Failures other than ENOENT are left for open to report.
    struct stat lst {};
    if (::lstat(path.c_str(), &lst) != 0 && errno == ENOENT)
        MakeMissingDirs(path);
    dir.Reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.Ok()) {
        // Saved at once, because building the error text may change errno.
        const int err = errno;
        // With O_DIRECTORY and O_NOFOLLOW, a link or a plain file at the path ends in one of these
        // two errors.
        if (err == ELOOP || err == ENOTDIR) {
            SetError(error, "key store " + path + " is not a directory (a link or another kind)");
            return KeyFileStore::Status::Refused;
        }
        SetError(error, ErrnoText("cannot open key store", path, err));
        return KeyFileStore::Status::IoError;
    }
    struct stat st {};
    if (::fstat(dir.Get(), &st) != 0) {
        SetError(error, ErrnoText("cannot stat key store", path, errno));
        return KeyFileStore::Status::IoError;
    }
    // Root gets no exception: a store owned by another user is refused for it too.
    if (st.st_uid != ::geteuid()) {
        SetError(error, "key store " + path + " is owned by uid " + std::to_string(st.st_uid) +
                            ", not by uid " + std::to_string(::geteuid()));
        return KeyFileStore::Status::Refused;
    }
    // Mode 0750 & 077 leaves 050 and is refused; 0700 leaves 0. The owner's own bits are not
    // tested.
    if ((st.st_mode & 077) != 0) {
        SetError(error, "key store " + path + " has mode " + Octal(st.st_mode) +
                            "; group and other must have no access");
        return KeyFileStore::Status::Refused;
    }
    return KeyFileStore::Status::Ok;
}

// write may take only part of the bytes, so the span shrinks by what was taken until it is empty.
// An empty value succeeds without a write, which makes an empty item. A return of 0 counts as
// failure, so the loop cannot spin without progress.
bool WriteAll(int fd, std::span<const unsigned char> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

// The allowed set has no slash and no NUL, so the name is one path component and c_str() passes
// all of it. The ban on a leading "." rules out "." and ".." and keeps Add's temporary names apart
// from items. Comparing ranges directly keeps the result independent of the locale.
bool KeyFileStore::IsSafeName(const std::string& name) {
    if (name.empty() || name.size() > kMaxNameLength || name.front() == '.')
        return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

// Nothing is checked or created here; that happens when the next operation opens the directory. An
// operation that already has its directory open stays on that descriptor.
void KeyFileStore::SetDirectory(const std::string& path) {
    std::lock_guard<std::mutex> lock(gDirMutex);
    gDirOverride = path;
}

std::string KeyFileStore::Directory() {
    std::lock_guard<std::mutex> lock(gDirMutex);
    return gDirOverride.empty() ? std::string(TAV_KEYSTORE_DIR) : gDirOverride;
}

// Returns string literals, so the caller frees nothing. The line after the switch serves values
// cast from outside the enum.
const char* KeyFileStore::StatusText(Status status) {
    switch (status) {
    case Status::Ok: return "ok";
    case Status::NotFound: return "item not found";
    case Status::Duplicate: return "duplicate item";
    case Status::BadName: return "unsafe item name";
    case Status::Refused: return "refused: wrong owner, mode or kind";
    case Status::IoError: return "i/o error";
    }
    return "unknown status";
}

KeyFileStore::Status KeyFileStore::Add(const std::string& name,
                                       std::span<const unsigned char> value, std::string& error) {
    error.clear();
    if (!IsSafeName(name)) {
        SetError(error, "unsafe key name refused");
        return Status::BadName;
    }
    Fd dir;
    if (Status s = OpenStoreDir(dir, error); s != Status::Ok)
        return s;

    // A temporary name starts with "." and so can never be an item's name; its random part
    // keeps one left behind by a crash from blocking later adds.
    std::array<char, 64> suffix{};
    unsigned long long nonce = 0;
    if (::getrandom(&nonce, sizeof nonce, 0) != static_cast<ssize_t>(sizeof nonce))
        nonce = static_cast<unsigned long long>(::getpid()) << 32 ^
                reinterpret_cast<std::uintptr_t>(&suffix);
    // The suffix is a dot and 16 hex digits. With the longest name the temporary name has 1 + 128
    // + 17 = 146 characters, within Linux's usual limit of 255 for a file name.
    std::snprintf(suffix.data(), suffix.size(), ".%016llx", nonce);
    const std::string tmp = "." + name + suffix.data();
    Fd file(::openat(dir.Get(), tmp.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.Ok()) {
        SetError(error, ErrnoText("cannot create", Directory() + "/" + tmp, errno));
        return Status::IoError;
    }
    // Mode, bytes and fsync must all succeed before the item gets its name, so a reader cannot
    // find a half-written item. A failure here does not return early, because the temporary name
    // still has to be unlinked below.
    Status result = Status::Ok;
    // The creation mask cannot widen 0600, but it may narrow it; the item must be exactly 0600.
    if (::fchmod(file.Get(), 0600) != 0 || !WriteAll(file.Get(), value) ||
        ::fsync(file.Get()) != 0) {
        SetError(error, ErrnoText("cannot write", Directory() + "/" + tmp, errno));
        result = Status::IoError;
    }
    file.Reset();
    // linkat is used because a rename would silently replace an existing item. On success the file
    // has two names for a moment; the unlink that follows takes away the temporary one. After a
    // failure it takes away the only one.
    if (result == Status::Ok && ::linkat(dir.Get(), tmp.c_str(), dir.Get(), name.c_str(), 0) != 0) {
        const int err = errno;
        if (err == EEXIST) {
            SetError(error, "key " + name + " already exists in " + Directory());
            result = Status::Duplicate;
        } else {
            SetError(error, ErrnoText("cannot name", Directory() + "/" + name, err));
            result = Status::IoError;
        }
    }
    ::unlinkat(dir.Get(), tmp.c_str(), 0);
    // The fsync on the file covers its contents; the new name is an entry of the directory, which
    // is synced separately.
    if (result == Status::Ok)
        ::fsync(dir.Get());
    return result;
}

KeyFileStore::Status KeyFileStore::Get(const std::string& name, std::vector<unsigned char>& value,
                                       std::string& error) {
    error.clear();
    value.clear();
    if (!IsSafeName(name)) {
        SetError(error, "unsafe key name refused");
        return Status::BadName;
    }
    Fd dir;
    // Opening also creates a missing store, so a Get on a fresh system makes the directory and
    // then reports NotFound.
    if (Status s = OpenStoreDir(dir, error); s != Status::Ok)
        return s;
    const std::string path = Directory() + "/" + name;
    // O_NONBLOCK keeps the open from waiting for a writer if the name is a FIFO, which the
    // regular-file test then refuses. O_NOFOLLOW turns a link into ELOOP.
    Fd file(::openat(dir.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.Ok()) {
        const int err = errno;
        if (err == ENOENT) {
            SetError(error, "key " + name + " not found in " + Directory());
            return Status::NotFound;
        }
        if (err == ELOOP) {
            SetError(error, "key file " + path + " is a symbolic link");
            return Status::Refused;
        }
        SetError(error, ErrnoText("cannot open", path, err));
        return Status::IoError;
    }
    struct stat st {};
    if (::fstat(file.Get(), &st) != 0) {
        SetError(error, ErrnoText("cannot stat", path, errno));
        return Status::IoError;
    }
    if (!S_ISREG(st.st_mode)) {
        SetError(error, "key file " + path + " is not a regular file");
        return Status::Refused;
    }
    if (st.st_uid != ::geteuid()) {
        SetError(error, "key file " + path + " is owned by uid " + std::to_string(st.st_uid) +
                            ", not by uid " + std::to_string(::geteuid()));
        return Status::Refused;
    }
    if ((st.st_mode & 077) != 0) {
        SetError(error, "key file " + path + " has mode " + Octal(st.st_mode) + "; 0600 required");
        return Status::Refused;
    }
    // An item of exactly 4096 bytes passes and one of 4097 is refused before anything is read.
    if (static_cast<unsigned long long>(st.st_size) > kMaxItemBytes) {
        SetError(error, "key file " + path + " is larger than any key");
        return Status::Refused;
    }
    // One byte more than the limit, so that growth after fstat shows: got can reach 4097, while a
    // 4096-byte buffer would look the same for a full item and a longer one.
    std::vector<unsigned char> bytes(kMaxItemBytes + 1);
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(file.Get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            SetError(error, ErrnoText("cannot read", path, errno));
            std::fill(bytes.begin(), bytes.end(), 0);
            return Status::IoError;
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    if (got > kMaxItemBytes) {  // grew while being read
        std::fill(bytes.begin(), bytes.end(), 0);
        SetError(error, "key file " + path + " is larger than any key");
        return Status::Refused;
    }
    // The only place where value is filled, after the last check, so each earlier return leaves it
    // empty.
    value.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(got));
    std::fill(bytes.begin(), bytes.end(), 0);
    return Status::Ok;
}

KeyFileStore::Status KeyFileStore::Remove(const std::string& name, std::string& error) {
    error.clear();
    if (!IsSafeName(name)) {
        SetError(error, "unsafe key name refused");
        return Status::BadName;
    }
    Fd dir;
    if (Status s = OpenStoreDir(dir, error); s != Status::Ok)
        return s;
    // unlinkat acts on the directory entry, so a link at this name is itself removed and its
    // target left alone. The item's owner and mode are not examined. With flags 0 a subdirectory
    // is not removed, and that failure comes back as IoError.
    if (::unlinkat(dir.Get(), name.c_str(), 0) != 0) {
        const int err = errno;
        if (err == ENOENT) {
            SetError(error, "key " + name + " not found in " + Directory());
            return Status::NotFound;
        }
        SetError(error, ErrnoText("cannot remove", Directory() + "/" + name, err));
        return Status::IoError;
    }
    return Status::Ok;
}

}  // namespace platform
