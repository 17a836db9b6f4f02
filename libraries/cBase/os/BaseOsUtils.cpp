/*
 * Provides stateless file, path and text helpers, followed by name resolution and socket helpers
 * built on the resolver and BSD sockets. A single-address lookup first tries the host overrides of
 * the settings store, then hands the name to the list lookup and picks one of its answers. Calls
 * into the resolver hold queryMutex shared, and a thread-local flag keeps an override from
 * triggering another override. A timed connect runs in two steps that pass the descriptor's former
 * flags and a start code along, so the second step must follow whenever the first did not fail.
 * CheckDeviceOnNetwork also remembers, between calls, whether its notice is raised.
 */
#include "BaseOsUtils.h"
#include "UniqueFd.h"

#include "ErrorMessage.h"
#include "GenericTcp.h"
#include "Log.h"
#include "NetworkAdapter.h"
#include "OsUtils.h"
#include "SelectFd.h"
#include "ZipUnzip.h"
#include "UserTree.h"
#include "methodName.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <iomanip>
#include <vector>

namespace {

using Fd = platform::UniqueFd;

constexpr size_t kCopyChunk = 1048576;  // bytes per read of CopyFile

// Writes all of data, retrying short writes; false when a write fails.
bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            // A signal arrived before any byte was taken, so data and size still describe the
            // whole remainder and the same write can be repeated.
            if (errno == EINTR)
                continue;
            return false;
        }
        // write may accept only part of the buffer: if 4 of 10 bytes are taken, the next pass
        // starts at byte 4 with 6 left. A size of 0 on entry skips the loop and counts as success.
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// --- Files ---

