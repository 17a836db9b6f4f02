#pragma once
// Byte tables of the record tests: pieces of raw bytes and texts (their characters and a NUL),
// blocks around them and the process log while a test runs.

#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Binary.h"
#include "Log.h"

namespace recordtest {

using Bytes = std::vector<unsigned char>;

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

// A block of format version 11 (or the given one) holding the payload.
inline Binary BlockOf(const Bytes& payload, unsigned short version = Binary::kCurrentVersion) {
    Binary b(payload.data(), static_cast<unsigned int>(payload.size()));
    b.SetVersion(version);
    return b;
}

template <class Record>
Bytes Packed(const Record& r, unsigned short version = Binary::kCurrentVersion) {
    Binary b;
    b.SetVersion(version);
    r.Pack(b);
    return PayloadOf(b);
}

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

private:
    std::mutex mMutex;
    std::vector<std::pair<Log::LOG_LEVEL, std::string>> mLines;
};

}  // namespace recordtest
