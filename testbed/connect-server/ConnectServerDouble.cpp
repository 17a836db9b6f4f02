/*
 * Talks to a connect-server child process through files in its state folder. Commands go out as
 * JSON lines into the "commands" FIFO, and their results come back through commands.jsonl, matched
 * by id. Disconnect, SendAck and both Push forms end in Command, so they share its wait and its
 * "no answer" result. The queries search the record files as plain text, so they rely on the exact
 * spacing and member order in which the double writes its lines.
 */
#include "ConnectServerDouble.h"

#include "BaseMessage.h"
#include "Binary.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>

namespace testsupport {

ConnectServerDouble::ConnectServerDouble(const std::string& pkiDir, const NetNs& ns, int port)
    : mProcess("connect-server double", std::string(TAV_TESTBED_DIR) + "/connect-server/run",
               {"--pki", pkiDir, "--ns", ns.Name(), "--port", std::to_string(port), "--bin", TAV_CONNECT_DOUBLE}) {}

void ConnectServerDouble::SetControl(const std::string& json) const { mProcess.SetControl(json); }

std::string ConnectServerDouble::Command(const std::string& command, const std::string& peer,
                                         const std::string& extraMembers) const {
    // Process id and counter together, such as "4711-3", keep ids apart between threads and
    // between test processes that write to the same FIFO.
    static std::atomic<int> next{0};
    const std::string id = std::to_string(getpid()) + "-" + std::to_string(++next);
    std::string line = "{\"id\": " + JsonQuoted(id) + ", \"command\": " + JsonQuoted(command) + ", \"peer\": " + JsonQuoted(peer);
    // Pasted in as raw JSON: the caller passes whole members, values already quoted, without a
    // leading comma.
    if (!extraMembers.empty()) line += ", " + extraMembers;
    line += "}\n";
    // One write of a line is taken whole even when other writers share the FIFO.
    const int fd = open((StateDir() + "/commands").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    // With O_NONBLOCK, opening a FIFO that nobody reads fails at once instead of hanging the test.
    if (fd < 0) return "no answer";
    const bool written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    close(fd);
    if (!written) return "no answer";
    const std::string key = "\"id\": " + JsonQuoted(id) + ",";
    std::string result = "no answer";
    WaitFor(
        [&] {
            for (const auto& l : NonEmptyLines(mProcess.Read("commands.jsonl"))) {
                if (l.find(key) == std::string::npos) continue;
                const std::string tag = "\"result\": \"";
                const size_t at = l.find(tag);
                // A line with the id but no result is not yet an answer, so the wait goes on.
                if (at == std::string::npos) return false;
                result = l.substr(at + tag.size(), l.find('"', at + tag.size()) - at - tag.size());
                return true;
            }
            return false;
        },
        60000);
    // Still "no answer" if the 60 seconds ran out.
    return result;
}

std::string ConnectServerDouble::Disconnect(const std::string& peer) const { return Command("disconnect", peer); }

std::string ConnectServerDouble::SendAck(const std::string& peer) const { return Command("ack", peer); }

std::string ConnectServerDouble::Push(const std::vector<unsigned char>& payload, const std::string& what,
                                      const std::string& peer, bool sign) const {
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : payload) {
        // High half first: 0x1f becomes "1f".
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return Command("send", peer,
                   "\"hex\": \"" + hex + "\", \"what\": " + JsonQuoted(what) + ", \"sign\": " + (sign ? "true" : "false"));
}

std::string ConnectServerDouble::Push(const BaseMessage& message, const std::string& what,
                                      const std::string& peer) const {
    Binary packed;
    message.Pack(packed);
    // The total size counts the block header, so it also marks the end of the fields.
    return Push({packed.GetData() + Binary::kHeaderSize, packed.GetData() + packed.GetTotalSize()}, what, peer);
}

std::string ConnectServerDouble::Messages() const { return mProcess.Read("messages.jsonl"); }

std::string ConnectServerDouble::Connections() const { return mProcess.Read("connections.jsonl"); }

std::vector<std::string> ConnectServerDouble::Received(int type, const std::string& peer) const {
    std::vector<std::string> out;
    const std::string event = "\"event\": \"received\"";
    // The closing comma keeps type 1 from matching type 12.
    const std::string typeKey = "\"type\": " + std::to_string(type) + ",";
    const std::string peerKey = "\"peer\": " + JsonQuoted(peer) + ",";
    for (const auto& l : NonEmptyLines(Messages()))
        if (l.find(event) != std::string::npos && l.find(typeKey) != std::string::npos &&
            (peer.empty() || l.find(peerKey) != std::string::npos))
            out.push_back(l);
    return out;
}

bool ConnectServerDouble::WaitForReceived(int type, const std::string& peer, int ms) const {
    // Earlier messages count too: if one of this type is already recorded, this returns at once.
    return WaitFor([&] { return !Received(type, peer).empty(); }, ms);
}

}  // namespace testsupport
