// The check of one received signed message, as every hop of a link's set-up makes it: the
// envelope read, the signature validated (with the sender's certificate attached, or found in the
// peers' store), the fields unpacked and the signer checked against the stored certificate. The
// message is a SignedSender from an identity of a four-level test PKI whose certificate is
// already among the peers (as from the second message of a peer on), checked with the daemon's
// own registry client (fingerprint verdicts from its cache).
//
// Two comparisons, each timed in alternating batches (BenchRatio.h):
// - BM_SignedCheckAgainVsFresh: the same message checked again (subject) against the same
//   message checked after a change in the registrar folder (baseline), which drops whatever the
//   checks keep, so that each baseline check starts as the first check after a start or after a
//   change of the trusted files does. The change itself is not timed.
// - BM_SignedCheckVsVerify: the same message checked again (subject) against the bare signature
//   verification over the same bytes with the sender's public key (baseline): the floor of any
//   check, since the signature is verified at every message.
// The argument is 1 for a message that carries its signer's certificate, 0 for one that does not
// (the store is searched).

#include "BenchRatio.h"

#include "BaseMessage.h"
#include "Binary.h"
#include "CertStore.h"
#include "CertificateInfo.h"
#include "KeyTestUtil.h"
#include "Log.h"
#include "RegistryRequest.h"
#include "SecureName.h"
#include "ShortSignature.h"
#include "SignedSender.h"
#include "TestSupport.h"
#include "TrustPki.h"
#include "TrustedRoots.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace {

const std::string kSender = "dev.user1.reg.tcom";
const std::string kRecipient = "peer.user2.reg.tcom";
constexpr uint32_t kSenderCertId = 0x1f;

// A home with the test PKI's root pinned and installed, the registrar's certificates in their
// store, the sender's identity (certificate and key) as the device's own, and its certificate
// among the peers.
class SignedCheckBed {
public:
    SignedCheckBed() : tp(work.Path()) {
        tp.Make("root", "tavoria.test", 16, 0x11, "", true);
        tp.Make("regroot", "reg.tcom", 32, 0x21, "root", true);
        tp.Make("signer", "signer.reg.tcom", 64, 0x41, "regroot", true);
        tp.Make("id", kSender, 1, kSenderCertId, "signer", false);
        const std::string trust = work.Path() + "/trusted-roots";
        cryptotest::WriteText(trust, "tavoria.test " + tp.Sha256("root") + "\n");
        TrustedRoots::SetTrustFile(trust);
        const std::string rootDir = home.Path() + "/.tavoria/certs/root";
        testsupport::MustShell("mkdir -p " + rootDir + " && cp " + tp.Pem("root") + " " + rootDir + "/root-certs.pem");
        CertStore::ClearAllStores();
        CertStore::storesInitialized = false;
        CertStore::LoadAllStores();
        Save(CertStore::kRegistrarStore, "regroot");
        Save(CertStore::kRegistrarStore, "signer");
        Save(CertStore::kMyStore, "id");
        Save(CertStore::kPeersStore, "id");
        EVP_PKEY* k = keytest::Pki::LoadKey(tp.KeyPath("id"));
        CertStore::SavePrivateKey(k, kSender, kSenderCertId, false, nullptr, nullptr);
        EVP_PKEY_free(k);
        RegistryRequest::InstallClient();
        RegistryRequest::ResetFingerPrintState(false);
        publicKey = keytest::Pki::LoadCert(tp.Pem("id"));
    }
    ~SignedCheckBed() {
        X509_free(publicKey);
        RegistryRequest::UninstallClient();
        TrustedRoots::SetTrustFile("");
        CertStore::ClearAllStores();
        CertStore::storesInitialized = false;
    }
    SignedCheckBed(const SignedCheckBed&) = delete;
    SignedCheckBed& operator=(const SignedCheckBed&) = delete;

    Binary Pack(bool withCert) const {
        SignedSender m{SecureName(kSender), kSenderCertId, SecureName(kRecipient)};
        m.includeCert = withCert;
        Binary b;
        m.Pack(b);
        return b;
    }
    // A change in the registrar folder, as a fetched registrar certificate makes one.
    void TouchRegistrar() {
        cryptotest::WriteText(home.Path() + "/.tavoria/certs/Tavoria-Registrar/bench-touch.txt",
                              std::to_string(++touches));
    }

