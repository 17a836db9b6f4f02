#pragma once

// Binary: the serialisation buffer behind every message, record and cache file.
//
// A block is one contiguous run of bytes that starts with the 8-byte BinaryHeader
//   offset 0  u32 total length (header + payload); also the write position
//   offset 4  u16 flags (0x0002 = the payload is cipher text)
//   offset 6  u16 format version of the content (11 in a new block)
// followed by the payload. Every integer is little-endian on every host. A string is its bytes
// and one NUL; a nested block is a u32 length followed by the whole inner block.
//
// Failure model: a write that cannot get room sets the sticky error flag and writes nothing;
// a read past the data (or any read once the error flag is set) logs an underrun report and
// throws Binary::Exception. Every UnPack returns false on success and true on failure.
//
// Not thread-safe: the owner serialises access.

#include <array>
#include <cstdint>
#include <exception>
#include <iosfwd>
#include <list>
#include <span>
#include <string>
#include <vector>

// The 64-bit value written by WriteLargeInteger (the layout of the Windows type of that name).
struct _LARGE_INTEGER {
    long long QuadPart = 0;
};

class Binary {
public:
    class Exception : public std::exception {
    public:
        ~Exception() override;
        const char* what() const noexcept override;
    };

    static constexpr unsigned int kHeaderSize = 8;
    static constexpr unsigned short kCurrentVersion = 11;
    static constexpr unsigned short kCypherDataFlag = 0x0002;
    static constexpr unsigned int kInitialBlockSize = 4096;
    static constexpr unsigned long long kDefaultMaximumBinarySize = 4194304;  // 4 MiB

    // A new buffer: a zeroed 4096-byte block with the header (8, 0, 11). csvMode true keeps
    // the CSV token list of the writes (a debugging form).
    explicit Binary(bool csvMode = false);
    // As above, with another largest allocated size; the first block is min(maximum, 4096).
    explicit Binary(unsigned long maximum);
    // A new buffer whose payload is a copy of the n bytes.
    Binary(const unsigned char* bytes, unsigned int n);
    explicit Binary(const std::vector<unsigned char>& bytes);
    // Wraps a received packed block where it lies, without a copy. `received` is the whole
    // buffer the bytes arrived in: a header length below 8 or beyond received.size() is refused,
    // leaving an empty owned buffer with the error flag set (so every read fails cleanly).
    // The wrapped memory is never freed and never written past the block's length; the first
    // growth moves the content into an owned block.
    explicit Binary(std::span<unsigned char> received);
    // Buffers filled from the CSV debugging form.
    explicit Binary(const char* csv);
    explicit Binary(const std::string& csv);
    Binary(const Binary& other);
    Binary& operator=(const Binary& other);
    virtual ~Binary();

    virtual bool GetCypherDataFlg() const;

    // Writers: append at the write position. The trailing flag only matters in CSV mode.
    void WriteBool(bool v, bool csv = true);
    void WriteByte(unsigned char v, bool csv = true);
    void WriteUShort(unsigned short v, bool csv = true);
    void WriteShort(short v, bool csv = true);
    void WriteULong(unsigned int v, bool csv = true);
    void WriteLong(int v, bool csv = true);
    void WriteULongLong(unsigned long long v, bool csv = true);
    void WriteLongLong(long long v, bool csv = true);
    void WriteLargeInteger(_LARGE_INTEGER v, bool csv = true);
    void WriteBytes(const unsigned char* p, unsigned int n, bool csv = true);
    void WriteBytes(const std::vector<unsigned char>& bytes);
    void WriteBytes(const std::vector<char>& bytes);
    void WriteString(const std::string& s, bool csv = true);
    void WriteBinary(const Binary& other);
    // Appends this whole block (header included, no length prefix) to out.
    void Pack(Binary& out) const;

    // Readers: each returns true or throws Binary::Exception after the underrun report.
    bool ReadBool(bool& v);
    bool ReadByte(unsigned char& v);
    bool ReadUShort(unsigned short& v);
    bool ReadULong(unsigned int& v);
    bool ReadULongLong(unsigned long long& v);
    bool ReadBytes(unsigned char* p, unsigned int n);
    // Up to and including the next NUL; without one, s keeps what was read and it throws.
    bool ReadString(std::string& s);
    // A nested block written by WriteBinary: from version 2 on the inner block with its own
    // header (fewer than 8 bytes are refused like a short read); below, its bytes are appended
    // to out's payload.
    bool ReadBinary(Binary& out);

    // Reads one block written by Pack from in. False on success, true on failure. Every block
    // up to the maximum size is taken (the growth target is capped at the maximum).
    bool UnPack(Binary& in);
    // Replaces this block by n bytes that already form a packed block (header included). Fewer
    // than 8 bytes cannot be a block: the buffer is cleared and its error flag set.
    void PutSizeAndData(const unsigned char* block, unsigned int n);

