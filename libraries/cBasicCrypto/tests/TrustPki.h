#pragma once
// A test PKI of the platform's four levels, made with the openssl CLI: trusted root, registrar
// root, registrar signer, end-entity identity. Every certificate carries the "description"
// attribute (written here by hand, field by field) with its usage bits and certificate id; the
// CA levels have basicConstraints CA:TRUE and keyUsage keyCertSign, the identities the client
// and server extended key usages. Dates are set with `openssl ca -startdate/-enddate`.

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

// A UTC time `offset` seconds from now in the form openssl ca takes (YYYYMMDDHHMMSSZ).
inline std::string UtcAt(std::time_t base, long long offset) {
    const std::time_t t = base + static_cast<std::time_t>(offset);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char b[32];
    std::strftime(b, sizeof b, "%Y%m%d%H%M%SZ", &tm);
    return b;
}

class TrustPki {
public:
    explicit TrustPki(const std::string& dir) : mDir(dir) {
        Sh("mkdir -p " + mDir + "/ca && touch " + mDir + "/ca/index.txt && echo 1000 > " + mDir + "/ca/serial");
        cryptotest::WriteText(mDir + "/ca.cnf",
            "[ca]\ndefault_ca=d\n"
            "[d]\ndatabase=" + mDir + "/ca/index.txt\nnew_certs_dir=" + mDir + "/ca\nserial=" + mDir +
            "/ca/serial\ndefault_md=sha256\npolicy=p\nunique_subject=no\npreserve=yes\nemail_in_dn=no\n"
            "[p]\ncommonName=supplied\ndescription=optional\n"
            "[v3ca]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign,digitalSignature\n"
            "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n"
            "[v3ee]\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
            "extendedKeyUsage=clientAuth,serverAuth\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n");
    }
    std::string Path(const std::string& n) const { return mDir + "/" + n; }
    std::string Pem(const std::string& name) const { return Path(name + ".pem"); }
    std::string KeyPath(const std::string& name) const { return Path(name + ".key"); }

    // A key: P-256 unless rsa is set.
    void Key(const std::string& name, bool rsa = false) const {
        if (rsa)
            Sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + KeyPath(name) + " 2>&1");
        else
            Sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + KeyPath(name) + " 2>&1");
    }

    // A certificate <name>.pem for cn with usage and id, issued by `issuer` (self-signed when
    // empty), a CA when ca is set, valid from now+start to now+end seconds. "Now" is the moment
    // this PKI was made, so two certificates given the same start really start together however
    // slowly the machine makes them.
    std::string Make(const std::string& name, const std::string& cn, unsigned usage, unsigned certId,
                     const std::string& issuer, bool ca, long long start = -3600, long long end = 30 * 86400,
                     bool rsa = false) const {
        Key(name, rsa);
        const std::string subj = "/CN=" + cn + "/description=" + Description(usage, certId, "us", "org1", "acme");
        Sh("openssl req -new -key " + KeyPath(name) + " -subj '" + subj + "' -out " + Path(name + ".csr") + " 2>&1");
        const std::string signer = issuer.empty()
                                       ? " -selfsign -keyfile " + KeyPath(name)
                                       : " -cert " + Pem(issuer) + " -keyfile " + KeyPath(issuer);
        Sh("openssl ca -batch -notext -config " + Path("ca.cnf") + signer + " -in " + Path(name + ".csr") +
           " -out " + Pem(name) + " -extensions " + (ca ? "v3ca" : "v3ee") + " -startdate " + UtcAt(mNow, start) +
           " -enddate " + UtcAt(mNow, end) + " 2>&1");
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
