// The monitor pipe: record bodies as bytes, the debug texts, what an outside python3 reader
// sees on a FIFO, the open-retry rule and the throttled open-failure line.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <vector>

#include "AppMonitor.h"
#include "Binary.h"
#include "LogCapture.h"
#include "TestSupport.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Payload(const Binary& b)
{
    return Bytes(b.GetData() + Binary::kHeaderSize, b.GetData() + Binary::kHeaderSize + b.GetDataSize());
}

// How many lines at the level start with prefix (a debug text spans several lines).
int CountPrefix(const LogCapture& log, Log::LOG_LEVEL level, const std::string& prefix)
{
    int n = 0;
    for (const auto& [l, text] : log.Lines())
        if (l == level && text.rfind(prefix, 0) == 0)
            ++n;
    return n;
}

// Puts the monitor back to its state at process start, with the pipe at path.
void ResetMonitor(const std::string& path)
{
    AppMonitor::DisableMonitor();
    AppMonitor::gMonitorPipePath = path;
    AppMonitor::_lastPipeCheck = TimeClass();
    AppMonitor::_errorLogCount = 0;
}

class AppMonitorPipe : public ::testing::Test {
protected:
    void SetUp() override
    {
        mFifo = mDir.Path() + "/feature-pipe";
        ASSERT_EQ(::mkfifo(mFifo.c_str(), 0600), 0);
        ResetMonitor(mFifo);
    }
    void TearDown() override { ResetMonitor(AppMonitor::kMonitorPipePath); }

    testsupport::TempDir mDir;
    std::string mFifo;
};

}  // namespace

TEST(AppMonitorRecords, BodiesAsBytes)
{
    {
        AppMonitor::VpnState s(true, "r", "a", "b", 17, 0x01020304);
        Binary b;
        s.Pack(b);
        const Bytes want = {
            0x01,                    // connected
            'r', 0x00,               // relay address
            'a', 0x00,               // local name
            'b', 0x00,               // remote name
            0x11, 0x00,              // protocol 17 (u16)
            0x04, 0x03, 0x02, 0x01,  // heartbeat ms (u32)
        };
        EXPECT_EQ(Payload(b), want);
    }
    {
        AppMonitor::MessageState s(mtype::InitiateOK, false, "C", "l", "r");
        Binary b;
        s.Pack(b);
        const Bytes want = {
            0x00,                    // incoming false
            'C', 0x00,               // socket class
            'l', 0x00,               // local name
            'r', 0x00,               // remote name
            0x06, 0x00, 0x00, 0x00,  // type 6 (s32), last in the body
        };
        EXPECT_EQ(Payload(b), want);
    }
    {
        AppMonitor::SocketState s(false, "K", "ln", "ls", "rn", "rs", 6, 500);
        Binary b;
        s.Pack(b);
        const Bytes want = {
            0x00,                    // connected false
            'K', 0x00,               // class name
            'l', 'n', 0x00,          // local name
            'l', 's', 0x00,          // local service
            'r', 'n', 0x00,          // remote name
            'r', 's', 0x00,          // remote service
            0x06, 0x00,              // protocol TCP
            0xf4, 0x01, 0x00, 0x00,  // heartbeat 500
        };
        EXPECT_EQ(Payload(b), want);
    }
    {
        AppMonitor::AppState s;  // no services
        s.running = true;
        s.heartbeatMs = 1;
        Binary b;
        s.Pack(b);
        const Bytes want = {
            0x01,                    // running
            0x00, 0x00,              // count 0, no names follow
            0x01, 0x00, 0x00, 0x00,  // heartbeat
        };
        EXPECT_EQ(Payload(b), want);
    }
    {
        AppMonitor::NetworkChange s;
        s.connected = true;
        s.address.Put("10.0.0.1");
        Binary b;
        s.Pack(b);
        const Bytes want = {0x01, '1', '0', '.', '0', '.', '0', '.', '1', 0x00};
        EXPECT_EQ(Payload(b), want);
    }
}

