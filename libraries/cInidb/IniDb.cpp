/*
 * Gives typed access to INI settings through a cache of FileIni objects, each loaded when its path
 * is first used. Getters fetch the stored texts and convert them; putters convert values to texts,
 * check them and change only the copy in memory. Nothing reaches the disk before Commit, and
 * closing a file or destroying the object drops what was not committed. The cache is shared by the
 * methods and guarded by cacheLock, which each entry point takes before it calls Open.
 */
#include "IniDb.h"

#include <cerrno>

#include <cstdio>
#include <sstream>

#include "Binary.h"
#include "IPAddr.h"
#include "Log.h"
#include "TimeClass.h"

namespace {

// The Base64 alphabet: the index of a character is its 6-bit value. B64Value is the inverse and
// has to change together with it.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Formatted input of a type: leading white space skipped, the longest valid prefix converted,
// the rest ignored; a text that starts with no number gives 0.
template <typename T>
T ReadNumber(const std::string& text) {
    // Examples: "12abc" gives 12, "abc" gives 0, and "70000" read as short gives 32767, because
    // the stream stores the nearest limit when it fails on overflow.
    std::istringstream in(text);
    T v{};
    in >> v;
    if (in.fail() && !in.bad())
        return v;  // 0 when nothing converted; the clamped value on overflow
    return v;
}

// Not meant for char, which a stream writes as a character and not as digits; WriteCharAsVal takes
// care of that type.
template <typename T>
std::string WriteNumber(T v) {
    std::ostringstream out;
    out << v;
    return out.str();
}

// Gives 0 to 63, for instance 26 for 'a' and 52 for '0', and -1 for a character outside the
// alphabet. That includes '=', which DecodeBinary handles before it calls this.
int B64Value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

}  // namespace

// Helpers shared by the typed getters and putters: read every value of an element and convert
// each (empty gives the default), or convert a list into texts and store it.
#define TAV_INI_GET_LIST(conv)                                  \
    std::vector<std::string> texts;                             \
    bool found = GetDBStr(file, section, element, texts);       \
    for (const auto& t : texts)                                 \
        out.push_back(t.empty() ? def : conv(t));               \
    return found

// Uses the names file, section, element and values of the method it stands in. The last statement
// has no semicolon, so the place of use supplies it. PutString replaces the whole list in one call
// and takes the lock itself.
#define TAV_INI_PUT_LIST(conv)                                  \
    std::vector<std::string> texts;                             \
    for (const auto& v : values)                                \
        texts.push_back(conv(v));                               \
    PutString(file, section, element, texts)

// Opens nothing yet. With lock set, the first use of a file takes its lock file, which can wait
// for as long as another running process holds it.
IniDb::IniDb(bool lock) : lockFiles(lock) {}

IniDb::IniDb(const IniDb& other) : lockFiles(other.lockFiles) {
    // Another thread may be using the source, so its lock is held for the copy. The new object
    // needs no lock of its own, since no one else can know it yet.
    MutexLocker g(&other.cacheLock);
    cache = other.cache;
}

IniDb& IniDb::operator=(const IniDb& other) {
    // Has to come before the guards: with the same object on both sides they would take one mutex
    // twice.
    if (this == &other)
        return *this;
    MutexLocker g1(&other.cacheLock);
    MutexLocker g2(&cacheLock);
    cache = other.cache;
    return *this;
}

// Gives the lock files back but saves nothing, so a caller that wants its changes kept must call
// Commit first.
IniDb::~IniDb() { CloseAllFiles(); }

// The caller must hold cacheLock, also for as long as it uses the returned reference, because
// CloseFile can erase the entry. Paths are compared as text, so two spellings of one file get two
// separate entries.
FileIni& IniDb::Open(const char* file) {
    for (auto& f : cache)
        if (f.GetPath() == file)
            return f;
    // The constructor takes the lock file before Load reads, so the content is read under the
    // lock. A file that can't be read stays in the cache without sections, and later calls do not
    // try to load it again.
    cache.emplace_back(file, lockFiles);
    cache.back().Load();
    return cache.back();
}

// The section is looked up without creating it, so asking for an unknown one returns false and
// leaves the file's content as it was.
bool IniDb::GetDBStr(const char* file, const char* section, const char* element, std::vector<std::string>& values) {
    MutexLocker g(&cacheLock);
    SectionIni* s = Open(file).GetSection(section, false);
    if (!s)
        return false;
    return s->GetLineData(element, values);
}

