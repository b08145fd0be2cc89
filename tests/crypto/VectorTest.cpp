// The provider-made vectors: our blobs, unwrapping and ciphers must give
// the same bytes as the platform provider.
#include <algorithm>

#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include "CryptoTestSupport.h"
#include "crypto/ChallengePassPhrase.h"
#include "crypto/KeyBlob.h"

namespace vornique {
namespace {

using test::Bytes;
using test::Vectors;

class ProviderVectors : public ::testing::Test {
protected:
    // Each test gets a freshly loaded library. SetUp stops the test when loading fails or RC4 is
    // unavailable, since every test here runs RC4 or RSA through it.
    void SetUp() override { ASSERT_TRUE(library.Load()); ASSERT_TRUE(library.HasRc4()); }

    // Finds the key-exchange pair with the given modulus size and loads its PEM. It returns null
    // when no pair has that size, and every caller asserts against that.
    ossl::PkeyPtr PairFor(int bits) {
        const test::CJson& pairs = Vectors()["key_exchange_pairs"];
        for (std::size_t i = 0; i < pairs.Size(); ++i) {
            if (pairs[i]["bits"].Int() == bits) return test::LoadPem(library, pairs[i]["pem_file"].Str());
        }
        return nullptr;
    }

    CCryptoLibrary library;
};

TEST_F(ProviderVectors, PublicKeyBlobOfEachPairIsTheProviders) {
    const test::CJson& pairs = Vectors()["key_exchange_pairs"];
    ASSERT_EQ(pairs.Size(), 2u);
    for (std::size_t i = 0; i < pairs.Size(); ++i) {
        SCOPED_TRACE(pairs[i]["bits"].Str());
        ossl::PkeyPtr key = test::LoadPem(library, pairs[i]["pem_file"].Str());
        ASSERT_TRUE(key);
        std::vector<std::uint8_t> blob;
        ASSERT_TRUE(ExportPublicKeyBlob(key.get(), blob));
        EXPECT_EQ(HexEncode(blob.data(), blob.size()), pairs[i]["publickeyblob"].Str());

        // And the client's reading of the blob gives the same key back.
        ossl::PkeyPtr imported;
        ASSERT_TRUE(ImportPublicKeyBlob(library, blob, imported));
        // EVP_PKEY_eq returns 1 only when both keys have the same public components.
        EXPECT_EQ(EVP_PKEY_eq(imported.get(), key.get()), 1);
    }
}

// The private blobs confirm the byte order of every field against the PEM
// keys the other tests use.
TEST_F(ProviderVectors, PrivateKeyBlobMatchesThePemKey) {
    const test::CJson& pairs = Vectors()["key_exchange_pairs"];
    for (std::size_t i = 0; i < pairs.Size(); ++i) {
        const int bits = pairs[i]["bits"].Int();
        SCOPED_TRACE(bits);
        ossl::PkeyPtr key = test::LoadPem(library, pairs[i]["pem_file"].Str());
        ASSERT_TRUE(key);
        const std::vector<std::uint8_t> blob = Bytes(pairs[i]["privatekeyblob"].Str());
        // For a 1024-bit key, full is 128 and half is 64, so the blob is 20 + 128 + 5 × 64 + 128 =
        // 596 bytes. That is a 20-byte header, the modulus, five half-length fields and the
        // private exponent.
        const std::size_t full = bits / 8, half = bits / 16;
        ASSERT_EQ(blob.size(), 20 + full + 5 * half + full);
        // Only the first 12 of the 20 header bytes are compared, as 24 hex digits; the remaining
        // eight are not checked here.
        EXPECT_EQ(HexEncode(blob.data(), 20).substr(0, 24), "0702000000A4000052534132");

        const struct {
            const char* name;
            std::size_t size;
        } fields[] = {{OSSL_PKEY_PARAM_RSA_N, full},          {OSSL_PKEY_PARAM_RSA_FACTOR1, half},
                      {OSSL_PKEY_PARAM_RSA_FACTOR2, half},    {OSSL_PKEY_PARAM_RSA_EXPONENT1, half},
                      {OSSL_PKEY_PARAM_RSA_EXPONENT2, half},  {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, half},
                      {OSSL_PKEY_PARAM_RSA_D, full}};
        // Fields follow the header back to back in the table's order. Each is read least
        // significant byte first and must equal the same parameter taken from the PEM key.
        std::size_t at = 20;
        for (const auto& field : fields) {
            BIGNUM* raw = nullptr;
            ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), field.name, &raw), 1) << field.name;
            ossl::BignumPtr expected(raw);
            ossl::BignumPtr fromBlob(BN_lebin2bn(blob.data() + at, static_cast<int>(field.size), nullptr));
            EXPECT_EQ(BN_cmp(expected.get(), fromBlob.get()), 0) << field.name;
            at += field.size;
        }
    }
}

