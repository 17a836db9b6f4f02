/*
 * Runs the OsUtils wrappers against the real system: loopback sockets, pipes, signals, child
 * processes and the tools under TAV_TOOLS_DIR. The small helpers at the top encode a string, read
 * an installed signal action or bind a pair of UDP sockets, and the tests compare what a wrapper
 * returns with a known value or with a direct system call. Signal actions, OsUtils::mSignals and
 * descriptor 0 belong to the whole process, so a test that changes them puts them back before it
 * ends. Several tests also measure elapsed time, with some slack for a busy machine.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "IpDestination.h"
#include "OsUtils.h"
#include "ProcessManager.h"
#include "POpen.h"
#include "TestSupport.h"
#include "tav_config.h"

namespace {

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The length is passed on its own, so zero bytes inside the string are encoded too. A failure is
// recorded with EXPECT_TRUE because the ASSERT forms need a function that returns void.
std::string Encode(const std::string& bytes) {
    std::string out;
    EXPECT_TRUE(OsUtils::Bin64Encode(bytes.data(), static_cast<int>(bytes.size()), out));
    return out;
}

void HandlerA(int) {}
void Wake(int) {}

// Gives back the handler now installed for sig. With a null new action sigaction only reads, so
// the watcher thread below can call this over and over without disturbing anything.
void (*Installed(int sig))(int) {
    struct sigaction current{};
    sigaction(sig, nullptr, &current);
    return current.sa_handler;
}

// Two UDP sockets bound to loopback ports of the kernel's choice; closed at the end.
struct UdpPair {
    int a = socket(AF_INET, SOCK_DGRAM, 0);
    int b = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in aAddr{};
    sockaddr_in bAddr{};
    UdpPair() {
        Bind(a, aAddr);
        Bind(b, bAddr);
    }
    ~UdpPair() {
        close(a);
        close(b);
    }
    // A port is filled in only after a successful bind, so zero in either address means that
    // socket cannot be used. Tests check this before they send.
    bool Ok() const { return aAddr.sin_port != 0 && bAddr.sin_port != 0; }

private:
    // The port in addr stays zero, which asks the kernel for a free one; getsockname then writes
    // the chosen port into bound. If bind fails, bound keeps its zeros, and Ok() relies on that.
    static void Bind(int fd, sockaddr_in& bound) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t l = sizeof bound;
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
            getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &l);
    }
};

}  // namespace

TEST(OsUtilsBase64, Table) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"abc", "YWJj\n"},               // one whole group
        {"ab", "YWI=\n"},                // two bytes: three characters and "="
        {"a", "YQ==\n"},                 // one byte: two characters and "=="
        {"", "\n"},                      // nothing: only the line feed
        {"\xff\xfe\xfd", "//79\n"},      // high bits, the last two alphabet characters
        {"\xfb\xef", "++8=\n"},          // "+" from the alphabet
        {std::string("\0\0\0\0", 4), "AAAAAA==\n"},
        {"12345678", "MTIzNDU2Nzg=\n"},  // 8 bytes give 11 characters, "=" and "\n"
    };
    // The four zero bytes show that the length counts, not a terminator: three of them give "AAAA"
    // and the fourth "AA==".
    for (const auto& c : cases) EXPECT_EQ(Encode(c.in), c.out) << c.in;
}

TEST(OsUtilsBase64, IncrementalEqualsWholeAndNoLineBreaks) {
    std::string data;
    // 7 shares no factor with 256, so the first 256 steps already produce every byte value once.
    for (int i = 0; i < 300; ++i) data += static_cast<char>(i * 7);
    std::string whole = Encode(data);
    EXPECT_EQ(whole.find('\n'), whole.size() - 1);  // no breaks inside, one at the end
    // 300 bytes are 100 groups of three, so 400 characters with no padding, then the line feed.
    EXPECT_EQ(whole.size(), 400u + 1u);
    OsUtils::base64_encodestate state;
    OsUtils::base64_init_encodestate(&state);
    std::string pieces(500, '\0');
    int n = 0;
    // Piece lengths run 1, 2, 3, 4, 5 and start again, so groups of three are split across calls
    // and the state must carry the leftover bits. A round takes 15 bytes, so 20 rounds end exactly
    // at 300.
    for (size_t pos = 0, step = 1; pos < data.size(); pos += step, step = step % 5 + 1) {
        size_t len = std::min(step, data.size() - pos);
        n += OsUtils::base64_encode_block(data.data() + pos, static_cast<int>(len), pieces.data() + n, &state);
    }
    // Must follow the last block: it closes the output and adds the line feed that the whole
    // encoding has. Each call returns how many characters it wrote, and n places the next piece
    // right behind them.
    n += OsUtils::base64_encode_blockend(pieces.data() + n, &state);
    pieces.resize(static_cast<size_t>(n));
    EXPECT_EQ(pieces, whole);
    EXPECT_EQ(OsUtils::base64_encode_value(0), 'A');
    EXPECT_EQ(OsUtils::base64_encode_value(63), '/');
    EXPECT_EQ(OsUtils::base64_encode_value(64), '=');
}

TEST(OsUtilsRandom, PasswordShape) {
    std::string a, b;
    // Repeated because one password proves little: if "+" could appear, only about one in six
    // random strings of 11 characters would show it.
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(OsUtils::GenerateRandomPassword(a));
        ASSERT_EQ(a.size(), 13u) << a;
        EXPECT_EQ(a.substr(11), "=n");
        EXPECT_EQ(a.find('+'), std::string::npos);
        EXPECT_EQ(a.substr(0, 11).find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-/"),
                  std::string::npos);
    }
    OsUtils::GenerateRandomPassword(b);
    // a still holds the last password of the loop, so this compares two separate calls.
    EXPECT_NE(a, b);
}

// The bytes come from the kernel: every byte position takes every kind of value, including
// the positions a rand() generator would leave below 128.
TEST(OsUtilsRandom, KernelBytesAcrossEveryPosition) {
    constexpr size_t kLen = 4096;
    // One extra byte on each side holds 0xAA, and the buffer handed over starts at index 1, so a
    // write past either end would show.
    std::vector<unsigned char> buf(kLen + 2, 0xAA);
    OsUtils::Random(buf.data() + 1, kLen);
    EXPECT_EQ(buf.front(), 0xAA);  // nothing written outside the buffer
    EXPECT_EQ(buf.back(), 0xAA);
    bool highAtRandTop = false;
    // Visits the last random byte, index 4096, then every fourth one before it down to index 4.
    // Those are 1024 positions, so with even random bytes the chance that none reaches 128 is
    // practically nil.
    for (size_t fromEnd = 1; fromEnd <= kLen; fromEnd += 4)
        highAtRandTop = highAtRandTop || buf[kLen + 1 - fromEnd] >= 128;
    EXPECT_TRUE(highAtRandTop);
    std::vector<unsigned char> other(kLen);
    OsUtils::Random(other.data(), kLen);
    EXPECT_NE(std::vector<unsigned char>(buf.begin() + 1, buf.end() - 1), other);
    unsigned char untouched = 0x55;
    // A length of zero must leave the target as it was.
    OsUtils::Random(&untouched, 0);
    EXPECT_EQ(untouched, 0x55);
}

// Whether the SigIgn line of a started program's own status shows SIGUSR1 ignored.
bool IgnoresUsr1(const std::string& sigIgnLine) {
    const size_t tab = sigIgnLine.find_first_of("\t ");
    // A line without a separator, such as an empty one, counts as ignored, so a failed read makes
    // the caller's EXPECT_FALSE fail instead of passing unnoticed.
    if (tab == std::string::npos) return true;
    // The value is a hexadecimal mask in which signal n has bit n - 1. Where SIGUSR1 is 10, a mask
    // of 200 shifted right by 9 leaves 1, so the signal is ignored.
    return (std::strtoull(sigIgnLine.c_str() + tab + 1, nullptr, 16) >> (SIGUSR1 - 1) & 1) != 0;
}

// A program started through the tool runner or the process manager begins with the default
// action of every recorded signal (an ignored one would otherwise stay ignored across its exec),
// while this process's own actions never lapse: a SIGTERM or SIGPIPE during a start must meet
// the handler, not the default action that would end the process.
TEST(OsUtilsSignals, AStartedProgramBeginsWithDefaultActionsWhileOursStayInstalled) {
    OsUtils::Signal(SIGUSR1, SIG_IGN);
    OsUtils::Signal(SIGUSR2, HandlerA);
    std::atomic<bool> done{false};
    std::atomic<int> lapses{0};
    // Signal actions are shared by all threads, so this thread sees even a brief change made
    // during a start. It begins after both actions are installed; otherwise the first reads would
    // count as lapses.
    std::thread watcher([&] {
        while (!done.load())
            if (Installed(SIGUSR1) != SIG_IGN || Installed(SIGUSR2) != HandlerA) ++lapses;
    });
    testsupport::TempDir dir;
    constexpr int kStarts = 10;
    for (int i = 0; i < kStarts; ++i) {
        // Here /proc/self is the grep process itself, so the line shows what the started program
        // inherited.
        POpen grep("grep SigIgn /proc/self/status", POpen::ModeReadData, false);
        std::string line;
        ASSERT_EQ(grep.GetLine(line, 10000), POpen::ErrSuccess);
        EXPECT_FALSE(IgnoresUsr1(line)) << line;
        // The process manager's start: the program writes its own ignored set to a file.
        const std::string out = dir.Path() + "/" + std::to_string(i);
        // The output goes to a .part name and is renamed when complete, so the loop below, which
        // waits for the final name, cannot read a half-written file.
        ASSERT_GT(ProcessManager::StartProcess({"/bin/sh", "-c", "grep SigIgn /proc/self/status > " + out + ".part && mv " +
                                                                     out + ".part " + out}),
                  0);
    }
    for (int i = 0; i < kStarts; ++i) {
        const std::string out = dir.Path() + "/" + std::to_string(i);
        ASSERT_TRUE(testsupport::WaitFor([&] { return ::access(out.c_str(), F_OK) == 0; }, 10000));
        std::ifstream in(out);
        std::string line;
        std::getline(in, line);
        EXPECT_FALSE(IgnoresUsr1(line)) << line;
    }
    // The watcher has to stop before the actions are reset, or the reset itself would be counted
    // as a lapse.
    done = true;
    watcher.join();
    EXPECT_EQ(lapses.load(), 0);
    OsUtils::Signal(SIGUSR1, SIG_DFL);
    OsUtils::Signal(SIGUSR2, SIG_DFL);
    // mSignals outlives this test, so both entries are taken out for the tests that follow.
    OsUtils::mSignals.erase(SIGUSR1);
    OsUtils::mSignals.erase(SIGUSR2);
}

TEST(OsUtilsPorts, BusyAndFreePorts) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const unsigned short busy = ntohs(a.sin_port);
    // A bound socket is enough to make the port busy; listen is never called. It stays open until
    // the end so that the port remains taken.
    EXPECT_FALSE(OsUtils::CheckPortAvailable(busy, 6));
    unsigned short found = 0;
    // Ranges are pairs of first and last port, so {busy, busy} covers a single port. The first
    // busy port is reported through found.
    EXPECT_FALSE(OsUtils::CheckPortsAvailable({{busy, busy}, {1, 1}}, 6, found));
    EXPECT_EQ(found, busy);
    // 7 is only a marker: it must still be there after the successful checks, which leave found
    // alone. An empty list has nothing busy, and neither has a range whose first port lies above
    // its last.
    found = 7;
    EXPECT_TRUE(OsUtils::CheckPortsAvailable({}, 6, found));
    EXPECT_TRUE(OsUtils::CheckPortsAvailable({{busy, static_cast<unsigned short>(busy - 1)}}, 6, found));
    EXPECT_EQ(found, 7);
    // A range ending at 65535 stops there (the answer depends on the machine).
    OsUtils::CheckPortsAvailable({{65535, 65535}}, 17, found);
    unsigned short port = OsUtils::FindAvailablePort(17);
    EXPECT_GT(port, 1024);
    close(listener);
}

TEST(OsUtilsTransfer, RecvRetriesThenFails) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, sv), 0);
    char buf[16];
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(OsUtils::Recv(sv[0], buf, sizeof buf, 0), -1);  // 21 calls, 10 ms apart
    // 21 calls have 20 pauses between them, about 0.2 s. The socket is non-blocking, so the time
    // is spent in the wrapper's retries and not in the kernel.
    EXPECT_GE(SecondsSince(start), 0.18);
    EXPECT_EQ(OsUtils::Send(sv[1], "ping", 4, 0), 4);
    EXPECT_EQ(OsUtils::Recv(sv[0], buf, sizeof buf, 0), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    close(sv[0]);
    close(sv[1]);
}

// Unix datagram sockets refuse MSG_OOB, and the wrapper turns this error into 0, unlike the -1 it
// gives when its retries run out.
TEST(OsUtilsTransfer, RecvOnUnsupportedOperationGivesZero) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, sv), 0);
    char buf[4];
    EXPECT_EQ(OsUtils::Recv(sv[0], buf, sizeof buf, MSG_OOB), 0);  // EOPNOTSUPP
    close(sv[0]);
    close(sv[1]);
}

TEST(OsUtilsTransfer, RecvfromGivesTheSender) {
    UdpPair pair;
    ASSERT_TRUE(pair.Ok());
    const int a = pair.a, b = pair.b;
    sockaddr_in aAddr = pair.aAddr, bAddr = pair.bAddr;
    ASSERT_EQ(sendto(b, "hi", 2, 0, reinterpret_cast<sockaddr*>(&aAddr), sizeof aAddr), 2);
    char buf[8];
    sockaddr_storage from{};
    // Goes in as the room available and comes back as the size of the address written, here that
    // of an IPv4 address.
    unsigned int fromLength = sizeof from;
    EXPECT_EQ(OsUtils::Recvfrom(a, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLength), 2);
    EXPECT_EQ(fromLength, sizeof(sockaddr_in));
    EXPECT_EQ(reinterpret_cast<sockaddr_in*>(&from)->sin_port, bAddr.sin_port);
}

TEST(OsUtilsTransfer, SendtoAndRecvfromWithDestinations) {
    UdpPair pair;
    ASSERT_TRUE(pair.Ok());
    const int a = pair.a, b = pair.b;
    sockaddr_in aAddr = pair.aAddr, bAddr = pair.bAddr;
    tav::IPAddr loopback;
    loopback.Put("127.0.0.1");
    // IpDestination holds the port in host byte order, hence ntohs here and again when mPort is
    // compared below.
    const IpDestination toA(loopback, ntohs(aAddr.sin_port), 17, "");
    EXPECT_EQ(OsUtils::Sendto(b, "hello", 5, 0, toA), 5);
    char buf[8];
    IpDestination from;
    from.mProtocol = 17;
    EXPECT_EQ(OsUtils::Recvfrom(a, buf, sizeof buf, 0, from), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(from.GetIp().GetStr(), "127.0.0.1");
    EXPECT_EQ(from.mPort, ntohs(bAddr.sin_port));
    EXPECT_EQ(from.mProtocol, 17);
    // No socket has descriptor -1, so the error must reach the caller as -1.
    EXPECT_EQ(OsUtils::Sendto(-1, "x", 1, 0, toA), -1);
}

// An interruption does not end the wait: it goes on for the time left.
TEST(OsUtilsPoll, ResumesAfterInterruption) {
    struct sigaction wake{};
    wake.sa_handler = Wake;  // no SA_RESTART: poll fails with EINTR
    struct sigaction old{};
    sigaction(SIGUSR2, &wake, &old);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pthread_t self = pthread_self();
    std::thread interrupter([self] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Aimed at the thread that waits in Poll; a signal sent to the process could be taken by
        // the other thread and interrupt nothing.
        pthread_kill(self, SIGUSR2);
    });
    pollfd p{fds[0], POLLIN, 0};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(OsUtils::Poll(&p, 1, 1000), 0);
    // The signal comes at 0.3 s. A wait that ended there would fall well short of 0.95 s.
    EXPECT_GE(SecondsSince(start), 0.95);
    interrupter.join();
    // Restored only after the join, so a late signal cannot meet the old action, which may end the
    // process.
    sigaction(SIGUSR2, &old, nullptr);
    close(fds[0]);
    close(fds[1]);
}

TEST(OsUtilsSystem, StartedChildGivesZero) {
    // The result tells that a child was started, not how its command ended: a missing tool still
    // gives 0.
    EXPECT_EQ(OsUtils::System("/nonexistent/tool --flag", false, 500), 0);
    testsupport::TempDir dir;
    EXPECT_EQ(OsUtils::System("touch " + dir.Path() + "/made", false, 500), 0);
    // Checked without waiting, so System must not return before touch has finished.
    EXPECT_EQ(access((dir.Path() + "/made").c_str(), F_OK), 0);
}

TEST(OsUtilsFacts, OsVersionFromSwVers) {
    std::string expected = testsupport::MustShell(std::string(TAV_TOOLS_DIR) + "/sw_vers -productVersion");
    // Drops the line feed that ends the tool's output.
    expected.pop_back();
    int major = -1, minor = -1;
    std::string text;
    ASSERT_TRUE(OsUtils::GetOsVersion(major, minor, text));
    EXPECT_EQ(text, expected);
    EXPECT_EQ(major, std::atoi(expected.c_str()));
    // Reads the number after the first dot: for "14.5.1" atoi gets "5.1" and stops at 5.
    EXPECT_EQ(minor, std::atoi(expected.substr(expected.find('.') + 1).c_str()));
    std::string details;
    ASSERT_TRUE(OsUtils::FetchOSDetails(details));
    EXPECT_EQ(details, "macOS " + expected);
    // Starts with other text to show that the cached answer replaces it and is not appended.
    std::string again = "ignored";
    ASSERT_TRUE(OsUtils::FetchOSDetails(again));  // from the cache
    EXPECT_EQ(again, details);
}

TEST(OsUtilsFacts, IdleTimeFromIoreg) {
    auto out = testsupport::MustShell(std::string(TAV_TOOLS_DIR) + "/ioreg");
    auto pos = out.find("= ");
    ASSERT_NE(pos, std::string::npos);
    // Skips "= " and reads nanoseconds; 5000000000 becomes 5000 ms below. The tool runs first, so
    // its value may not be above the wrapper's, and 10 s are allowed for the time between.
    unsigned long long ns = std::strtoull(out.c_str() + pos + 2, nullptr, 10);
    unsigned int ms = OsUtils::GetIdleTime();
    // Both read the same clock a moment apart.
    EXPECT_LE(ns / 1000000ULL, ms);
    EXPECT_LE(ms, ns / 1000000ULL + 10000);
}

TEST(OsUtilsFacts, FullPathAndDnsFlush) {
    std::string path = OsUtils::GetFullPath("sh");
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path[0], '/');
    EXPECT_NE(path.find("/sh"), std::string::npos);
    auto start = std::chrono::steady_clock::now();
    OsUtils::FlushDnsCache();  // the stand-in ends at once; the close does not wait 4 s
    EXPECT_LT(SecondsSince(start), 3.0);
    OsUtils::DoFlushDnsCache(reinterpret_cast<char*>(new int(10)));
    OsUtils::DoFlushDnsCache(nullptr);
}

TEST(OsUtilsFacts, KeyHitWatchesStandardInput) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int saved = dup(STDIN_FILENO);
    // Puts the pipe in place of standard input. Its write end stays open, because an end of file
    // would also count as readable and spoil the first check.
    dup2(fds[0], STDIN_FILENO);
    EXPECT_FALSE(OsUtils::KeyHit(50));
    ASSERT_EQ(write(fds[1], "k", 1), 1);
    EXPECT_TRUE(OsUtils::KeyHit(50));
    // Descriptor 0 must point to the real input again for the tests that follow.
    dup2(saved, STDIN_FILENO);
    close(saved);
    close(fds[0]);
    close(fds[1]);
}
