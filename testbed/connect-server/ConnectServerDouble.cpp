#include "ConnectServerDouble.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {
namespace fs = std::filesystem;

namespace {

std::string Quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) out.push_back(l);
    return out;
}

}  // namespace

ConnectServerDouble::ConnectServerDouble(const std::string& pkiDir, const NetNs& ns, int port) {
    std::string tmpl = (fs::temp_directory_path() / "tavtcsdXXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    mState = tmpl;
    const std::string run = std::string(TAV_TESTBED_DIR) + "/connect-server/run";
    const std::string portText = std::to_string(port);
    const pid_t parent = getpid();
    fflush(nullptr);
    mPid = fork();
    if (mPid < 0) throw std::runtime_error("fork failed");
    if (mPid == 0) {
        // Ends with the thread that started it; the exec chain (run, ip netns exec, the double)
        // keeps this process, and the double asks for the same again.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(127);
        execl(run.c_str(), run.c_str(), "--pki", pkiDir.c_str(), "--ns", ns.Name().c_str(), "--port",
              portText.c_str(), "--state", mState.c_str(), "--bin", TAV_CONNECT_DOUBLE, "--temporary-state",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    const bool up = WaitFor(
        [&] {
            if (waitpid(mPid, nullptr, WNOHANG) == mPid) {
                mPid = -1;
                return true;
            }
            return fs::exists(mState + "/ready");
        },
        60000);
    if (!up || mPid < 0) {
        const pid_t pid = mPid;
        mPid = -1;
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(mState, ec);
        throw std::runtime_error("the connect-server double did not start");
    }
}

ConnectServerDouble::~ConnectServerDouble() {
    if (mPid > 0) {
        kill(mPid, SIGTERM);
        int st = 0;
        if (!WaitFor([&] { return waitpid(mPid, &st, WNOHANG) == mPid; }, 10000)) {
            kill(mPid, SIGKILL);
            waitpid(mPid, &st, 0);
        }
    }
    std::error_code ec;
    fs::remove_all(mState, ec);
}

void ConnectServerDouble::SetControl(const std::string& json) const {
    const std::string tmp = mState + "/.control.json.tmp";
    std::ofstream(tmp) << json;
    fs::rename(tmp, mState + "/control.json");
}

std::string ConnectServerDouble::Command(const std::string& command, const std::string& peer,
                                         const std::string& extraMembers) const {
    static std::atomic<int> next{0};
    const std::string id = std::to_string(getpid()) + "-" + std::to_string(++next);
    std::string line = "{\"id\": " + Quoted(id) + ", \"command\": " + Quoted(command) + ", \"peer\": " + Quoted(peer);
    if (!extraMembers.empty()) line += ", " + extraMembers;
    line += "}\n";
    // One write of a line is taken whole even when other writers share the FIFO.
    const int fd = open((mState + "/commands").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return "no answer";
    const bool written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    close(fd);
    if (!written) return "no answer";
    const std::string key = "\"id\": " + Quoted(id) + ",";
    std::string result = "no answer";
    WaitFor(
        [&] {
            for (const auto& l : Lines(ReadFile(mState + "/commands.jsonl"))) {
                if (l.find(key) == std::string::npos) continue;
                const std::string tag = "\"result\": \"";
                const size_t at = l.find(tag);
                if (at == std::string::npos) return false;
                result = l.substr(at + tag.size(), l.find('"', at + tag.size()) - at - tag.size());
                return true;
            }
            return false;
        },
        60000);
    return result;
}

std::string ConnectServerDouble::Disconnect(const std::string& peer) const { return Command("disconnect", peer); }

std::string ConnectServerDouble::SendAck(const std::string& peer) const { return Command("ack", peer); }

std::string ConnectServerDouble::Push(const std::vector<unsigned char>& payload, const std::string& what,
                                      const std::string& peer, bool sign) const {
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : payload) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return Command("send", peer,
                   "\"hex\": \"" + hex + "\", \"what\": " + Quoted(what) + ", \"sign\": " + (sign ? "true" : "false"));
}

std::string ConnectServerDouble::Messages() const { return ReadFile(mState + "/messages.jsonl"); }

std::string ConnectServerDouble::Connections() const { return ReadFile(mState + "/connections.jsonl"); }

std::vector<std::string> ConnectServerDouble::Received(int type, const std::string& peer) const {
    std::vector<std::string> out;
    const std::string event = "\"event\": \"received\"";
    const std::string typeKey = "\"type\": " + std::to_string(type) + ",";
    const std::string peerKey = "\"peer\": " + Quoted(peer) + ",";
    for (const auto& l : Lines(Messages()))
        if (l.find(event) != std::string::npos && l.find(typeKey) != std::string::npos &&
            (peer.empty() || l.find(peerKey) != std::string::npos))
            out.push_back(l);
    return out;
}

bool ConnectServerDouble::WaitForReceived(int type, const std::string& peer, int ms) const {
    return WaitFor([&] { return !Received(type, peer).empty(); }, ms);
}

}  // namespace testsupport