bool IniDb::GetDBStr(const char* file, const char* section, const char* element, std::string& value) {
    std::vector<std::string> values;
    bool r = GetDBStr(file, section, element, values);
    // With several values the first one counts. With none, value keeps what the caller had in it.
    if (!values.empty())
        value = values.front();
    return r;
}

// Only looks at the cached content, so an element that was put but not yet committed is found too.
bool IniDb::CheckIfExists(const char* file, const char* section, const char* element) {
    std::vector<std::string> values;
    return GetDBStr(file, section, element, values);
}

bool IniDb::IsSafeName(const std::string& name) {
    // A line break would split the entry in two, and a "=" would end the name early.
    if (name.find_first_of("\r\n=") != std::string::npos)
        return false;
    // Leading blanks don't count, since ReadLine drops them: "  #x" would come back as a comment
    // and is refused, while "a#x" is fine. An empty name or one of blanks only passes this check.
    size_t i = name.find_first_not_of(' ');
    return i == std::string::npos || (name[i] != '[' && name[i] != '#');
}

// A "=" is allowed here, unlike in a name. Only a line break is refused, because the text after it
// would be read as a line of its own.
bool IniDb::IsSafeValue(const std::string& value) { return value.find_first_of("\r\n") == std::string::npos; }

// A "]" would end the section header early, so it is refused anywhere. "[" and "#" are refused
// only as the first character: "a[b" passes and "[a" does not. The empty section name is allowed.
bool IniDb::IsSafeSection(const std::string& section) {
    return section.find_first_of("\r\n]") == std::string::npos &&
           (section.empty() || (section[0] != '[' && section[0] != '#'));
}

// One bad value refuses the whole list, so an element is never stored in part.
bool IniDb::IsStorable(const std::string& section, const std::string& element,
                       const std::vector<std::string>& values) {
    if (!IsSafeName(element) || !IsSafeSection(section))
        return false;
    for (const auto& v : values)
        if (!IsSafeValue(v))
            return false;
    return true;
}

void IniDb::PutString(const char* file, const char* section, const char* element,
                      const std::vector<std::string>& values) {
    std::string sec = section ? section : "";
    // Checked before the cache is touched, so a refused call leaves the old values in place. The
    // caller gets no result; the refusal shows only in the log.
    if (!IsStorable(sec, element ? element : "", values)) {
        logger.Write(Log::ERR, "IniDb::PutString refused %s in [%s]: line break or reserved character", element,
                     sec.c_str());
        return;
    }
    MutexLocker g(&cacheLock);
    // With create set, GetSection adds a missing section and does not return null, so the result
    // is used directly.
    Open(file).GetSection(section, true)->SetLineData(element, values);
}

void IniDb::PutString(const char* file, const char* section, const char* element, const char* value) {
    // A null value is stored as one empty text, which the typed getters later turn into their
    // default.
    PutString(file, section, element, std::vector<std::string>{value ? value : ""});
}

void IniDb::PutString(const char* file, const char* section, const char* element, const std::string& value) {
    PutString(file, section, element, std::vector<std::string>{value});
}

bool IniDb::GetString(const char* file, const char* section, const char* element, std::string& out,
                      const char* def) {
    // The single-value GetDBStr leaves its output alone when nothing is found, so an old text of
    // the caller must be cleared first or it would pass for a stored one.
    out.clear();
    bool r = GetDBStr(file, section, element, out);
    // The default also replaces a value that is stored but empty. The return value comes from the
    // lookup alone, so it does not tell whether the default was used.
    if (out.empty() && def)
        out = def;
    return r;
}

bool IniDb::GetString(const char* file, const char* section, const char* element, std::vector<std::string>& out,
                      const char* def) {
    bool r = GetDBStr(file, section, element, out);
    // Fills only the empty entries of the list. A missing section adds no entry, not even the
    // default.
    if (def)
        for (auto& v : out)
            if (v.empty())
                v = def;
    return r;
}