bool BaseOsUtils::CopyFile(const std::string& from, const std::string& to) {
    // A source with other hard links may be a second name of a file from elsewhere: not copied.
    Fd src = UserTree::OpenSoleFile(from);
    if (!src.Ok()) {
        logger.Write(Log::ERR, "CopyFile %s to %s open srcFile failed.", from.c_str(), to.c_str());
        return false;
    }
    // The destination may lie in a directory that a user owns: a link planted at its name is not
    // followed.
    Fd dst = UserTree::OpenFile(to, O_WRONLY | O_CREAT, 0644);
    if (!dst.Ok()) {
        logger.Write(Log::ERR, "CopyFile %s to %s open destination failed.", from.c_str(),
                     to.c_str());
        return false;
    }
    std::vector<char> buf;
    try {
        buf.resize(kCopyChunk);
    } catch (const std::bad_alloc&) {
        logger.Write(Log::ERR, "Malloc failed in CopyFile");
        return false;
    }
    // Declared outside the loop because its last value is examined afterwards: 0 means the end of
    // the source, a negative value a failed read.
    ssize_t n;
    for (;;) {
        n = ::read(src.Get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (!WriteAll(dst.Get(), buf.data(), static_cast<size_t>(n)))
            logger.Write(Log::ERR, "write error in file %s at line %d", __FILE__, __LINE__);
    }
    if (n < 0) {
        // errno is captured first, before the logging call has a chance to change it.
        ErrorMessage error(errno);
        logger.Write(Log::ERR, "CopyFile failed on read: %ls", error.c_str());
        return false;
    }
    return true;
}

long BaseOsUtils::CompressDirectory(const std::string& directory, const std::string& zipFile) {
    // Opening the directory serves only as a test; Zip is then given the path, not this handle.
    if (!UserTree::OpenDir(directory).Ok())
        return 0;
    if (ZipUnzip::Zip(zipFile, directory, ""))  // true means it failed
        return 0;
    struct stat st {};
    // The size is read only after Zip has succeeded. A failed Stat also yields 0, so callers
    // cannot tell that case from a failed zip.
    return UserTree::Stat(zipFile, st) ? static_cast<long>(st.st_size) : 0;
}

int BaseOsUtils::Rename(const std::string& from, const std::string& to) {
    return UserTree::Rename(from, to) ? 0 : -1;
}

// --- Paths ---

bool BaseOsUtils::GetDirectoryPart(const std::string& path, std::string& directory) {
    // Both separators count here, unlike in ExtractPathAndFile. "/a/b.txt" gives "/a", while
    // "/b.txt" finds its separator at 0 and gives an empty directory together with true, so the
    // return value, not emptiness, tells whether a separator was there.
    const auto pos = path.find_last_of("/\\");
    if (pos == std::string::npos) {
        directory.clear();
        return false;
    }
    directory = path.substr(0, pos);
    return true;
}

// "/var/log/x" becomes "/var/log" and "x"; "dir/" becomes "dir" and an empty file. The outputs are
// written before full is read for the last time, so neither may be the same string object as full.
void BaseOsUtils::ExtractPathAndFile(const std::string& full, std::string& path,
                                     std::string& file) {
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
    // ToUpper works in place, so both the name and the wanted text are copied first. For
    // "/tmp/Report.LOG" and "log" the search is for "LOG" in "REPORT.LOG"; a hit in the directory
    // part does not count.
    std::string name = pos == std::string::npos ? path : path.substr(pos + 1);
    std::string wanted = text;
    ToUpper(name);
    ToUpper(wanted);
    return name.find(wanted) != std::string::npos;
}

// --- Text ---

void BaseOsUtils::ToUpper(std::string& text) {
    // The cast to unsigned char is required: toupper is undefined for negative values other than
    // EOF, which a plain char above 127 can become. Conversion goes byte by byte and never changes
    // the length.
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

void BaseOsUtils::ToLower(std::string& text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// characters is a set, not a prefix or suffix. With "x", the text "xxabxx" is first cut after
// index 3 to "xxab", then loses its first 2 characters and ends as "ab".
void BaseOsUtils::Trim(std::string& text, std::string characters) {
    if (characters.empty())
        return;
    const auto last = text.find_last_not_of(characters);
    // Without this test a text made only of trimmed characters would be emptied, because npos + 1
    // wraps to 0 and erase(0) removes everything.
    if (last != std::string::npos)
        text.erase(last + 1);
    const auto first = text.find_first_not_of(characters);
    if (first != std::string::npos)
        text.erase(0, first);
}

std::string BaseOsUtils::Trim(const std::string& text, std::string characters) {
    std::string copy = text;
    // copy is a non-const string, so overload resolution picks the in-place Trim. Making copy
    // const would select this same overload and recurse without end.
    Trim(copy, std::move(characters));
    return copy;
}

void BaseOsUtils::Replace(std::string& text, const std::string& from, const std::string& to) {
    if (from.empty() || text.empty())
        return;
    size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        // Moving past the inserted text is what ends the loop when to contains from: replacing "a"
        // with "aa" would otherwise find a new "a" each time.
        pos += to.size();
    }
}

std::string BaseOsUtils::ReplaceAll(const std::string& text, const std::string& from,
                                    const std::string& to) {
    if (from.empty())
        return text;
    std::string out;
    // Only a starting capacity; out still grows when to is longer than from.
    out.reserve(text.size());
    size_t pos = 0;
    for (;;) {
        const auto hit = text.find(from, pos);
        if (hit == std::string::npos)
            break;
        // Copies the untouched stretch between the previous hit and this one. Unlike Replace,
        // which shifts the rest of the text at each hit, this builds the result in a single
        // forward pass.
        out.append(text, pos, hit - pos);
        out += to;
        pos = hit + from.size();
    }
    // Adds what follows the last hit, or the whole text when there was none. If the last hit ends
    // the text, pos equals text.size(), which append accepts and which adds nothing.
    out.append(text, pos, std::string::npos);
    return out;
}

bool BaseOsUtils::Match(const std::string& text, const std::string& pattern) {
    // Greedy matching with one remembered star: on a mismatch the last star takes one more
    // character. With "*" as the only wildcard this decides exactly the recursive rule (a star
    // matches the empty run or one more character) without its exponential cost on patterns
    // with many stars.
    size_t t = 0, p = 0;
    size_t starP = std::string::npos, starT = 0;
    while (t < text.size()) {
        // The star test must come before the literal comparison; otherwise a "*" in the text would
        // consume the pattern's star as an ordinary character.
        if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starT = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (starP != std::string::npos) {
            // For "aab" against "*ab", the star first takes nothing and "a" matches, but then "b"
            // meets the second "a". Here p returns to 1 and the star takes one character, so
            // matching resumes at t = 1 and succeeds with "ab".
            p = starP + 1;
            t = ++starT;
        } else {
            return false;
        }
    }
    // The text is used up, so whatever is left of the pattern must match nothing, which only stars
    // can do: "ab" matches "ab**" but not "ab*c".
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

std::ostream& BaseOsUtils::DumpHexData(std::ostream& out, const unsigned char* data,
                                       unsigned int length, const std::string& prefix) {
    // The fill character stays in force on the stream, so one call covers every number; setw lasts
    // for one output only and is therefore repeated at each number.
    out << std::setfill('0');
    for (unsigned int i = 0; i < length; ++i) {
        if (i % 16 == 0) {
            if (i > 0)
                out << std::endl;
            // The previous byte left the stream in hexadecimal, so the index needs std::dec again.
            // The second line, at i = 16, starts with "016:" after the prefix.
            out << prefix << std::dec << std::setw(3) << i << ":";
        }
        // The cast makes the stream print a number; an unsigned char would be written as a raw
        // character.
        out << " " << std::hex << std::setw(2) << static_cast<unsigned int>(data[i]);
    }
    out << std::dec << std::endl;
    return out;
}

// ---------------------------------------------------------------------------------------------
// Host lookup and socket helpers.

RWMutex BaseOsUtils::queryMutex;
const timeval BaseOsUtils::mDefaultConnectTime{5, 0};

namespace {

// Holds queryMutex shared (or exclusive) for one scope.
class QueryLock {
public:
    // The mode is kept in mExclusive so that the destructor releases the lock in the same mode it
    // was taken.
    explicit QueryLock(bool exclusive) : mExclusive(exclusive) {
        exclusive ? BaseOsUtils::queryMutex.WriteLock() : BaseOsUtils::queryMutex.ReadLock();
    }
    ~QueryLock() {
        mExclusive ? BaseOsUtils::queryMutex.WriteUnlock() : BaseOsUtils::queryMutex.ReadUnlock();
    }
    // A copy would unlock in its own destructor a hold that was taken only once.
    QueryLock(const QueryLock&) = delete;
    QueryLock& operator=(const QueryLock&) = delete;

private:
    bool mExclusive;
};

// An override may name another host; looking that one up must not consult the overrides again,
// or an override that names itself would never end.
thread_local bool tInOverride = false;

}  // namespace

int BaseOsUtils::GetHostByName(const std::string& name, tav::IPAddr& addr) {
    if (!NetworkAdapter::isIPv6Only && CheckIniHosts(name, addr)) return 0;
    if (name == "127.0.0.1") {
        addr.PutIPv4(127, 0, 0, 1);
        return 0;
    }
    std::vector<tav::IPAddr> all;
    int result = GetHostByName(name, all);
    // The answers are split by family so that IPv4 addresses win whenever at least one is valid;
    // the others are used only when v4 stays empty.
    std::vector<tav::IPAddr> v4, others;
    for (const auto& a : all) {
        if (!a.IsValid()) continue;
        (a.mFamily == tav::NetAddr::kFamilyIPv4 ? v4 : others).push_back(a);
    }
    const auto& pool = v4.empty() ? others : v4;
    if (pool.empty()) {
        logger.Write(Log::EVENT, "BaseOsUtils::GetHostByName %s, no valid addresses found", name.c_str());
        return result;
    }
    // One random byte reduced by the pool size gives the index: with 3 addresses, a byte of 200
    // picks index 2. The empty pool has been handled above, so the modulus is never 0.
    unsigned char pick = 0;
    OsUtils::Random(&pick, 1);
    addr = pool[pick % pool.size()];
    return result;
}

int BaseOsUtils::GetHostByName(const std::string& name, std::vector<tav::IPAddr>& addrs) {
    if (name.empty()) return -1;
    int a = 0, b = 0, c = 0, d = 0;
    if (std::sscanf(name.c_str(), "%d.%d.%d.%d", &a, &b, &c, &d) == 4) {
        tav::IPAddr literal;
        // When PutIPv4 refuses the four numbers, the name is not rejected but goes on to the
        // checks below and to the resolver.
        if (literal.PutIPv4(a, b, c, d)) {
            addrs.push_back(literal);
            return 0;
        }
    }
    if (name.find(':') != std::string::npos) {
        tav::IPAddr literal;
        if (literal.PutIPv6(name)) {
            addrs.push_back(literal);
            return 0;
        }
    }
    addrinfo* list = nullptr;
    int code;
    {
        // The lock covers the resolver call alone; logging and walking the result list happen
        // after it is released.
        QueryLock lock(false);
        code = ::getaddrinfo(name.c_str(), nullptr, nullptr, &list);
    }
    if (code != 0) {
        logger.Write(Log::ERR, "BaseOsUtils::GetHostByName getaddrinfo(%s) failed: errcode: %d mssg: %s\n",
                     name.c_str(), code, ::gai_strerror(code));
        return code;
    }
    // Without hints, getaddrinfo usually lists the same address once per socket type. The protocol
    // filter drops most repeats and this list the rest. It holds only this call's finds, so
    // addresses that the caller already had in addrs may appear again.
    std::vector<tav::IPAddr> appended;
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_protocol != 0 && ai->ai_protocol != IPPROTO_TCP) continue;
        if (ai->ai_addr == nullptr || (ai->ai_family != AF_INET && ai->ai_family != AF_INET6)) continue;
        tav::IPAddr found(ai->ai_addr);
        if (std::find(appended.begin(), appended.end(), found) != appended.end()) continue;
        appended.push_back(found);
        addrs.push_back(found);
    }
    ::freeaddrinfo(list);
    return 0;
}

bool BaseOsUtils::CheckIniHosts(const std::string& name, tav::IPAddr& addr) {
    if (tInOverride) return false;
    const std::string hive = GetDefaultHKey();
    // Checking first matters because the getters write a missing value's default back: reading
    // directly would store an empty entry for each name that has no override.
    if (!CheckRegistryValExists(hive, HostsSettingsKey, name)) return false;
    std::string value;
    GetRegistryString(hive, HostsSettingsKey, name, value, "");
    tInOverride = true;
    addr.Put(value);
    tInOverride = false;
    return true;
}

int BaseOsUtils::GetHostByAddr(const tav::IPAddr& addr, std::string& name,
                               std::vector<std::string>& aliases) {
    // Answered without a query; aliases is left as the caller passed it.
    if (addr.IsLocalHost()) {
        name = "localhost";
        return 0;
    }
    unsigned char bytes[16] = {};
    int family;
    socklen_t length;
    if (addr.mFamily == tav::NetAddr::kFamilyIPv4) {
        addr.GetIPv4(bytes);
        family = AF_INET;
        length = 4;
    } else {
        addr.GetIPv6(bytes);
        family = AF_INET6;
        length = 16;
    }
    hostent entry{}, *result = nullptr;
    // The strings that entry points to live in this buffer, so the name and aliases are copied out
    // before the function returns.
    std::vector<char> buffer(8192);
    int herr = 0;
    int rc;
    {
        // The re-entrant form: lookups run in parallel under the shared lock.
        QueryLock lock(false);
        // ERANGE means the buffer was too small for the answer. It doubles from 8192 bytes, and
        // the last attempt is made with 1048576 bytes.
        while ((rc = ::gethostbyaddr_r(bytes, length, family, &entry, buffer.data(), buffer.size(),
                                       &result, &herr)) == ERANGE &&
               buffer.size() < (1u << 20))
            buffer.resize(buffer.size() * 2);
    }
    // A return code of 0 is not enough: the call can also finish normally with a null result when
    // no entry was found.
    if (rc != 0 || result == nullptr) {
        ErrorMessage error;
        logger.Write(Log::WARNING, "Name query for %s failed: %ls", addr.GetStr().c_str(), error.c_str());
        return herr;
    }
    name = result->h_name ? result->h_name : "";
    for (char** alias = result->h_aliases; alias && *alias; ++alias) aliases.emplace_back(*alias);
    return 0;
}

int BaseOsUtils::GetAddressInfo(const std::string& host, sockaddr* out, unsigned short port,
                                bool tcp, bool /*unused*/) {
    addrinfo hints{};
    const addrinfo* hintsPtr = nullptr;
    std::string service;
    // A port restricts the query to one socket type and protocol and makes the resolver fill the
    // port into the address. With port 0 no hints are passed, tcp has no effect, and the first
    // answer of any type is used.
    if (port != 0) {
        hints.ai_socktype = tcp ? SOCK_STREAM : SOCK_DGRAM;
        hints.ai_protocol = tcp ? IPPROTO_TCP : IPPROTO_UDP;
        hintsPtr = &hints;
        service = std::to_string(port);
    }
    addrinfo* list = nullptr;
    int code;
    {
        QueryLock lock(false);
        code = ::getaddrinfo(host.c_str(), port != 0 ? service.c_str() : nullptr, hintsPtr, &list);
    }
    if (code == 0 && list != nullptr && list->ai_addr != nullptr) {
        // out has room for an IPv6 socket address and no more.
        std::memcpy(out, list->ai_addr, std::min<size_t>(list->ai_addrlen, sizeof(sockaddr_in6)));
    } else if (code != 0) {
        // Clears the size of a plain sockaddr, which leaves the family at AF_UNSPEC;
        // GetSockaddrLen answers 0 for it.
        std::memset(out, 0, 16);
    }
    if (list != nullptr) ::freeaddrinfo(list);
    return code;
}

int BaseOsUtils::GetAddressInfoUdpHint(const tav::IPAddr& addr, sockaddr* out, unsigned short port) {
    return GetAddressInfo(addr.GetStr(), out, port, false, false);
}

int BaseOsUtils::GetSocket(int family, int type, int protocol) {
    int fd = ::socket(family, type, protocol);
    // The second socket must be opened while 0 is still occupied, since the system hands out the
    // lowest free descriptor and would return 0 again if it were closed first.
    if (fd == 0) {
        int second = ::socket(family, type, protocol);
        ::close(0);
        return second;
    }
    return fd;
}

int BaseOsUtils::Connect(int fd, const sockaddr* address, unsigned int length, const timeval& timeout) {
    int flags = 0;
    const int started = StartConnect(fd, address, length, flags);
    // StartConnect has already put the flags back on failure, so FinishConnect is not needed here.
    if (started < 0) return -1;
    return FinishConnect(fd, address, flags, started, timeout);
}

int BaseOsUtils::StartConnect(int fd, const sockaddr* address, unsigned int length, int& flags) {
    if (fd == -1) return -1;
    flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    // Even after an immediate success the descriptor stays non-blocking; FinishConnect must still
    // be called with 0 to restore its flags.
    if (::connect(fd, address, length) == 0) return 0;
    if (errno == EINPROGRESS) return 1;
    logger.Write(Log::ERR, "connect failed.  errno %d", errno);
    ::fcntl(fd, F_SETFL, flags);
    return -1;
}

int BaseOsUtils::FinishConnect(int fd, const sockaddr* address, int flags, int started, const timeval& timeout) {
    if (fd == -1 || started < 0) return -1;
    int result = -1;
    if (started == 0) {
        result = 0;
    } else {
        // 2 s and 500000 µs become 2500 ms; a remainder under 1 ms is dropped. The sum is formed
        // in long long and capped below, because the wait takes an int.
        const long long ms = static_cast<long long>(timeout.tv_sec) * 1000 + timeout.tv_usec / 1000;
        SelectFd wait({fd});
        std::set<int> writable, failed;
        wait.WaitOnWrite(writable, failed, static_cast<int>(std::min<long long>(ms, INT32_MAX)));
        // Either set only says that the attempt has ended, not how. SO_ERROR holds the outcome,
        // and only 0 there counts as connected.
        if (writable.count(fd) || failed.count(fd)) {
            int error = 0;
            socklen_t size = sizeof error;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) {
                result = 0;
            } else if (error == EHOSTUNREACH) {
                logger.Write(Log::ERR, "No route to host");
            }
        } else {
            tav::IPAddr target(address);
            logger.Write(Log::EVENT, "%s Connection to %s @ %u timed out.",
                         methodName("static int BaseOsUtils::Connect(SOCKET, const struct sockaddr *, "
                                    "UINT32, const struct timeval &)")
                             .c_str(),
                         target.GetStr().c_str(), static_cast<unsigned int>(GetSockaddrPort(*address)));
        }
    }
    ::fcntl(fd, F_SETFL, flags);
    return result;
}

