#pragma once
// Secret items kept as root-only files: the stand-in for the keychain's generic-password items.
//
// The store is one directory (TAV_KEYSTORE_DIR, fixed when the project is configured) that must
// belong to the process's effective user and carry no group or other permission bits (0700);
// it is made with mode 0700 when missing. Each item is one regular file of that directory named
// by the item's name, holding the item's raw bytes, owned by the same user, mode 0600.
//
// Contract of every operation:
// - Thread-safe and callable from any thread; each call opens the directory afresh and works
//   relative to that descriptor, so a directory swapped for a link meanwhile is never followed.
// - Names are refused unless IsSafeName holds, so a name can never leave the directory.
// - The directory or an item with a wrong owner, wrong permission bits, or of the wrong kind (a
//   symbolic link, a device, a subdirectory) is refused with Status::Refused and an error text
//   that says why; nothing is read from it or written through it.
// - Add is atomic: the bytes are written to a private temporary file, synced, and then given the
//   item's name with link(2), which fails when the name exists. An existing item (or anything
//   else at that name, a planted link included) is never replaced: Status::Duplicate. A failed
//   add leaves no file behind.
// - Error texts are at most kMaxErrorText characters.
// - No operation throws.

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace platform {

class KeyFileStore {
public:
    enum class Status {
        Ok = 0,
        NotFound,   // no item of that name
        Duplicate,  // Add: something already exists at that name
        BadName,    // the name is not a safe file name
        Refused,    // directory or item has a wrong owner, mode or kind
        IoError,    // the file system failed (errno in the text)
    };

    static constexpr std::size_t kMaxNameLength = 128;
    // Items are keys: anything larger than this is not one of ours and is refused on read.
    static constexpr std::size_t kMaxItemBytes = 4096;
    static constexpr std::size_t kMaxErrorText = 254;

    // Stores value under name. The store's directory is made (0700) when missing.
    static Status Add(const std::string& name, std::span<const unsigned char> value,
                      std::string& error);
    // Replaces value with the item's bytes. value is left empty on any failure.
    static Status Get(const std::string& name, std::vector<unsigned char>& value,
                      std::string& error);
    // Removes the item. A missing item gives NotFound.
    static Status Remove(const std::string& name, std::string& error);

    // Letters, digits, ".", "-" and "_", 1 to kMaxNameLength characters, not starting with ".".
    static bool IsSafeName(const std::string& name);

    // The directory in use: TAV_KEYSTORE_DIR unless SetDirectory chose another. Tests point the
    // store at a directory of their own; the product never calls SetDirectory. An empty path
    // returns to the configured one.
    static void SetDirectory(const std::string& path);
    static std::string Directory();

    // A short fixed description of a status ("ok", "item not found", ...).
    static const char* StatusText(Status status);
};

}  // namespace platform