TEST_F(ProviderVectors, ProviderWrappedKeysUnwrapAndDecryptTheBody) {
    const test::CJson& wrapped = Vectors()["wrapped_request_keys"];
    ASSERT_EQ(wrapped.Size(), 2u);
    for (std::size_t i = 0; i < wrapped.Size(); ++i) {
        const test::CJson& v = wrapped[i];
        SCOPED_TRACE(v["wrapped_for_bits"].Str());
        ossl::PkeyPtr key = PairFor(v["wrapped_for_bits"].Int());
        ASSERT_TRUE(key);

        std::vector<std::uint8_t> rc4Key;
        // Unwrapping the provider's blob with the matching private key must yield the listed RC4
        // key exactly.
        ASSERT_EQ(OpenSimpleBlob(library, key.get(), Bytes(v["simpleblob"].Str()), rc4Key), CodeSuccess);
        EXPECT_EQ(HexEncode(rc4Key.data(), rc4Key.size()), v["rc4_key"].Str());

        // PLAINTEXTKEYBLOB: header (bType 8, CALG_RC4), key size, key bytes.
        const std::string plainBlob = v["plaintextkeyblob"].Str();
        EXPECT_EQ(plainBlob.substr(0, 24), "080200000168000010000000");
        EXPECT_EQ(plainBlob.substr(24), v["rc4_key"].Str());

        std::vector<std::uint8_t> data = Bytes(v["plaintext_hex"].Str());
        ASSERT_TRUE(library.Rc4(rc4Key, data.data(), data.size()));
        EXPECT_EQ(HexEncode(data.data(), data.size()), v["ciphertext"].Str());
        // The second run restores the plaintext, which shows that each Rc4 call starts a new key
        // schedule instead of continuing the keystream.
        ASSERT_TRUE(library.Rc4(rc4Key, data.data(), data.size()));
        EXPECT_EQ(HexEncode(data.data(), data.size()), v["plaintext_hex"].Str());
    }
}

TEST_F(ProviderVectors, OurSimpleBlobHasTheProviderLayoutAndUnwraps) {
    for (const int bits : {1024, 2048}) {
        SCOPED_TRACE(bits);
        ossl::PkeyPtr key = PairFor(bits);
        ASSERT_TRUE(key);
        const std::vector<std::uint8_t> rc4Key = Bytes("61000FA267ECD3C4215BE9FD8EF9AF23");
        std::vector<std::uint8_t> blob;
        ASSERT_TRUE(BuildSimpleBlob(library, key.get(), rc4Key, blob));
        // The blob is a 12-byte header plus one modulus-sized RSA block: 140 bytes for 1024 bits
        // and 268 for 2048.
        ASSERT_EQ(blob.size(), 12u + bits / 8);
        EXPECT_EQ(HexEncode(blob.data(), 12), "010200000168000000A40000");
        // Least significant byte first: reversed, the raw RSA block is
        // 00 02, non-zero padding, 00, the key.
        std::vector<std::uint8_t> block(blob.rbegin(), blob.rend() - 12), raw(bits / 8);
        // Decrypting without padding removal exposes the whole padded block as it was built, not
        // just the key.
        ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(library.Context(), key.get(), nullptr));
        size_t rawLength = raw.size();
        ASSERT_EQ(EVP_PKEY_decrypt_init(ctx.get()), 1);
        ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING), 1);
        ASSERT_EQ(EVP_PKEY_decrypt(ctx.get(), raw.data(), &rawLength, block.data(), block.size()), 1);
        ASSERT_EQ(rawLength, raw.size());
        EXPECT_EQ(raw[0], 0x00);
        EXPECT_EQ(raw[1], 0x02);
        // The first zero after the two leading bytes must sit 17 from the end, which leaves
        // exactly 16 key bytes. For 1024 bits that is index 111 of 128.
        EXPECT_EQ(std::find(raw.begin() + 2, raw.end(), 0) - raw.begin(), static_cast<long>(raw.size() - 17));
        EXPECT_TRUE(std::equal(rc4Key.begin(), rc4Key.end(), raw.end() - 16));
        std::vector<std::uint8_t> back;
        ASSERT_EQ(OpenSimpleBlob(library, key.get(), blob, back), CodeSuccess);
        EXPECT_EQ(back, rc4Key);
    }
}