// long
bool IniDb::GetLong(const char* file, const char* section, const char* element, std::vector<long>& out, int def) {
    TAV_INI_GET_LIST(ReadNumber<int>);
}
// Like the other single-value getters below, this reads the whole list and takes its first entry,
// or def when the list is empty. A null out is allowed for a caller that only wants the result.
bool IniDb::GetLong(const char* file, const char* section, const char* element, int* out, int def) {
    std::vector<long> v;
    bool r = GetLong(file, section, element, v, def);
    if (out)
        *out = v.empty() ? def : static_cast<int>(v.front());
    return r;
}
void IniDb::PutLong(const char* file, const char* section, const char* element, const std::vector<long>& values) {
    TAV_INI_PUT_LIST(WriteNumber<long>);
}
void IniDb::PutLong(const char* file, const char* section, const char* element, int value) {
    PutLong(file, section, element, std::vector<long>{value});
}

// unsigned long
bool IniDb::GetULong(const char* file, const char* section, const char* element, std::vector<unsigned long>& out,
                     unsigned int def) {
    TAV_INI_GET_LIST(ReadNumber<unsigned int>);
}
bool IniDb::GetULong(const char* file, const char* section, const char* element, unsigned int& out,
                     unsigned int def) {
    std::vector<unsigned long> v;
    bool r = GetULong(file, section, element, v, def);
    out = v.empty() ? def : static_cast<unsigned int>(v.front());
    return r;
}
void IniDb::PutULong(const char* file, const char* section, const char* element,
                     const std::vector<unsigned long>& values) {
    TAV_INI_PUT_LIST(WriteNumber<unsigned long>);
}
void IniDb::PutULong(const char* file, const char* section, const char* element, unsigned int value) {
    PutULong(file, section, element, std::vector<unsigned long>{value});
}

// short
bool IniDb::GetShort(const char* file, const char* section, const char* element, std::vector<short>& out, short def) {
    // Numbers outside the range of short end at its limits: "40000" gives 32767 and "-40000" gives
    // -32768.
    TAV_INI_GET_LIST(ReadNumber<short>);
}
bool IniDb::GetShort(const char* file, const char* section, const char* element, short& out, short def) {
    std::vector<short> v;
    bool r = GetShort(file, section, element, v, def);
    out = v.empty() ? def : v.front();
    return r;
}
void IniDb::PutShort(const char* file, const char* section, const char* element, const std::vector<short>& values) {
    TAV_INI_PUT_LIST(WriteNumber<short>);
}
void IniDb::PutShort(const char* file, const char* section, const char* element, short value) {
    PutShort(file, section, element, std::vector<short>{value});
}

// unsigned short
bool IniDb::GetUShort(const char* file, const char* section, const char* element, std::vector<unsigned short>& out,
                      unsigned short def) {
    // Numbers above the range end at its limit: "70000" gives 65535.
    TAV_INI_GET_LIST(ReadNumber<unsigned short>);
}
bool IniDb::GetUShort(const char* file, const char* section, const char* element, unsigned short& out,
                      unsigned short def) {
    std::vector<unsigned short> v;
    bool r = GetUShort(file, section, element, v, def);
    out = v.empty() ? def : v.front();
    return r;
}
void IniDb::PutUShort(const char* file, const char* section, const char* element,
                      const std::vector<unsigned short>& values) {
    TAV_INI_PUT_LIST(WriteNumber<unsigned short>);
}
void IniDb::PutUShort(const char* file, const char* section, const char* element, unsigned short value) {
    PutUShort(file, section, element, std::vector<unsigned short>{value});
}

// char: the character itself; read as the first non-blank character.
namespace {
char ReadChar(const std::string& t) {
    std::istringstream in(t);
    // Starts at 0 because the stream leaves c alone when the text holds nothing but white space.
    char c = 0;
    in >> c;
    return c;
}
std::string WriteChar(char c) { return std::string(1, c); }
// Keeps the low 8 bits, so "-1" and "255" give the same char and "300" gives 44.
char ReadCharAsVal(const std::string& t) { return static_cast<char>(ReadNumber<int>(t) & 0xff); }
// The cast to signed char makes the text the same on platforms where char is unsigned: the byte
// 0xFF is written as "-1", which ReadCharAsVal turns back into 0xFF.
std::string WriteCharAsVal(char c) { return std::to_string(static_cast<int>(static_cast<signed char>(c))); }
double ReadDouble(const std::string& t) { return ReadNumber<double>(t); }
std::string WriteDouble(double d) {
    char buf[64];
    // "%g" keeps six significant digits, so 1234567 is stored as "1.23457e+06" and read back as
    // 1234570.
    std::snprintf(buf, sizeof buf, "%g", d);
    return buf;
}
// Only numbers count: "2" is true, while a word such as "true" converts to 0 and so gives false.
bool ReadBool(const std::string& t) { return ReadNumber<int>(t) != 0; }
std::string WriteBool(bool b) { return b ? "1" : "0"; }
}  // namespace

