#pragma once
// Static operations of the platform half of the OS layer: file facts, owners and modes,
// directories, listings and removal, the home and application directories, and small text forms.
// Every operation may be called from any thread; failures are reported by the result, never by
// an exception.
//
// The daemon runs as root inside directories that users own, so nothing here follows a symbolic
// link when it changes an owner or a mode: owners and modes are changed through a descriptor
// opened with O_NOFOLLOW, or with lchown / fchmodat(AT_SYMLINK_NOFOLLOW).

#include <poll.h>
#include <sys/socket.h>

#include <csignal>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "IPAddr.h"
#include "Mutex.h"
#include "tavDirInfo.h"
#include "tavFileInfo.h"

class IpDestination;

class Binary;

class OsUtils {
public:
    // Type of a path as lstat reports it (a symbolic link is a link, not what it points to).
    enum FType : int {
        FT_MISSING = -1,  // does not exist, or lstat failed
        FT_OTHER = 0,
        FT_BLOCK = 1,
        FT_CHAR = 2,
        FT_DIRECTORY = 3,
        FT_FIFO = 4,
        FT_LINK = 5,
        FT_FILE = 6,
        FT_SOCKET = 7,
    };

    // --- File facts ---
    static bool FileExists(const std::string& path);  // stat succeeds
    static FType GetFType(const std::string& path);
    // A directory, or a symbolic link whatever it points to.
    static bool CheckDirectory(const std::string& path);
    static long GetFSize(const std::string& path);        // 0 when stat fails
    static time_t GetFModTime(const std::string& path);   // 0 when stat fails
    // Owner and group from stat; the outputs are untouched when it fails.
    static bool GetUidGid(const std::string& path, unsigned int& uid, unsigned int& gid);
    // Ids from the password database; an unknown user gives 0, 0 and false.
    static bool GetUserGroupId(const std::string& user, int& uid, int& gid);
    // Sets the modification time to modTime when it differs (access time kept, whole seconds).
    static void Touch(const std::string& path, long modTime);
    static unsigned short GetPercentDiskSpaceUsed(const std::string& path);
    // Changes the mode of the path itself; a symbolic link is never followed (result -1).
    static int Chmod(const std::string& path, unsigned short mode);
    // Hands the path to user (empty: "USER", else "USERNAME"; none or unknown: nothing happens).
    // A symbolic link is never followed. Failure is logged.
    static void Chown(const std::string& path, const std::string& user);

    // --- Directories ---
    // Makes the directory and its missing ancestors with exactly mode, owned by the user named by
    // the last component of the home directory (else root). Resolved through UserTree: no link
    // in a user's folder is followed, and only folders made here are handed over.
    static bool MakeDir(const std::string& path, int mode);
    // Makes the directory and its missing ancestors ("/" and "\" both separate) with exactly
    // mode 0750 for user (empty: "USER", else "USERNAME"), through UserTree as MakeDir.
    static bool CreateDirectory(const std::string& path, const std::string& user);
    // Adds the files and directories below root/subdir to the sets; names stay relative to root.
    // Entries whose names begin with a non-empty filter are skipped. Symbolic links are listed
    // as files and never followed.
    static void GetFiles(const std::string& root, const std::string& subdir,
                         std::set<tavFileInfo>& files, std::set<tavDirInfo>& dirs, bool recurse,
                         const std::string& filter, int sortOrder);
    // Removes a tree; stops at the first entry it cannot remove.
    static bool RemoveDirectory(const std::string& path);
    // Removes a tree by force, past failures; true when everything went.
    static bool RemDirRF(const std::string& path);
    // Removes every "*.lck" file of a tree.
    static void RemoveLockFiles(const std::string& path);

    // Appends the file's length as a u32 and then its bytes to the block. False when the file
    // cannot be opened for reading, cannot be read whole, or does not fit the block.
    static bool PackFromFile(const std::string& path, Binary& block);
    // Reads a u32 length from the block and writes that many bytes of it into the file (created
    // with mode 0644 or truncated; a link at its name is not followed). False when the length
    // cannot be read, the file cannot be created or written, or the block holds fewer bytes than
    // it announces (the file then keeps what was written).
    static bool UnPackToFile(const std::string& path, Binary& block);

    // --- Home and application directories ---
    static std::string GetMyHome();        // "HOME", or "~" when not set
    static std::string GetMyFullHome();    // "HOME", or empty when not set
    static std::string GetAppConfigDir();  // GetMyFullHome() + "/.tavoria"
    static std::string GetAppDataDir();    // "APPDATA", else GetMyHome() + "/.tavoria/data"
    static std::string GetWebDataDir();    // "%/gui/data" (settings expand "%")

    // --- Text ---
    // A duration as "D days HH:MM:SS".
    static std::string TimetToString(long seconds);
    // Decimal text with "," between groups of three digits.
    static std::string IntToCommaString(int n);

