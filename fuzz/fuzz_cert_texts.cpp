// Certificate texts and packed names from outside: PEM, Base64 and JSON-escaped text, packed
// encoded certificates, thumbprints, certificate keys and secure names.

#include <cstddef>
#include <cstdint>
#include <string>

#include "Binary.h"
#include "CompositeCertName.h"
#include "EncodedCert.h"
#include "FuzzSupport.h"
#include "SecureName.h"
#include "ThumbPrint.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    QuietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    EncodedCert cert;
    if (cert.PutBase64(text))
        cert.GetFile();

    Binary in(data, static_cast<unsigned int>(size));
    EncodedCert packed;
    packed.UnPack(in);

    in.SetReadPos(Binary::kHeaderSize);
    in.ClearError();
    ThumbPrint tp;
    tp.UnPack(in);
    tp.GetStr();

    in.SetReadPos(Binary::kHeaderSize);
    in.ClearError();
    CompositeCertName key;
    if (!key.UnPack(in)) {
        DomainName name;
        unsigned id = 0;
        key.ParseName(name, id);
    }

    SecureName n(text);
    n.GetDevice();
    n.GetGroup();
    n.GetUser();
    n.GetDomain();
    n.GetDomainExtension();
    n.GetDisplayName();
    SecureName::MakeSecureName(n);
    n.PutFullUserName(DomainName("u.acme.tcom"));
    return 0;
}
