#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <openssl/pem.h>

#include "CryptoTestSupport.h"
#include "TestEnv.h"
#include "crypto/CCryptoService.h"

#include <signal.h>
#include <sys/resource.h>
#include "crypto/KeyBlob.h"
#include "log/CTrafficLog.h"
#include "platform/ControlChars.h"

namespace vornique {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using test::Bytes;
using test::Vectors;

const std::string ContainerFile = std::string(CCryptoService::KeyContainerName) + ".pem";

const Lines FirstStart = {
    "Trying ::CtAcCt('A')",
    "Failed ('A') with [0x80090016] Keyset does not exist",
    "NTE_BAD_KEYSET and NTE_BAD_KEY_STATE handler",
    "Trying ::CryptAcquireContext('B')",
    "Success on Trying ::CryptAcquireContext('B')",
    "Trying ::CtGtUKy('GA')",
    "Failed ('GA') with [0x8009000d] Key does not exist",
    "Failure is NTE_NO_KEY",
    "Trying ::CryptGenKey('GB')",
    "Success on Trying CryptGenKey('GB')",
};

const Lines LaterStart = {
    "Trying ::CtAcCt('A')",
    "Success on Trying ::CtAcCt('A')",
    "Trying ::CtGtUKy('GA')",
    "Success on Trying CtGtUKy('GA')",
};

const Lines RecoveredStart = {
    "Trying ::CtAcCt('A')",
    "Failed ('A') with [0x8009000b] Key not valid for use in specified state.",
    "NTE_BAD_KEYSET and NTE_BAD_KEY_STATE handler",
    "Trying ::CryptAcquireContext('B')",
    "Failed ('B') with [0x8009000f] Object already exists.",
    "Trying ::CryptAcquireContext('C')",
    "Success on Trying ::CryptAcquireContext('C')",
    "Deleted Keyset ...",
    "Trying ::CryptAcquireContext('D')",
    "Success on Trying ::CryptAcquireContext('D')",
    "Trying ::CtGtUKy('GA')",
    "Failed ('GA') with [0x8009000d] Key does not exist",
    "Failure is NTE_NO_KEY",
    "Trying ::CryptGenKey('GB')",
    "Success on Trying CryptGenKey('GB')",
};

// Each test owns a fresh working directory with its own key store and log
// directory; the process-wide service is stopped around every test.
class CryptoService : public test::InTempDir {
protected:
    void SetUp() override {
        service.Stop();
        // Entries of earlier tests go nowhere: the log directory does not exist yet.
        ASSERT_TRUE(CTrafficLog::Instance().Flush(Ms(60000)));
        fs::create_directory(LogDirectoryName);
        service.SetKeyStoreDirectory(CCryptoService::DefaultKeyStoreDirectory);
    }
    void TearDown() override {
        service.Stop();
        service.SetKeyStoreDirectory(CCryptoService::DefaultKeyStoreDirectory);
    }

    // The log's messages since the last call, without time prefixes.
    Lines TakeLog() {
        EXPECT_TRUE(CTrafficLog::Instance().Flush(Ms(60000)));
        Lines lines;
        for (const auto& file : fs::directory_iterator(LogDirectoryName)) {
            std::istringstream text(test::ReadText(file.path()));
            for (std::string line; std::getline(text, line);) {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (line.empty() || line == "----------") continue;
                lines.push_back(line.size() >= 10 && line[0] == '[' ? line.substr(10) : line);
            }
            fs::remove(file.path());
        }
        return lines;
    }

    void InstallContainer(const std::string& text) {
        fs::create_directories("KeyStore");
        std::ofstream(fs::path("KeyStore") / ContainerFile, std::ios::binary) << text;
    }

    std::vector<std::uint8_t> PublicKeyBlob() {
        const std::string field = service.PublicKeyField();
        EXPECT_GE(field.size(), 2u);
        if (field.size() < 2) return {};
        EXPECT_EQ(field.front(), DC1);
        EXPECT_EQ(field.back(), DC2);
        return Bytes(field.substr(1, field.size() - 2));
    }

