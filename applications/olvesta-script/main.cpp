// olvesta-script: sends one command, or one deep link, to the running desktop application
// through its script socket and prints the reply.
//
//   olvesta-script CODE [MSG [LEVEL]]   a command by its code; MSG and LEVEL are its arguments
//                                       "msg" and "level" (read by "logm")
//   olvesta-script --url URL            a URL of the scheme "olvesta" (the desktop's handler)
//   olvesta-script --web-link URL       a web link handed to the application
//
// Exit status: 0 when the application answered (its reply text, if any, on one line), 1 when
// no application answers, 2 on bad usage or a refused request.

#include <cstdio>
#include <cstring>
#include <string>

#include "AppDelegate.h"
#include "ScriptSocket.h"

namespace {

int Usage()
{
    std::fprintf(stderr,
                 "usage: olvesta-script CODE [MSG [LEVEL]]\n"
                 "       olvesta-script --url URL\n"
                 "       olvesta-script --web-link URL\n");
    return 2;
}

// A command may wait for the daemon and a restart (up to about 10 s each).
constexpr int kReplyTimeoutMs = 60000;

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return Usage();
    ScriptRequest request;
    const std::string first = argv[1];
    if (first == "--url" || first == "--web-link") {
        if (argc != 3)
            return Usage();
        request.kind = first == "--url" ? ScriptRequest::Kind::Url : ScriptRequest::Kind::Activity;
        request.activityType = first == "--url" ? "" : AppDelegate::kBrowsingWeb;
        request.text = argv[2];
    } else {
        if (argc > 4 || first.empty() || first[0] == '-')
            return Usage();
        request.text = first;
        if (argc > 2) {
            request.arguments.emplace();
            (*request.arguments)["msg"] = argv[2];
            if (argc > 3)
                (*request.arguments)["level"] = argv[3];
        }
    }
    const std::string dir = ScriptSocket::RuntimeDir();
    if (dir.empty()) {
        std::fprintf(stderr, "olvesta-script: no runtime folder (XDG_RUNTIME_DIR)\n");
        return 1;
    }
    const std::optional<ScriptReply> reply = ScriptSocket::Send(ScriptSocket::PathFor(dir), request, kReplyTimeoutMs);
    if (!reply) {
        std::fprintf(stderr, "olvesta-script: Olvesta does not answer at %s\n", ScriptSocket::PathFor(dir).c_str());
        return 1;
    }
    switch (reply->kind) {
    case ScriptReply::Kind::Text:
        std::printf("%s\n", reply->text.c_str());
        return 0;
    case ScriptReply::Kind::None:
        return 0;
    case ScriptReply::Kind::Refused:
        std::fprintf(stderr, "olvesta-script: refused: %s\n", reply->text.c_str());
        return 2;
    }
    return 0;
}
