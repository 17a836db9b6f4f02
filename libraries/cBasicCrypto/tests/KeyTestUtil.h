#pragma once
// Shared set-up of the key and certificate store tests: a private key-file store directory,
// log-line checks, and key and certificate material made with the openssl CLI.

#include "CryptoTestUtil.h"
#include "KeyFileStore.h"
#include "../../cBase/tests/LogCapture.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <string>

namespace keytest {

// Points the key-file store at a fresh directory for the life of the object.
class TestKeyStore {
public:
    TestKeyStore() : mDir(mTmp.Path() + "/keystore") { platform::KeyFileStore::SetDirectory(mDir); }
    ~TestKeyStore() { platform::KeyFileStore::SetDirectory(""); }
    TestKeyStore(const TestKeyStore&) = delete;
    TestKeyStore& operator=(const TestKeyStore&) = delete;
    const std::string& Dir() const { return mDir; }
    std::string ItemPath(const std::string& name) const { return mDir + "/" + name; }

private:
    testsupport::TempDir mTmp;
    std::string mDir;
};

// How many lines at the level contain the text.
inline int CountContaining(const LogCapture& log, Log::LOG_LEVEL level, const std::string& text) {
    int n = 0;
    for (const auto& [l, line] : log.Lines())
        if (l == level && line.find(text) != std::string::npos)
            ++n;
    return n;
}

inline std::string Sh(const std::string& cmd) { return testsupport::MustShell(cmd); }

// The "description" attribute of a certificate with the given id, written by hand:
// 8 hex digits of the block length (8 header + 11 payload = 0x13), flags 0000, version 0b00,
// then the payload: version 0100 (1), usage 0100 (1), certId u32 LE, three empty strings.
inline std::string Description(unsigned certId) {
    char id[9];
    std::snprintf(id, sizeof id, "%02x%02x%02x%02x", certId & 0xff, (certId >> 8) & 0xff,
                  (certId >> 16) & 0xff, (certId >> 24) & 0xff);
    return std::string("00000013") + "0000" + "0b00" + "0100" + "0100" + id + "000000";
}

// Certificates and keys made with the openssl CLI in a work directory.
class Pki {
public:
    explicit Pki(const std::string& dir) : mDir(dir) {}
    std::string Path(const std::string& n) const { return mDir + "/" + n; }

    // A P-256 key in PKCS#8 PEM at <name>.key.
    std::string Key(const std::string& name) const {
        const std::string k = Path(name + ".key");
        Sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + k + " 2>&1");
        return k;
    }
    // A self-signed CA certificate <name>.pem with key <name>.key.
    std::string Ca(const std::string& name, const std::string& cn) const {
        Key(name);
        Sh("openssl req -new -x509 -days 30 -key " + Path(name + ".key") + " -subj '/CN=" + cn +
           "/description=" + Description(0) + "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign -out " +
           Path(name + ".pem") + " 2>&1");
        return Path(name + ".pem");
    }
    // A certificate <name>.pem for cn with the certId in its description, signed by the CA
    // named ca (self-signed when ca is empty), key <name>.key.
    std::string Cert(const std::string& name, const std::string& cn, unsigned certId,
                     const std::string& ca = "") const {
        Key(name);
        const std::string subj = "/CN=" + cn + "/description=" + Description(certId);
        if (ca.empty()) {
            Sh("openssl req -new -x509 -days 30 -key " + Path(name + ".key") + " -subj '" + subj +
               "' -out " + Path(name + ".pem") + " 2>&1");
        } else {
            Sh("openssl req -new -key " + Path(name + ".key") + " -subj '" + subj + "' -out " +
               Path(name + ".csr") + " 2>&1");
            Sh("openssl x509 -req -days 30 -in " + Path(name + ".csr") + " -CA " + Path(ca + ".pem") +
               " -CAkey " + Path(ca + ".key") + " -CAcreateserial -out " + Path(name + ".pem") + " 2>&1");
        }
        return Path(name + ".pem");
    }

    // Loads a certificate or key (the caller frees it).
    static X509* LoadCert(const std::string& path) {
        FILE* f = std::fopen(path.c_str(), "r");
        if (f == nullptr) return nullptr;
        X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
        std::fclose(f);
        return x;
    }
    static EVP_PKEY* LoadKey(const std::string& path) {
        FILE* f = std::fopen(path.c_str(), "r");
        if (f == nullptr) return nullptr;
        EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
        std::fclose(f);
        return k;
    }

private:
    std::string mDir;
};

}  // namespace keytest