TEST(AppMonitorRecords, RoundTripAndShortBody)
{
    AppMonitor::SocketState s(true, "K", "ln", "ls", "rn", "rs", 17, 9);
    Binary b;
    s.Pack(b);
    AppMonitor::SocketState back(false, "", "", "", "", "", 0, 0);
    EXPECT_FALSE(back.UnPack(b));
    EXPECT_TRUE(back.connected);
    EXPECT_EQ(back.remoteService, "rs");
    EXPECT_EQ(back.protocol, 17);
    EXPECT_EQ(back.heartbeatMs, 9u);

    // The body cut in the middle of the last number: the read past the data throws.
    Binary cut(Payload(b).data(), b.GetDataSize() - 2);
    AppMonitor::SocketState partial(false, "", "", "", "", "", 0, 0);
    EXPECT_THROW(partial.UnPack(cut), Binary::Exception);
}

TEST(AppMonitorRecords, DebugTexts)
{
    std::ostringstream udp;
    AppMonitor::VpnState(false, "1.2.3.4", "me", "you", 17, 250).DebugPrint(udp, "> ");
    EXPECT_EQ(udp.str(),
              "> AppMonitor::VpnState\n"
              ">   Connected:     False\n"
              ">   RelayAddress:  1.2.3.4\n"
              ">   LocalName:     me\n"
              ">   RemoteName:    you\n"
              ">   Protocol:      UDP\n"
              ">   HeartBeat(ms): 250\n");
    std::ostringstream tcp;
    AppMonitor::VpnState(true, "", "", "", 6, 0).DebugPrint(tcp, "");
    EXPECT_NE(tcp.str().find("  Protocol:      TCP\n"), std::string::npos);

    std::ostringstream msg;
    AppMonitor::MessageState(mtype::ConnectOK, true, "S", "l", "r").DebugPrint(msg, "");
    EXPECT_EQ(msg.str(),
              "AppMonitor::MessageState \n"
              "  Type:                  ConnectOK\n"
              "  Incoming:              true\n"
              "  SocketClass:           S\n"
              "  LocalName:             l\n"
              "  RemoteName:            r\n");

    std::ostringstream app;
    AppMonitor::AppState a;
    a.services = {"dns", "vpn"};
    a.heartbeatMs = 7;
    a.DebugPrint(app, "");
    EXPECT_EQ(app.str(),
              "AppMonitor::AppState\n"
              "  State:             Not Running\n"
              "  Running Services:  dns vpn \n"
              "  HeartBeat(ms):     7\n");
}

TEST_F(AppMonitorPipe, PythonReaderParsesEveryRecord)
{
    const std::string cmd = std::string("python3 ") + TAV_TEST_DATA_DIR + "/monitor_pipe_reader.py " + mFifo;
    FILE* reader = ::popen(cmd.c_str(), "r");
    ASSERT_NE(reader, nullptr);
    char line[1 << 16] = {};
    ASSERT_NE(std::fgets(line, sizeof line, reader), nullptr);
    ASSERT_STREQ(line, "ready\n");

    timeval before{};
    ::gettimeofday(&before, nullptr);
    LogCapture log;
    AppMonitor::SendVpnState(AppMonitor::VpnState(true, "198.18.0.9", "local.a", "remote.b", 17, 1500));
    AppMonitor::SendMessageState(AppMonitor::MessageState(mtype::KeepAlive, true, "S", "l", "r"));  // not monitored
    AppMonitor::SendMessageState(AppMonitor::MessageState(mtype::NameHashNotFoundMsg, true, "SecureSocket", "l", "r"));
    AppMonitor::SendSocketState(AppMonitor::SocketState(false, "Cls", "ln", "ls", "rn", "rs", 6, 40));
    AppMonitor::NetworkChange nc;
    nc.connected = true;
    nc.address.Put("10.0.0.1");
    AppMonitor::SendNetworkChange(nc);
    AppMonitor::AppState as;
    as.running = true;
    as.services = {"dns", "vpn"};
    as.heartbeatMs = 500;
    AppMonitor::SendAppState(as);
    AppMonitor::DisableMonitor();  // the reader sees the end of the data

    std::string out;
    while (std::fgets(line, sizeof line, reader) != nullptr)
        out += line;
    ASSERT_EQ(::pclose(reader), 0) << out;

    // Five records, kinds in the order sent; the unmonitored type left no trace.
    const std::string expectFragments[] = {
        R"("kind": 3, )",
        R"("connected": true, "relay": "198.18.0.9", "localName": "local.a", "remoteName": "remote.b", "protocol": 17, "heartbeat": 1500})",
        R"("kind": 2, )",
        R"("incoming": true, "socketClass": "SecureSocket", "localName": "l", "remoteName": "r", "type": 126})",
        R"("kind": 4, )",
        R"("connected": false, "className": "Cls", "localName": "ln", "localService": "ls", "remoteName": "rn", "remoteService": "rs", "protocol": 6, "heartbeat": 40})",
        R"("kind": 5, )",
        R"("connected": true, "address": "10.0.0.1"})",
        R"("kind": 1, )",
        R"("running": true, "services": ["dns", "vpn"], "heartbeat": 500})",
    };
    size_t at = 0;
    for (const auto& f : expectFragments) {
        size_t found = out.find(f, at);
        ASSERT_NE(found, std::string::npos) << f << "\nin " << out;
        at = found + f.size();
    }
    EXPECT_EQ(out.find("\"type\": 37"), std::string::npos);

    // The send time is the time of the send.
    const size_t sec = out.find("\"sec\": ");
    ASSERT_NE(sec, std::string::npos);
    const long long sent = std::stoll(out.substr(sec + 7));
    EXPECT_GE(sent, before.tv_sec);
    EXPECT_LE(sent, before.tv_sec + 60);

    // The log got the debug text of each of the five, and nothing of the unmonitored one.
    int headings = 0;
    for (const auto& [level, text] : log.Lines()) {
        if (level == Log::EVENT && text.rfind("AppMonitor::Send", 0) == 0)
            ++headings;
        EXPECT_EQ(text.find("KeepAlive"), std::string::npos);
    }
    EXPECT_EQ(headings, 5);
    EXPECT_EQ(log.Count(Log::INFO, "AppMonitor::EnableMonitor\\(\\) Open .*feature-pipe succeeded"), 1);
}