    CCryptoService& service = CCryptoService::Instance();
};

mode_t ModeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

TEST_F(CryptoService, FirstStartCreatesTheContainerAndItsPair) {
    ASSERT_TRUE(service.Start());
    EXPECT_EQ(TakeLog(), FirstStart);

    const std::vector<std::uint8_t> blob = PublicKeyBlob();
    ASSERT_EQ(blob.size(), 20u + 128u);
    EXPECT_EQ(HexEncode(blob.data(), 20), "0602000000A40000525341310004000001000100");
    EXPECT_EQ(ModeOf("KeyStore"), 0700u);
    EXPECT_EQ(ModeOf(fs::path("KeyStore") / ContainerFile), 0600u);
}

TEST_F(CryptoService, LaterStartsReuseThePair) {
    ASSERT_TRUE(service.Start());
    const std::string field = service.PublicKeyField();
    service.Stop();
    (void)TakeLog();

    ASSERT_TRUE(service.Start());
    EXPECT_EQ(TakeLog(), LaterStart);
    EXPECT_EQ(service.PublicKeyField(), field);

    // A lost container gives a new pair.
    service.Stop();
    fs::remove(fs::path("KeyStore") / ContainerFile);
    ASSERT_TRUE(service.Start());
    EXPECT_EQ(TakeLog(), FirstStart);
    EXPECT_NE(service.PublicKeyField(), field);
}

TEST_F(CryptoService, ContainerIsFoundAfterTheWorkingDirectoryChanges) {
    ASSERT_TRUE(service.Start());
    const std::string field = service.PublicKeyField();
    service.Stop();
    service.SetKeyStoreDirectory((dir.Path() / "KeyStore").string());
    test::ScopedChdir elsewhere(fs::temp_directory_path());
    ASSERT_TRUE(service.Start());
    EXPECT_EQ(service.PublicKeyField(), field);
}

TEST_F(CryptoService, ProviderKeyInTheContainerIsPublishedAndUsed) {
    const test::CJson& pairs = Vectors()["key_exchange_pairs"];
    const test::CJson& wrapped = Vectors()["wrapped_request_keys"];
    for (std::size_t i = 0; i < pairs.Size(); ++i) {
        SCOPED_TRACE(pairs[i]["bits"].Str());
        service.Stop();
        InstallContainer(test::ReadText(test::CryptoData(pairs[i]["pem_file"].Str())));
        ::chmod((fs::path("KeyStore") / ContainerFile).c_str(), 0644);
        ASSERT_TRUE(service.Start());
        EXPECT_EQ(TakeLog(), LaterStart);
        EXPECT_EQ(service.PublicKeyField(), DC1 + pairs[i]["publickeyblob"].Str() + DC2);
        EXPECT_EQ(ModeOf(fs::path("KeyStore") / ContainerFile), 0600u);

        const test::CJson& v = wrapped[i];
        ASSERT_EQ(v["wrapped_for_bits"].Str(), pairs[i]["bits"].Str());
        const std::vector<std::uint8_t> plain = Bytes(v["plaintext_hex"].Str());
        const std::string body(plain.begin(), plain.end());
        std::string decrypted;
        ASSERT_TRUE(service.DecryptRequest(v["simpleblob"].Str(), v["ciphertext"].Str(), decrypted));
        EXPECT_EQ(decrypted, body);
        std::string encrypted;
        ASSERT_TRUE(service.EncryptReply(v["simpleblob"].Str(), body, encrypted));
        EXPECT_EQ(encrypted, v["ciphertext"].Str());
    }
    EXPECT_EQ(TakeLog(), Lines{});
}

// A request under a provider-made 40-bit key decrypts, and its reply is
// encrypted with the same salted key, kept or unwrapped afresh.
TEST_F(CryptoService, FortyBitRequestKeysDecryptTheRequestAndEncryptItsReply) {
    const test::CJson vectors =
        test::CJson::Parse(test::ReadText(test::CryptoData("capi-40-bit-request-keys.json")));
    service.Stop();
    InstallContainer(test::ReadText(test::CryptoData(vectors["key_exchange_pair"]["pem_file"].Str())));
    ::chmod((fs::path("KeyStore") / ContainerFile).c_str(), 0600);
    ASSERT_TRUE(service.Start());
    EXPECT_EQ(service.PublicKeyField(), DC1 + vectors["key_exchange_pair"]["publickeyblob"].Str() + DC2);

    const test::CJson& wrapped = vectors["wrapped_40_bit_request_keys"];
    ASSERT_EQ(wrapped.Size(), 2u);
    const std::string reply = "<?xml version=\"1.0\"?>\r\n<RStream>\r\n\t<CmdResponse/>\r\n</RStream>\r\n";
    for (std::size_t i = 0; i < wrapped.Size(); ++i) {
        const test::CJson& v = wrapped[i];
        SCOPED_TRACE(v["rc4_key"].Str());
        const std::vector<std::uint8_t> plain = Bytes(v["plaintext_hex"].Str());
        std::string decrypted;
        ASSERT_TRUE(service.DecryptRequest(v["simpleblob"].Str(), v["ciphertext_hex"].Str(), decrypted));
        EXPECT_EQ(decrypted, std::string(plain.begin(), plain.end()));

        const std::vector<std::uint8_t> salted = Bytes(v["rc4_key"].Str() + std::string(22, '0'));
        const std::vector<std::uint8_t> replyBytes(reply.begin(), reply.end());
        const std::vector<std::uint8_t> expected = test::ReferenceRc4(salted, replyBytes);
        for (const char* road : {"kept key", "unwrapped afresh"}) {
            SCOPED_TRACE(road);
            std::string encrypted;
            ASSERT_TRUE(service.EncryptReply(v["simpleblob"].Str(), reply, encrypted));
            EXPECT_EQ(encrypted, HexEncode(expected.data(), expected.size()));
        }
    }
    EXPECT_EQ(TakeLog(), LaterStart);
}

struct DamagedContainer {
    const char* name;
    std::function<void()> make;
    friend void PrintTo(const DamagedContainer& c, std::ostream* os) { *os << c.name; }
};

class DamagedContainers : public CryptoService, public ::testing::WithParamInterface<DamagedContainer> {};

TEST_P(DamagedContainers, StartRecoversWithAFreshPair) {
    GetParam().make();
    ASSERT_TRUE(service.Start());
    EXPECT_EQ(TakeLog(), RecoveredStart);
    EXPECT_EQ(PublicKeyBlob().size(), 148u);

    // The recovered container is sound for the next start.
    const std::string field = service.PublicKeyField();
    service.Stop();
    ASSERT_TRUE(service.Start());
    EXPECT_EQ(TakeLog(), LaterStart);
    EXPECT_EQ(service.PublicKeyField(), field);
}

std::string PemOf(EVP_PKEY* key, const EVP_CIPHER* cipher = nullptr) {
    ossl::BioPtr bio(BIO_new(BIO_s_mem()));
    static unsigned char password[] = "secret";
    PEM_write_bio_PrivateKey(bio.get(), key, cipher, cipher ? password : nullptr, cipher ? 6 : 0, nullptr, nullptr);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

void InstallText(const std::string& text) {
    fs::create_directories("KeyStore");
    std::ofstream(fs::path("KeyStore") / ContainerFile, std::ios::binary) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, DamagedContainers,
    ::testing::Values(
        DamagedContainer{"Garbage", [] { InstallText("not a key at all\n"); }},
        DamagedContainer{"HalfWrittenPem",
                         [] {
                             const std::string pem = test::ReadText(test::CryptoData("rsa1024.pem"));
                             InstallText(pem.substr(0, pem.size() / 2));
                         }},
        DamagedContainer{"ZeroBytesInside", [] { InstallText(std::string(300, '\0')); }},
        DamagedContainer{"EncryptedPemNeverPrompts",
                         [] {
                             CCryptoLibrary library;
                             ASSERT_TRUE(library.Load());
                             ossl::PkeyPtr key = test::LoadPem(library, "rsa1024.pem");
                             InstallText(PemOf(key.get(), EVP_aes_128_cbc()));
                         }},
        DamagedContainer{"NotAnRsaKey",
                         [] {
                             ossl::PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
                             ASSERT_TRUE(key);
                             InstallText(PemOf(key.get()));
                         }},
        DamagedContainer{"FlippedBitInTheModulus",
                         [] {
                             // Still valid base64 and DER: only the key check sees it.
                             std::string pem = test::ReadText(test::CryptoData("rsa1024.pem"));
                             const std::size_t at = pem.find('\n') + 1 + 64 + 1 + 10;
                             pem[at] = pem[at] == 'A' ? 'B' : 'A';
                             InstallText(pem);
                         }},
        DamagedContainer{"FifoInItsPlace",
                         [] {
                             fs::create_directories("KeyStore");
                             ASSERT_EQ(::mkfifo((fs::path("KeyStore") / ContainerFile).c_str(), 0600), 0);
                         }},
        DamagedContainer{"DirectoryInItsPlace",
                         [] { fs::create_directories(fs::path("KeyStore") / ContainerFile / "inner"); }}),
    [](const auto& info) { return std::string(info.param.name); });

// A crash after the container was created but before its pair was stored
// leaves an empty container; a crash during the store leaves a temporary file.
TEST_F(CryptoService, InterruptedFirstStartIsCompletedByTheNext) {
    InstallText("");
    const fs::path leftover = fs::path("KeyStore") / (ContainerFile + ".tmp-Ab12Cd");
    std::ofstream(leftover) << "-----BEGIN PRIVATE KEY-----\nMIIC";
    ASSERT_TRUE(service.Start());
    EXPECT_EQ(TakeLog(), (Lines{
                             "Trying ::CtAcCt('A')",
                             "Success on Trying ::CtAcCt('A')",
                             "Trying ::CtGtUKy('GA')",
                             "Failed ('GA') with [0x8009000d] Key does not exist",
                             "Failure is NTE_NO_KEY",
                             "Trying ::CryptGenKey('GB')",
                             "Success on Trying CryptGenKey('GB')",
                         }));
    EXPECT_FALSE(fs::exists(leftover));
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("KeyStore")) ++files;
    EXPECT_EQ(files, 1u);
}

// A file-size limit makes every write past a few bytes fail with EFBIG, as a
// full disk fails with ENOSPC, without privileges or a real full disk.
class CFileSizeLimit {
public:
    explicit CFileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        m_oldHandler = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_old;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~CFileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &m_old);
        ::signal(SIGXFSZ, m_oldHandler);
    }
    CFileSizeLimit(const CFileSizeLimit&) = delete;
    CFileSizeLimit& operator=(const CFileSizeLimit&) = delete;