TEST_F(ProviderVectors, ChallengePassPhraseAndItsDigest) {
    const test::CJson& derived = Vectors()["derived_rc4_128_from_md5"];
    std::vector<std::uint8_t> phrase;
    // The pass phrase must match the first vector entry byte for byte, and the derived key must
    // equal that entry's MD5.
    BuildChallengePassPhrase(phrase);
    EXPECT_EQ(HexEncode(phrase.data(), phrase.size()), derived[0]["pass_phrase_hex"].Str());
    ChallengeKey key{};
    ASSERT_TRUE(DeriveChallengeKey(library, key));
    EXPECT_EQ(HexEncode(key.data(), key.size()), derived[0]["md5"].Str());
}

TEST_F(ProviderVectors, DerivedRc4KeysEncryptBlocksAfreshEachCall) {
    const test::CJson& derived = Vectors()["derived_rc4_128_from_md5"];
    ASSERT_EQ(derived.Size(), 2u);
    for (std::size_t i = 0; i < derived.Size(); ++i) {
        const test::CJson& v = derived[i];
        std::array<std::uint8_t, 16> digest{};
        // The MD5 digest of the pass phrase is itself the 16-byte RC4 key.
        ASSERT_TRUE(library.Md5(Bytes(v["pass_phrase_hex"].Str()), digest));
        EXPECT_EQ(HexEncode(digest.data(), digest.size()), v["md5"].Str());
        // Each pass starts from a fresh copy of the block, so both expected values must come from
        // a new key schedule on each call.
        for (const char* expected : {"ciphertext", "second_final_call_ciphertext"}) {
            std::vector<std::uint8_t> block = Bytes(v["block"].Str());
            ASSERT_TRUE(library.Rc4(digest, block.data(), block.size()));
            EXPECT_EQ(HexEncode(block.data(), block.size()), v[expected].Str()) << expected;
        }
    }
}

// Unwrapping gives the key bytes alone, whatever their length; RC4 over
// exactly those bytes.
TEST_F(ProviderVectors, ShortRequestKeysAreUsedAsTheyAre) {
    ossl::PkeyPtr key = PairFor(1024);
    ASSERT_TRUE(key);
    const std::vector<std::uint8_t> body = Bytes("5453747265616D3D41646D696E");
    // Lengths run from 5 to 16 bytes. The unwrapped key is used with no padding or salt, so the
    // library's RC4 must match the reference run over the original key bytes.
    for (const std::size_t length : {5u, 8u, 13u, 16u}) {
        SCOPED_TRACE(length);
        std::vector<std::uint8_t> rc4Key(length);
        for (std::size_t i = 0; i < length; ++i) rc4Key[i] = static_cast<std::uint8_t>(0xA0 + i);
        std::vector<std::uint8_t> blob, unwrapped;
        ASSERT_TRUE(BuildSimpleBlob(library, key.get(), rc4Key, blob));
        ASSERT_EQ(OpenSimpleBlob(library, key.get(), blob, unwrapped), CodeSuccess);
        std::vector<std::uint8_t> data = body;
        ASSERT_TRUE(library.Rc4(unwrapped, data.data(), data.size()));
        EXPECT_EQ(data, test::ReferenceRc4(rc4Key, body));
    }
}

