/*
 * Copies a test root certificate into the root file, loads the certificate stores, then adds the
 * registrar certificates, one own certificate and its private key. The steps run in that order and
 * stop at the first failure, with the reason in error; what was stored before stays in place. The
 * OpenSSL objects read from the PEM files are freed here on success and on failure.
 */
#include "PkiStores.h"

#include <openssl/pem.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "CertStore.h"
#include "CertificateInfo.h"
#include "TrustedRoots.h"

namespace testbedpki {

namespace {

X509* LoadCert(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return nullptr;
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return x;
}

EVP_PKEY* LoadKey(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return nullptr;
    // No passphrase callback is given, so OpenSSL would ask on the terminal for an encrypted key;
    // the key files have to be unencrypted.
    EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return k;
}

bool SaveCert(const std::string& store, const std::string& path, std::string& error) {
    X509* x = LoadCert(path);
    const bool ok = x != nullptr && CertStore::SaveCertToStore(store, x);
    X509_free(x);
    if (!ok) error = "could not put " + path + " into " + store;
    return ok;
}

}  // namespace

bool InstallStores(const std::string& pkiDir, const std::string& file, const std::string& name, unsigned certId,
                   std::string& error) {
    CertificateInfo::SslInit();
    TrustedRoots::SetTrustFile(pkiDir + "/trusted-roots");
    {
        std::ifstream in(pkiDir + "/root.pem");
        std::stringstream root;
        root << in.rdbuf();
        std::ofstream out(CertStore::GetRootCertsPath());
        out << root.str();
        // A missing root.pem reads as empty text and is refused here. The end of the block closes
        // the root file before LoadAllStores runs.
        if (root.str().empty() || !out) {
            error = "could not write the root file " + CertStore::GetRootCertsPath();
            return false;
        }
    }
    CertStore::LoadAllStores();
    if (!SaveCert(CertStore::kRegistrarStore, pkiDir + "/regroot.pem", error) ||
        !SaveCert(CertStore::kRegistrarStore, pkiDir + "/signer.pem", error) ||
        !SaveCert(CertStore::kMyStore, pkiDir + "/" + file + ".pem", error))
        return false;
    EVP_PKEY* key = LoadKey(pkiDir + "/" + file + ".key");
    const bool ok = key != nullptr && CertStore::SavePrivateKey(key, name, certId, false, nullptr, nullptr);
    EVP_PKEY_free(key);
    if (!ok) error = "could not save the key of " + name;
    return ok;
}

}  // namespace testbedpki
