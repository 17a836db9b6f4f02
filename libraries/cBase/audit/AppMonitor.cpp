/*
 * Packs state records into binary blocks, writes them to the monitor pipe and logs the same
 * content as text. Each public Send function passes its record and kind to the Send template,
 * which has CheckPipe open the pipe if needed, then builds and writes the block through
 * WriteRecord. The descriptor, the retry time and the failure count are shared by all senders and
 * change under gAppMonitorMutex. Each record's UnPack reads the fields in the order its Pack wrote
 * them.
 */
#include "AppMonitor.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "BaseMessage.h"
#include "Binary.h"
#include "Log.h"
#include "MutexLocker.h"
#include "methodName.h"

std::atomic<int> AppMonitor::gMonitorPipe{-1};
Mutex AppMonitor::gAppMonitorMutex;
std::string AppMonitor::gMonitorPipePath = AppMonitor::kMonitorPipePath;
TimeClass AppMonitor::_lastPipeCheck;
int AppMonitor::_errorLogCount = 0;

namespace {

const char* TrueFalse(bool v) { return v ? "True" : "False"; }
const char* Protocol(unsigned short p) { return p == AppMonitor::kProtocolTcp ? "TCP" : "UDP"; }

// One write of the whole record. A reader that went away must not end the daemon with
// SIGPIPE: the signal is held back for this thread during the write and a SIGPIPE that the
// write raised is taken off again, so the write just fails with EPIPE.
ssize_t WriteRecord(int fd, const unsigned char* data, size_t size)
{
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &before);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was already pending belongs to someone else and must stay pending, so it is
    // noted before the write can raise another.
    const bool wasPending = sigismember(&pending, SIGPIPE) == 1;

