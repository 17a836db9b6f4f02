#pragma once
// Reports the state of the daemon's links to an outside monitor process through a write-only
// pipe. Each record goes to the pipe as one write of
//     "!@#$$#@!" (8 bytes) | kind (s32) | send seconds (s64) | send microseconds (s64) | body
// little-endian, with no length field (a record ends where the next marker begins), and at the
// same time as readable text to the process log. While the pipe cannot be opened (for a named
// pipe: while no reader has it open) nothing is sent; an attempt to open it is made at a send
// when the last attempt is more than 5 whole seconds old.
//
// Threads: any thread may send. gAppMonitorMutex serialises opening the pipe and every send,
// so records never interleave on the pipe and their log texts follow one another.

#include <atomic>
#include <ostream>
#include <string>
#include <vector>

#include "IPAddr.h"
#include "Mutex.h"
#include "TimeClass.h"
#include "mtype.h"

class Binary;

class AppMonitor {
public:
    AppMonitor() = delete;

    // The pipe the daemon writes.
    static constexpr const char* kMonitorPipePath = "/dev/tavoria/feature-pipe";
    // The marker that starts every record (no terminating NUL on the pipe).
    static constexpr const char kRecordMarker[] = "!@#$$#@!";
    static constexpr unsigned int kRecordMarkerSize = 8;
    // A closed pipe is opened again only when the last attempt is more than this many whole
    // seconds old.
    static constexpr long long kPipeRetrySeconds = 5;
    // The first failed open and every twelfth after it are logged.
    static constexpr int kOpenErrorLogEvery = 12;
    static constexpr unsigned short kProtocolTcp = 6;

    // Record kinds, the second field of every record.
    enum MonitorRecordKind : int {
        KindAppState = 1,
        KindMessageState = 2,
        KindVpnState = 3,
        KindSocketState = 4,
        KindNetworkChange = 5,
    };

    // Body: running (bool); count (u16); count service names (string each); heartbeat ms (u32).
    struct AppState {
        bool running = false;
        std::vector<std::string> services;
        unsigned int heartbeatMs = 0;

        void Pack(Binary& out) const;
        bool UnPack(Binary& in);
        void DebugPrint(std::ostream& out, const std::string& prefix) const;
    };

    // Body: incoming (bool); socket class, local name, remote name (strings); type (s32).
    struct MessageState {
        mtype::MessageType type;
        bool incoming;
        std::string socketClass;
        std::string localName;
        std::string remoteName;

        MessageState(mtype::MessageType type, bool incoming, const std::string& socketClass,
                     const std::string& localName, const std::string& remoteName);
        void Pack(Binary& out) const;
        bool UnPack(Binary& in);
        void DebugPrint(std::ostream& out, const std::string& prefix) const;
    };

    // Body: connected (bool); relay address, local name, remote name (strings); protocol (u16,
    // 6 TCP, anything else UDP); heartbeat ms (u32).
    struct VpnState {
        bool connected;
        std::string relayAddress;
        std::string localName;
        std::string remoteName;
        unsigned short protocol;
        unsigned int heartbeatMs;

        VpnState(bool connected, const std::string& relayAddress, const std::string& localName,
                 const std::string& remoteName, unsigned short protocol, unsigned int heartbeatMs);
        void Pack(Binary& out) const;
        bool UnPack(Binary& in);
        void DebugPrint(std::ostream& out, const std::string& prefix) const;
    };

    // Body: connected (bool); class name, local name, local service, remote name, remote
    // service (strings); protocol (u16); heartbeat ms (u32).
    struct SocketState {
        bool connected;
        std::string className;
        std::string localName;
        std::string localService;
        std::string remoteName;
        std::string remoteService;
        unsigned short protocol;
        unsigned int heartbeatMs;

        SocketState(bool connected, const std::string& className, const std::string& localName,
                    const std::string& localService, const std::string& remoteName,
                    const std::string& remoteService, unsigned short protocol,
                    unsigned int heartbeatMs);
        void Pack(Binary& out) const;
        bool UnPack(Binary& in);
        void DebugPrint(std::ostream& out, const std::string& prefix) const;
    };

    // Body: connected (bool); the address as text (string).
    struct NetworkChange {
        bool connected = false;
        tav::IPAddr address;

        void Pack(Binary& out) const;
        bool UnPack(Binary& in);
        void DebugPrint(std::ostream& out, const std::string& prefix) const;
    };

    // Opens the pipe when it is closed and the last attempt is more than 5 whole seconds old.
    static void CheckPipe();
    // Closes the descriptor when it is open, then opens path (write-only, non-blocking,
    // synchronous writes).
    static void EnableMonitor(const std::string& path);
    // Closes the descriptor when it is open.
    static void DisableMonitor();

    // Each sends one record of its kind when the pipe is open; MessageState records only for
    // the types of mtype::gMonitorMessages.
    static void SendMessageState(const MessageState& state);
    static void SendAppState(const AppState& state);
    static void SendVpnState(const VpnState& state);
    static void SendSocketState(const SocketState& state);
    static void SendNetworkChange(const NetworkChange& state);

    // The pipe's descriptor, -1 while it is closed. Changed only under gAppMonitorMutex; read
    // without it for the cheap first test of a send.
    static std::atomic<int> gMonitorPipe;
    static Mutex gAppMonitorMutex;
    // The path CheckPipe opens: kMonitorPipePath, replaced only by tests (under the mutex).
    static std::string gMonitorPipePath;
    // The time of the last attempt to open the pipe (the epoch before the first one), and the
    // count of failed opens for the throttling of their log line; both under the mutex.
    static TimeClass _lastPipeCheck;
    static int _errorLogCount;

private:
    // Once the pipe is open (CheckPipe), builds the record (marker, kind, now, body) and, under
    // gAppMonitorMutex, writes it with one write call, logs a short write as
    // "<sender>:<line> socket write error", syncs the descriptor when asked, and logs the debug
    // text. Nothing is sent while the pipe is closed.
    template <class Record>
    static void Send(const Record& record, MonitorRecordKind kind, const char* sender, int line,
                     bool sync);
};