    testsupport::TempHome home;
    keytest::TestKeyStore keystore;
    testsupport::TempDir work;
    trusttest::TrustPki tp;
    X509* publicKey = nullptr;  // the sender's certificate, for its public key
    unsigned touches = 0;

private:
    void Save(const char* store, const std::string& file) {
        X509* x = keytest::Pki::LoadCert(tp.Pem(file));
        CertStore::SaveCertToStore(store, x);
        X509_free(x);
    }
};

// One bed for the process: the trusted roots are read once per process, so every benchmark of
// the run uses the same PKI.
SignedCheckBed& Bed() {
    static SignedCheckBed bed;  // its files go at the process's end
    return bed;
}

void RegisterFactory() {
    static std::once_flag once;
    std::call_once(once, [] {
        SignedSender::inited = BaseMessage::RegisterFactory(mtype::SignedSender, &SignedSender::CreateAndUnPack);
        BaseMessage::RegisterFactory(0, nullptr);  // ends the start-up phase when no other bench did
    });
}

// Checks the packed message as a receiver does; false when it is refused.
bool CheckOnce(const Binary& packed) {
    Binary in(packed);
    in.SetReadPos(Binary::kHeaderSize);
    std::unique_ptr<BaseMessage> m(BaseMessage::CreateAndUnPack(in));
    return m != nullptr;
}

void BM_SignedCheckAgainVsFresh(benchmark::State& state) {
    logger.SetLogLevel(Log::NONE, false);
    RegisterFactory();
    SignedCheckBed& bed = Bed();
    RegistryRequest::ResetFingerPrintState(false);  // a new start window: nothing is asked of a registry
    const Binary packed = bed.Pack(state.range(0) != 0);
    if (packed.GetDataSize() == 0 || !CheckOnce(packed)) {
        state.SkipWithError("the message was not signed or not accepted");
        return;
    }
    bool failed = false;
    benchratio::Compare(
        state, 1.0, 20,
        [&](int64_t n) {
            for (int64_t i = 0; i < n; ++i)
                failed |= !CheckOnce(packed);
        },
        [&](int64_t n) {
            double seconds = 0;
            for (int64_t i = 0; i < n; ++i) {
                bed.TouchRegistrar();
                const auto start = std::chrono::steady_clock::now();
                failed |= !CheckOnce(packed);
                seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            }
            return seconds;
        });
    if (failed)
        state.SkipWithError("a check refused the message");
    state.SetLabel(state.range(0) != 0 ? "certificate attached" : "certificate from the store");
}
BENCHMARK(BM_SignedCheckAgainVsFresh)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_SignedCheckVsVerify(benchmark::State& state) {
    logger.SetLogLevel(Log::NONE, false);
    RegisterFactory();
    SignedCheckBed& bed = Bed();
    RegistryRequest::ResetFingerPrintState(false);  // a new start window: nothing is asked of a registry
    const Binary packed = bed.Pack(state.range(0) != 0);
    if (packed.GetDataSize() == 0 || !CheckOnce(packed)) {
        state.SkipWithError("the message was not signed or not accepted");
        return;
    }
    // The signature and the bytes it covers, read back from the envelope.
    SignedSender probe(mtype::SignedSender);
    Binary in(packed);
    in.SetReadPos(Binary::kHeaderSize);
    probe.UnPack(in);
    const CertSignature sig = probe.signatures.front();
    const unsigned char* message = packed.GetData() + packed.GetTotalSize() - sig.GetMessageLength();
    EVP_PKEY* key = X509_get0_pubkey(bed.publicKey);
    bool failed = false;
    benchratio::Compare(
        state, 1.0, 20,
        [&](int64_t n) {
            for (int64_t i = 0; i < n; ++i)
                failed |= !CheckOnce(packed);
        },
        [&](int64_t n) {
            for (int64_t i = 0; i < n; ++i)
                failed |= !sig.GetSignature().Verify(message, sig.GetMessageLength(), key);
        });
    if (failed)
        state.SkipWithError("a check refused the message");
    state.SetLabel(state.range(0) != 0 ? "certificate attached" : "certificate from the store");
}
BENCHMARK(BM_SignedCheckVsVerify)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace
