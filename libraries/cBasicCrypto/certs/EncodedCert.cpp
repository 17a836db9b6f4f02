/*
 * Converts one certificate between raw bytes, a packed binary block, Base64 text and a PEM file.
 * The byte vector and its length field change together, so comparing, packing and printing can use
 * either one. Text input ends in PutBase64, which LoadFromFile feeds with the joined body lines of
 * a file. Text output starts in GetBase64, which GetFile wraps in the armour lines and SaveToFile
 * writes out. The text path leaves the encoding tag as it was.
 */
#include "EncodedCert.h"
#include "UserTree.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "Binary.h"
#include "Log.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const std::string kBegin = "-----BEGIN CERTIFICATE-----";
const std::string kEnd = "-----END CERTIFICATE-----";
constexpr size_t kLineChars = 64;

int SixBits(char c)
{
    const char* p = std::strchr(kAlphabet, c);
    // strchr also finds the NUL that ends the alphabet, so without the first test a zero byte
    // would decode as 64.
    if (c == '\0' || p == nullptr)
        return -1;
    return static_cast<int>(p - kAlphabet);
}

}  // namespace

EncodedCert::EncodedCert() = default;

EncodedCert::EncodedCert(uint32_t enc, const unsigned char* bytes, uint32_t length) { PutCert(enc, bytes, length); }

EncodedCert::~EncodedCert() = default;

void EncodedCert::PutCert(uint32_t enc, const unsigned char* bytes, uint32_t length)
{
    encoding = enc;
    // A null pointer or zero length gives an empty certificate, but the encoding tag is still
    // stored.
    if (bytes == nullptr || length == 0) {
        data.clear();
        dataLength = 0;
        return;
    }
    data.assign(bytes, bytes + length);
    dataLength = length;
}

bool EncodedCert::operator==(const EncodedCert& other) const
{
    return encoding == other.encoding && dataLength == other.dataLength && data == other.data;
}

void EncodedCert::Pack(Binary& out) const
{
    out.WriteULong(encoding, false);
    out.WriteULong(dataLength, false);
    if (dataLength > 0)
        out.WriteBytes(data.data(), dataLength, false);
}

bool EncodedCert::UnPack(Binary& in)
{
    data.clear();
    dataLength = 0;
    try {
        uint32_t length = 0;
        in.ReadULong(encoding);
        in.ReadULong(length);
        // The length comes from the block, so it is bounded before a vector is sized from it. Zero
        // counts as a failure too.
        if (length == 0 || length > kMaxPackedLength)
            return true;
        // Reading into a local vector keeps the member empty when the read fails, whether that
        // shows as an error flag or as an exception.
        std::vector<unsigned char> bytes(length);
        in.ReadBytes(bytes.data(), length);
        if (in.GetError())
            return true;
        data.swap(bytes);
        dataLength = length;
        return false;
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "EncodedCert::UnPack Binary exception.");
        data.clear();
        dataLength = 0;
        return true;
    }
}

bool EncodedCert::PutBase64(const std::string& text)
{
    // Clean: PEM armour and line ends go, JSON string escapes are undone.
    std::string clean;
    clean.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '\n' || c == '\r') {
            ++i;
        } else if (c == '-') {
            // A '-' is accepted only as the start of a complete begin or end marker; anywhere else
            // it rejects the whole text.
            if (text.compare(i, kBegin.size(), kBegin) == 0) {
                logger.Write(Log::INFO, "Push EncodedCert::PutBase64 found -----BEGIN CERTIFICATE-----");
                i += kBegin.size();
            } else if (text.compare(i, kEnd.size(), kEnd) == 0) {
                logger.Write(Log::INFO, "Push EncodedCert::PutBase64 found -----END CERTIFICATE-----");
                i += kEnd.size();
            } else {
                logger.Write(Log::ERR, "Push - EncodedCert::PutBase64 '-' with out begin and end certificate");
                return false;
            }
        } else if (c == '\\') {
            // A lone backslash at the end is dropped. The pair "\/" yields '/', and every other
            // pair loses both characters.
            if (i + 1 >= text.size()) {
                ++i;
            } else if (text[i + 1] == '/') {
                logger.Write(Log::ERR, "Push - EncodedCert::PutBase64 escaped \\");
                clean.push_back('/');
                i += 2;
            } else if (text[i + 1] == 'n' || text[i + 1] == 'r') {
                logger.Write(Log::ERR, "Push - EncodedCert::PutBase64 Removing \\n or \\r");
                i += 2;
            } else {
                logger.Write(Log::ERR, "Push - EncodedCert::PutBase64 escape not handled");
                i += 2;
            }
        } else {
            clean.push_back(c);
            ++i;
        }
    }

    // The padding count is kept for the last group, and that many characters are cut from the end.
    // An '=' that remains elsewhere is later refused by SixBits.
    const size_t padding = clean.find("==") != std::string::npos ? 2 : clean.find('=') != std::string::npos ? 1 : 0;
    clean.resize(clean.size() - std::min(padding, clean.size()));

    std::vector<unsigned char> out;
    out.reserve(clean.size() / 4 * 3 + 3);
    for (size_t g = 0; g < clean.size(); g += 4) {
        uint32_t bits = 0;
        for (size_t k = 0; k < 4; ++k) {
            // Positions past the end of the text count as zero bits, so a short last group still
            // fills all 24 bits.
            int v = 0;
            if (g + k < clean.size()) {
                v = SixBits(clean[g + k]);
                if (v < 0)
                    return false;
            }
            bits = (bits << 6) | static_cast<uint32_t>(v);
        }
        const bool last = g + 4 >= clean.size();
        // Padding decides how many bytes the last group holds. "TQ==" is cut to "TQ", whose values
        // 19 and 16 give bits 0x4D0000; with padding 2 only the byte 0x4D is kept.
        const size_t n = !last ? 3 : padding == 2 ? 1 : padding == 1 ? 2 : 3;
        for (size_t k = 0; k < n; ++k)
            out.push_back(static_cast<unsigned char>(bits >> (16 - 8 * k)));
    }
    // The member is replaced only after the whole text has decoded, so a bad character leaves the
    // old bytes in place.
    data.swap(out);
    dataLength = static_cast<uint32_t>(data.size());
    return true;
}

