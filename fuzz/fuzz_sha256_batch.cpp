// SHA-256 of many messages at once against OpenSSL, and received records opened in batches
// against the same records opened one by one. The fuzzer chooses the kernel, how many messages
// a batch holds and the length and bytes of each; or a key, records made with it (some of them
// repeated) and the damage done to each.
//
// Invariants: every digest is OpenSSL's digest of its message; a batch of records opened with
// OpenBatch (and Decrypt for each record it stops at) gives every record the result and the
// payload that Decrypt one by one gives it on a twin engine.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <openssl/evp.h>

#include "Binary.h"
#include "CryptoEngine.h"
#include "FuzzSupport.h"
#include "Sha256Batch.h"

namespace {

struct Reader {
    const uint8_t* p;
    size_t left;
    uint8_t Byte() { return left ? (--left, *p++) : 0; }
};

using Bytes = std::vector<unsigned char>;

void Digests(Reader& in)
{
    const uint8_t pick = in.Byte();
    Sha256Batch::Kernel kernel = static_cast<Sha256Batch::Kernel>(pick % 5);
    if (!Sha256Batch::Has(kernel))
        kernel = Sha256Batch::Kernel::None;
    const unsigned count = 1u + in.Byte() % 48;
    std::vector<Bytes> messages(count);
    for (Bytes& m : messages) {
        const unsigned l = in.Byte() | (in.Byte() & 0x07) << 8;
        m.resize(l);
        for (size_t i = 0; i < m.size(); ++i)
            m[i] = static_cast<unsigned char>(in.Byte() ^ i);
    }
    std::vector<unsigned char> out(32 * count);
    std::vector<Sha256Batch::Message> batch;
    for (unsigned i = 0; i < count; ++i)
        batch.push_back({messages[i].data(), messages[i].size(), out.data() + 32 * i});
    Check(Sha256Batch::DigestWith(kernel, batch));
    for (unsigned i = 0; i < count; ++i) {
        unsigned char md[32];
        unsigned n = 0;
        Check(EVP_Digest(messages[i].data(), messages[i].size(), md, &n, EVP_sha256(), nullptr) == 1);
        for (unsigned k = 0; k < 32; ++k)
            Check(md[k] == out[32 * i + k]);
    }
}

void Records(Reader& in)
{
    CryptoEngine sender;
    unsigned char key[20] = {0x80, 0x00, 0x10, 0x00};
    for (int i = 4; i < 20; ++i)
        key[i] = in.Byte();
    CryptoEngine single;
    CryptoEngine batched;
    for (CryptoEngine* e : {&sender, &single, &batched}) {
        Binary pack(key, sizeof key);
        Check(e->UnpackSessionSecret(pack));
    }
    const unsigned count = 1u + in.Byte() % 40;
    std::vector<Bytes> records;
    for (unsigned i = 0; i < count; ++i) {
        const uint8_t how = in.Byte();
        if ((how & 0xe0) == 0x20 && !records.empty()) {
            records.push_back(records[how % records.size()]);  // a repeat
            continue;
        }
        sender.InsertIVAtFront = (how & 1) != 0;
        Bytes payload(1 + in.Byte() % 200 * 8);
        for (auto& c : payload)
            c = in.Byte();
        Binary record(false);
        Check(sender.Encrypt(payload.data(), static_cast<unsigned>(payload.size()), record) == CryptoEngine::CypherOk);
        Bytes r(record.GetData() + Binary::kHeaderSize, record.GetData() + record.GetTotalSize());
        if (how & 0x80) {
            // Damage: a byte the fuzzer picks changed to a value it picks, or the end cut off.
            const size_t at = (in.Byte() | in.Byte() << 8) % r.size();
            if (how & 0x40)
                r.resize(at);
            else
                r[at] = in.Byte();
        }
        records.push_back(r);
    }

    std::vector<int> wantResults;
    std::vector<Bytes> wantPayloads;
    for (const Bytes& r : records) {
        Binary rec(r.data(), static_cast<unsigned>(r.size()));
        Binary clear(false);
        wantResults.push_back(single.Decrypt(rec, clear));
        wantPayloads.emplace_back(clear.GetData() + Binary::kHeaderSize, clear.GetData() + clear.GetTotalSize());
    }

    std::vector<Binary> views;
    views.reserve(records.size());
    std::vector<Bytes> rooms(records.size(), Bytes(in.Byte() % 2 ? 2048 : 1700));
    std::vector<CryptoEngine::Opening> openings;
    for (size_t i = 0; i < records.size(); ++i) {
        views.emplace_back(records[i].data(), static_cast<unsigned>(records[i].size()));
        openings.push_back({&views[i], rooms[i].data(), rooms[i].size()});
    }
    size_t i = 0;
    while (i < records.size()) {
        const size_t opened = batched.OpenBatch(std::span<CryptoEngine::Opening>(openings).subspan(i));
        for (size_t k = i; k < i + opened; ++k) {
            Check(wantResults[k] == CryptoEngine::CypherOk);
            const CryptoEngine::Opening& o = openings[k];
            Check(o.start + o.length <= rooms[k].size());
            Check(Bytes(rooms[k].begin() + o.start, rooms[k].begin() + o.start + o.length) == wantPayloads[k]);
        }
        i += opened;
        if (i == records.size())
            break;
        Binary clear(false);
        Check(batched.Decrypt(views[i], clear) == wantResults[i]);
        Check(Bytes(clear.GetData() + Binary::kHeaderSize, clear.GetData() + clear.GetTotalSize()) == wantPayloads[i]);
        ++i;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QuietLogs();
    Reader in{data, size};
    if (in.Byte() & 1)
        Records(in);
    else
        Digests(in);
    return 0;
}
