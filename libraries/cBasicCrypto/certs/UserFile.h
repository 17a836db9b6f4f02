#pragma once
// Writing files into directories that a user owns, as root, without being steered by that
// user: certificate files, hash links and key files under the user's data directory.
//
// - A new file is created only after whatever was at its path has been removed, with
//   O_CREAT | O_EXCL | O_NOFOLLOW, so a link planted at the path (before or during the call) is
//   never written through; its mode is then set exactly on the open descriptor.
// - A file is handed to the user through its open descriptor (fchown); a symbolic link is handed
//   over with lchown, never through the file it names.
// - The user is the one named by "USER", else "USERNAME"; when neither names a known user the
//   owner stays as it is.
// All operations are static and thread-safe; failures are logged at ERR.

#include <string>
#include <sys/types.h>

class UserFile {
public:
    // Creates path afresh with exactly mode. A symbolic link at the path is refused (logged, -1)
    // and left alone; any other file there is removed first. Returns the open descriptor (the
    // caller closes it), or -1.
    static int CreateNew(const std::string& path, mode_t mode);
    // Writes all bytes; false on any write failure.
    static bool WriteAll(int fd, const void* data, size_t length);
    // Hands the open file to the user (nothing happens without a known user).
    static void HandToUser(int fd, const std::string& path);
    // Hands a symbolic link itself to the user.
    static void HandLinkToUser(const std::string& path);
    // Writes the bytes into a new file of that mode and hands it to the user; false on failure
    // (a partial file is removed).
    static bool WriteNew(const std::string& path, const void* data, size_t length, mode_t mode);
};