    ssize_t n = ::write(fd, data, size);
    // Saved because the signal calls below may change errno; it is put back before returning, so
    // the caller sees the error of the write.
    const int err = errno;
    if (n < 0 && err == EPIPE && !wasPending) {
        const timespec noWait{0, 0};
        // The zero timeout makes this a poll: it takes the pending SIGPIPE or fails with EAGAIN at
        // once. Only an interrupted call is repeated.
        while (sigtimedwait(&pipeOnly, nullptr, &noWait) < 0 && errno == EINTR) {
        }
    }
    // The old mask comes back only after the signal was taken off; unblocking earlier would
    // deliver it to this thread.
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = err;
    return n;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Records

void AppMonitor::AppState::Pack(Binary& out) const
{
    out.WriteBool(running);
    out.WriteUShort(static_cast<unsigned short>(services.size()));
    for (size_t i = 0; i < services.size() && i <= 0xffff; ++i)
        out.WriteString(services[i]);
    out.WriteULong(heartbeatMs);
}

bool AppMonitor::AppState::UnPack(Binary& in)
{
    in.ReadBool(running);
    // Starts at 0, so a read that leaves it untouched yields an empty list. Names held before the
    // call are dropped, not added to.
    unsigned short count = 0;
    in.ReadUShort(count);
    services.clear();
    for (unsigned short i = 0; i < count; ++i) {
        std::string name;
        in.ReadString(name);
        services.push_back(name);
    }
    in.ReadULong(heartbeatMs);
    // No field is checked on its own; the Binary's error state is passed on once, after the last
    // read. The other UnPack methods do the same.
    return in.GetError();
}

// The prefix goes in front of every line, so a caller can indent the text; Send passes an empty
// one.
void AppMonitor::AppState::DebugPrint(std::ostream& out, const std::string& prefix) const
{
    out << prefix << "AppMonitor::AppState\n";
    out << prefix << "  State:             " << (running ? "Running" : "Not Running") << "\n";
    out << prefix << "  Running Services:  ";
    for (const auto& name : services)
        out << name << " ";
    out << "\n";
    out << prefix << "  HeartBeat(ms):     " << heartbeatMs << "\n";
}

AppMonitor::MessageState::MessageState(mtype::MessageType type_, bool incoming_,
                                       const std::string& socketClass_,
                                       const std::string& localName_,
                                       const std::string& remoteName_)
    : type(type_), incoming(incoming_), socketClass(socketClass_), localName(localName_),
      remoteName(remoteName_)
{
}

void AppMonitor::MessageState::Pack(Binary& out) const
{
    out.WriteBool(incoming);
    out.WriteString(socketClass);
    out.WriteString(localName);
    out.WriteString(remoteName);
    // The type goes last on the pipe although it is the first member. UnPack depends on this
    // order, not on the order of the declaration.
    out.WriteLong(static_cast<int>(type));
}

bool AppMonitor::MessageState::UnPack(Binary& in)
{
    in.ReadBool(incoming);
    in.ReadString(socketClass);
    in.ReadString(localName);
    in.ReadString(remoteName);
    // Read as unsigned and cast back through int, so a negative type survives: -1 is written as
    // ffffffff, read as 4294967295 and becomes -1 again.
    unsigned int t = 0;
    in.ReadULong(t);
    type = static_cast<mtype::MessageType>(static_cast<int>(t));
    return in.GetError();
}

void AppMonitor::MessageState::DebugPrint(std::ostream& out, const std::string& prefix) const
{
    out << prefix << "AppMonitor::MessageState \n";
    out << prefix << "  Type:                  " << BaseMessage::TypeToStr(type) << "\n";
    out << prefix << "  Incoming:              " << (incoming ? "true" : "false") << "\n";
    out << prefix << "  SocketClass:           " << socketClass << "\n";
    out << prefix << "  LocalName:             " << localName << "\n";
    out << prefix << "  RemoteName:            " << remoteName << "\n";
}

AppMonitor::VpnState::VpnState(bool connected_, const std::string& relayAddress_,
                               const std::string& localName_, const std::string& remoteName_,
                               unsigned short protocol_, unsigned int heartbeatMs_)
    : connected(connected_), relayAddress(relayAddress_), localName(localName_),
      remoteName(remoteName_), protocol(protocol_), heartbeatMs(heartbeatMs_)
{
}

// The body carries no field names or tags. A field added, removed or moved here needs the same
// change in UnPack and in the monitor that reads the pipe.
void AppMonitor::VpnState::Pack(Binary& out) const
{
    out.WriteBool(connected);
    out.WriteString(relayAddress);
    out.WriteString(localName);
    out.WriteString(remoteName);
    out.WriteUShort(protocol);
    out.WriteULong(heartbeatMs);
}

bool AppMonitor::VpnState::UnPack(Binary& in)
{
    in.ReadBool(connected);
    in.ReadString(relayAddress);
    in.ReadString(localName);
    in.ReadString(remoteName);
    in.ReadUShort(protocol);
    in.ReadULong(heartbeatMs);
    return in.GetError();
}

void AppMonitor::VpnState::DebugPrint(std::ostream& out, const std::string& prefix) const
{
    out << prefix << "AppMonitor::VpnState\n";
    out << prefix << "  Connected:     " << TrueFalse(connected) << "\n";
    out << prefix << "  RelayAddress:  " << relayAddress << "\n";
    out << prefix << "  LocalName:     " << localName << "\n";
    out << prefix << "  RemoteName:    " << remoteName << "\n";
    out << prefix << "  Protocol:      " << Protocol(protocol) << "\n";
    out << prefix << "  HeartBeat(ms): " << heartbeatMs << "\n";
}

AppMonitor::SocketState::SocketState(bool connected_, const std::string& className_,
                                     const std::string& localName_,
                                     const std::string& localService_,
                                     const std::string& remoteName_,
                                     const std::string& remoteService_, unsigned short protocol_,
                                     unsigned int heartbeatMs_)
    : connected(connected_), className(className_), localName(localName_),
      localService(localService_), remoteName(remoteName_), remoteService(remoteService_),
      protocol(protocol_), heartbeatMs(heartbeatMs_)
{
}

// Five strings follow one another, so swapping two of them would still decode without an error and
// merely put the values in the wrong members.
void AppMonitor::SocketState::Pack(Binary& out) const
{
    out.WriteBool(connected);
    out.WriteString(className);
    out.WriteString(localName);
    out.WriteString(localService);
    out.WriteString(remoteName);
    out.WriteString(remoteService);
    out.WriteUShort(protocol);
    out.WriteULong(heartbeatMs);
}

bool AppMonitor::SocketState::UnPack(Binary& in)
{
    in.ReadBool(connected);
    in.ReadString(className);
    in.ReadString(localName);
    in.ReadString(localService);
    in.ReadString(remoteName);
    in.ReadString(remoteService);
    in.ReadUShort(protocol);
    in.ReadULong(heartbeatMs);
    return in.GetError();
}

void AppMonitor::SocketState::DebugPrint(std::ostream& out, const std::string& prefix) const
{
    out << prefix << "AppMonitor::SocketState\n";
    out << prefix << "  Connected:     " << TrueFalse(connected) << "\n";
    out << prefix << "  ClassName:     " << className << "\n";
    out << prefix << "  LocalName:     " << localName << "\n";
    out << prefix << "  LocalService:  " << localService << "\n";
    out << prefix << "  RemoteName:    " << remoteName << "\n";
    out << prefix << "  RemoteService: " << remoteService << "\n";
    out << prefix << "  Protocol:      " << Protocol(protocol) << "\n";
    out << prefix << "  HeartBeat(ms): " << heartbeatMs << "\n";
}

void AppMonitor::NetworkChange::Pack(Binary& out) const
{
    out.WriteBool(connected);
    // The address travels as text, so the record does not depend on the memory layout of IPAddr.
    out.WriteString(address.GetStr());
}

bool AppMonitor::NetworkChange::UnPack(Binary& in)
{
    in.ReadBool(connected);
    std::string text;
    in.ReadString(text);
    address.Put(text);
    // Covers the reads from the block only; whatever Put makes of the text is not part of this
    // result.
    return in.GetError();
}

void AppMonitor::NetworkChange::DebugPrint(std::ostream& out, const std::string& prefix) const
{
    out << prefix << "AppMonitor::NetworkChange\n";
    out << prefix << "  Connected:     " << TrueFalse(connected) << "\n";
    out << prefix << "  IP Addresses:  " << address.GetStr() << "\n";
}

// ---------------------------------------------------------------------------------------------
// The pipe

void AppMonitor::CheckPipe()
{
    // A cheap first look without the lock; repeated under it.
    if (gMonitorPipe != -1)
        return;
    {
        MutexLocker lock(&gAppMonitorMutex);
        // Another thread may have opened the pipe or tried to while this one waited for the lock.
        // With whole seconds, an age of 5 still returns and 6 tries again.
        if (gMonitorPipe != -1 || _lastPipeCheck.GetElapsedSeconds() <= kPipeRetrySeconds)
            return;
        // EnableMonitor locks gAppMonitorMutex again on this thread, so the Mutex must allow
        // nested locking by its owner.
        EnableMonitor(gMonitorPipePath);
        // Set after a failed attempt as well, so that sends during the next seconds do not each
        // try the open again.
        _lastPipeCheck.SetCurrentTime();
    }
}

void AppMonitor::EnableMonitor(const std::string& path)
{
    MutexLocker lock(&gAppMonitorMutex);
    if (gMonitorPipe != -1) {
        ::close(gMonitorPipe);
        gMonitorPipe = -1;
    }
    // Close-on-exec: the tools the daemon starts must not hold the monitor's pipe open.
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_SYNC | O_CLOEXEC);
    // With O_NONBLOCK, opening a named pipe for writing fails at once with ENXIO when it has no
    // reader, so a missing monitor does not hold up the sending thread.
    if (fd >= 0) {
        gMonitorPipe = fd;
        logger.Write(Log::INFO, "%s Open %s succeeded", methodName(__PRETTY_FUNCTION__).c_str(),
                     path.c_str());
        return;
    }
    // The first failure finds 0, logs and leaves 1. Failures 2 to 12 raise the count to 12 in
    // silence, and failure 13 logs again and restarts at 1. A successful open does not reset the
    // count.
    if (_errorLogCount % kOpenErrorLogEvery == 0) {
        logger.Write(Log::INFO, "%s Failed to open %s", methodName(__PRETTY_FUNCTION__).c_str(),
                     path.c_str());
        _errorLogCount = 0;
    }
    ++_errorLogCount;
}

