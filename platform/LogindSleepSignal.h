#pragma once
// Stands in for the system-power notifications: logind's PrepareForSleep signal on the D-Bus
// system bus (true before the system sleeps, false after it woke). A small client of the D-Bus
// wire protocol: EXTERNAL authentication, Hello, one match rule, then the signals.
//
// Contract: one object is used by one thread (the monitor's). Connect once; then poll Fd() for
// reading and call Read when it is readable. Closed with the object. Only broadcast signals
// that the bus delivers for the match rule (sender org.freedesktop.login1, which only logind
// may own on the system bus) are taken; anything else on the connection is skipped.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace platform {

class LogindSleepSignal {
public:
    // The system bus: DBUS_SYSTEM_BUS_ADDRESS ("unix:path=..."), else the standard socket.
    static constexpr const char* kDefaultSystemBus = "/run/dbus/system_bus_socket";
    // The protocol's limit for a whole message.
    static constexpr std::size_t kMaxMessageSize = 128u * 1024 * 1024;
    // What this client keeps of a connection before it gives up on it.
    static constexpr std::size_t kMaxBuffered = 1024 * 1024;

    LogindSleepSignal() = default;
    ~LogindSleepSignal();
    LogindSleepSignal(const LogindSleepSignal&) = delete;
    LogindSleepSignal& operator=(const LogindSleepSignal&) = delete;

    // Connects to the system bus, authenticates and asks for the signal. False when there is
    // no bus or it refuses (no sleep signal is then heard).
    bool Connect();
    int Fd() const { return mFd; }
    // Reads what arrived; appends the argument of each PrepareForSleep signal, in order.
    // False when the connection ended or broke (the descriptor is then closed).
    bool Read(std::vector<bool>& sleeping);

    // What ParseMessage found in one message.
    struct Message {
        unsigned char type = 0;        // 1 call, 2 return, 3 error, 4 signal
        uint32_t replySerial = 0;      // of a return or error; 0 when absent
        bool isSleepSignal = false;    // a broadcast PrepareForSleep of the login manager
        bool sleeping = false;         // its boolean argument
    };

    // One whole message at the front of data. Sets used to its size (0 while it is not all
    // there yet) and fills out. False when the bytes cannot be a message.
    static bool ParseMessage(std::span<const unsigned char> data, std::size_t& used, Message& out);

    // The unix socket path of a bus address ("unix:path=/x,guid=..."), empty when none.
    static std::string SocketPathOf(const std::string& address);

private:
    bool SendAll(const std::vector<unsigned char>& bytes);
    // Reads (blocking, within the receive time-out) until the reply to serial came: true for a
    // return, false for an error or a broken connection. Sleep signals met meanwhile are kept.
    bool AwaitReply(uint32_t serial);
    // Parses every whole message buffered; false when the bytes are not D-Bus.
    bool Drain(std::vector<bool>& sleeping, uint32_t awaited, int& replyType);
    void Close();

    int mFd = -1;
    unsigned int mSerial = 0;
    std::vector<unsigned char> mBuffer;
    std::vector<bool> mPending;  // sleep signals that came before Connect returned
};

}  // namespace platform