bool IniDb::GetChar(const char* file, const char* section, const char* element, std::vector<char>& out, char def) {
    TAV_INI_GET_LIST(ReadChar);
}
bool IniDb::GetChar(const char* file, const char* section, const char* element, char& out, char def) {
    std::vector<char> v;
    bool r = GetChar(file, section, element, v, def);
    out = v.empty() ? def : v.front();
    return r;
}
void IniDb::PutChar(const char* file, const char* section, const char* element, const std::vector<char>& values) {
    TAV_INI_PUT_LIST(WriteChar);
}
void IniDb::PutChar(const char* file, const char* section, const char* element, char value) {
    PutChar(file, section, element, std::vector<char>{value});
}

bool IniDb::GetCharAsVal(const char* file, const char* section, const char* element, std::vector<char>& out,
                         char def) {
    TAV_INI_GET_LIST(ReadCharAsVal);
}
// Unlike the single-value GetChar, this takes a pointer, and a null one is allowed.
bool IniDb::GetCharAsVal(const char* file, const char* section, const char* element, char* out, char def) {
    std::vector<char> v;
    bool r = GetCharAsVal(file, section, element, v, def);
    if (out)
        *out = v.empty() ? def : v.front();
    return r;
}
void IniDb::PutCharAsVal(const char* file, const char* section, const char* element,
                         const std::vector<char>& values) {
    TAV_INI_PUT_LIST(WriteCharAsVal);
}
void IniDb::PutCharAsVal(const char* file, const char* section, const char* element, char value) {
    PutCharAsVal(file, section, element, std::vector<char>{value});
}

bool IniDb::GetDouble(const char* file, const char* section, const char* element, std::vector<double>& out,
                      double def) {
    TAV_INI_GET_LIST(ReadDouble);
}
bool IniDb::GetDouble(const char* file, const char* section, const char* element, double& out, double def) {
    std::vector<double> v;
    bool r = GetDouble(file, section, element, v, def);
    out = v.empty() ? def : v.front();
    return r;
}
void IniDb::PutDouble(const char* file, const char* section, const char* element, const std::vector<double>& values) {
    TAV_INI_PUT_LIST(WriteDouble);
}
void IniDb::PutDouble(const char* file, const char* section, const char* element, double value) {
    PutDouble(file, section, element, std::vector<double>{value});
}

bool IniDb::GetBool(const char* file, const char* section, const char* element, std::vector<bool>& out, bool def) {
    TAV_INI_GET_LIST(ReadBool);
}
bool IniDb::GetBool(const char* file, const char* section, const char* element, bool& out, bool def) {
    std::vector<bool> v;
    bool r = GetBool(file, section, element, v, def);
    // The elements of a vector<bool> are proxy objects; the cast makes this one a plain bool, the
    // same type as def.
    out = v.empty() ? def : static_cast<bool>(v.front());
    return r;
}
void IniDb::PutBool(const char* file, const char* section, const char* element, const std::vector<bool>& values) {
    TAV_INI_PUT_LIST(WriteBool);
}
void IniDb::PutBool(const char* file, const char* section, const char* element, bool value) {
    PutBool(file, section, element, std::vector<bool>{value});
}

// Dates: written as the local date and time text, read back by the time class's parser.
bool IniDb::GetDateTime(const char* file, const char* section, const char* element, std::vector<TimeClass>& out) {
    // Written out because the conversion is a method call on an object and there is no default. An
    // empty text goes to the parser like any other, so the list has one entry for each stored
    // text.
    std::vector<std::string> texts;
    bool found = GetDBStr(file, section, element, texts);
    for (auto& t : texts) {
        TimeClass tc;
        tc.PutDateTime(t);
        out.push_back(tc);
    }
    return found;
}
bool IniDb::GetDateTime(const char* file, const char* section, const char* element, TimeClass& out) {
    std::vector<TimeClass> v;
    bool r = GetDateTime(file, section, element, v);
    // With no stored value the caller gets a default-constructed time, so its old content does not
    // survive.
    out = v.empty() ? TimeClass() : v.front();
    return r;
}
void IniDb::PutDateTime(const char* file, const char* section, const char* element,
                        const std::vector<TimeClass>& values) {
    std::vector<std::string> texts;
    for (const auto& v : values)
        texts.push_back(v.GetDateTime(false));
    PutString(file, section, element, texts);
}
void IniDb::PutDateTime(const char* file, const char* section, const char* element, const TimeClass& value) {
    PutDateTime(file, section, element, std::vector<TimeClass>{value});
}