// Not a lasting switch: a later send finds the pipe closed and opens it again through CheckPipe
// once the retry time has passed.
void AppMonitor::DisableMonitor()
{
    MutexLocker lock(&gAppMonitorMutex);
    if (gMonitorPipe != -1) {
        ::close(gMonitorPipe);
        gMonitorPipe = -1;
    }
}

// Defined in this source file, so the template can be used only from here. A new record type needs
// Pack and DebugPrint, plus a kind of its own and a public function that calls this.
template <class Record>
void AppMonitor::Send(const Record& record, MonitorRecordKind kind, const char* sender, int line,
                      bool sync)
{
    CheckPipe();
    if (gMonitorPipe == -1)
        return;
    // CheckPipe has released the lock, so DisableMonitor may have closed the pipe since; the
    // descriptor is therefore tested again before use.
    MutexLocker lock(&gAppMonitorMutex);
    if (gMonitorPipe == -1)
        return;

    Binary block;
    block.WriteBytes(reinterpret_cast<const unsigned char*>(kRecordMarker), kRecordMarkerSize);
    block.WriteLong(kind);
    TimeClass(0LL).Pack(block);
    record.Pack(block);

    // The block's own header is skipped, so the pipe sees the marker first. Marker, kind and the
    // two time fields make 8 + 4 + 8 + 8 = 28 bytes before the body.
    const unsigned int size = block.GetDataSize();
    const ssize_t written = WriteRecord(gMonitorPipe, block.GetData() + Binary::kHeaderSize, size);
    // A failed write gives -1 and a partial one a smaller count. Either is only logged: the rest
    // is not sent again and the pipe stays open. A reader finds its place at the next marker.
    if (written != static_cast<ssize_t>(size)) {
        logger.Write(Log::EVENT, "%s:%d socket write error: %d of %d bytes", sender, line,
                     static_cast<int>(written), static_cast<int>(size));
    }
    if (sync)
        ::fsync(gMonitorPipe);

    // Reached even after a failed write, but not while the pipe is closed, so without a monitor
    // these texts are missing from the log too.
    std::ostringstream text;
    text << sender << ": \n";
    record.DebugPrint(text, "");
    logger.WriteStr(Log::EVENT, text.str());
}

