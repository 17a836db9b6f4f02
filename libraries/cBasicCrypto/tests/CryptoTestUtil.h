/*
 * Converts between bytes and hex text, moves bytes and text to and from files, and gets reference
 * SHA-256 digests from python3 for crypto tests. The helpers share no state. Files are opened in
 * binary mode, so contents pass through unchanged. PySha256 reads a file by path, so data must be
 * written out before it is hashed.
 */
#pragma once
// Small helpers for the crypto tests: hex text, files, and the openssl CLI / python3 as the
// independent reference implementations.

#include "TestSupport.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace cryptotest {

using Bytes = std::vector<unsigned char>;

inline std::string Hex(const unsigned char* p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        // High half first, so 0x0f gives "0f"; the lowercase digits match those of Python's
        // hexdigest.
        s.push_back(d[p[i] >> 4]);
        s.push_back(d[p[i] & 15]);
    }
    return s;
}
inline std::string Hex(const Bytes& b) { return Hex(b.data(), b.size()); }

inline Bytes FromHex(const std::string& h)
{
    Bytes b;
    // Takes two digits at a time and ignores an odd last one: "0f1" gives the single byte 0x0f.
    // std::stoi throws when a pair does not start with a hex digit.
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        b.push_back(static_cast<unsigned char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return b;
}

inline void WriteFile(const std::string& path, const Bytes& b)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline void WriteText(const std::string& path, const std::string& s)
{
    std::ofstream f(path, std::ios::binary);
    f << s;
}

inline Bytes ReadFile(const std::string& path)
{
    // A file that cannot be opened gives an empty result, the same as an empty file.
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline std::string ReadText(const std::string& path)
{
    Bytes b = ReadFile(path);
    return std::string(b.begin(), b.end());
}

inline std::string Trim(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
        s.pop_back();
    return s;
}

// SHA-256 of a file's bytes as python3's hashlib computes it.
inline std::string PySha256(const std::string& path)
{
    return Trim(testsupport::MustShell("python3 -c 'import hashlib,sys; print(hashlib.sha256(open(sys.argv[1],\"rb\").read()).hexdigest())' " + path));
}

}  // namespace cryptotest
