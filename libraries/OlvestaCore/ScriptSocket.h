#pragma once
// The desktop application's script bridge: a Unix stream socket "olvesta/script" in the user's
// runtime folder (XDG_RUNTIME_DIR), mode 0600 inside a 0700 folder, that takes one request per
// connection (ScriptRequest.h) from processes of the same user, runs it on the main thread and
// writes the reply.
//
// Threads: one thread accepts and reads the connections, one at a time; the request itself runs
// on the main thread through UtilsHost::ScheduleOnce, and the reply is written once it has run.

#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "ScriptRequest.h"
#include "Utils.h"

class ScriptSocket {
public:
    // Runs on the main thread; the reply text or absent.
    using Handler = std::function<std::optional<std::string>(const ScriptRequest&)>;

    static constexpr int kReadTimeoutMs = 2000;

    ScriptSocket(UtilsHost& host, Handler handler);
    ~ScriptSocket();
    ScriptSocket(const ScriptSocket&) = delete;
    ScriptSocket& operator=(const ScriptSocket&) = delete;

    // The user's runtime folder: XDG_RUNTIME_DIR when it is an absolute path, else
    // /run/user/<uid>; empty when neither is there.
    static std::string RuntimeDir();
    static std::string PathFor(const std::string& runtimeDir) { return runtimeDir + "/olvesta/script"; }

    // Binds the socket under runtimeDir and starts serving. False (logged) when the folder is not
    // the user's own, or another copy of the application already answers there.
    bool Start(const std::string& runtimeDir);
    // Stops serving and removes the socket; a request waiting for the main thread is dropped.
    void Stop();

    // One request to the socket at path: the reply, or absent when the socket cannot be reached
    // or answers nothing well-formed within timeoutMs.
    static std::optional<ScriptReply> Send(const std::string& path, const ScriptRequest& request, int timeoutMs);

private:
    struct Shared;
    void Serve();
    void Answer(int fd);

    UtilsHost& mHost;
    Handler mHandler;
    std::shared_ptr<Shared> mShared;
    int mListen = -1;
    int mWake[2] = {-1, -1};
    std::string mPath;
    std::thread mThread;
};
