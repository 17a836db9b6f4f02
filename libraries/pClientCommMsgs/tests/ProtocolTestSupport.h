#pragma once

// Helpers of the protocol-message tests: byte tables, blocks around them, a capture of the
// process log and the daemon's decoders.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "BaseMessage.h"
#include "Binary.h"
#include "Log.h"
#include "ProtocolDecoders.h"

namespace prototest {

using Bytes = std::vector<unsigned char>;

// Byte tables are written as a list of pieces: raw bytes, and texts that stand for their
// characters followed by the NUL of a packed string.
struct Piece {
    Piece(std::initializer_list<unsigned char> raw) : bytes(raw) {}
    Piece(const char* text) : bytes(text, text + std::char_traits<char>::length(text) + 1) {}
    Bytes bytes;
};

inline Bytes Join(std::initializer_list<Piece> pieces) {
    Bytes out;
    for (const Piece& p : pieces) out.insert(out.end(), p.bytes.begin(), p.bytes.end());
    return out;
}

inline Bytes Cut(const Bytes& bytes, std::size_t n) { return Bytes(bytes.begin(), bytes.begin() + n); }

inline Bytes PayloadOf(const Binary& b) {
    return Bytes(b.GetData() + Binary::kHeaderSize, b.GetData() + b.GetTotalSize());
}

inline Binary BlockOf(const Bytes& payload) {
    return Binary(payload.data(), static_cast<unsigned int>(payload.size()));
}

template <class Message>
Bytes Packed(const Message& m) {
    Binary b;
    m.Pack(b);
    return PayloadOf(b);
}

// The message the factory makes of the bytes, or null.
template <class Message>
std::unique_ptr<Message> Decode(const Bytes& payload) {
    Binary b = BlockOf(payload);
    std::unique_ptr<BaseMessage> m(BaseMessage::CreateAndUnPack(b));
    auto* typed = dynamic_cast<Message*>(m.get());
    if (typed == nullptr) return nullptr;
    m.release();
    return std::unique_ptr<Message>(typed);
}

// Collects every line written to `logger` while it lives.
class LogCapture : public Log::Listener {
public:
    LogCapture() { logger.SetListener(this); }
    ~LogCapture() override { logger.SetListener(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    void Notify(Log::LOG_LEVEL level, const std::string& text) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mLines.emplace_back(level, text);
    }
    bool Has(Log::LOG_LEVEL level, const std::string& text) {
        std::lock_guard<std::mutex> lock(mMutex);
        for (const auto& line : mLines)
            if (line.first == level && line.second == text) return true;
        return false;
    }
    std::vector<std::pair<Log::LOG_LEVEL, std::string>> Lines() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLines;
    }

private:
    std::mutex mMutex;
    std::vector<std::pair<Log::LOG_LEVEL, std::string>> mLines;
};

// The daemon's set-up of the factory, once per process.
inline void Decoders() { RegisterProtocolDecoders(); }

}  // namespace prototest