namespace {
// Shared body of OkToRead and OkToWrite. A negative wait result is passed on as it is, and an
// error on the descriptor outranks readiness. As just one descriptor is watched, the size of ready
// is 0 or 1.
int WaitOne(int fd, unsigned int ms, bool forRead) {
    SelectFd wait({fd});
    std::set<int> ready, failed;
    int r = forRead ? wait.WaitOnRead(ready, failed, static_cast<int>(ms))
                    : wait.WaitOnWrite(ready, failed, static_cast<int>(ms));
    if (r < 0) return r;
    if (failed.count(fd)) return -1;
    return static_cast<int>(ready.size());
}
}  // namespace

int BaseOsUtils::OkToRead(int fd, unsigned int ms) { return WaitOne(fd, ms, true); }

int BaseOsUtils::OkToWrite(int fd, unsigned int ms) { return WaitOne(fd, ms, false); }

// The length to pass along with an address to socket calls; 0 marks a family other than IPv4 and
// IPv6.
unsigned int BaseOsUtils::GetSockaddrLen(const sockaddr& address) {
    switch (address.sa_family) {
        case AF_INET: return sizeof(sockaddr_in);
        case AF_INET6: return sizeof(sockaddr_in6);
        default: return 0;
    }
}

unsigned short BaseOsUtils::GetSockaddrPort(const sockaddr& address) {
    // The family decides which structure the address really is, so sa_family must be set before
    // the port is read or written. Ports are kept in network byte order and converted to host
    // order here.
    switch (address.sa_family) {
        case AF_INET: return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
        case AF_INET6: return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
        default: return 0;
    }
}