bool IniDb::GetIPAddr(const char* file, const char* section, const char* element, std::vector<tav::IPAddr>& out,
                      const tav::IPAddr& def) {
    std::vector<std::string> texts;
    bool found = GetDBStr(file, section, element, texts);
    for (const auto& t : texts) {
        // Handled before parsing, so an empty entry takes the default and the others keep their
        // position in the list.
        if (t.empty()) {
            out.push_back(def);
            continue;
        }
        // A new object for each text, so nothing of the previous address can remain in the next
        // one.
        tav::IPAddr a;
        a.Put(t);
        out.push_back(a);
    }
    return found;
}
bool IniDb::GetIPAddr(const char* file, const char* section, const char* element, tav::IPAddr& out,
                      const tav::IPAddr& def) {
    std::vector<tav::IPAddr> v;
    bool r = GetIPAddr(file, section, element, v, def);
    out = v.empty() ? def : v.front();
    return r;
}
void IniDb::PutIPAddr(const char* file, const char* section, const char* element,
                      const std::vector<tav::IPAddr>& values) {
    std::vector<std::string> texts;
    for (const auto& v : values)
        texts.push_back(v.GetStr());
    PutString(file, section, element, texts);
}
void IniDb::PutIPAddr(const char* file, const char* section, const char* element, const tav::IPAddr& value) {
    PutIPAddr(file, section, element, std::vector<tav::IPAddr>{value});
}

bool IniDb::GetBinary(const char* file, const char* section, const char* element, std::vector<Binary>& out) {
    std::vector<std::string> texts;
    bool found = GetDBStr(file, section, element, texts);
    for (const auto& t : texts) {
        // Has to be a new block each time: DecodeBinary writes to the block it gets and does not
        // clear it first.
        Binary b;
        DecodeBinary(t, b);
        out.push_back(b);
    }
    return found;
}
bool IniDb::GetBinary(const char* file, const char* section, const char* element, Binary& out) {
    out.Clear();
    std::vector<Binary> v;
    bool r = GetBinary(file, section, element, v);
    if (!v.empty())
        out = v.front();
    // Puts the reading position just behind the block's header, so the caller reads from the first
    // data byte.
    out.SetReadPos(Binary::kHeaderSize);
    // Stricter than the other single-value getters: an element that is found but has no value
    // gives false.
    return r && !v.empty();
}
void IniDb::PutBinary(const char* file, const char* section, const char* element, std::vector<Binary>& values) {
    std::vector<std::string> texts;
    for (auto& v : values) {
        std::string t;
        // EncodeBinary gives up when nothing is left to read, so a block that was already read to
        // its end would be stored as an empty text without this. The list is not const because the
        // position of the caller's blocks changes here.
        v.SetReadPos(Binary::kHeaderSize);
        EncodeBinary(v, t);
        texts.push_back(t);
    }
    PutString(file, section, element, texts);
}
void IniDb::PutBinary(const char* file, const char* section, const char* element, Binary& value) {
    // Encodes a copy and not the caller's own block.
    std::vector<Binary> v{value};
    PutBinary(file, section, element, v);
}
void IniDb::PutBinary(const char* file, const char* section, const char* element, const void* data, int length) {
    Binary b;
    // Null data or a length of 0 or less leaves the block empty, which is stored as an empty text.
    // The check also protects the cast, which would turn -1 into 4294967295.
    if (data && length > 0)
        b.WriteBytes(static_cast<const unsigned char*>(data), static_cast<unsigned int>(length));
    PutBinary(file, section, element, b);
}

