#pragma once
// A test PKI of the platform's four levels, made with the test bed's make-cert (openssl CLI):
// trusted root, registrar root, registrar signer, end-entity identity. Every certificate carries
// the "description" attribute with its usage bits and certificate id; the CA levels have
// basicConstraints CA:TRUE and keyUsage keyCertSign, the identities the client and server
// extended key usages. Description() below writes the attribute by hand, field by field, for
// tests that build a subject of their own.

#include "StoreFixture.h"

#include <cstdio>
#include <ctime>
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
    std::string Make(const std::string& name, const std::string& cn, unsigned usage, unsigned certId,
                     const std::string& issuer, bool ca, long long start = -3600, long long end = 30 * 86400,
                     bool rsa = false) const {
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
        return Pem(name);
    }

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
    std::string mDir;
    std::time_t mNow = std::time(nullptr);
};

}  // namespace trusttest