    unsigned int GetTotalSize() const;     // the header's length; 0 without a block
    unsigned int GetDataSize() const;      // the payload size
    unsigned int ReadAvail() const;        // bytes left to read
    // The length field of a packed block that starts the payload (0 below 8 payload bytes).
    unsigned int GetPackedBinarySize() const;
    // Move the write position. A position past the block or into the header is refused with
    // the error flag, so that reads can never run past the block.
    void IncWritePos(unsigned int n);
    void DecWritePos(unsigned int n);
    // n writable bytes at the write position (growing first), or null with the error flag set;
    // DataUsed then commits what was filled in (refused with the error flag past the block).
    unsigned char* ReserveDataPtr(unsigned int n);
    void DataUsed(unsigned int n);
    // Drops the first n payload bytes; n at or above the payload size also zeroes the header's
    // flags and version.
    void ConsumeBytes(unsigned int n);
    void ConsumeToReadPos();
    // Empties the payload for reuse; flags, version and the error flag stay.
    void Clear();
    bool operator==(const Binary& other) const;

    // Header fields and positions, for the codecs that choose or set layouts and for the socket
    // readers that peek a length and step back.
    unsigned short GetVersion() const;
    void SetVersion(unsigned short version);
    unsigned short GetFlags() const;
    void SetCypherDataFlg(bool on);
    unsigned int GetReadPos() const { return mReadPos; }
    // Moves the read position; a position outside [8, total length] is refused (error flag).
    void SetReadPos(unsigned int pos);
    bool GetError() const { return mError; }
    void ClearError() { mError = false; }
    unsigned int GetAllocatedSize() const { return mAllocatedSize; }
    unsigned long long GetMaximumBinarySize() const { return mMaximumBinarySize; }
    bool IsExternal() const { return mExternal; }
    // The block (header included), or null when there is none.
    const unsigned char* GetData() const { return myData; }
    unsigned char* GetData() { return myData; }
    bool IsCsvMode() const { return mCsvMode; }
    const std::list<std::string>& GetCsvTokens() const { return mCsvTokens; }

    // Stored files: UnPackToFile writes the whole block from version 2 on (else the payload),
    // making missing directories with mode 0700; WriteDataToFile writes the payload. Both set
    // mode 0700, never write through a symbolic link, and return true on failure (the buffer's
    // error flag, or a file that could not be opened or written).
    bool WriteDataToFile(const std::string& path);
    bool UnPackToFile(const std::string& path);
    // Loads a file (a whole block when its first u32 is its size, else a payload behind a fresh
    // header). True on success; false when it cannot be opened or is larger than the maximum.
    bool PackFromFile(const std::string& path);
    // RFC 4648 Base64 of the whole block or of the payload, optionally in 64-character lines.
    // PutBase64 clears the buffer and appends the decoded bytes; false at a character outside
    // the alphabet (the bytes decoded before it stay).
    std::string GetBase64(bool withHeader, bool lineBreaks) const;
    bool PutBase64(const std::string& text);

    // BinaryHexText: "%08x" of the total length, then "%02x" of each byte from offset 4 on.
    // Reading refuses (stream failed, buffer unchanged) a length below 8, a non-hex digit or a
    // text that ends before the block; a length above the maximum sets the error flag.
    friend std::ostream& operator<<(std::ostream& os, const Binary& b);
    friend std::istream& operator>>(std::istream& is, Binary& b);

protected:
    // Grows the block so that `needed` bytes fit, to `target` bytes (never past the maximum).
    bool ResizeMyData(unsigned long long needed, unsigned long long target);
    void SetTotalSize(unsigned int n);
    void AppendRaw(const unsigned char* p, unsigned int n);
    // Checks that n bytes can be read; otherwise error flag, underrun report and throw.
    void CheckRead(unsigned long long n, const char* file, int line);
    void AddToken(std::string token);
    void CsvDataToMyData(const std::string& csv);

    unsigned char* myData = nullptr;
    unsigned int mAllocatedSize = 0;
    bool mExternal = false;
    unsigned int mReadPos = kHeaderSize;
    bool mError = false;
    bool mCsvMode = false;
    std::list<std::string> mCsvTokens;
    unsigned long long mMaximumBinarySize = kDefaultMaximumBinarySize;
    // Every byte of an owned block from here on is zero: the end of what its lengths and
    // reservations have ever covered since it was last zeroed whole. Emptying the block then
    // zeroes only that much, which for a receive buffer that once grew is a small part of it.
    unsigned int mDirtyEnd = 0;

private:
    // The bytes an emptying must zero so that the whole block is zero.
    unsigned int DirtyEnd() const;
    void NewBlock(unsigned int size);
    std::vector<unsigned char> mOwned;  // storage of an owned block
};

// The underrun report: logs where a read failed, then throws through _BreakPoint.
[[noreturn]] void _BreakHere(const char* file, unsigned int line);
// Kept apart so that a debugger can stop on it: logs and throws Binary::Exception.
[[noreturn]] void _BreakPoint();