private:
    rlimit m_old{};
    sighandler_t m_oldHandler;
};

TEST_F(CryptoService, FailedFirstStartLeavesNoEmptyContainerAndSaysWhy) {
    {
        CFileSizeLimit full(64);
        EXPECT_FALSE(service.Start());
        // The file it could not write, then the system's reason.
        EXPECT_EQ(service.StartFailureReason(), (fs::absolute("KeyStore") / ContainerFile).string() + ": File too large");
    }
    std::size_t files = 0;
    if (fs::exists("KeyStore")) {
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator("KeyStore")) ++files;
    }
    EXPECT_EQ(files, 0u);

    ASSERT_TRUE(service.Start());
    EXPECT_EQ(service.StartFailureReason(), "");
    EXPECT_GT(fs::file_size(fs::path("KeyStore") / ContainerFile), 0u);
}

TEST_F(CryptoService, UnreadableContainerIsReplaced) {
    if (::geteuid() == 0) GTEST_SKIP() << "file permissions do not bind the superuser";
    ASSERT_TRUE(service.Start());
    service.Stop();
    (void)TakeLog();
    ::chmod((fs::path("KeyStore") / ContainerFile).c_str(), 0);
    ASSERT_TRUE(service.Start());
    EXPECT_EQ(TakeLog(), RecoveredStart);
}

