// The script bridge: the request and reply bytes (round trips and hostile input), the deep-link
// rewriting, the socket's folder, mode, peers and replies, and the commands that need no daemon.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "DeepLink.h"
#include "MyScriptInterface.h"
#include "RunLoop.h"
#include "ScriptRequest.h"
#include "ScriptSocket.h"
#include "SorvaneCmd.h"
#include "TestSupport.h"

namespace {

using namespace std::string_literals;

// Each request is formatted to bytes and parsed back, and every field has to match. The four cover
// a command with and without arguments, a link and an activity with its type.
TEST(OlvestaScript, RequestsSurviveARoundTrip)
{
    ScriptRequest logm{ScriptRequest::Kind::Command, "logm", "", std::map<std::string, std::string>{{"msg", "a b/c"}, {"level", "ERR"}}};
    // nullopt means that no arguments were sent, which is not the same as an empty map; the
    // comparison below keeps the two apart.
    ScriptRequest bare{ScriptRequest::Kind::Command, "geta", "", std::nullopt};
    ScriptRequest url{ScriptRequest::Kind::Url, "olvesta://x/y", "", std::nullopt};
    ScriptRequest web{ScriptRequest::Kind::Activity, "https://x/y", AppDelegate::kBrowsingWeb, std::nullopt};
    for (const ScriptRequest& r : {logm, bare, url, web}) {
        const std::optional<ScriptRequest> back = ScriptRequest::Parse(r.Format());
        // The lines below look into the optional, so the test has to stop here if parsing failed.
        ASSERT_TRUE(back) << r.text;
        EXPECT_EQ(back->kind, r.kind);
        EXPECT_EQ(back->text, r.text);
        EXPECT_EQ(back->activityType, r.activityType);
        EXPECT_EQ(back->arguments, r.arguments);
    }
    // Each field ends with a NUL, so this request is 9 bytes: three letters, a NUL, four letters,
    // a NUL. The s suffix takes the literal at its full length; without it the string would end at
    // the first NUL.
    EXPECT_EQ(bare.Format(), "cmd\0geta\0"s);
    // An empty message is still an argument: "logm" then has evaluated arguments.
    const auto empty = ScriptRequest::Parse("cmd\0logm\0msg\0\0"s);
    ASSERT_TRUE(empty && empty->arguments);
    EXPECT_EQ(empty->arguments->at("msg"), "");
}

// The parser takes a request whole or not at all: a missing end, an odd number of argument fields,
// a repeated name or an unknown kind each refuse all of it.
TEST(OlvestaScript, HostileRequestsAreRefused)
{
    // Builds 17 well-formed pairs, n0 to n16, so their number is the only thing wrong with the
    // request.
    std::string many = "cmd\0logm\0"s;
    for (int i = 0; i < 17; ++i)
        many += "n" + std::to_string(i) + "\0v\0"s;
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"no terminating NUL", "cmd\0geta"s},
        {"empty code", "cmd\0\0"s},
        {"name without value", "cmd\0logm\0msg\0"s},
        {"empty name", "cmd\0logm\0\0v\0"s},
        {"name twice", "cmd\0logm\0msg\0a\0msg\0b\0"s},
        {"too many arguments", many},
        {"url without link", "url\0"s},
        {"url with extra field", "url\0a\0b\0"s},
        {"activity without url", "activity\0t\0"s},
        {"unknown kind", "run\0/bin/sh\0"s},
        {"too long", "cmd\0" + std::string(ScriptRequest::kMaxBytes, 'a') + "\0"s},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(ScriptRequest::Parse(c.bytes)) << c.name;
    // Replies are held to the same strictness: an empty one, or one that does not fit the format,
    // parses to nothing.
    for (const char* bad : {"", "x", "-more", "?"})
        EXPECT_FALSE(ScriptReply::Parse(bad)) << bad;
    // The line end and the escape byte each become one question mark, so text from a request can
    // neither start a new log line nor send control sequences to a terminal. Printable characters
    // such as "[0m" stay.
    EXPECT_EQ(ScriptLogText("a\nb\x1b[0m"), "a?b?[0m");
}

TEST(OlvestaScript, DeepLinksChangeOnlyTheSchemeAtTheStart)
{
    const struct {
        const char* url;
        const char* from;
        const char* to;
        std::optional<std::string> out;
    } cases[] = {
        {"olvesta://app.olvesta.example/x?u=https://y", "olvesta", "https", "https://app.olvesta.example/x?u=https://y"},
        {"https://app.olvesta.example/x?u=https://y", "https", "olvesta", "olvesta://app.olvesta.example/x?u=https://y"},
        {"OLVESTA://a/olvesta", "olvesta", "https", "https://a/olvesta"},
        {"olvesta:", "olvesta", "https", "https:"},
        {"http://a/", "https", "olvesta", std::nullopt},
        {"https//a", "https", "olvesta", std::nullopt},
        {"xolvesta://a", "olvesta", "https", std::nullopt},
        {"-olvesta://a", "olvesta", "https", std::nullopt},
        {"olvesta", "olvesta", "https", std::nullopt},
        {"olvesta://a/\nb", "olvesta", "https", std::nullopt},
        {"", "olvesta", "https", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DeepLink::RewriteScheme(c.url, c.from, c.to), c.out) << c.url;
    // The prefix adds 8 characters to a tail that is already kMaxLength long, so the link is 8
    // over the limit.
    EXPECT_FALSE(DeepLink::RewriteScheme("olvesta:" + std::string(DeepLink::kMaxLength, 'a'), "olvesta", "https"));
}

// A host that ignores notices, boxes and menu changes. Only ScheduleOnce does something: it hands
// the work to the loop, where it runs once the delay has passed.
class MainHost : public UtilsHost, public StatusItemHost {
public:
    explicit MainHost(RunLoop& loop) : mLoop(loop) {}
    void IssueNotification(const std::string&, const std::string&) override {}
    void MsgBox(const std::string&, const std::string&) override {}
    void ScheduleOnce(std::chrono::milliseconds delay, std::function<void()> fn) override { mLoop.After(delay, std::move(fn)); }
    void Terminate() override {}
    void StatusItemChanged(const StatusItem&) override {}

private:
    RunLoop& mLoop;
};

// The socket served by a loop on its own thread, standing in for the main thread.
struct SocketBed {
    // The handler captures this, and the thread starts in the body, when every member is built.
    // The folder is narrowed to 0700 first because Start refuses one that others may write to.
    SocketBed() : host(loop), socket(host, [this](const ScriptRequest& r) { return Handle(r); })
    {
        ::chmod(runtime.Path().c_str(), 0700);
        main = std::thread([this] { loop.Run(); });
    }
    // The socket stops while the loop is still running, then the loop, then the thread is joined.
    // A std::thread destroyed while still joinable would end the whole program.
    ~SocketBed()
    {
        socket.Stop();
        loop.Stop();
        main.join();
    }
    // Notes the text of each request that gets this far, so a test can tell a refused request from
    // an answered one. "none" stands for a command without a result. When arguments are given they
    // must include msg, or at() throws.
    std::optional<std::string> Handle(const ScriptRequest& r)
    {
        seen.push_back(r.text);
        if (r.text == "none")
            return std::nullopt;
        return "echo " + r.text + (r.arguments ? " " + r.arguments->at("msg") : "");
    }
    std::string Path() const { return ScriptSocket::PathFor(runtime.Path()); }
    std::optional<ScriptReply> Send(const std::string& code, std::optional<std::map<std::string, std::string>> args = {})
    {
        return ScriptSocket::Send(Path(), ScriptRequest{ScriptRequest::Kind::Command, code, "", std::move(args)}, 5000);
    }

    // The order of the members matters: host needs loop, and socket needs host. They are destroyed
    // in reverse, so the folder is removed after everything that uses it.
    testsupport::TempDir runtime;
    RunLoop loop;
    MainHost host;
    ScriptSocket socket;
    std::thread main;
    std::vector<std::string> seen;
};

TEST(OlvestaScript, SocketIsPrivateAndAnswersOneRequestPerConnection)
{
    SocketBed bed;
    ASSERT_TRUE(bed.socket.Start(bed.runtime.Path()));
    struct stat st {};
    // lstat does not follow a link, so this proves that the path itself is the socket.
    ASSERT_EQ(::lstat(bed.Path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask drops the file type and keeps the permission bits: read and write for the owner,
    // nothing for others. The folder around the socket must be 0700 in the same way.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((bed.runtime.Path() + "/olvesta").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    auto text = bed.Send("geta");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->kind, ScriptReply::Kind::Text);
    EXPECT_EQ(text->text, "echo geta");
    text = bed.Send("logm", std::map<std::string, std::string>{{"msg", "a b/c"}});
    ASSERT_TRUE(text);
    EXPECT_EQ(text->text, "echo logm a b/c");
    // A command without a result still gets a reply, of kind None; an empty optional from Send
    // would mean that no usable reply came.
    auto none = bed.Send("none");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->kind, ScriptReply::Kind::None);

    // Bytes that are no request are refused without reaching the application.
    const size_t seen = bed.seen.size();
    // ScriptSocket::Send takes only a ScriptRequest, so a small Python client sends these raw
    // bytes. shutdown(1) closes its sending side to mark the end of the request, and print adds
    // the line end expected below.
    const std::string reply = testsupport::Shell("printf 'run\\0/bin/sh\\0' | python3 -c \"import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall(sys.stdin.buffer.read()); s.shutdown(1); print(s.recv(100).decode())\" '" + bed.Path() + "'").output;
    EXPECT_EQ(reply, "!bad request\n");
    EXPECT_EQ(bed.seen.size(), seen);

    // A second copy does not take the socket over.
    MainHost other(bed.loop);
    // The second socket has its own handler, which answers "second". After Start has refused, the
    // old answer must still come back, so the first socket's file was neither removed nor
    // replaced.
    ScriptSocket second(other, [](const ScriptRequest&) { return std::optional<std::string>("second"); });
    EXPECT_FALSE(second.Start(bed.runtime.Path()));
    EXPECT_EQ(bed.Send("geta")->text, "echo geta");

    // Another user cannot reach it.
    const pid_t child = ::fork();
    // The group is changed before the user, since the right to change groups is gone once the user
    // id is dropped. The child exits 3 if it cannot switch, 1 if it got a reply and 0 if it got
    // none. _exit keeps it from running the test's destructors.
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(3);
        ::_exit(ScriptSocket::Send(bed.Path(), ScriptRequest{ScriptRequest::Kind::Command, "geta", "", std::nullopt}, 2000) ? 1 : 0);
    }
    // The start value of -1 does not count as a normal exit, so a failing waitpid fails the check
    // too.
    int status = -1;
    ::waitpid(child, &status, 0);
    // The switch to another user needs root. Without it the child exits 3, and the message shows
    // the raw status, 768 on Linux (3 * 256).
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // Stopped: the socket is gone.
    bed.socket.Stop();
    EXPECT_NE(::access(bed.Path().c_str(), F_OK), 0);
}

// Start must refuse three folders: one with mode 0777, one whose olvesta entry is a link, and an
// empty path. The mode is set back to 0700 before the second try, so the link is the only cause
// left.
TEST(OlvestaScript, SocketRefusesAFolderOthersMayWriteOrALink)
{
    testsupport::TempDir dir;
    ::chmod(dir.Path().c_str(), 0777);
    RunLoop loop;
    MainHost host(loop);
    ScriptSocket open(host, [](const ScriptRequest&) { return std::nullopt; });
    EXPECT_FALSE(open.Start(dir.Path()));
    ::chmod(dir.Path().c_str(), 0700);
    // The link points at a folder that exists; following it would put the socket in a place shared
    // by all users.
    ASSERT_EQ(::symlink("/tmp", (dir.Path() + "/olvesta").c_str()), 0);
    EXPECT_FALSE(open.Start(dir.Path()));
    EXPECT_FALSE(open.Start(""));
}

// Finds a loopback port on which nothing listens. The port in the zeroed address is 0, so the
// system picks a free one, and getsockname reads it back. The socket is closed without listen, so
// a later connection is refused at once. Nothing holds the number after that.
int QuietPort()
{
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

TEST(OlvestaScript, ApiDetailsOnlyOnceATokenIsThereAndNoVersionFromASilentDaemon)
{
    testsupport::TempDir dir;
    RunLoop loop;
    MainHost host(loop);
    UtilsConfig c;
    c.resourcesPath = dir.Path() + "/";
    c.home = dir.Path();
    Utils utils(host, c);
    AppDelegateConfig a;
    a.home = dir.Path();
    // This path does not exist, so the test cannot start a real client.
    a.clientPath = dir.Path() + "/no-such-client";
    a.reopenStreams = false;
    AppDelegate app(host, host, utils, a);
    MyScriptInterface script(app, utils);

    // Without a token geta has no result at all, rather than a text with an empty first field.
    SorvaneCmd::SetAuthToken(std::nullopt, 17780);
    EXPECT_EQ(script.performDefaultImplementation("geta", std::nullopt), std::nullopt);
    const int port = QuietPort();
    SorvaneCmd::SetAuthToken("0123456789abcdef0123456789abcdef", port);
    // The reply is token, port and the word olvesta, joined by commas, with the port in decimal as
    // it was set above.
    EXPECT_EQ(script.performDefaultImplementation("geta", std::nullopt),
              "0123456789abcdef0123456789abcdef," + std::to_string(port) + ",olvesta");
    // Nothing answers on the quiet port, so there is no version to give. Having updates ready, as
    // set next, must not change that.
    EXPECT_EQ(script.performDefaultImplementation("getv", std::nullopt), std::nullopt);
    utils.setUpdatesReady();
    EXPECT_EQ(script.performDefaultImplementation("getv", std::nullopt), std::nullopt);
    // Codes are matched as written: "GETA" is not geta, and an unknown or empty code gives no
    // result.
    for (const char* code : {"OVac", "zzzz", "GETA", ""})
        EXPECT_EQ(script.performDefaultImplementation(code, std::nullopt), std::nullopt) << code;
    // The token is static state of SorvaneCmd and outlives this test, so it is cleared for
    // whatever runs next in the same process.
    SorvaneCmd::SetAuthToken(std::nullopt, 17780);
}

}  // namespace
