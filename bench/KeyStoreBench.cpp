// Reading an identity's private key: from the store's locked-memory cache (every request after
// the first) beside a full read of its ".epem" file (load the hex text, decrypt under the data
// key, parse the PKCS#8 text), which happens once per store.

#include "KeyFileStore.h"
#include "Log.h"
#include "CertStore.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// A HOME and key-file store of the benchmark's own, removed at the end.
struct Scratch {
    Scratch() {
        char tmpl[] = "/tmp/tavbenchkeysXXXXXX";
        dir = mkdtemp(tmpl);
        setenv("HOME", dir.c_str(), 1);
        platform::KeyFileStore::SetDirectory(dir + "/keystore");
        logger.SetLogLevel(Log::NONE, false);
        key = EVP_EC_gen("P-256");
        CertStore::SavePrivateKey(key, "bench.acme.tcom", 0x1f, false, nullptr, nullptr);
        CertStore::CreateStore(CertStore::kMyStore);
        CertStore::LoadAllStores();
        CertStore::storesInitialized = true;
    }
    ~Scratch() {
        CertStore::ClearAllStores();
        EVP_PKEY_free(key);
        platform::KeyFileStore::SetDirectory("");
        std::filesystem::remove_all(dir);
    }
    std::string dir;
    EVP_PKEY* key = nullptr;
};

Scratch& Setup() {
    static Scratch s;
    return s;
}

const CompositeCertName kName(DomainName("bench.acme.tcom"), 0x1f);

void BM_PrivateKeyFromCache(benchmark::State& state) {
    Setup();
    CertStore::LoadPrivateKey(CertStore::kMyStore, kName, nullptr);
    for (auto _ : state) {
        EVP_PKEY* k = nullptr;
        if (!CertStore::GetPrivateKey(CertStore::kMyStore, kName, &k, nullptr)) {
            state.SkipWithError("no key");
            break;
        }
        EVP_PKEY_free(k);
    }
    // A cached key is expected in under a microsecond (time per iteration against this).
    state.counters["target_ns"] = 1000;
}
BENCHMARK(BM_PrivateKeyFromCache);

void BM_PrivateKeyFromEpemFile(benchmark::State& state) {
    const Scratch& s = Setup();
    const std::string path = CertStore::GetKeyStorePath(false) + "/" + kName.GetStr() + ".epem";
    for (auto _ : state) {
        EVP_PKEY* k = nullptr;
        if (!CertStore::GetAndDecryptPrivateKey(&k, path, nullptr)) {
            state.SkipWithError("no key file");
            break;
        }
        EVP_PKEY_free(k);
    }
    (void)s;
}
BENCHMARK(BM_PrivateKeyFromEpemFile);

}  // namespace
