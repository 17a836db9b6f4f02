// Archives from outside (any bytes) unpacked into a fresh folder.
//
// Invariants: nothing appears outside the folder the archive is unpacked into (a sibling folder
// stays empty), and what is unpacked never exceeds the total the reader allows.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "FuzzSupport.h"
#include "ZipUnzip.h"

namespace {

std::string gDir;

void RemoveDir() { std::filesystem::remove_all(gDir); }

unsigned long long BytesBelow(const std::string& dir)
{
    unsigned long long total = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec) && !it->is_symlink(ec))
            total += it->file_size(ec);
    }
    return total;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    QuietLogs();
    char dir[] = "/tmp/fuzz_unzip_XXXXXX";
    if (mkdtemp(dir) == nullptr)
        std::abort();
    gDir = dir;
    std::atexit(RemoveDir);
    std::filesystem::create_directories(gDir + "/outside");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string zip = gDir + "/in.zip";
    const std::string out = gDir + "/out";
    std::filesystem::remove_all(out);
    std::filesystem::create_directories(out);
    if (std::FILE* f = std::fopen(zip.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    } else {
        std::abort();
    }
    std::vector<std::string> names;
    ZipUnzip::Unzip(zip, out, names);
    if (!std::filesystem::is_empty(gDir + "/outside"))
        std::abort();  // an entry escaped the target folder
    if (BytesBelow(out) > ZipUnzip::MaxTotalBytes)
        std::abort();
    return 0;
}
