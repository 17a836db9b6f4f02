#pragma once
// The certificate chain a link end presents with its own certificate, built once and given to
// each session instead of being built again in every handshake.
//
// Left to itself, the TLS library builds the presented chain in every handshake: it verifies the
// own certificate against the session's chain store (the trust anchors) and sends every
// certificate of the chain that verification found, the root included. That verification costs
// a signature check per issuer, each time, for a result that depends on nothing but the own
// certificate, the certificates of the store and which of them are within their validity
// period. Here it runs the same way once, and the chain it found is set on the next sessions as
// their explicit chain, so that the same certificates, in the same order, go out without it.
//
// A kept chain serves only a session whose own certificate is the same certificate (same bytes)
// and whose store holds exactly the same certificate objects. The trust anchors are parsed once
// per state of their files and shared while the files stay as they were (TrustedRoots.h), so a
// change of any of those files (a root or registrar certificate added, removed or replaced)
// gives the next session other objects, and the chain is built afresh for it. The kept entry
// holds references to the certificates it was made with, so their addresses cannot be taken by
// others meanwhile. It is also dropped at the first moment at which any certificate involved
// enters or leaves its validity period, which could change the chain the library would build.
// When the verification fails, nothing is kept or set: the library then builds (and sends) what
// it can, as it always did.
//
// Thread-safe.

#include <openssl/ssl.h>

class OwnChainCache {
public:
    // Sets on ssl the chain to present with own, as the library would build it from store. False
    // when nothing was set (the library will build the chain itself in the handshake).
    static bool SetChain(SSL* ssl, X509* own, X509_STORE* store);

    // How many times the chain was built by verification, for tests.
    static unsigned long Built();
    // Forgets the kept chains, for tests.
    static void Clear();
};