TEST_F(CryptoService, KeyStoreThatCannotBeMadeFailsTheStart) {
    std::ofstream("blocker") << "a file where a directory should be";
    service.SetKeyStoreDirectory("blocker/KeyStore");
    EXPECT_FALSE(service.Start());
    EXPECT_EQ(TakeLog(), (Lines{
                             "Trying ::CtAcCt('A')",
                             "Failed ('A') with [0x80090016] Keyset does not exist",
                             "NTE_BAD_KEYSET and NTE_BAD_KEY_STATE handler",
                             "Trying ::CryptAcquireContext('B')",
                             "Failed ('B') with [0x80090020] An internal error occurred.",
                             "Trying ::CryptAcquireContext('C')",
                             "Failed ('C') with [0x80090020] An internal error occurred.",
                             "Error 80090020  An internal error occurred. Attempting to Start 128 bit Crypto",
                             "Unable to Delete Keyset...",
                         }));
    EXPECT_EQ(service.PublicKeyField(), "");
    std::uint8_t block[16] = {};
    std::size_t length = sizeof block;
    EXPECT_FALSE(service.EncryptChallenge(block, length, sizeof block));
    EXPECT_FALSE(service.GenerateRandom(sizeof block, block));
    service.Stop();
}

TEST_F(CryptoService, UnhandledOpenFailureRunsToTheFailureLine) {
    service.SetKeyStoreDirectory(std::string(300, 'k'));
    EXPECT_FALSE(service.Start());
    EXPECT_EQ(TakeLog(), (Lines{
                             "Trying ::CtAcCt('A')",
                             "Failed ('A') with [0x80090020] An internal error occurred.",
                             "Not Handled When Failure is not NTE_BAD_KEYSET and is not NTE_BAD_KEY_STATE",
                             "Trying ::CtGtUKy('GA')",
                             "Failed ('GA') with [0x80090001] Bad UID.",
                             "Not Handled When Failure is not NTE_NO_KEY",
                             "Error 80090003  Bad Key. Attempting to Start 128 bit Crypto",
                         }));
    EXPECT_EQ(service.PublicKeyField(), "");
}

