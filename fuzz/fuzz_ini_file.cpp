// Settings files from disk, which users and the desktop application edit by hand: any bytes
// loaded as an INI file; every value of every element read through each typed getter of the
// INI database and the settings store; the file saved and loaded again.
//
// Invariants: saving and loading keeps every section, in order, and the lines of each section
// that are not comments, in order (comments move towards the front, by the layout's rules).
// The saved file settles: after at most one save more than it has sections it no longer
// changes. A Base64 value decodes, encodes and decodes to the same bytes. Files with lines the
// layout cannot write back as they are (see Lossy) are only loaded and read.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "BaseOsUtils.h"
#include "Binary.h"
#include "FileIni.h"
#include "FuzzSupport.h"
#include "IniDb.h"
#include "TimeClass.h"

namespace {

std::string gDir;
std::string gPath;

void RemoveDir() { std::filesystem::remove_all(gDir); }

// Elements read per file, so that a file of many short lines still runs fast.
constexpr size_t kElementsRead = 32;

bool WriteFile(const std::string& path, const uint8_t* data, size_t size)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Section {
    std::string name;
    // The lines that are not comments, as (name, value) in file order.
    std::vector<std::pair<std::string, std::string>> dataLines;
    bool operator==(const Section&) const = default;
};

struct Model {
    std::vector<Section> sections;
    // A line the layout cannot write back as it is: one that ends with a carriage return
    // (stripped on reading), or a comment or header that is written unwrapped with a backslash
    // in column 71 (read as a continuation).
    bool lossy = false;
};

bool Lossy(const std::string& text, bool unwrapped)
{
    return (!text.empty() && text.back() == '\r') ||
           (unwrapped && text.size() > LineIni::kWrapWidth && text[LineIni::kWrapWidth] == '\\');
}

// The sections of the file and their data lines, through FileIni's own lookups: a lookup finds
// the first section of a name, so each is removed once read and a repeated name finds the next.
Model Read(const std::string& path)
{
    FileIni file(path.c_str(), false);
    file.Load();
    std::vector<std::string> names;
    file.GetSections(names);
    Model model;
    for (const auto& name : names) {
        Section s{name, {}};
        // The lookups take C strings: a name with a NUL byte in it reaches another section, or
        // none, so the lines under it cannot be checked here (one ending with carriage returns
        // loses one at each save and never settles); such a file is only loaded and read.
        model.lossy = model.lossy || Lossy("[" + name + "]", true) || name.find('\0') != std::string::npos;
        if (const SectionIni* found = file.GetSection(name.c_str(), false)) {
            std::map<std::string, size_t> seen;
            for (const auto& element : found->GetElements()) {
                std::vector<std::string> values;
                found->GetLineData(element.c_str(), values);
                const size_t k = seen[element]++;
                const std::string value = k < values.size() ? values[k] : std::string("?");
                const bool comment = !element.empty() && element[0] == '#';
                // The line is either the name alone or name, "=" and value; both are checked.
                model.lossy = model.lossy || Lossy(element, comment) || Lossy(element + "=" + value, comment) ||
                              element.find('\0') != std::string::npos;
                if (!comment)
                    s.dataLines.emplace_back(element, value);
            }
        }
        file.DeleteSection(name.c_str());
        model.sections.push_back(std::move(s));
    }
    return model;
}

std::string SaveAndLoad(const std::string& path)
{
    FileIni file(path.c_str(), false);
    file.Load();
    file.Save();
    return ReadFile(path);
}

void ReadEveryValue(const std::string& path)
{
    IniDb db(false);
    std::vector<std::string> sections;
    db.GetSections(path.c_str(), sections);
    size_t read = 0;
    for (const auto& section : sections) {
        const char* s = section.c_str();
        for (const auto& element : db.GetElementsInSection(path, section)) {
            if (read++ == kElementsRead)
                return;
            const char* e = element.c_str();
            std::vector<std::string> texts;
            db.GetString(path.c_str(), s, e, texts, "");
            std::vector<long> longs;
            db.GetLong(path.c_str(), s, e, longs, 0);
            std::vector<unsigned long> ulongs;
            db.GetULong(path.c_str(), s, e, ulongs, 0);
            std::vector<short> shorts;
            db.GetShort(path.c_str(), s, e, shorts, 0);
            std::vector<unsigned short> ushorts;
            db.GetUShort(path.c_str(), s, e, ushorts, 0);
            std::vector<char> chars;
            db.GetChar(path.c_str(), s, e, chars, 0);
            db.GetCharAsVal(path.c_str(), s, e, chars, 0);
            std::vector<double> doubles;
            db.GetDouble(path.c_str(), s, e, doubles, 0);
            std::vector<bool> bools;
            db.GetBool(path.c_str(), s, e, bools, false);
            std::vector<TimeClass> times;
            db.GetDateTime(path.c_str(), s, e, times);
            std::vector<Binary> blocks;
            db.GetBinary(path.c_str(), s, e, blocks);
            for (auto& block : blocks) {
                std::string text;
                IniDb::EncodeBinary(block, text);
                Binary again;
                IniDb::DecodeBinary(text, again);
                if (!(again.GetDataSize() == block.GetDataSize() &&
                      std::equal(block.GetData() + Binary::kHeaderSize,
                                 block.GetData() + block.GetTotalSize(),
                                 again.GetData() + Binary::kHeaderSize)))
                    Check(false);
            }
            if (read <= 2) {
                // The settings store's own reader of stored blocks (a u32 count, then the bytes).
                unsigned char* out = nullptr;
                unsigned long length = 0;
                if (BaseOsUtils::GetRegistryBinary(path, section, element, out, length, nullptr, 0))
                    delete[] out;
                unsigned int value = 0;
                BaseOsUtils::GetRegistryULong(path, section, element, value, 0);
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    QuietLogs();
    // tmpfs: on a disk file system every rename over the file waits for the disk.
    char dir[] = "/dev/shm/tavfuzziniXXXXXX";
    if (mkdtemp(dir) == nullptr)
        Check(false);
    gDir = dir;
    std::atexit(RemoveDir);
    gPath = gDir + "/HKCU_registry.ini";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!WriteFile(gPath, data, size))
        return 0;
    ReadEveryValue(gPath);
    if (!WriteFile(gPath, data, size))
        return 0;

    const Model loaded = Read(gPath);
    const std::string once = SaveAndLoad(gPath);
    if (loaded.lossy)
        return 0;
    // A comment under a header moves above it on each save, into the section before; through
    // sections that hold only comments it goes on moving, one section per save. So the file
    // settles after at most one save more than it has sections.
    std::string previous = once;
    for (size_t i = 0; i <= loaded.sections.size() + 1; ++i) {
        const std::string next = SaveAndLoad(gPath);
        if (next == previous) {
            if (Read(gPath).sections != loaded.sections)
                Check(false);
            return 0;
        }
        previous = next;
    }
    Check(false);  // the file never settled
    return 0;
}
