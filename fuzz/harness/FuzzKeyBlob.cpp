// Key blobs in the provider's layout: PUBLICKEYBLOB import and export,
// SIMPLEBLOB opening with the exchange key, and the wrap/unwrap round trip.

#include <algorithm>
#include <string>
#include <vector>

#include "FuzzHarness.h"
#include "FuzzSupport.h"
#include "crypto/KeyBlob.h"

namespace vornique::fuzz {
namespace {

// Import, then export: the same bytes, but for the reserved header bytes,
// which import does not read.
void CheckPublicImport(std::span<const std::uint8_t> blob) {
    ossl::PkeyPtr key;
    if (!ImportPublicKeyBlob(Library(), blob, key)) return;
    FUZZ_EXPECT(key != nullptr);
    std::vector<std::uint8_t> exported;
    FUZZ_EXPECT(ExportPublicKeyBlob(key.get(), exported));
    std::vector<std::uint8_t> expected(blob.begin(), blob.end());
    if (expected.size() >= 4) expected[2] = expected[3] = 0;
    FUZZ_EXPECT(exported == expected);
}

void CheckSimpleOpen(std::span<const std::uint8_t> blob) {
    std::vector<std::uint8_t> key;
    const PlatformCode code = OpenSimpleBlob(Library(), FixedExchangeKey(), blob, key);
    if (code == CodeSuccess) {
        FUZZ_EXPECT(key.size() >= MinRc4KeyBytes && key.size() <= MaxRc4KeyBytes);
    } else {
        FUZZ_EXPECT(key.empty());
    }
}

std::vector<std::uint8_t> Patched(const std::vector<std::uint8_t>& base, std::span<const std::uint8_t> mask) {
    std::vector<std::uint8_t> out = base;
    if (out.empty()) return out;
    for (std::size_t i = 0; i < mask.size(); ++i) out[i % out.size()] ^= mask[i];
    return out;
}

}  // namespace

// Input: one byte choosing what the rest is: 0 a PUBLICKEYBLOB, 1 a SIMPLEBLOB
// for the fixed exchange key, 2 the bytes of an RC4 key to wrap and unwrap,
// 3 and 4 a mask laid over a valid SIMPLEBLOB or PUBLICKEYBLOB.
int FuzzKeyBlob(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const CServerCrypto& crypto = ServerCrypto();
    if (FixedExchangeKey() == nullptr) return 0;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    switch (data[0] % 5) {
        case 0:
            CheckPublicImport(rest);
            break;
        case 1:
            CheckSimpleOpen(rest);
            break;
        case 2: {
            const std::span<const std::uint8_t> key = rest.first(std::min<std::size_t>(rest.size(), 64));
            std::vector<std::uint8_t> blob;
            const bool wrapped = BuildSimpleBlob(Library(), FixedExchangeKey(), key, blob);
            FUZZ_EXPECT(wrapped == (key.size() >= MinRc4KeyBytes && key.size() <= MaxRc4KeyBytes));
            if (wrapped) {
                std::vector<std::uint8_t> opened;
                FUZZ_EXPECT(OpenSimpleBlob(Library(), FixedExchangeKey(), blob, opened) == CodeSuccess);
                FUZZ_EXPECT(std::equal(opened.begin(), opened.end(), key.begin(), key.end()));
            }
            break;
        }
        case 3: {
            const std::vector<std::uint8_t> blob = Patched(crypto.SimpleBlob, rest);
            CheckSimpleOpen(blob);
            if (blob == crypto.SimpleBlob && !blob.empty()) {
                std::vector<std::uint8_t> opened;
                FUZZ_EXPECT(OpenSimpleBlob(Library(), FixedExchangeKey(), blob, opened) == CodeSuccess &&
                            opened == crypto.RequestKey);
            }
            break;
        }
        default:
            CheckPublicImport(Patched(crypto.PublicKeyBlob, rest));
            break;
    }
    return 0;
}

}  // namespace vornique::fuzz