// A system whose OpenSSL lacks the legacy module has no RC4: the start says
// so, and a request that still reaches the cipher is logged.
TEST_F(CryptoService, MissingLegacyCipherFailsTheStartAtTheChallengeKey) {
    const char* previous = std::getenv("OPENSSL_MODULES");
    const std::string saved = previous ? previous : "";
    ::setenv("OPENSSL_MODULES", (dir.Path() / "no-modules").c_str(), 1);
    InstallContainer(test::ReadText(test::CryptoData("rsa1024.pem")));
    const bool started = service.Start();
    if (previous) {
        ::setenv("OPENSSL_MODULES", saved.c_str(), 1);
    } else {
        ::unsetenv("OPENSSL_MODULES");
    }
    EXPECT_FALSE(started);
    Lines expected = LaterStart;
    expected.push_back("Error 80090008  Invalid algorithm specified. Attempting to Start 128 bit Crypto");
    EXPECT_EQ(TakeLog(), expected);
    EXPECT_EQ(service.PublicKeyField(), DC1 + Vectors()["key_exchange_pairs"][0]["publickeyblob"].Str() + DC2);

    const test::CJson& v = Vectors()["wrapped_request_keys"][0];
    std::string out;
    EXPECT_FALSE(service.DecryptRequest(v["simpleblob"].Str(), v["ciphertext"].Str(), out));
    EXPECT_FALSE(service.EncryptReply(v["simpleblob"].Str(), "<reply/>", out));
    EXPECT_EQ(TakeLog(), (Lines{"Error 80090008 during CryptDecrypt!", "Error 80090008 during CryptEncrypt!"}));
}

TEST_F(CryptoService, NothingWorksWhenStoppedAndStopIsHarmless) {
    service.Stop();
    service.Stop();
    const test::CJson& v = Vectors()["wrapped_request_keys"][0];
    std::uint8_t block[16] = {};
    std::size_t length = sizeof block;
    std::string out = "unchanged";
    EXPECT_FALSE(service.EncryptChallenge(block, length, sizeof block));
    EXPECT_FALSE(service.GenerateRandom(sizeof block, block));
    EXPECT_FALSE(service.DecryptRequest(v["simpleblob"].Str(), v["ciphertext"].Str(), out));
    EXPECT_FALSE(service.EncryptReply(v["simpleblob"].Str(), "x", out));
    EXPECT_EQ(out, "unchanged");
}

TEST_F(CryptoService, ChallengeKeyAnswersLikeTheProvider) {
    ASSERT_TRUE(service.Start());
    const test::CJson& v = Vectors()["derived_rc4_128_from_md5"][0];
    for (int call = 0; call < 2; ++call) {
        std::vector<std::uint8_t> block = Bytes(v["block"].Str());
        std::size_t length = block.size();
        ASSERT_TRUE(service.EncryptChallenge(block.data(), length, block.size()));
        EXPECT_EQ(length, 16u);
        EXPECT_EQ(HexEncode(block.data(), block.size()), v["ciphertext"].Str());
    }
    // The login answer path: a decoded challenge in a larger buffer.
    std::vector<std::uint8_t> buffer(256);
    std::vector<std::uint8_t> block = Bytes(v["block"].Str());
    std::copy(block.begin(), block.end(), buffer.begin());
    std::size_t length = block.size();
    ASSERT_TRUE(service.EncryptChallenge(buffer.data(), length, buffer.size()));
    EXPECT_EQ(HexEncode(buffer.data(), 16), v["ciphertext"].Str());

    std::size_t tooLong = 17;
    EXPECT_FALSE(service.EncryptChallenge(block.data(), tooLong, 16));
    EXPECT_FALSE(service.EncryptChallenge(nullptr, length, 16));
}

