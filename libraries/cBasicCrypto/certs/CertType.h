#pragma once
// Kinds of certificates as the identity listing and the trust rules classify them.

#include <string>

namespace BasicCrypto {

enum CertType : unsigned int {
    PersonalTavoriaCert = 1,
    PeerTavoriaCert = 2,
    RootTavoriaCert = 4,
    RegistrarTavoriaCert = 8,
    PersonalOtherCert = 16,
    PeerOtherCert = 32,
    RootOtherCert = 64,
    SigningRootOtherCert = 128,
    // A valid chain whose platform rules failed, or a valid certificate of no known usage.
    NotTavoriaCert = 0x20000000,
    UntrustedCert = 0x40000000,
};

}  // namespace BasicCrypto
