// Certificate and key files from disk, which an installer, a user or an import puts there: the
// input as a PEM certificate file (EncodedCert), as a PEM bundle and as a PKCS#12 file of a
// certificate store, as a private-key PEM file and as a public-key PEM text.
//
// Invariant: a certificate file that loads saves to a file that loads back to the same bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "EncodedCert.h"
#include "FuzzSupport.h"
#include "CertStore.h"
#include "CertificateInfo.h"
#include "ShortSignature.h"

namespace {

std::string gDir;
std::string gInput;
std::string gSaved;

void RemoveDir() { std::filesystem::remove_all(gDir); }

// Private-key files are only read when no one but the owner may read them.
bool WriteFile(const std::string& path, const uint8_t* data, size_t size)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, data, size) == static_cast<ssize_t>(size);
    return ::close(fd) == 0 && ok;
}

void FreeAll(CertStore::CertList& certs)
{
    for (X509* c : certs)
        X509_free(c);
    certs.clear();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    QuietLogs();
    // tmpfs: on a disk file system every rewrite of the file waits for the disk.
    char dir[] = "/dev/shm/tavfuzzcertsXXXXXX";
    if (mkdtemp(dir) == nullptr)
        std::abort();
    gDir = dir;
    std::atexit(RemoveDir);
    // A home of its own: a certificate that claims to be a root without an id has its store
    // file removed, and the stores live under the home.
    setenv("HOME", dir, 1);
    gInput = gDir + "/input.pem";
    gSaved = gDir + "/saved.pem";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!WriteFile(gInput, data, size))
        return 0;

    EncodedCert cert;
    if (cert.LoadFromFile(gInput) && cert.GetDataLength() > 0) {
        if (!cert.SaveToFile(gSaved))
            std::abort();
        EncodedCert again;
        if (!again.LoadFromFile(gSaved) || again.GetDataLength() != cert.GetDataLength() ||
            !std::equal(cert.GetData(), cert.GetData() + cert.GetDataLength(), again.GetData()))
            std::abort();
        CertificateInfo info(cert, "Tavoria-Peers", false, false);
        info.GetCommonName();
    }

    CertStore::CertList certs = CertStore::GetCertsFromPEM(gInput);
    FreeAll(certs);
    certs = CertStore::GetCertsFromPFX(gInput);
    FreeAll(certs);

    EVP_PKEY* key = nullptr;
    if (CertStore::GetPrivateKeyFromPEMFile(&key, gInput, nullptr))
        EVP_PKEY_free(key);

    EVP_PKEY* pub = nullptr;
    if (ShortSignature::ReadEvpKeyFromPEM(std::string(reinterpret_cast<const char*>(data), size), pub))
        EVP_PKEY_free(pub);
    return 0;
}