void AppMonitor::SendMessageState(const MessageState& state)
{
    // Tested before Send, so a type that is not monitored does not even cause an attempt to open
    // the pipe.
    if (mtype::gMonitorMessages.count(state.type) == 0)
        return;
    // The string returned by methodName lives until the end of this full expression, so the
    // pointer stays valid throughout Send.
    Send(state, KindMessageState, methodName(__PRETTY_FUNCTION__).c_str(), __LINE__, true);
}

void AppMonitor::SendAppState(const AppState& state)
{
    // Nothing ties the kind to the record type at compile time; a wrong pairing would build and
    // make the monitor decode the body as another record.
    Send(state, KindAppState, methodName(__PRETTY_FUNCTION__).c_str(), __LINE__, false);
}

void AppMonitor::SendVpnState(const VpnState& state)
{
    Send(state, KindVpnState, methodName(__PRETTY_FUNCTION__).c_str(), __LINE__, false);
}

void AppMonitor::SendSocketState(const SocketState& state)
{
    Send(state, KindSocketState, methodName(__PRETTY_FUNCTION__).c_str(), __LINE__, false);
}

void AppMonitor::SendNetworkChange(const NetworkChange& state)
{
    Send(state, KindNetworkChange, methodName(__PRETTY_FUNCTION__).c_str(), __LINE__, false);
}