// Appends to out and does not clear it. An empty block adds nothing.
void IniDb::EncodeBinary(Binary& block, std::string& out) {
    try {
        if (block.ReadAvail() == 0)
            return;
        // Whatever part was read before, the whole content is encoded from the first byte behind
        // the header.
        block.SetReadPos(Binary::kHeaderSize);
        unsigned int left = block.ReadAvail();
        std::vector<unsigned char> bytes(left);
        block.ReadBytes(bytes.data(), left);
        size_t i = 0;
        for (; i + 3 <= bytes.size(); i += 3) {
            // Three bytes form 24 bits, written as four groups of 6. Example: 77, 97, 110 give
            // 0x4D616E, the groups 19, 22, 5, 46 and the text "TWFu".
            unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
            out += kB64[(v >> 18) & 63];
            out += kB64[(v >> 12) & 63];
            out += kB64[(v >> 6) & 63];
            out += kB64[v & 63];
        }
        // One byte left fills two characters and two "=": 77 gives 0x4D0000, the groups 19 and 16,
        // and "TQ==".
        if (bytes.size() - i == 1) {
            unsigned v = bytes[i] << 16;
            out += kB64[(v >> 18) & 63];
            out += kB64[(v >> 12) & 63];
            out += "==";
        } else if (bytes.size() - i == 2) {
            // Two bytes left fill three characters and one "=": 77, 97 give the groups 19, 22, 4
            // and "TWE=".
            unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8);
            out += kB64[(v >> 18) & 63];
            out += kB64[(v >> 12) & 63];
            out += kB64[(v >> 6) & 63];
            out += '=';
        }
    } catch (const Binary::Exception&) {
        // The calls on the block all come before the first character is added, so after a failure
        // out is as it was and the caller stores an empty text.
        logger.Write(Log::ERR, "Caught Binary Exception in IniDb::EncodeBinary");
    }
}

// Collects four characters at a time and writes their bytes to the end of block. Characters
// outside the alphabet, such as blanks, are passed over, and the first group with padding ends the
// data.
void IniDb::DecodeBinary(const std::string& text, Binary& block) {
    int group[4];
    int count = 0;
    bool pad3 = false, pad4 = false;
    // Writes the collected group and starts a new one. True means that padding was seen and
    // nothing more is to be decoded.
    auto flush = [&]() {
        // The call after the loop comes here with no characters when the text was made of full
        // groups, and must not write three more bytes.
        if (count == 0)
            return false;
        for (int k = count; k < 4; ++k)
            group[k] = 0;
        unsigned v = (group[0] << 18) | (group[1] << 12) | (group[2] << 6) | group[3];
        unsigned char out[3] = {static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 8),
                                static_cast<unsigned char>(v)};
        // pad3 is asked first because "==" sets both flags. "TQ==" gives 19, 16, 0, 0, so v is
        // 0x4D0000 and only the byte 77 is written; with one "=" two bytes count.
        unsigned n = pad3 ? 1 : pad4 ? 2 : 3;
        block.WriteBytes(out, n);
        count = 0;
        return pad3 || pad4;
    };
    for (char c : text) {
        if (c == '\0')
            break;
        int v;
        if (c == '=') {
            // Padding takes a place in the group as 0, so the group still reaches four and is
            // written. Its position tells how many bytes are real.
            v = 0;
            if (count == 2)
                pad3 = true;
            else if (count == 3)
                pad4 = true;
        } else {
            v = B64Value(c);
            if (v < 0)
                continue;
        }
        // Skipped characters do not get here, so they don't count towards the four.
        group[count++] = v;
        if (count == 4 && flush())
            return;
    }
    flush();
}

void IniDb::GetSections(const char* file, std::vector<std::string>& names) {
    MutexLocker g(&cacheLock);
    Open(file).GetSections(names);
}

// Counts by way of the list of names, so it loads the file if it is not in the cache yet.
unsigned int IniDb::NumSections(const char* file) {
    std::vector<std::string> names;
    GetSections(file, names);
    return static_cast<unsigned int>(names.size());
}

std::vector<std::string> IniDb::GetElementsInSection(const std::string& file, const std::string& section) {
    MutexLocker g(&cacheLock);
    SectionIni* s = Open(file.c_str()).GetSection(section.c_str(), false);
    // The list is returned by value while the lock is held, so the caller keeps no pointer into
    // the cache.
    return s ? s->GetElements() : std::vector<std::string>{};
}

