/*
 * Copies, zips and renames files, splits paths, and edits, matches and dumps text, mostly through
 * POSIX and standard library calls. The functions here share no data of their own, so they can be
 * called in any order. Text is edited in place, or on a copy where the result is returned.
 * CopyFile holds its descriptors in a small owner object, so its early returns close them too.
 */
#include "BaseOsUtils.h"

#include "ErrorMessage.h"
#include "Log.h"
#include "OsUtils.h"
#include "ZipUnzip.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <iomanip>
#include <vector>

namespace {

constexpr size_t kCopyChunk = 1048576;  // bytes per read of CopyFile

// Owns one descriptor.
class Fd {
public:
    // Takes the result of open as it is, also -1; the caller asks Ok before using Get.
    explicit Fd(int fd) : mFd(fd) {}
    ~Fd() {
        if (mFd >= 0)
            ::close(mFd);
    }
    // A copy would close the same descriptor twice, and the second close could hit a number
    // already reused.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return mFd; }
    bool Ok() const { return mFd >= 0; }

private:
    int mFd;
};

// Writes all of data, retrying short writes; false when a write fails.
bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        // write may accept only part: with 100 bytes left and 60 taken, the next round starts 60
        // bytes further on with 40 to go.
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            // Interrupted by a signal before a byte was written, so the same range is tried again.
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// --- Files ---

bool BaseOsUtils::CopyFile(const std::string& from, const std::string& to) {
    Fd src(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!src.Ok()) {
        logger.Write(Log::ERR, "CopyFile %s to %s open srcFile failed.", from.c_str(), to.c_str());
        return false;
    }
    // The destination may lie in a directory that a user owns: a link planted at its name is not
    // followed.
    Fd dst(::open(to.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!dst.Ok()) {
        logger.Write(Log::ERR, "CopyFile %s to %s open destination failed.", from.c_str(),
                     to.c_str());
        return false;
    }
    std::vector<char> buf;
    // Turns a failed allocation into a log line and false, instead of an exception for the caller.
    try {
        buf.resize(kCopyChunk);
    } catch (const std::bad_alloc&) {
        logger.Write(Log::ERR, "Malloc failed in CopyFile");
        return false;
    }
    ssize_t n;
    for (;;) {
        n = ::read(src.Get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        // Zero is the end of the file and a negative value an error; n keeps that value so that
        // the check after the loop can tell them apart.
        if (n <= 0)
            break;
        if (!WriteAll(dst.Get(), buf.data(), static_cast<size_t>(n)))
            logger.Write(Log::ERR, "write error in file %s at line %d", __FILE__, __LINE__);
    }
    if (n < 0) {
        // errno still belongs to the failed read, so it is captured before the logging call can
        // change it.
        ErrorMessage error(errno);
        logger.Write(Log::ERR, "CopyFile failed on read: %ls", error.c_str());
        return false;
    }
    return true;
}

long BaseOsUtils::CompressDirectory(const std::string& directory, const std::string& zipFile) {
    if (!OsUtils::FileExists(directory))
        return 0;
    if (ZipUnzip::Zip(zipFile, directory, ""))  // true means it failed
        return 0;
    // GetFSize gives 0 when stat fails, which the caller sees as a failed zip.
    return OsUtils::GetFSize(zipFile);
}

int BaseOsUtils::Rename(const std::string& from, const std::string& to) {
    // An existing file at the new name is replaced. rename cannot move between file systems, so
    // that case gives -1.
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : -1;
}

// --- Paths ---

bool BaseOsUtils::GetDirectoryPart(const std::string& path, std::string& directory) {
    const auto pos = path.find_last_of("/\\");
    if (pos == std::string::npos) {
        directory.clear();
        return false;
    }
    // For "/a/b" this is "/a". For "/b" it is empty although the result is true, so only the
    // result tells whether there was a separator.
    directory = path.substr(0, pos);
    return true;
}

void BaseOsUtils::ExtractPathAndFile(const std::string& full, std::string& path,
                                     std::string& file) {
    // The outputs must be other strings than full, because full is read again after both have been
    // written.
    path = full;
    file.clear();
    const auto pos = full.rfind('/');
    if (pos == std::string::npos)
        return;
    path = full.substr(0, pos);
    file = full.substr(pos + 1);
}

bool BaseOsUtils::FilenameContainsString(const std::string& path, const std::string& text) {
    if (text.empty())
        return true;
    const auto pos = path.rfind('/');
    std::string name = pos == std::string::npos ? path : path.substr(pos + 1);
    std::string wanted = text;
    // ToUpper works in place, so both sides are copies and the caller's strings stay as they are.
    ToUpper(name);
    ToUpper(wanted);
    return name.find(wanted) != std::string::npos;
}

// --- Text ---

void BaseOsUtils::ToUpper(std::string& text) {
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

void BaseOsUtils::ToLower(std::string& text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

void BaseOsUtils::Trim(std::string& text, std::string characters) {
    if (characters.empty())
        return;
    // A text made only of the given characters finds no position in either search, so neither
    // erase runs.
    const auto last = text.find_last_not_of(characters);
    if (last != std::string::npos)
        text.erase(last + 1);
    const auto first = text.find_first_not_of(characters);
    if (first != std::string::npos)
        text.erase(0, first);
}

std::string BaseOsUtils::Trim(const std::string& text, std::string characters) {
    std::string copy = text;
    // copy is not const, which selects the overload that edits in place rather than this one
    // again.
    Trim(copy, std::move(characters));
    return copy;
}

void BaseOsUtils::Replace(std::string& text, const std::string& from, const std::string& to) {
    if (from.empty() || text.empty())
        return;
    size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        // Stepping over the inserted text ends the loop even when to contains from: replacing "a"
        // by "aa" in "a" gives "aa" and stops.
        pos += to.size();
    }
}

std::string BaseOsUtils::ReplaceAll(const std::string& text, const std::string& from,
                                    const std::string& to) {
    if (from.empty())
        return text;
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    for (;;) {
        const auto hit = text.find(from, pos);
        if (hit == std::string::npos)
            break;
        // Building a second string copies each kept stretch once, where Replace shifts the tail at
        // a hit when the lengths differ.
        out.append(text, pos, hit - pos);
        out += to;
        pos = hit + from.size();
    }
    out.append(text, pos, std::string::npos);
    return out;
}

bool BaseOsUtils::Match(const std::string& text, const std::string& pattern) {
    // Greedy matching with one remembered star: on a mismatch the last star takes one more
    // character. With "*" as the only wildcard this decides exactly the recursive rule (a star
    // matches the empty run or one more character) without its exponential cost on patterns
    // with many stars.
    size_t t = 0, p = 0;
    // starP is the last star's place in pattern, starT the text position where its run ends. For
    // "abxbc" and "a*bc", the "b" at 1 matches but "x" is not "c", so the run grows to cover "bx"
    // and "bc" then matches at 3.
    size_t starP = std::string::npos, starT = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starT = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (starP != std::string::npos) {
            p = starP + 1;
            t = ++starT;
        } else {
            return false;
        }
    }
    // Stars left over match the empty run; another character left over means no match, as for "ab"
    // with "abc".
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

std::ostream& BaseOsUtils::DumpHexData(std::ostream& out, const unsigned char* data,
                                       unsigned int length, const std::string& prefix) {
    // The fill character stays "0" on the caller's stream afterwards; only the number base is set
    // back to decimal.
    out << std::setfill('0');
    for (unsigned int i = 0; i < length; ++i) {
        if (i % 16 == 0) {
            if (i > 0)
                out << std::endl;
            out << prefix << std::dec << std::setw(3) << i << ":";
        }
        // Without the cast the stream would print the byte as a character, not as a number.
        out << " " << std::hex << std::setw(2) << static_cast<unsigned int>(data[i]);
    }
    out << std::dec << std::endl;
    return out;
}
