#include <filesystem>
#include <set>

#include "CryptoTestSupport.h"
#include "TestEnv.h"
#include "client/ClientCrypto.h"
#include "crypto/CCryptoService.h"
#include "crypto/KeyBlob.h"
#include "platform/ControlChars.h"

namespace vornique {
namespace {

using client::CClientCrypto;
using client::CRequestKey;
using test::Bytes;
using test::Vectors;

std::string PublicKeyBlobHex(int pair) { return Vectors()["key_exchange_pairs"][pair]["publickeyblob"].Str(); }

TEST(ClientCrypto, AnswersTheServerChallengeLikeTheProvider) {
    const test::CJson& v = Vectors()["derived_rc4_128_from_md5"][0];
    CClientCrypto crypto;
    std::string answer;
    ASSERT_TRUE(crypto.AnswerChallenge(v["block"].Str(), answer));
    EXPECT_EQ(answer, v["ciphertext"].Str());
    ASSERT_TRUE(crypto.AnswerChallenge(v["block"].Str(), answer));
    EXPECT_EQ(answer, v["second_final_call_ciphertext"].Str());
    EXPECT_FALSE(crypto.AnswerChallenge("ABC", answer));
    EXPECT_FALSE(crypto.AnswerChallenge("", answer));
}

TEST(ClientCrypto, ReadsThePublishedKeyFieldOrBareHex) {
    for (int pair = 0; pair < 2; ++pair) {
        CClientCrypto crypto;
        EXPECT_FALSE(crypto.HasServerPublicKey());
        CRequestKey key;
        EXPECT_FALSE(crypto.NewRequestKey(key));
        ASSERT_TRUE(crypto.SetServerPublicKey(DC1 + PublicKeyBlobHex(pair) + DC2));
        EXPECT_TRUE(crypto.HasServerPublicKey());
        CClientCrypto bare;
        EXPECT_TRUE(bare.SetServerPublicKey(PublicKeyBlobHex(pair)));
    }
}

TEST(ClientCrypto, RefusesMalformedPublicKeys) {
    const std::string good = PublicKeyBlobHex(0);
    auto withByte = [&](std::size_t index, const char* value) {
        std::string hex = good;
        hex.replace(2 * index, 2, value);
        return hex;
    };
    const struct {
        const char* name;
        std::string field;
    } cases[] = {
        {"empty", ""},
        {"DC1 without DC2", DC1 + good},
        {"odd length", good + "0"},
        {"bType", withByte(0, "07")},
        {"aiKeyAlg", withByte(5, "24")},
        {"magic RSA2", withByte(11, "32")},
        {"bit length", withByte(13, "08")},
        {"even exponent", withByte(16, "02")},
        {"truncated", good.substr(0, good.size() - 2)},
        {"one byte long", good + "00"},
        {"header only", good.substr(0, 40)},
    };
    for (const auto& c : cases) {
        CClientCrypto crypto;
        EXPECT_FALSE(crypto.SetServerPublicKey(c.field)) << c.name;
        EXPECT_FALSE(crypto.HasServerPublicKey()) << c.name;
    }
}

TEST(ClientCrypto, EnvelopeLayout) {
    EXPECT_EQ(CClientCrypto::BuildEnvelope("Lane 3", '2', "A1B2", "0102"),
              std::string("Lane 3\x1C" "2\x02" "A1B2\x11" "0102\x12"));
}

TEST(ClientCrypto, RequestKeysAreFreshAndUnwrapWithTheServersKey) {
    CCryptoLibrary library;
    ASSERT_TRUE(library.Load());
    ossl::PkeyPtr serverKey = test::LoadPem(library, "rsa2048.pem");
    ASSERT_TRUE(serverKey);
    CClientCrypto crypto;
    ASSERT_TRUE(crypto.SetServerPublicKey(PublicKeyBlobHex(1)));
    std::set<std::vector<std::uint8_t>> seen;
    for (int i = 0; i < 4; ++i) {
        CRequestKey key;
        ASSERT_TRUE(crypto.NewRequestKey(key));
        ASSERT_EQ(key.Key.size(), 16u);
        EXPECT_TRUE(seen.insert(key.Key).second);
        std::vector<std::uint8_t> unwrapped;
        ASSERT_EQ(OpenSimpleBlob(library, serverKey.get(), Bytes(key.KeyBlockHex), unwrapped), CodeSuccess);
        EXPECT_EQ(unwrapped, key.Key);
    }
}

TEST(ClientCrypto, BodyCipherMatchesTheProviderVector) {
    const test::CJson& v = Vectors()["wrapped_request_keys"][0];
    CClientCrypto crypto;
    CRequestKey key{Bytes(v["rc4_key"].Str()), v["simpleblob"].Str()};
    const std::vector<std::uint8_t> plain = Bytes(v["plaintext_hex"].Str());
    std::string cipher;
    ASSERT_TRUE(crypto.EncryptBody(key, std::string(plain.begin(), plain.end()), cipher));
    EXPECT_EQ(cipher, v["ciphertext"].Str());
    std::string back;
    ASSERT_TRUE(crypto.DecryptReply(key, cipher, back));
    EXPECT_EQ(back, std::string(plain.begin(), plain.end()));
    EXPECT_FALSE(crypto.DecryptReply(key, cipher + "0", back));
}

// The whole exchange against the running service with a key pair of its own.
class ClientAgainstService : public test::InTempDir {
protected:
    void SetUp() override {
        service.Stop();
        service.SetKeyStoreDirectory(CCryptoService::DefaultKeyStoreDirectory);
        ASSERT_TRUE(service.Start());
    }
    void TearDown() override { service.Stop(); }
    CCryptoService& service = CCryptoService::Instance();
};

TEST_F(ClientAgainstService, LoginBothWays) {
    CClientCrypto crypto;
    // The server's challenge, answered by the client and checked as the server does.
    std::uint8_t block[16];
    ASSERT_TRUE(service.GenerateRandom(sizeof block, block));
    const std::string challenge = HexEncode(block, sizeof block);
    std::string answer;
    ASSERT_TRUE(crypto.AnswerChallenge(challenge, answer));
    std::size_t length = sizeof block;
    ASSERT_TRUE(service.EncryptChallenge(block, length, sizeof block));
    EXPECT_EQ(answer, HexEncode(block, sizeof block));

    // The client's challenge, answered by the server.
    EXPECT_FALSE(crypto.CheckChallengeAnswer(answer));
    std::string mine;
    ASSERT_TRUE(crypto.MakeChallenge(mine));
    std::vector<std::uint8_t> decoded = Bytes(mine);
    decoded.resize(256);
    std::size_t decodedLength = mine.size() / 2;
    ASSERT_TRUE(service.EncryptChallenge(decoded.data(), decodedLength, decoded.size()));
    const std::string serverAnswer = HexEncode(decoded.data(), decodedLength);
    EXPECT_TRUE(crypto.CheckChallengeAnswer(serverAnswer));
    std::string lower = serverAnswer;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower != serverAnswer) {
        EXPECT_FALSE(crypto.CheckChallengeAnswer(lower));
    }
    EXPECT_FALSE(crypto.CheckChallengeAnswer(serverAnswer.substr(2)));
    EXPECT_FALSE(crypto.CheckChallengeAnswer(mine));
}

TEST_F(ClientAgainstService, RequestAndReplyRoundTrip) {
    CClientCrypto crypto;
    ASSERT_TRUE(crypto.SetServerPublicKey(service.PublicKeyField()));
    const std::string body = "TStream=Transaction\x1CMerchantID=42\x1CTranType=PrePaid\x1CTranCode=Sale\x1C"
                             "InvoiceNo=1001\x1CRefNo=1001\x1C" "AcctNo=6006491234567890\x1C" "ExpDate=1229\x1C"
                             "Purchase=12.34";
    CRequestKey key;
    std::string envelope;
    ASSERT_TRUE(crypto.BuildRequest("POS 1", body, key, envelope));

    // Take the envelope apart as the request reader does.
    const std::size_t fs = envelope.find(FS), stx = envelope.find(STX), dc1 = envelope.find(DC1),
                      dc2 = envelope.find(DC2, dc1);
    ASSERT_NE(dc2, std::string::npos);
    EXPECT_EQ(envelope.substr(0, fs), "POS 1");
    EXPECT_EQ(envelope[fs + 1], '2');
    EXPECT_EQ(envelope.substr(dc1 + 1, dc2 - dc1 - 1), key.KeyBlockHex);
    std::string plain;
    ASSERT_TRUE(service.DecryptRequest(key.KeyBlockHex, envelope.substr(stx + 1, dc1 - stx - 1), plain));
    EXPECT_EQ(plain, body);

    const std::string reply = "<?xml version=\"1.0\"?>\r\n<RStream>\r\n\t<CmdResponse/>\r\n</RStream>\r\n";
    std::string cipher;
    ASSERT_TRUE(service.EncryptReply(key.KeyBlockHex, reply, cipher));
    std::string decrypted;
    ASSERT_TRUE(crypto.DecryptReply(key, cipher, decrypted));
    EXPECT_EQ(decrypted, reply);
}

TEST(ClientCrypto, RequestKeyLengthIsFortyToOneHundredTwentyEightBitsInWholeBytes) {
    CClientCrypto crypto;
    EXPECT_EQ(crypto.RequestKeyBits(), 128);
    for (const int bits : {0, 32, 44, 127, 136, -40}) {
        SCOPED_TRACE(bits);
        EXPECT_FALSE(crypto.SetRequestKeyBits(bits));
        EXPECT_EQ(crypto.RequestKeyBits(), 128);
    }
    for (const int bits : {40, 48, 120, 128}) {
        SCOPED_TRACE(bits);
        EXPECT_TRUE(crypto.SetRequestKeyBits(bits));
        EXPECT_EQ(crypto.RequestKeyBits(), bits);
    }
}

// Every key length the provider imports works both ways; a 40-bit key is
// carried with its salt, so the client's cipher is the server's.
TEST_F(ClientAgainstService, RequestKeysOfEveryLengthWorkBothWays) {
    const std::string body = "TStream=Admin\x1CMerchantID=42\x1CTranCode=ServerVersion";
    const std::string reply = "<?xml version=\"1.0\"?>\r\n<RStream>\r\n\t<CmdResponse/>\r\n</RStream>\r\n";
    for (const int bits : {40, 48, 56, 64, 96, 128}) {
        SCOPED_TRACE(bits);
        CClientCrypto crypto;
        ASSERT_TRUE(crypto.SetServerPublicKey(service.PublicKeyField()));
        ASSERT_TRUE(crypto.SetRequestKeyBits(bits));
        CRequestKey key;
        std::string envelope;
        ASSERT_TRUE(crypto.BuildRequest("POS 1", body, key, envelope));
        ASSERT_EQ(key.Key.size(), bits == 40 ? 16u : static_cast<std::size_t>(bits / 8));
        if (bits == 40) {
            EXPECT_EQ(std::vector<std::uint8_t>(key.Key.begin() + 5, key.Key.end()), std::vector<std::uint8_t>(11, 0));
        }
        const std::size_t stx = envelope.find(STX), dc1 = envelope.find(DC1);
        std::string plain;
        ASSERT_TRUE(service.DecryptRequest(key.KeyBlockHex, envelope.substr(stx + 1, dc1 - stx - 1), plain));
        EXPECT_EQ(plain, body);
        std::string cipher, decrypted;
        ASSERT_TRUE(service.EncryptReply(key.KeyBlockHex, reply, cipher));
        ASSERT_TRUE(crypto.DecryptReply(key, cipher, decrypted));
        EXPECT_EQ(decrypted, reply);
    }
}

}  // namespace
}  // namespace vornique