void IniDb::DeleteSection(const char* file, const char* section) {
    MutexLocker g(&cacheLock);
    // Removes the first section of that name from memory; an unknown name does nothing. The file
    // changes with the next Commit.
    Open(file).DeleteSection(section);
}

void IniDb::DeleteElement(const char* file, const char* section, const char* element) {
    MutexLocker g(&cacheLock);
    Open(file).DeleteElement(section, element);
}

void IniDb::DeleteAll(const char* file) {
    std::vector<std::string> names;
    // The names are gathered before the first deletion, so no list is walked while it shrinks. A
    // name that occurs twice is in the list twice, and each round removes one of the two. The lock
    // is taken anew for each step, so a section that another thread adds meanwhile can survive.
    GetSections(file, names);
    for (const auto& n : names)
        DeleteSection(file, n.c_str());
}

// Saves every cached file, changed or not. One failure does not stop the others; the result is
// then false and errno tells the reason of the first.
bool IniDb::Commit() {
    MutexLocker g(&cacheLock);
    bool ok = true;
    int firstErr = 0;
    for (auto& f : cache)
        if (!f.Save() && ok) {
            ok = false;
            // Taken at once, because saving the next file can overwrite errno.
            firstErr = errno;
        }
    if (!ok)
        errno = firstErr;
    return ok;
}

// Changes that were not committed are lost. The next use of the path opens and loads the file
// again.
void IniDb::CloseFile(const char* file) {
    MutexLocker g(&cacheLock);
    for (auto it = cache.begin(); it != cache.end(); ++it)
        if (it->GetPath() == file) {
            // Has to come before the erase, because destroying a FileIni does not give its lock
            // file back.
            it->ReleaseLock();
            cache.erase(it);
            // The iterator is invalid after the erase, so the loop must not go on.
            return;
        }
}

void IniDb::CloseAllFiles() {
    MutexLocker g(&cacheLock);
    // ReleaseLock returns at once for a file that holds no lock, so this also fits an object that
    // works without locking.
    for (auto& f : cache)
        f.ReleaseLock();
    cache.clear();
}

void IniDb::WriteLine(const std::string& prefix, const std::string& text, std::ofstream& out) {
    std::string all = prefix + text;
    size_t pos = 0;
    // Breaks only while more than one width is left, so a text of exactly kWrapWidth characters
    // stays on one line. Twice the width plus 5 gives three lines, the last with 5 characters. The
    // backslash comes on top of the width.
    while (pos + LineIni::kWrapWidth < all.size()) {
        out << all.substr(pos, LineIni::kWrapWidth) << "\\\n";
        pos += LineIni::kWrapWidth;
    }
    out << all.substr(pos) << '\n';
}

void IniDb::WriteData(const std::string& prefix, const std::vector<std::string>& values, std::ofstream& out) {
    // Several values become several lines with the same prefix, in the order of the list. An empty
    // list writes nothing.
    for (const auto& v : values)
        WriteLine(prefix, v, out);
}

// Takes lines in the form in which ReadLine keeps them in raw, with their continuation marks, and
// writes them back unchanged.
void IniDb::WriteRawLine(const std::vector<std::string>& lines, std::ofstream& out) {
    for (const auto& l : lines)
        out << l << '\n';
}

// Gives one logical line in line and the physical lines it came from in raw. For example, "a\"
// followed by "  b" gives "ab", while raw keeps both as they were read. At the end of the file
// line is empty and raw holds one empty text, so the caller has to look at the stream's state.
void IniDb::ReadLine(std::ifstream& in, std::string& line, std::vector<std::string>& raw) {
    raw.clear();
    line.clear();
    std::string phys;
    std::getline(in, phys);
    raw.push_back(phys);
    // Only blanks are dropped, not tabs. A line of nothing but blanks becomes empty.
    phys.erase(0, phys.find_first_not_of(' ') == std::string::npos ? phys.size() : phys.find_first_not_of(' '));
    line = phys;
    while (!phys.empty() && phys.back() == '\\') {
        // Takes off the continuation mark, which is the last character of line as well as of phys
        // at this point.
        line.pop_back();
        // A file that ends after a continuation mark keeps what was read so far.
        if (!std::getline(in, phys))
            break;
        raw.push_back(phys);
        phys.erase(0, phys.find_first_not_of(' ') == std::string::npos ? phys.size() : phys.find_first_not_of(' '));
        line += phys;
    }
}
