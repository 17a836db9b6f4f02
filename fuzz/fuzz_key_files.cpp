// Encrypted key files (".epem") from outside: the hex text of an EncryptedData block is parsed,
// decrypted under a fixed data key and its clear data read back.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "FuzzSupport.h"
#include "KeyFileStore.h"
#include "EncryptedData.h"

namespace {
std::string gDir;
std::string gInput;
void RemoveDir() { std::filesystem::remove_all(gDir); }
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    QuietLogs();
    // tmpfs: on a disk file system every rewrite of the input file waits for the disk.
    char dir[] = "/dev/shm/tavfuzzkeysXXXXXX";
    if (mkdtemp(dir) == nullptr)
        std::abort();
    gDir = dir;
    std::atexit(RemoveDir);
    const std::string store = gDir + "/store";
    platform::KeyFileStore::SetDirectory(store);
    // The data key of the seed corpus: bytes 00 01 .. 1f.
    std::vector<unsigned char> key(32);
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<unsigned char>(i);
    std::string err;
    platform::KeyFileStore::Add("Tavoria-DataKey", key, err);
    gInput = std::string(dir) + "/input.epem";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FILE* f = std::fopen(gInput.c_str(), "w");
    if (f == nullptr)
        return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    EncryptedData e;
    if (e.LoadFromFile(gInput) && e.DecryptData()) {
        unsigned n = 0;
        if (e.GetClearData(nullptr, n) && n < (1u << 22)) {
            std::vector<unsigned char> out(n);
            e.GetClearData(out.data(), n);
        }
    }
    return 0;
}