    // --- Waiting and socket transfer ---
    // poll that resumes after an interruption with the time left, unless the calling thread is
    // asked to stop. The result of poll.
    static int Poll(pollfd* fds, unsigned int count, int timeoutMs);
    // recv, recvfrom and send that retry EINTR, ENOBUFS and EAGAIN 20 times, 10 ms apart, and
    // log one ERR line when they give up. The byte count, or -1 (Recv: 0 on EOPNOTSUPP).
    static int Recv(int fd, char* buffer, unsigned int size, int flags);
    static int Recvfrom(int fd, char* buffer, unsigned int size, int flags, sockaddr* from,
                        unsigned int* fromLength);
    // The same into a socket-address store of kFromStoreSize bytes; from takes the sender's
    // address and port (after a failure it holds no meaningful value).
    static int Recvfrom(int fd, char* buffer, unsigned int size, int flags, IpDestination& from);
    static int Send(int fd, const char* data, unsigned int length, int flags);
    // sendto to the destination's address (resolved from its host name when needed) and port;
    // -1 without a call when no socket address can be made of it.
    static int Sendto(int fd, const char* data, unsigned int length, int flags, const IpDestination& to);
    static constexpr unsigned int kFromStoreSize = 128;
    static constexpr int kTransferRetries = 20;
    static constexpr unsigned int kTransferRetryMs = 10;

    // --- Local ports ---
    // Whether a socket can be bound to the port on every local address (protocol 17: UDP,
    // anything else: TCP).
    static bool CheckPortAvailable(unsigned short port, int protocol);
    // Every port of every range in order; busyPort is the first one not available.
    static bool CheckPortsAvailable(const std::vector<std::pair<unsigned short, unsigned short>>& ranges,
                                    int protocol, unsigned short& busyPort);
    // A random port above 1024 that CheckPortAvailable accepts.
    static unsigned short FindAvailablePort(int protocol);

    // --- Base64 (RFC 4648 alphabet, "=" padding, no line breaks inside the text) ---
    struct base64_encodestate {
        int step;     // 0, 1 or 2: the place of the next input byte in its group of three
        char result;  // bits of the current group not yet written, shifted into place
        int stepcount;
    };
    // out becomes the Base64 text of the bytes and one "\n"; always true.
    static bool Bin64Encode(const char* data, int length, std::string& out);
    static void base64_init_encodestate(base64_encodestate* state);
    static int base64_encode_block(const char* in, int length, char* out, base64_encodestate* state);
    static int base64_encode_blockend(char* out, base64_encodestate* state);
    static char base64_encode_value(char value);

    // --- Random values ---
    // Fills the buffer with random bytes from the kernel's generator. Never fails.
    static void Random(unsigned char* buffer, unsigned long length);
    // 13 characters: 11 Base64 characters of 8 random bytes ("-" for "+"), then "=n".
    static bool GenerateRandomPassword(std::string& out);

    // --- Signals ---
    // Records handler for the signal and installs it; returns the previous handler.
    static void (*Signal(int signal, void (*handler)(int)))(int);
    // A started program begins with the default action of every recorded signal (an ignored
    // signal would stay ignored across its exec). The starters take the set before the fork and
    // reset it in the child alone: the process's own handlers never lapse, so a SIGTERM or a
    // SIGPIPE that comes while a tool starts is handled as at any other moment.
    static sigset_t SignalsForChild();
    // In a forked child, before its exec: only async-signal-safe calls.
    static void DefaultSignalsInChild(const sigset_t& signals);

    // --- Commands ---
    // Runs the command as a child process without a shell (POpen, read mode) and waits for
    // it (about 4 s, then it is killed). 0 when the child started, -1 when not; timeoutMs is
    // not used.
    static int System(const std::string& command, bool useEffectiveId, unsigned int timeoutMs);

    // --- Facts about the operating system, from its command-line tools ---
    static bool GetOsVersion(int& major, int& minor, std::string& text);
    static bool FetchOSDetails(std::string& details);
    static unsigned int GetIdleTime();
    static std::string GetFullPath(const std::string& program);
    // Whether standard input becomes readable within ms.
    static bool KeyHit(unsigned int ms);

    // --- DNS ---
    static void FlushDnsCache();
    // One-shot task "OsUtils:DoFlushDnsCache": arg is null (flush now) or a new-allocated int
    // holding a delay in milliseconds, which this function deletes.
    static void DoFlushDnsCache(char* arg);
    // res_query under the resolver lock; when it gives no DNS header, the resolver is
    // re-initialised and the query made once more. The answer's length, or -1.
    static int ResQuery(const std::string& name, int dnsClass, int type, unsigned char* answer,
                        unsigned int size);
    // Reverse lookup of the address (name required); "localhost" for addresses of this device.
    static bool GetHostName(const tav::IPAddr& address, std::string& name);

    static std::map<int, void (*)(int)> mSignals;
    static Mutex signalMutex;
    static Mutex randomMutex;
};