TEST_F(CryptoService, RandomBlocksDiffer) {
    ASSERT_TRUE(service.Start());
    std::uint8_t a[16] = {}, b[16] = {};
    ASSERT_TRUE(service.GenerateRandom(sizeof a, a));
    ASSERT_TRUE(service.GenerateRandom(sizeof b, b));
    EXPECT_NE(HexEncode(a, sizeof a), HexEncode(b, sizeof b));
    EXPECT_NE(HexEncode(a, sizeof a), std::string(32, '0'));
}

// Requests against the 1024-bit provider key, with what a client may send wrong.
class CryptoServiceWithProviderKey : public CryptoService {
protected:
    void SetUp() override {
        CryptoService::SetUp();
        InstallContainer(test::ReadText(test::CryptoData("rsa1024.pem")));
        ASSERT_TRUE(service.Start());
        ASSERT_TRUE(library.Load());
        key = test::LoadPem(library, "rsa1024.pem");
        ASSERT_TRUE(key);
        (void)TakeLog();
    }

    // A SIMPLEBLOB around any key bytes, bypassing the length rule of BuildSimpleBlob.
    std::string RawSimpleBlob(const std::vector<std::uint8_t>& keyBytes) {
        std::vector<std::uint8_t> wrapped;
        EXPECT_TRUE(library.RsaEncrypt(key.get(), keyBytes, wrapped));
        std::vector<std::uint8_t> blob = Bytes("010200000168000000A40000");
        blob.insert(blob.end(), wrapped.rbegin(), wrapped.rend());
        return HexEncode(blob.data(), blob.size());
    }

    const test::CJson& v = Vectors()["wrapped_request_keys"][0];
    const std::string keyBlock = v["simpleblob"].Str();
    const std::string cipherText = v["ciphertext"].Str();
    std::string Body() const {
        const std::vector<std::uint8_t> plain = Bytes(v["plaintext_hex"].Str());
        return std::string(plain.begin(), plain.end());
    }
    CCryptoLibrary library;
    ossl::PkeyPtr key;
};

std::string WithByte(std::string hex, std::size_t index, const char* value) {
    hex.replace(2 * index, 2, value);
    return hex;
}

TEST_F(CryptoServiceWithProviderKey, BadKeyBlocksAreRefusedWithoutALogLine) {
    const std::string lower = [&] {
        std::string text = keyBlock;
        std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
        return text;
    }();
    const std::string blob2048 = Vectors()["wrapped_request_keys"][1]["simpleblob"].Str();
    const struct {
        const char* name;
        std::string block;
    } cases[] = {
        {"empty", ""},
        {"odd length", keyBlock + "0"},
        {"lower case", lower},
        {"garbage", "ZZZZ"},
        {"header only", keyBlock.substr(0, 24)},
        {"one byte short", keyBlock.substr(0, keyBlock.size() - 2)},
        {"one byte long", keyBlock + "00"},
        {"bType", WithByte(keyBlock, 0, "07")},
        {"bVersion", WithByte(keyBlock, 1, "03")},
        {"aiKeyAlg RC2", WithByte(keyBlock, 4, "02")},
        {"wrapping alg", WithByte(keyBlock, 9, "24")},
        {"wrapped for 2048 bits", blob2048},
        {"encrypted part above the modulus", keyBlock.substr(0, 24) + std::string(256, 'F')},
        {"4-byte key", RawSimpleBlob({1, 2, 3, 4})},
        {"17-byte key", RawSimpleBlob(std::vector<std::uint8_t>(17, 0x5A))},
        {"empty key", RawSimpleBlob({})},
        {"32767 characters", std::string(32767, 'A')},
        {"32766 characters", std::string(32766, 'A')},
    };
    for (const auto& c : cases) {
        std::string out = "unchanged";
        EXPECT_FALSE(service.DecryptRequest(c.block, cipherText, out)) << c.name;
        EXPECT_FALSE(service.EncryptReply(c.block, Body(), out)) << c.name;
        EXPECT_EQ(out, "unchanged") << c.name;
    }
    EXPECT_EQ(TakeLog(), Lines{});
}

// A broken wrapping may unwrap to a key of plausible length on OpenSSL
// releases that answer bad padding with random bytes; then the body shows it.
TEST_F(CryptoServiceWithProviderKey, BrokenWrappingNeverYieldsTheBody) {
    const std::string flipped = WithByte(keyBlock, 40, keyBlock.substr(80, 2) == "00" ? "01" : "00");
    const std::string zeros = keyBlock.substr(0, 24) + std::string(256, '0');
    for (const std::string& block : {flipped, zeros}) {
        std::string out;
        if (service.DecryptRequest(block, cipherText, out)) {
            EXPECT_NE(out, Body());
        }
    }
}

