#pragma once
// Static operations of the portable half of the OS layer. This file holds the small file, path
// and text helpers that the whole system shares: a lock on a path shared between processes,
// copying and renaming, path splitting, case conversion, trimming, replacement, a wildcard match
// and a hexadecimal dump. None of them keeps state except the file locks. It also holds the
// system's common layer over the resolver and BSD sockets: host lookup with the settings'
// overrides, socket creation, connect with a time-out and readiness waits.

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "AddressBlock.h"
#include "IPAddr.h"
#include "Log.h"
#include "Mutex.h"
#include "PortPairList.h"
#include "RWMutex.h"
#include "TimeClass.h"

class BaseOsUtils {
public:
    // --- Locks on a path shared between processes ---
    // Takes the lock of path: the lock file path + ".lck" holds the holder's pid in decimal and a
    // NUL. It is made from the pid file path + ".lck." + pid by a hard link, which succeeds only
    // while no lock file exists, so two processes can never both take it. A second take in the
    // same process counts one more hold. The lock file of a process that no longer runs is taken
    // over; one of a running process is waited for in 100 ms steps until timeoutMs passes (0 or
    // less: without limit). The waits hold the process's file-lock mutex. False for an empty
    // path, a pid file that cannot be made, or a lock file that cannot be opened (a symbolic
    // link at its name is never followed).
    static bool GetFileLock(std::string path, long long timeoutMs);
    // Counts one hold down; the last removes the lock file when this process wrote it.
    static void ReleaseFileLock(std::string path);
    // Lock-file path -> holds of this process; guarded by the file-lock mutex.
    static std::map<std::string, int> gFileLocks;

    // --- Files ---
    // Copies from into to (created with mode 0644 when missing, never truncated, never through a
    // symbolic link). False, with a log line, when a file cannot be opened or the read fails.
    static bool CopyFile(const std::string& from, const std::string& to);
    // Zips directory into zipFile; the archive's size in bytes, or 0 when the directory is
    // missing or the zip fails.
    static long CompressDirectory(const std::string& directory, const std::string& zipFile);
    // 0, or -1 when rename fails.
    static int Rename(const std::string& from, const std::string& to);

    // --- Paths ---
    // The text before the last "/" or "\"; false and empty without a separator.
    static bool GetDirectoryPart(const std::string& path, std::string& directory);
    // Splits full at its last "/"; without one, path is full and file is empty.
    static void ExtractPathAndFile(const std::string& full, std::string& path, std::string& file);
    // Whether the file name (after the last "/") contains text, ignoring ASCII case; an empty
    // text is always contained.
    static bool FilenameContainsString(const std::string& path, const std::string& text);

    // --- Text ---
    static void ToUpper(std::string& text);
    static void ToLower(std::string& text);
    // Removes the characters of characters from both ends; a text made only of them, or an
    // empty set, leaves the text unchanged.
    static void Trim(std::string& text, std::string characters);
    static std::string Trim(const std::string& text, std::string characters);
    // Replaces every occurrence of from, left to right, without searching inserted text again.
    // Nothing happens when from or text is empty.
    static void Replace(std::string& text, const std::string& from, const std::string& to);
    static std::string ReplaceAll(const std::string& text, const std::string& from,
                                  const std::string& to);
    // Whole-text match where "*" in pattern matches any run of characters (also none) and every
    // other character matches itself. Runs in time proportional to text x pattern at worst.
    static bool Match(const std::string& text, const std::string& pattern);
    // Lines of prefix, the index of the line's first byte (3 decimal digits), ":" and up to 16
    // bytes as " xx"; ends with a line feed and a flush, also for no data.
    static std::ostream& DumpHexData(std::ostream& out, const unsigned char* data,
                                     unsigned int length, const std::string& prefix);

    // --- Settings store ---
    // Values addressed by hive (an INI file path), key path (a section name) and value name.
    // Every operation reads the file anew under its lock file and writes only when it changes
    // something; a missing value's default is written back by the getters.
    static constexpr const char* ConnectionSettingsKey = "Software\\Tavoria\\Sorvane Connection";
    static constexpr const char* ServiceSettingsKey = "Software\\Tavoria\\Sorvane Connection\\T-Sorvane Service";
    static constexpr const char* HostsSettingsKey = "Software\\Tavoria\\Hosts";
    static constexpr const char* DefaultSrvLocationsKey = "Software\\Tavoria\\Sorvane Connection\\DefaultSrvLocations";

