// Signed-message envelopes from outside, through the message factory into SignedSender: the
// signature records (in every header version), the signed message's fields and the signer
// checks. The first input byte chooses the block's header version; the rest is the payload.
// The process has a home, key store and trust file of its own, so nothing outside is touched.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "BaseMessage.h"
#include "Binary.h"
#include "FuzzSupport.h"
#include "KeyFileStore.h"
#include "CertSignature.h"
#include "SignedSender.h"
#include "TrustedRoots.h"

namespace {
std::string gDir;
void RemoveDir() { std::filesystem::remove_all(gDir); }
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QuietLogs();
    char dir[] = "/tmp/tavfuzzsignedXXXXXX";
    if (mkdtemp(dir) == nullptr)
        std::abort();
    gDir = dir;
    std::atexit(RemoveDir);
    setenv("HOME", gDir.c_str(), 1);
    platform::KeyFileStore::SetDirectory(gDir + "/keystore");
    TrustedRoots::SetTrustFile(gDir + "/no-trusted-roots");
    SignedSender::inited = BaseMessage::RegisterFactory(mtype::SignedSender, &SignedSender::CreateAndUnPack);
    BaseMessage::inited = BaseMessage::RegisterFactory(0, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const unsigned short version = static_cast<unsigned short>(data[0] % 12);
    {
        Binary b(data + 1, static_cast<unsigned int>(size - 1));
        b.SetVersion(version);
        BaseMessage* m = BaseMessage::CreateAndUnPack(b);
        if (m != nullptr) {
            Binary again;
            m->PackAsIs(again);
            delete m;
        }
    }
    {
        // One signature record on its own, packed again when it reads.
        Binary b(data + 1, static_cast<unsigned int>(size - 1));
        b.SetVersion(version);
        CertSignature sig;
        if (!sig.UnPack(b)) {
            Binary out;
            out.SetVersion(version);
            sig.Pack(out);
            CertSignature copy(sig);
            (void)(copy == sig);
        }
    }
    return 0;
}
