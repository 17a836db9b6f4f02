// Certificate texts and packed names from outside: PEM, Base64 and JSON-escaped text, packed
// encoded certificates, thumbprints, certificate keys, detached signatures (packed and as hex
// text) and secure names.
//
// Invariants: a packed certificate, thumbprint or signature that unpacks packs back to the
// very bytes it was read from; a certificate read from text writes out as PEM that reads back
// to the same bytes; a signature's hex text reads back to the same signature.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Binary.h"
#include "CompositeCertName.h"
#include "EncodedCert.h"
#include "FuzzSupport.h"
#include "ShortSignature.h"
#include "SecureName.h"
#include "ThumbPrint.h"

namespace {


// The bytes from `start` to the read position of in are exactly what packing gives.
template <class T>
void PacksBack(const T& value, const Binary& in, unsigned int start)
{
    Binary again;
    again.SetVersion(in.GetVersion());
    value.Pack(again);
    const unsigned int used = in.GetReadPos() - start;
    Check(again.GetDataSize() == used);
    Check(std::memcmp(again.GetData() + Binary::kHeaderSize, in.GetData() + start, used) == 0);
}

bool SameBytes(const EncodedCert& a, const EncodedCert& b)
{
    return a.GetDataLength() == b.GetDataLength() &&
           std::equal(a.GetData(), a.GetData() + a.GetDataLength(), b.GetData());
}

void Rewind(Binary& in)
{
    in.ClearError();
    in.SetReadPos(Binary::kHeaderSize);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    QuietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    EncodedCert cert;
    if (cert.PutBase64(text)) {
        EncodedCert again;
        Check(again.PutBase64(cert.GetFile()));
        Check(SameBytes(again, cert));
    }

    Binary in(data, static_cast<unsigned int>(size));
    EncodedCert packed;
    if (!packed.UnPack(in))
        PacksBack(packed, in, Binary::kHeaderSize);

    Rewind(in);
    ThumbPrint tp;
    if (!tp.UnPack(in))
        PacksBack(tp, in, Binary::kHeaderSize);
    tp.GetStr();

    Rewind(in);
    CompositeCertName key;
    if (!key.UnPack(in)) {
        DomainName name;
        unsigned id = 0;
        key.ParseName(name, id);
    }

    for (unsigned short version : {Binary::kCurrentVersion, static_cast<unsigned short>(6)}) {
        Rewind(in);
        in.SetVersion(version);
        ShortSignature signature;
        try {
            if (!signature.UnPack(in))
                PacksBack(signature, in, Binary::kHeaderSize);
        } catch (const Binary::Exception&) {
        }
    }
    ShortSignature fromHex;
    if (fromHex.PutSignature(text)) {
        ShortSignature again;
        Check(again.PutSignature(fromHex.GetSignature()));
        Check(again == fromHex);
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