    // A node of a subkey tree; children ordered by name.
    struct KeyNode {
        explicit KeyNode(const std::string& n) : name(n) {}
        KeyNode(const KeyNode&) = default;
        KeyNode& operator=(const KeyNode&) = default;
        bool operator<(const KeyNode& o) const { return name < o.name; }
        std::string name;
        std::set<KeyNode> children;
    };

    static std::string& MakeHKeyCurrentUser(const char* path);
    static std::string& MakeHKeyLocalMachine(const char* path);
    static std::string& GetDefaultHKey();
    static void SetDefaultHKey(const std::string& path);
    static std::string GetDefaultRegistryFileLocation();

    static bool CheckRegistryValExists(const std::string& hKey, const std::string& key, const std::string& name);
    static bool GetRegistryString(const std::string& hKey, const std::string& key, const std::string& name,
                                  std::string& out, const char* def);
    static bool SetRegistryString(const std::string& hKey, const std::string& key, const std::string& name,
                                  const std::string& value);
    static bool GetRegistryULong(const std::string& hKey, const std::string& key, const std::string& name,
                                 unsigned int& out, unsigned int def);
    static bool SetRegistryULong(const std::string& hKey, const std::string& key, const std::string& name,
                                 unsigned int value);
    static bool GetRegistryMultiString(const std::string& hKey, const std::string& key, const std::string& name,
                                       std::vector<std::string>& out, const std::vector<std::string>& def);
    static bool SetRegistryMultiString(const std::string& hKey, const std::string& key, const std::string& name,
                                       const std::vector<std::string>& values);
    static bool GetRegistryBinary(const std::string& hKey, const std::string& key, const std::string& name,
                                  unsigned char*& out, unsigned long& outLength, const unsigned char* def,
                                  unsigned long defLength);
    static bool SetRegistryBinary(const std::string& hKey, const std::string& key, const std::string& name,
                                  const unsigned char* data, unsigned long length);
    static bool GetRegistryDirectory(const std::string& hKey, const std::string& key, const std::string& name,
                                     std::string& out, const char* def);
    static bool SetRegistryDirectory(const std::string& hKey, const std::string& key, const std::string& name,
                                     const std::string& path);
    static std::string ConvertRegistryPathToFullpath(const std::string& text);
    static bool GetRegistryEnv(const std::string& hKey, const std::string& key, const std::string& name,
                               const std::string& variable, std::string& out, const char* def);
    static bool DeleteRegistryValue(const std::string& hKey, const std::string& key, const std::string& name);
    static bool DeleteRegistryKey(const std::string& hKey, const std::string& key, const std::string& subkey);

    static std::vector<std::string> GetSubkeys(const std::string& hKey, const std::string& key);
    static void GetKeyNodes(const std::string& hKey, const std::string& key, KeyNode& root);
    static void AddKeyNode(const std::string& path, KeyNode& node);
    static std::vector<std::string> GetSubkeysToLeafNodes(const std::string& hKey, const std::string& key);
    static void GetSubkeysToLeafNodes(KeyNode node, std::vector<std::string>& out);

    static Mutex registryMutex;
    static std::string defaultHKey;

    // --- Process state ---
    // Set by the daemon's main once its start-and-run sequence has returned (shutdown); from
    // then on destroying a received message no longer signals receipt waiters.
    inline static std::atomic<bool> Exiting{false};

    // --- Local web API ---
    // This process's token: made at the first call (the MD5 digest, as 32 lower-case hex digits,
    // of 20 random bytes) and stored as "WebToken"; later calls answer the same token.
    static std::string GetWebToken();
    // The stored "WebToken", or "0" (also written back) when it is missing.
    static std::string GetClientAuthCode();
    // Stores the ports as "WebPorts": decimal numbers joined by ",".
    static void SaveWebPorts(const std::vector<unsigned short>& ports);
    // The largest first port of "WebPorts" (default "17780"; a stored 7780 is moved to 17780);
    // 80, with an ERR line, when the value holds no port.
    static unsigned short GetWebPort();
    static constexpr const char* kWebTokenValue = "WebToken";
    static constexpr const char* kWebPortsValue = "WebPorts";
    static constexpr const char* kDefaultWebPorts = "17780";
    static constexpr unsigned short kOldWebPort = 7780;
    static constexpr unsigned short kFallbackWebPort = 80;
    static constexpr unsigned int kWebTokenRandomBytes = 20;

    // --- Port-pair lists (the stream operators are in PortPairList.h) ---
    // Whether some pair has first <= port <= last.
    static bool IncludesPort(unsigned short port, const PortPairList& list);
    // port moved from the first pair of from that includes it to the pair of to at the same
    // index (16-bit arithmetic); only indexes that both lists have are searched; 0 when none.
    static unsigned short GetMappedPort(unsigned short port, const PortPairList& from,
                                        const PortPairList& to);
    // Same number of pairs, and each pair as wide (last - first) as its partner.
    static bool CongruentPortLists(const PortPairList& a, const PortPairList& b);
    // Fewer pairs is less; at equal sizes the first differing pair decides by first, then last.
    static bool LessThanCompare(const PortPairList& a, const PortPairList& b);