TEST_F(AppMonitorPipe, ClosedPipeIsRetriedOnlyAfterFiveWholeSeconds)
{
    LogCapture log;
    AppMonitor::VpnState s(true, "", "a", "b", 6, 1);
    AppMonitor::SendVpnState(s);  // no reader: the first send tries at once and fails
    EXPECT_EQ(AppMonitor::gMonitorPipe, -1);
    EXPECT_EQ(AppMonitor::_errorLogCount, 1);
    EXPECT_EQ(log.Count(Log::INFO, "AppMonitor::EnableMonitor\\(\\) Failed to open " + mFifo), 1);

    // Sends within the next 5 whole seconds do not try again.
    for (int i = 0; i < 5; ++i)
        AppMonitor::SendVpnState(s);
    AppMonitor::_lastPipeCheck = TimeClass(-5);
    AppMonitor::SendVpnState(s);
    EXPECT_EQ(AppMonitor::_errorLogCount, 1);

    // Six seconds after the last attempt the next send tries again.
    AppMonitor::_lastPipeCheck = TimeClass(-6);
    AppMonitor::SendVpnState(s);
    EXPECT_EQ(AppMonitor::_errorLogCount, 2);
    // Nothing was ever sent, so no debug text either.
    EXPECT_EQ(CountPrefix(log, Log::EVENT, "AppMonitor::SendVpnState(): "), 0);
}

TEST_F(AppMonitorPipe, OpenFailuresAreLoggedFirstAndEveryTwelfth)
{
    LogCapture log;
    for (int i = 0; i < 13; ++i)
        AppMonitor::EnableMonitor(mFifo);
    // Failures 1 and 13 were logged; 2 to 12 were not.
    EXPECT_EQ(log.Count(Log::INFO, ".*Failed to open.*"), 2);
}

TEST_F(AppMonitorPipe, ReaderGoneGivesLoggedWriteErrorNotACrash)
{
    const int rd = ::open(mFifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(rd, 0);
    AppMonitor::SendNetworkChange(AppMonitor::NetworkChange());
    ASSERT_NE(AppMonitor::gMonitorPipe, -1);
    ::close(rd);

    LogCapture log;
    AppMonitor::NetworkChange nc;
    nc.address.Put("10.0.0.1");
    AppMonitor::SendNetworkChange(nc);  // EPIPE, no SIGPIPE
    // 28 bytes of head, the bool, "10.0.0.1" and its NUL.
    EXPECT_EQ(log.Count(Log::EVENT, "AppMonitor::SendNetworkChange\\(\\):[0-9]+ socket write error: -1 of 38 bytes"), 1);
    // The pipe stays open for later records; the debug text was still written.
    EXPECT_NE(AppMonitor::gMonitorPipe, -1);
    EXPECT_EQ(CountPrefix(log, Log::EVENT, "AppMonitor::SendNetworkChange(): \n"), 1);
}