TEST_F(CryptoServiceWithProviderKey, CipherTextRules) {
    std::string out = "unchanged";
    EXPECT_FALSE(service.DecryptRequest(keyBlock, "", out));
    EXPECT_FALSE(service.DecryptRequest(keyBlock, cipherText + "A", out));
    EXPECT_FALSE(service.DecryptRequest(keyBlock, std::string(32767, 'A'), out));
    EXPECT_EQ(out, "unchanged");
    EXPECT_EQ(TakeLog(), Lines{});

    std::string lower = cipherText;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    ASSERT_TRUE(service.DecryptRequest(keyBlock, lower, out));
    EXPECT_NE(out, Body());

    // The largest message: decrypts, and stops at the first zero byte.
    ASSERT_TRUE(service.DecryptRequest(keyBlock, std::string(32766, '7'), out));
    EXPECT_LT(out.size(), 16383u);
    EXPECT_EQ(out.find('\0'), std::string::npos);
}

TEST_F(CryptoServiceWithProviderKey, DecryptedBodyEndsAtTheFirstZeroByte) {
    const std::vector<std::uint8_t> rc4Key = Bytes(v["rc4_key"].Str());
    const std::string body("TStream=Admin\x1C" "A=1\0B=2", 21);
    std::vector<std::uint8_t> data(body.begin(), body.end());
    ASSERT_TRUE(library.Rc4(rc4Key, data.data(), data.size()));
    std::string out;
    ASSERT_TRUE(service.DecryptRequest(keyBlock, HexEncode(data.data(), data.size()), out));
    EXPECT_EQ(out, "TStream=Admin\x1C" "A=1");
}

TEST_F(CryptoServiceWithProviderKey, ReplyIsAsLongAsItsPlainText) {
    const std::vector<std::uint8_t> rc4Key = Bytes(v["rc4_key"].Str());
    for (const std::size_t length : {0u, 1u, 200u, 32767u}) {
        std::string plain(length, 'x');
        if (length > 1) plain[length / 2] = '\0';
        std::string cipher;
        ASSERT_TRUE(service.EncryptReply(keyBlock, plain, cipher)) << length;
        ASSERT_EQ(cipher.size(), 2 * length);
        std::vector<std::uint8_t> data = Bytes(cipher);
        EXPECT_EQ(data, test::ReferenceRc4(rc4Key, std::vector<std::uint8_t>(plain.begin(), plain.end())));
    }
}

// Short keys work both ways: a 40-bit key with the provider's eleven zero
// bytes of salt after it, 48 bits and more as they are.
TEST_F(CryptoServiceWithProviderKey, ShortRequestKeysWork) {
    const struct {
        std::vector<std::uint8_t> key;
        std::vector<std::uint8_t> schedule;
    } cases[] = {
        {{0x11, 0x22, 0x33, 0x44, 0x55}, {0x11, 0x22, 0x33, 0x44, 0x55, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66}},
        {{1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
    };
    const std::string body = Body();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key.size());
        const std::string block = RawSimpleBlob(c.key);
        std::string cipher;
        ASSERT_TRUE(service.EncryptReply(block, body, cipher));
        EXPECT_EQ(Bytes(cipher), test::ReferenceRc4(c.schedule, std::vector<std::uint8_t>(body.begin(), body.end())));
        std::string plain;
        ASSERT_TRUE(service.DecryptRequest(block, cipher, plain));
        EXPECT_EQ(plain, body);
    }
}

// The reply of a request is encrypted with the key its request was decrypted
// with; the bytes are those of unwrapping the block afresh, whether the kept
// key is there (first reply) or not (a second reply, or none was kept).
TEST_F(CryptoServiceWithProviderKey, RepliesMatchAFreshUnwrapWithOrWithoutAKeptKey) {
    const std::string body = Body();
    const std::vector<std::uint8_t> plain(body.begin(), body.end());
    for (std::uint8_t seed = 1; seed <= 5; ++seed) {
        const std::vector<std::uint8_t> rc4Key(16, seed);
        const std::string block = RawSimpleBlob(rc4Key);
        const std::vector<std::uint8_t> expected = test::ReferenceRc4(rc4Key, plain);
        std::string cipher, decrypted;
        ASSERT_TRUE(service.EncryptReply(block, body, cipher)) << int(seed);  // nothing kept yet
        EXPECT_EQ(Bytes(cipher), expected);
        ASSERT_TRUE(service.DecryptRequest(block, cipher, decrypted));
        EXPECT_EQ(decrypted, body);
        ASSERT_TRUE(service.EncryptReply(block, body, cipher));  // the kept key
        EXPECT_EQ(Bytes(cipher), expected);
        ASSERT_TRUE(service.EncryptReply(block, body, cipher));  // taken already: unwrapped again
        EXPECT_EQ(Bytes(cipher), expected);
    }
}