    // --- Version texts ---
    // -1 when lhs is older, 1 when newer, 0 when equal, in the manner of semantic versions
    // ("+build" ignored, "-tag" pre-releases older than the release). Pre-release identifiers
    // that are not both numeric compare as bytes, and that comparison's own (signed) value is
    // the result. malformed reports a main-version field that is empty, not decimal or too large
    // for 64 bits; the fields converted before it still take part.
    static int VersionCompare(const std::string& lhs, const std::string& rhs, bool& malformed);

    // --- Notices for the user ---
    using AppNotificationList = std::vector<std::pair<Log::LOG_LEVEL, std::string>>;
    // Appends (level, text) unless an entry with the text is already raised.
    static void AddAppNotification(Log::LOG_LEVEL level, const std::string& text);
    // Removes the raised entry with the text and records (level, text) once as rescinded.
    static void RescindAppNotification(Log::LOG_LEVEL level, const std::string& text);
    // A socket that could not bind (or that bound again); both do nothing unless
    // mAppNotificationsEnabled is set.
    static void NotifyBindFailure(const std::string& socketClass, const sockaddr& address);
    static void NotifyBindSuccess(const std::string& socketClass, const sockaddr& address);
    // Never destroyed, like every lock that threads may still take while the process exits.
    static AppNotificationList& mAppNotifications;
    static AppNotificationList& mAppRescindNotifications;
    static Mutex& mAppNotificationsMutex;
    static std::atomic<bool> mAppNotificationsEnabled;

    // --- Per-user platform directory ---
    // Once, while the HKCU settings file is missing: moves the home's ".tavoria-sorvane" to
    // ".tavoria", resets "LogPath", deletes "AuditPath", removes the logs directory and points
    // the links of the certificate stores at their new places.
    static void MovePlatformRoot();

    // --- Client architectures ---
    enum Arch : int {
        ArchWindows64 = 1,
        ArchWindows32 = 2,
        ArchAndroid64 = 3,
        ArchAndroid32 = 4,
        ArchOsx64 = 5,
        ArchLinuxIntel64 = 6,
        ArchLinuxIntel32 = 7,
        ArchLinuxArm32 = 8,
        ArchLinuxArm64 = 9,
        ArchIos = 10,
        ArchPi32 = 11,
        ArchRedhat64 = 12,
        ArchRedhat32 = 13,
        ArchPi64 = 14,
    };
    // The architecture's name; "Unknown" for any other code.
    static std::string ArchString(Arch arch);
    // Whether this device runs the server product. The flag starts false and nothing in the
    // system sets it; the login tells the connect server the device's role from it.
    static bool GetDeviceRole() { return mServerProductDevice; }
    static bool mServerProductDevice;

    // --- Private address blocks ---
    // The five fixed private blocks, built on first use and never changed.
    static const std::vector<AddressBlock>& GetAllPrivateAddressBlocks();
    // The first three of them.
    static const std::vector<AddressBlock>& GetWgPrivateAddressBlocks();

    // --- VPN address blocks ---
    // The list the registry assigned (from the cache file "VpnAddresses" while it is empty in
    // memory; the two built-in blocks when nothing is known). Copy it at once: the background
    // request may replace it.
    static std::vector<AddressBlock>& GetVpnPrivateAddressBlocks();
    // Replaces the list and the cache time from the cache file.
    static void ReadVpnAddressesFromCache();
    // Sets the cache time to now + offsetSeconds and writes the list and the time to the file.
    static void WriteVpnAddressesToCache(long long offsetSeconds);
    // Body of the background request task; waits until the service is ready. arg is ignored.
    static void RequestVpnAddresses(char* arg);
    // Asks the registry; true when the list changed. False at once while another thread holds
    // the list.
    static bool _RequestVpnAddresses();
    // force marks the next check; otherwise a marked or stale list is looked at again and the
    // answer is whether it is empty.
    static bool CheckVpnAddresses(bool force);
    // "~/.tavoria/cache/VpnAddresses" of the user in "HOME".
    static std::string GetVpnAddressesCacheFile();

