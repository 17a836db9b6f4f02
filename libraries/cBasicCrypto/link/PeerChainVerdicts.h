#pragma once
// The chain check of a link's handshake, answered from an earlier check of the very same chain.
//
// A device meets the same few peers again and again, and each presents the same chain every
// time. The library's check of it (issuers looked up in the trust anchors, a signature check per
// issuer, the validity periods, the key strength) gives the same answer for the same input, and
// its input is: the certificates the peer sent (same bytes, same order), the anchor store (the
// very store object: a store is shared, and never changed, only while its files stay as they
// were, TrustedRoots::NewAnchorStore), the end doing the check (the purpose differs), the
// session's verification settings (mode, depth, flags, security level, callback), and the time.
// A session that has the chain check match a name, address or mail is checked every time. A passed check is kept with the store it was
// made against (so its address cannot be taken by another), and used only while every
// certificate the peer sent and every one of the verified chain is within its validity period.
// A failure is never kept: it runs, with its callback's log lines and fetches, every time. The
// proof that the peer holds the key (its CertificateVerify) and every check of ours after the
// handshake run for every link as before.
//
// Thread-safe.

#include <openssl/ssl.h>

class PeerChainVerdicts {
public:
    // Installed as the context's certificate verification (SSL_CTX_set_cert_verify_callback).
    static int Verify(X509_STORE_CTX* ctx, void* arg);

    // How many chains were checked by the library, and how many answered from a kept check.
    static unsigned long Checked();
    static unsigned long Reused();
    // Forgets the kept checks, for tests.
    static void Clear();
};