// A refused or garbled key block in between does not disturb the next request.
TEST_F(CryptoServiceWithProviderKey, FailedUnwrapsLeaveLaterRequestsIntact) {
    const std::string flipped = WithByte(keyBlock, 40, keyBlock.substr(80, 2) == "00" ? "01" : "00");
    const std::string tooLong = keyBlock.substr(0, 24) + std::string(256, 'F');
    for (int round = 0; round < 3; ++round) {
        std::string out;
        (void)service.DecryptRequest(flipped, cipherText, out);
        EXPECT_FALSE(service.DecryptRequest(tooLong, cipherText, out));
        ASSERT_TRUE(service.DecryptRequest(keyBlock, cipherText, out)) << round;
        EXPECT_EQ(out, Body());
        ASSERT_TRUE(service.EncryptReply(keyBlock, Body(), out));
        EXPECT_EQ(out, cipherText);
    }
}

// A key kept from before a restart with another key pair must not encrypt a
// reply after it: the block would no longer unwrap to that key.
TEST_F(CryptoService, KeptKeysDoNotOutliveTheKeyPair) {
    ASSERT_TRUE(service.Start());
    CCryptoLibrary library;
    ASSERT_TRUE(library.Load());
    ossl::PkeyPtr published;
    ASSERT_TRUE(ImportPublicKeyBlob(library, PublicKeyBlob(), published));
    const std::vector<std::uint8_t> rc4Key(16, 0x42);
    std::vector<std::uint8_t> blob;
    ASSERT_TRUE(BuildSimpleBlob(library, published.get(), rc4Key, blob));
    const std::string block = HexEncode(blob.data(), blob.size());
    const std::string body = "TStream=Admin\x1C" "TranCode=ServerVersion";
    std::vector<std::uint8_t> data(body.begin(), body.end());
    ASSERT_TRUE(library.Rc4(rc4Key, data.data(), data.size()));
    std::string plain;
    ASSERT_TRUE(service.DecryptRequest(block, HexEncode(data.data(), data.size()), plain));
    ASSERT_EQ(plain, body);

    // The container goes; the next start makes a new pair.
    service.Stop();
    fs::remove(fs::path("KeyStore") / ContainerFile);
    ASSERT_TRUE(service.Start());
    std::string cipher;
    if (service.EncryptReply(block, body, cipher)) {
        EXPECT_NE(Bytes(cipher), test::ReferenceRc4(rc4Key, std::vector<std::uint8_t>(body.begin(), body.end())));
    }
}

// Many client threads at once: each result is the one a lone call gives.
TEST_F(CryptoServiceWithProviderKey, ConcurrentCallersGetIndependentResults) {
    const test::CJson& challenge = Vectors()["derived_rc4_128_from_md5"][0];
    const std::string body = Body();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                std::vector<std::uint8_t> block = Bytes(challenge["block"].Str());
                std::size_t length = block.size();
                std::string plain, cipher;
                if (!service.EncryptChallenge(block.data(), length, block.size()) ||
                    HexEncode(block.data(), block.size()) != challenge["ciphertext"].Str() ||
                    !service.DecryptRequest(keyBlock, cipherText, plain) || plain != body ||
                    !service.EncryptReply(keyBlock, body, cipher) || cipher != cipherText) {
                    ++failures;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
}

// Threads that only encrypt replies and threads that only decrypt requests,
// all at once: each call gives the result a lone call gives.
TEST_F(CryptoServiceWithProviderKey, ReplyAndRequestThreadsAtOnce) {
    const std::string body = Body();
    std::atomic<int> failures{0};
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        const bool replies = t % 2 == 0;
        threads.emplace_back([&, replies] {
            for (int i = 0; i < 20; ++i) {
                std::string out;
                const bool ok = replies ? service.EncryptReply(keyBlock, body, out) && out == cipherText
                                        : service.DecryptRequest(keyBlock, cipherText, out) && out == body;
                if (!ok) ++failures;
                ++done;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(done.load(), 120);
}

}  // namespace
}  // namespace vornique