    // The registry client's request for the VPN blocks: appends block texts ("a.b.c.d/n") and
    // answers a status (kVpnRequestNoRegistrar, kVpnRequestReceived, kVpnRequestNothing). The
    // registry client installs it at start-up; while none is installed, the request answers
    // kVpnRequestNoRegistrar with no blocks.
    using VpnAddressRequest = int (*)(std::vector<std::string>& blocks);
    static void SetVpnAddressRequest(VpnAddressRequest request);
    static constexpr int kVpnRequestReceived = 0;
    static constexpr int kVpnRequestNothing = 5;
    static constexpr int kVpnRequestNoRegistrar = 10;

    // Staleness of the VPN list, in seconds.
    static constexpr long long kVpnAddressesMaxAge = 14400;
    static constexpr long long kVpnBuiltInOffset = -14398;      // stale 2 s later
    static constexpr long long kVpnKeptListOffset = -12600;     // stale 1800 s later
    static constexpr long long kVpnNoRegistrarOffset = -14390;  // stale 10 s later, memory only

    // Never destroyed: a request task may still hold them while the process exits.
    static std::vector<AddressBlock>& gVpnAddresses;
    static Mutex& gVpnAddressesMutex;  // recursive; guards the list and the cache time
    static TimeClass& gVpnAddressesCacheTime;
    // --- Host lookup and socket helpers ---
    // Every resolver call made here holds it shared; re-initialising the resolver, exclusive.
    static RWMutex queryMutex;
    // The connect time-out the TCP helpers use when their caller gives 0 ms: 5 s.
    static const timeval mDefaultConnectTime;

    // One address for the name: a host override unless the device is IPv6-only, else the
    // resolver's answer, an IPv4 address preferred, one picked at random. 0 on success, else
    // the resolver's error code, or -1 for an empty name; addr is unchanged when nothing valid
    // came.
    static int GetHostByName(const std::string& name, tav::IPAddr& addr);
    // Appends every address of the name (literal IPv4 or IPv6 text without a query); no
    // overrides. The same codes.
    static int GetHostByName(const std::string& name, std::vector<tav::IPAddr>& addrs);
    // Whether the default hive overrides the name under HostsSettingsKey (value name: the host
    // name, value: the address text); addr is set when it does.
    static bool CheckIniHosts(const std::string& name, tav::IPAddr& addr);
    // Reverse lookup: 0, or the resolver's h_errno.
    static int GetHostByAddr(const tav::IPAddr& addr, std::string& name,
                             std::vector<std::string>& aliases);
    // getaddrinfo for host and port into out (room for an IPv6 socket address); the code.
    static int GetAddressInfo(const std::string& host, sockaddr* out, unsigned short port,
                              bool tcp, bool unused);
    static int GetAddressInfoUdpHint(const tav::IPAddr& addr, sockaddr* out, unsigned short port);
    // socket() that never hands out descriptor 0.
    static int GetSocket(int family, int type, int protocol);
    // Non-blocking connect with a time-out; the descriptor's flags are restored. 0 connected,
    // -1 otherwise. The caller must not use fd from another thread meanwhile.
    static int Connect(int fd, const sockaddr* address, unsigned int length, const timeval& timeout);
    // Connect in two halves, for a connect begun on one thread and completed on another.
    // StartConnect makes fd non-blocking (its former flags in flags) and starts the connect:
    // 0 connected, 1 in progress, -1 failed (flags already restored). FinishConnect waits up to
    // timeout for a started connect and restores the flags: 0 connected, -1 otherwise.
    static int StartConnect(int fd, const sockaddr* address, unsigned int length, int& flags);
    static int FinishConnect(int fd, const sockaddr* address, int flags, int started, const timeval& timeout);
    // 1 ready, 0 timed out, -1 failed (also when the descriptor is in error or hung up).
    static int OkToRead(int fd, unsigned int ms);
    static int OkToWrite(int fd, unsigned int ms);
    static unsigned int GetSockaddrLen(const sockaddr& address);
    static unsigned short GetSockaddrPort(const sockaddr& address);
    static void PutSockaddrPort(sockaddr& address, unsigned short port);
    static bool GetSockInfo(int fd, tav::IPAddr& addr, unsigned short& port);
    // Whether every port of every range answers a TCP connect within ms (5 s for 0).
    static bool CheckAccess(const tav::IPAddr& addr,
                            const std::vector<std::pair<unsigned short, unsigned short>>& ranges,
                            unsigned int ms);
    static bool CheckPortService(const std::vector<std::pair<unsigned short, unsigned short>>& ranges,
                                 std::string service);

    // Raises the FATAL notice "Device appears to be disconnected from network..." once while the
    // device has no primary address, and rescinds it once when an address returns. Called by
    // the service's status thread alone.
    static void CheckDeviceOnNetwork();
};