std::string EncodedCert::GetBase64() const
{
    std::string s;
    // Four characters per three bytes, one newline per 48 bytes (64 characters), and a little room
    // for padding.
    s.reserve(dataLength * 4 / 3 + dataLength / 48 + 4);
    size_t written = 0;
    auto put = [&](char c) {
        // The newline goes in before character 65, 129 and so on, not after character 64, so the
        // text never ends with one.
        if (written > 0 && written % kLineChars == 0)
            s.push_back('\n');
        s.push_back(c);
        ++written;
    };
    for (size_t i = 0; i < dataLength; i += 3) {
        const size_t n = std::min<size_t>(3, dataLength - i);
        uint32_t bits = static_cast<uint32_t>(data[i]) << 16;
        if (n > 1)
            bits |= static_cast<uint32_t>(data[i + 1]) << 8;
        if (n > 2)
            bits |= data[i + 2];
        put(kAlphabet[(bits >> 18) & 63]);
        put(kAlphabet[(bits >> 12) & 63]);
        // Missing bytes of the last group become '=': the single byte 0x4D gives "TQ==", two bytes
        // give one '='.
        put(n > 1 ? kAlphabet[(bits >> 6) & 63] : '=');
        put(n > 2 ? kAlphabet[bits & 63] : '=');
    }
    return s;
}

std::string EncodedCert::GetFile() const { return kBegin + "\n" + GetBase64() + "\n" + kEnd; }

bool EncodedCert::SaveToFile(const std::string& path) const
{
    // Through UserTree: the path may lie in a user's folder.
    UserTree::Fd fd = UserTree::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!fd.Ok())
        return false;
    const std::string text = GetFile();
    size_t off = 0;
    // write may take only part of the text, so the loop continues from the offset reached. An
    // interrupted call is repeated; any other error, or no progress, ends the save.
    while (off < text.size()) {
        const ssize_t n = ::write(fd.Get(), text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

bool EncodedCert::LoadFromFile(const std::string& path)
{
    std::string text;
    if (!UserTree::ReadFile(path, text))
        return false;
    std::istringstream f(text);
    std::string joined;
    std::string line;
    while (std::getline(f, line)) {
        if (line.size() > kMaxPemLine)
            break;
        // Armour lines are dropped here and the rest is joined without line ends. A carriage
        // return left by getline is removed in PutBase64.
        if (!line.empty() && line[0] != '-')
            joined += line;
    }
    PutBase64(joined);
    return true;
}

void EncodedCert::DebugPrint(std::ostream& os, const std::string& prefix) const
{
    os << prefix << "<< class EncodedCert >>" << '\n';
    os << prefix << "encoding = " << encoding << '\n';
    os << prefix << "dataLength = " << dataLength << '\n';
    os << prefix << "data = ";
    for (uint32_t i = 0; i < dataLength; ++i) {
        // Each row holds ten bytes; the later rows start with the one-based number of their first
        // byte, such as 11.
        if (i > 0 && i % 10 == 0)
            os << '\n' << (i + 1) << "   ";
        char b[8];
        std::snprintf(b, sizeof b, "0x%02x ", data[i]);
        os << b;
    }
    os << '\n';
}