void BaseOsUtils::PutSockaddrPort(sockaddr& address, unsigned short port) {
    switch (address.sa_family) {
        case AF_INET: reinterpret_cast<sockaddr_in&>(address).sin_port = htons(port); break;
        case AF_INET6: reinterpret_cast<sockaddr_in6&>(address).sin6_port = htons(port); break;
        // An address of another family is left unchanged, without any sign to the caller.
        default: break;
    }
}

bool BaseOsUtils::GetSockInfo(int fd, tav::IPAddr& addr, unsigned short& port) {
    if (fd == -1) return false;
    // sockaddr_storage is large enough for either family, whereas a plain sockaddr could not hold
    // an IPv6 address.
    sockaddr_storage local{};  // 128 bytes
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return false;
    const auto& sa = reinterpret_cast<const sockaddr&>(local);
    // Other families, such as local sockets, are refused before anything is assigned, so addr and
    // port keep their values whenever false is returned.
    if (sa.sa_family != AF_INET && sa.sa_family != AF_INET6) return false;
    addr = tav::IPAddr(&sa);
    port = GetSockaddrPort(sa);
    return true;
}

bool BaseOsUtils::CheckAccess(const tav::IPAddr& addr,
                              const std::vector<std::pair<unsigned short, unsigned short>>& ranges,
                              unsigned int ms) {
    // Ports are tried one after another and the first failure ends the check, so up to that point
    // the waits add up. An empty list, or a range whose first exceeds its last, tests nothing and
    // counts as reachable.
    for (const auto& [first, last] : ranges) {
        // Counted in int, so a range that ends at 65535 stops there.
        for (int port = first; port <= last; ++port) {
            if (!GenericTcp::CheckAccess(addr, static_cast<unsigned short>(port), ms)) return false;
        }
    }
    return true;
}

void BaseOsUtils::CheckDeviceOnNetwork() {
    static const std::string kNotice =
        "Device appears to be disconnected from network.\nPlease check your network connection.";
    // Remembers the last reported state so that only a change produces a call: repeated checks
    // while disconnected add nothing, and a device that was connected from the start rescinds
    // nothing. It is not locked, so calls must not overlap.
    static bool raised = false;
    const bool connected = NetworkAdapter::GetPrimaryIPAddress(false).IsValid();
    if (!connected && !raised) {
        AddAppNotification(Log::FATAL, kNotice);
        raised = true;
    } else if (connected && raised) {
        // The raised entry is found by its text, so both calls must use the identical kNotice.
        RescindAppNotification(Log::FATAL, kNotice);
        raised = false;
    }
}

bool BaseOsUtils::CheckPortService(const std::vector<std::pair<unsigned short, unsigned short>>&,
                                   std::string) {
    return true;
}
