#pragma once
// A test PKI of the platform's four levels, made with the test bed's make-cert (openssl CLI):
// trusted root, registrar root, registrar signer, end-entity identity. Every certificate carries
// the "description" attribute with its usage bits and certificate id; the CA levels have
// basicConstraints CA:TRUE and keyUsage keyCertSign, the identities the client and server
// extended key usages. Description() below writes the attribute by hand, field by field, for
// tests that build a subject of their own.

#include "StoreFixture.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>

namespace trusttest {

using keytest::Sh;

// Little-endian hex of a 16- or 32-bit value.
inline std::string Le(unsigned v, int bytes) {
    std::string s;
    char b[3];
    for (int i = 0; i < bytes; ++i) {
        std::snprintf(b, sizeof b, "%02x", (v >> (8 * i)) & 0xff);
        s += b;
    }
    return s;
}

// The description text: "%08x" block length, then from offset 4: flags 0000, block version
// 0b00, then the payload: version 1 (u16), usage (u16), certId (u32), region, orgId and short
// name as NUL-terminated strings.
inline std::string Description(unsigned usage, unsigned certId, const std::string& region = "",
                               const std::string& orgId = "", const std::string& shortName = "") {
    auto str = [](const std::string& s) {
        std::string h;
        char b[3];
        for (unsigned char c : s) {
            std::snprintf(b, sizeof b, "%02x", c);
            h += b;
        }
        return h + "00";
    };
    const std::string payload = Le(1, 2) + Le(usage, 2) + Le(certId, 4) + str(region) + str(orgId) + str(shortName);
    const unsigned total = 8 + static_cast<unsigned>(payload.size() / 2);
    char length[9];
    std::snprintf(length, sizeof length, "%08x", total);
    return std::string(length) + "0000" + "0b00" + payload;
}

class TrustPki {
public:
    explicit TrustPki(const std::string& dir) : mDir(dir) {}
    std::string Path(const std::string& n) const { return mDir + "/" + n; }
    std::string Pem(const std::string& name) const { return Path(name + ".pem"); }
    std::string KeyPath(const std::string& name) const { return Path(name + ".key"); }

    // A certificate <name>.pem with its key <name>.key (P-256 unless rsa is set) for cn with
    // usage and id, issued by `issuer` (self-signed when empty), a CA when ca is set, valid from
    // now+start to now+end seconds. "Now" is the moment this PKI was made, so two certificates
    // given the same start really start together however slowly the machine makes them. Made by
    // the test bed's make-cert, which every test PKI of the project shares.
    //
    //
    // With TAV_PKI_CACHE set (the test suite sets it), a certificate asked for before under the
    // same name, for the same time in this PKI (the n-th of that name), with the same arguments
    // and issuer certificate and within the same half hour, is copied from the cache instead of
    // being made: most trust and message tests start from the same few certificates, and each
    // costs several openssl runs. Only validity edges at least an hour from now are cached, so a
    // copy up to half an hour old is valid, expired or not yet valid exactly as a new one would
    // be; the certificates a test makes together come from one process, so they still start
    // together. Every caller gets its own copy of the files.
    std::string Make(const std::string& name, const std::string& cn, unsigned usage, unsigned certId,
                     const std::string& issuer, bool ca, long long start = -3600, long long end = 30 * 86400,
                     bool rsa = false) const {
        const std::string cached =
            CacheEntry(name + "#" + std::to_string(mMade[name]++), cn, usage, certId, issuer, ca, start, end, rsa);
        if (!cached.empty() && CopyPair(cached + "/cert", Path(name))) return Pem(name);
        MakeNew(name, cn, usage, certId, issuer, ca, start, end, rsa);
        if (!cached.empty()) Store(cached, name);
        return Pem(name);
    }

    // The moment the validity periods of this PKI's certificates are counted from.
    std::time_t MadeAt() const { return mNow; }