// The 40-bit vectors are in a separate file, parsed on first use and kept for every later call.
const test::CJson& FortyBitVectors() {
    static const test::CJson vectors =
        test::CJson::Parse(test::ReadText(test::CryptoData("capi-40-bit-request-keys.json")));
    return vectors;
}

// The provider salts an imported 40-bit key with eleven zero bytes; without
// the salt the body decrypts to noise.
TEST_F(ProviderVectors, FortyBitKeysRunTheKeyScheduleOverElevenBytesOfZeroSalt) {
    const test::CJson& pair = FortyBitVectors()["key_exchange_pair"];
    ossl::PkeyPtr key = test::LoadPem(library, pair["pem_file"].Str());
    ASSERT_TRUE(key);
    std::vector<std::uint8_t> publicBlob;
    // The pair's public blob must match the provider's before its wrapped keys are tested.
    ASSERT_TRUE(ExportPublicKeyBlob(key.get(), publicBlob));
    EXPECT_EQ(HexEncode(publicBlob.data(), publicBlob.size()), pair["publickeyblob"].Str());

    const test::CJson& wrapped = FortyBitVectors()["wrapped_40_bit_request_keys"];
    ASSERT_EQ(wrapped.Size(), 2u);
    for (std::size_t i = 0; i < wrapped.Size(); ++i) {
        const test::CJson& v = wrapped[i];
        SCOPED_TRACE(v["rc4_key"].Str());
        // PLAINTEXTKEYBLOB: header (bType 8, CALG_RC4), key size 5, key bytes.
        EXPECT_EQ(v["plaintextkeyblob"].Str(), "080200000168000005000000" + v["rc4_key"].Str());

        std::vector<std::uint8_t> rc4Key;
        // Unwrapping yields only the five key bytes; the salt is not added at this step.
        ASSERT_EQ(OpenSimpleBlob(library, key.get(), Bytes(v["simpleblob"].Str()), rc4Key), CodeSuccess);
        EXPECT_EQ(HexEncode(rc4Key.data(), rc4Key.size()), v["rc4_key"].Str());

        const std::vector<std::uint8_t> plain = Bytes(v["plaintext_hex"].Str());
        std::vector<std::uint8_t> unsalted = plain;
        ASSERT_TRUE(library.Rc4(rc4Key, unsalted.data(), unsalted.size()));
        EXPECT_NE(HexEncode(unsalted.data(), unsalted.size()), v["ciphertext_hex"].Str());

        ApplyImportSalt(rc4Key);
        // The salt extends the key to 16 bytes: the 5 key bytes, then 11 zeros, which is 22 hex
        // zeros after the key.
        EXPECT_EQ(HexEncode(rc4Key.data(), rc4Key.size()), v["rc4_key"].Str() + std::string(22, '0'));
        std::vector<std::uint8_t> data = plain;
        ASSERT_TRUE(library.Rc4(rc4Key, data.data(), data.size()));
        EXPECT_EQ(HexEncode(data.data(), data.size()), v["ciphertext_hex"].Str());
        // The reference RC4 over the same 16 bytes agrees, so the match does not rest on the
        // library's own key handling.
        EXPECT_EQ(data, test::ReferenceRc4(Bytes(v["rc4_key"].Str() + std::string(22, '0')), plain));
    }
}

// Keys of 48 bits and more get no salt.
TEST_F(ProviderVectors, OnlyFortyBitKeysAreSalted) {
    // Lengths 6, 8, 15 and 16 must come back unchanged; only length 5 grows to 16, with zero
    // bytes.
    for (const std::size_t length : {5u, 6u, 8u, 15u, 16u}) {
        SCOPED_TRACE(length);
        std::vector<std::uint8_t> rc4Key(length, 0xA5);
        ApplyImportSalt(rc4Key);
        std::vector<std::uint8_t> expected(length, 0xA5);
        // Only the 5-byte case expects the 11 zero bytes appended.
        if (length == 5) expected.resize(16, 0);
        EXPECT_EQ(rc4Key, expected);
    }
}

}  // namespace
}  // namespace vornique