    // SHA-256 of the DER certificate as the openssl CLI prints it, as lower-case hex.
    std::string Sha256(const std::string& name) const {
        std::string fp = cryptotest::Trim(Sh("openssl x509 -noout -fingerprint -sha256 -in " + Pem(name)));
        fp = fp.substr(fp.find('=') + 1);
        std::string out;
        for (char c : fp)
            if (c != ':')
                out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    }

private:
    void MakeNew(const std::string& name, const std::string& cn, unsigned usage, unsigned certId,
                 const std::string& issuer, bool ca, long long start, long long end, bool rsa) const {
        std::string cmd = std::string(TAV_TESTBED_DIR) + "/pki/make-cert --dir '" + mDir + "' --name '" + name +
                          "' --cn '" + cn + "' --usage " + std::to_string(usage) + " --id " +
                          std::to_string(certId) + " --region us --org-id org1 --short-name acme --start " +
                          std::to_string(start) + " --end " + std::to_string(end) + " --now " +
                          std::to_string(static_cast<long long>(mNow));
        if (!issuer.empty())
            cmd += " --issuer '" + issuer + "'";
        if (ca)
            cmd += " --ca";
        if (rsa)
            cmd += " --rsa";
        Sh(cmd + " 2>&1");
    }

    // The cache folder of these arguments, or "" when the call is not cached.
    std::string CacheEntry(const std::string& which, const std::string& cn, unsigned usage, unsigned certId, const std::string& issuer,
                           bool ca, long long start, long long end, bool rsa) const {
        const char* root = std::getenv("TAV_PKI_CACHE");
        if (root == nullptr || *root == '\0' || std::llabs(start) < 3600 || std::llabs(end) < 3600) return "";
        std::string key = which + "|" + cn + "|" + std::to_string(usage) + "|" + std::to_string(certId) + "|" +
                          std::to_string(ca) + "|" + std::to_string(start) + "|" + std::to_string(end) + "|" +
                          std::to_string(rsa) + "|" + std::to_string(static_cast<long long>(mNow) / 1800) + "|";
        if (!issuer.empty()) {
            const std::string pem = cryptotest::ReadText(Pem(issuer));
            if (pem.empty()) return "";
            key += pem;
        }
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (EVP_Digest(key.data(), key.size(), md, &len, EVP_sha256(), nullptr) != 1) return "";
        std::string hex;
        char b[3];
        for (unsigned i = 0; i < len; ++i) {
            std::snprintf(b, sizeof b, "%02x", md[i]);
            hex += b;
        }
        return std::string(root) + "/certs/" + hex;
    }

    // Copies <from>.pem and <from>.key to <to>.pem and <to>.key; false when either is missing.
    static bool CopyPair(const std::string& from, const std::string& to) {
        namespace fs = std::filesystem;
        std::error_code ec;
        const auto over = fs::copy_options::overwrite_existing;
        return fs::is_regular_file(from + ".pem", ec) && fs::is_regular_file(from + ".key", ec) &&
               fs::copy_file(from + ".pem", to + ".pem", over, ec) && fs::copy_file(from + ".key", to + ".key", over, ec);
    }

    // Publishes the new certificate under `entry` whole: written to a folder of its own, then
    // renamed into place; a process that got there first keeps its entry.
    void Store(const std::string& entry, const std::string& name) const {
        namespace fs = std::filesystem;
        std::error_code ec;
        fs::create_directories(fs::path(entry).parent_path(), ec);
        const std::string tmp = entry + ".tmp" + std::to_string(::getpid());
        fs::create_directories(tmp, ec);
        if (CopyPair(Path(name), tmp + "/cert")) ::rename(tmp.c_str(), entry.c_str());
        fs::remove_all(tmp, ec);
    }

    std::string mDir;
    std::time_t mNow = std::time(nullptr);
    mutable std::map<std::string, int> mMade;
};

}  // namespace trusttest
