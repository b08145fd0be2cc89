#include "crypto/CCryptoService.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <vector>

#include <openssl/crypto.h>

#include "crypto/CCryptoLibrary.h"
#include "crypto/CKeyContainer.h"
#include "crypto/CRequestKeyCache.h"
#include "crypto/ChallengePassPhrase.h"
#include "crypto/Hex.h"
#include "crypto/KeyBlob.h"
#include "crypto/PlatformError.h"
#include "log/CTrafficLog.h"
#include "platform/ControlChars.h"

namespace vornique {
namespace {

constexpr const char* LogTryA = "Trying ::CtAcCt('A')";
constexpr const char* LogSuccessA = "Success on Trying ::CtAcCt('A')";
constexpr const char* LogFailedA = "Failed ('A') with [0x%x] %s";
constexpr const char* LogNotHandledA = "Not Handled When Failure is not NTE_BAD_KEYSET and is not NTE_BAD_KEY_STATE";
constexpr const char* LogKeysetHandler = "NTE_BAD_KEYSET and NTE_BAD_KEY_STATE handler";
constexpr const char* LogTryB = "Trying ::CryptAcquireContext('B')";
constexpr const char* LogSuccessB = "Success on Trying ::CryptAcquireContext('B')";
constexpr const char* LogFailedB = "Failed ('B') with [0x%x] %s";
constexpr const char* LogTryC = "Trying ::CryptAcquireContext('C')";
constexpr const char* LogFailedC = "Failed ('C') with [0x%x] %s";
constexpr const char* LogUnableToDelete = "Unable to Delete Keyset...";
constexpr const char* LogSuccessC = "Success on Trying ::CryptAcquireContext('C')";
constexpr const char* LogDeletedKeyset = "Deleted Keyset ...";
constexpr const char* LogTryD = "Trying ::CryptAcquireContext('D')";
constexpr const char* LogFailedD = "Failed ('D') with [0x%x] %s";
constexpr const char* LogSuccessD = "Success on Trying ::CryptAcquireContext('D')";
constexpr const char* LogTryGA = "Trying ::CtGtUKy('GA')";
constexpr const char* LogSuccessGA = "Success on Trying CtGtUKy('GA')";
constexpr const char* LogFailedGA = "Failed ('GA') with [0x%x] %s";
constexpr const char* LogNoKey = "Failure is NTE_NO_KEY";
constexpr const char* LogNotHandledGA = "Not Handled When Failure is not NTE_NO_KEY";
constexpr const char* LogTryGB = "Trying ::CryptGenKey('GB')";
constexpr const char* LogFailedGB = "Failed ('GB') with [0x%x] %s";
constexpr const char* LogSuccessGB = "Success on Trying CryptGenKey('GB')";
constexpr const char* LogStartFailed = "Error %x  %s Attempting to Start 128 bit Crypto";
constexpr const char* LogStartFailed2 = "Error %x  %s Attempting to Start 128 bit Crypto2";
constexpr const char* LogDecryptFailed = "Error %x during CryptDecrypt!";
constexpr const char* LogEncryptFailed = "Error %x during CryptEncrypt!";

template <typename Bytes>
struct CWipe {
    Bytes& bytes;
    ~CWipe() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};
// Spelled out for compilers without deduction for aggregates (clang before 17).
template <typename Bytes>
CWipe(Bytes&) -> CWipe<Bytes>;

// Decryption contexts of the exchange key, each lent to one thread at a time
// and kept for the next request: setting one up per request would have every
// client thread queue on the library's algorithm store. Emptied whenever the
// key goes (under the service's exclusive lock, so none is lent out then).
class CDecryptionPool {
public:
    ossl::PkeyCtxPtr Lend(const CCryptoLibrary& library, EVP_PKEY* key) {
        {
            std::lock_guard guard(m_lock);
            if (!m_idle.empty()) {
                ossl::PkeyCtxPtr context = std::move(m_idle.back());
                m_idle.pop_back();
                return context;
            }
        }
        return library.NewRsaDecryption(key);
    }

    void Return(ossl::PkeyCtxPtr context) {
        if (!context) return;
        std::lock_guard guard(m_lock);
        if (m_idle.size() < MaxIdle) m_idle.push_back(std::move(context));
    }

    void Clear() {
        std::lock_guard guard(m_lock);
        m_idle.clear();
    }

private:
    // About one per core would do; more only keeps memory.
    static constexpr std::size_t MaxIdle = 64;
    std::mutex m_lock;
    std::vector<ossl::PkeyCtxPtr> m_idle;
};

}  // namespace

struct CCryptoService::Impl {
    // Start and stop change the keys and take the lock alone; the key
    // operations only read them and run side by side, each with contexts of
    // its own, so both cores can work on requests at once.
    std::shared_mutex lock;
    std::string keyStoreDirectory = DefaultKeyStoreDirectory;
    PlatformCode failedCode = CodeSuccess;  // of the last start that failed
    std::string failureReason;
    // The container holds keys of the library's context: declared after it, gone before it.
    CCryptoLibrary library;
    std::unique_ptr<CKeyContainer> container;
    ChallengeKey challengeKey{};
    bool hasChallengeKey = false;
    std::string publicKeyField;
    CRequestKeyCache requestKeys;
    CDecryptionPool decryptions;
    std::vector<std::uint8_t> fixedRandom;

    void Release() {
        requestKeys.Clear();
        decryptions.Clear();
        OPENSSL_cleanse(challengeKey.data(), challengeKey.size());
        hasChallengeKey = false;
        container.reset();
        library.Unload();
    }

    EVP_PKEY* ExchangeKey() const { return container ? container->ExchangeKey() : nullptr; }

    // The request key out of a decoded key block; fails without a log line.
    bool ImportRequestKey(const std::vector<std::uint8_t>& blob, std::vector<std::uint8_t>& key) {
        EVP_PKEY* exchangeKey = ExchangeKey();
        if (exchangeKey == nullptr) return false;
        ossl::PkeyCtxPtr decryption = decryptions.Lend(library, exchangeKey);
        const bool opened = OpenSimpleBlob(exchangeKey, decryption.get(), blob, key) == CodeSuccess;
        // A context that saw a failure is not trusted with the next request.
        if (!opened) return false;
        decryptions.Return(std::move(decryption));
        ApplyImportSalt(key);
        return true;
    }

    PlatformCode CipherFailureCode() const { return library.HasRc4() ? NTE_FAIL : NTE_BAD_ALGID; }

    bool RunStart();
    // The steps of a start. Each logs its tries and returns CodeSuccess when
    // the start goes on (also after a failure it has no remedy for, logged
    // as not handled), else the code the start fails with, its lines logged.
    PlatformCode OpenOrCreateContainer(bool libraryLoaded);
    PlatformCode GetOrGenerateKey();
};

CCryptoService& CCryptoService::Instance() {
    static CCryptoService service;
    return service;
}

CCryptoService::CCryptoService() : m_impl(std::make_unique<Impl>()) {}

CCryptoService::~CCryptoService() {
    std::lock_guard guard(m_impl->lock);
    m_impl->Release();
}

void CCryptoService::SetKeyStoreDirectory(const std::string& directory) {
    std::lock_guard guard(m_impl->lock);
    m_impl->keyStoreDirectory = directory;
}

std::string CCryptoService::KeyStoreDirectory() {
    std::shared_lock guard(m_impl->lock);
    return m_impl->keyStoreDirectory;
}

bool CCryptoService::Start() {
    std::lock_guard guard(m_impl->lock);
    m_impl->failedCode = CodeSuccess;
    if (m_impl->RunStart()) {
        m_impl->failureReason.clear();
        return true;
    }
    // The system's reason where there is one (no space, no permission), for
    // an operator who cannot read the log on a full disk.
    const int error = m_impl->container ? m_impl->container->LastError() : 0;
    m_impl->failureReason = PlatformMessage(m_impl->failedCode);
    if (error != 0) {
        // The file or directory it concerned, before the system's text.
        const std::string where = m_impl->container->LastErrorPath().string();
        m_impl->failureReason = std::error_code(error, std::generic_category()).message();
        if (!where.empty()) m_impl->failureReason = where + ": " + m_impl->failureReason;
    }
    return false;
}

std::string CCryptoService::StartFailureReason() {
    std::shared_lock guard(m_impl->lock);
    return m_impl->failureReason;
}

bool CCryptoService::Impl::RunStart() {
    Release();
    publicKeyField.clear();
    CTrafficLog& log = CTrafficLog::Instance();
    const bool libraryLoaded = library.Load();
    // Fixed now, so that a later change of working directory cannot move the container.
    std::error_code ec;
    std::filesystem::path directory = std::filesystem::absolute(keyStoreDirectory, ec);
    if (ec) directory = keyStoreDirectory;
    container = std::make_unique<CKeyContainer>(library, directory, KeyContainerName);

    PlatformCode code = OpenOrCreateContainer(libraryLoaded);
    if (code == CodeSuccess) code = GetOrGenerateKey();
    if (code != CodeSuccess) {
        failedCode = code;
        return false;
    }

    CKeyContainer& keys = *container;
    std::vector<std::uint8_t> blob;
    if (keys.ExchangeKey() == nullptr || !ExportPublicKeyBlob(keys.ExchangeKey(), blob)) {
        code = keys.ExchangeKey() == nullptr ? NTE_BAD_KEY : NTE_FAIL;
        failedCode = code;
        log.Write(LogStartFailed, code, PlatformMessage(code));
        return false;
    }
    publicKeyField = DC1 + HexEncode(blob.data(), blob.size()) + DC2;

    ChallengeKey derived{};
    CWipe wipe{derived};
    if (!library.HasMd5() || !library.HasRc4() || !DeriveChallengeKey(library, derived)) {
        code = library.HasMd5() && library.HasRc4() ? NTE_FAIL : NTE_BAD_ALGID;
        failedCode = code;
        log.Write(LogStartFailed, code, PlatformMessage(code));
        return false;
    }
    challengeKey = derived;
    hasChallengeKey = true;
    return true;
}

PlatformCode CCryptoService::Impl::OpenOrCreateContainer(bool libraryLoaded) {
    CTrafficLog& log = CTrafficLog::Instance();
    CKeyContainer& keys = *container;
    log.Write("%s", LogTryA);
    PlatformCode code = libraryLoaded ? keys.Open() : NTE_PROVIDER_DLL_FAIL;
    if (code == CodeSuccess) {
        log.Write("%s", LogSuccessA);
        return CodeSuccess;
    }
    log.Write(LogFailedA, code, PlatformMessage(code));
    if (code != NTE_BAD_KEYSET && code != NTE_BAD_KEY_STATE) {
        // No remedy here; the key step finds the container closed.
        log.Write("%s", LogNotHandledA);
        return CodeSuccess;
    }
    log.Write("%s", LogKeysetHandler);
    log.Write("%s", LogTryB);
    code = keys.Create();
    if (code == CodeSuccess) {
        log.Write("%s", LogSuccessB);
        return CodeSuccess;
    }
    log.Write(LogFailedB, code, PlatformMessage(code));
    log.Write("%s", LogTryC);
    code = keys.Delete();
    if (code != CodeSuccess) {
        log.Write(LogFailedC, code, PlatformMessage(code));
        log.Write(LogStartFailed, code, PlatformMessage(code));
        log.Write("%s", LogUnableToDelete);
        return code;
    }
    log.Write("%s", LogSuccessC);
    log.Write("%s", LogDeletedKeyset);
    log.Write("%s", LogTryD);
    code = keys.Create();
    if (code != CodeSuccess) {
        log.Write(LogFailedD, code, PlatformMessage(code));
        log.Write(LogStartFailed2, code, PlatformMessage(code));
        return code;
    }
    log.Write("%s", LogSuccessD);
    return CodeSuccess;
}

PlatformCode CCryptoService::Impl::GetOrGenerateKey() {
    CTrafficLog& log = CTrafficLog::Instance();
    CKeyContainer& keys = *container;
    log.Write("%s", LogTryGA);
    PlatformCode code = keys.GetExchangeKey();
    if (code == CodeSuccess) {
        log.Write("%s", LogSuccessGA);
        return CodeSuccess;
    }
    log.Write(LogFailedGA, code, PlatformMessage(code));
    if (code != NTE_NO_KEY) {
        // Start then fails for want of the exchange key.
        log.Write("%s", LogNotHandledGA);
        return CodeSuccess;
    }
    log.Write("%s", LogNoKey);
    log.Write("%s", LogTryGB);
    code = keys.GenerateExchangeKey();
    if (code != CodeSuccess) {
        log.Write(LogFailedGB, code, PlatformMessage(code));
        log.Write(LogStartFailed, code, PlatformMessage(code));
        return code;
    }
    log.Write("%s", LogSuccessGB);
    return CodeSuccess;
}

void CCryptoService::Stop() {
    std::lock_guard guard(m_impl->lock);
    m_impl->Release();
}

void CCryptoService::SetFixedRandom(std::vector<std::uint8_t> bytes) {
    std::lock_guard guard(m_impl->lock);
    m_impl->fixedRandom = std::move(bytes);
}

bool CCryptoService::GenerateRandom(std::size_t length, std::uint8_t* buffer) {
    std::shared_lock guard(m_impl->lock);
    if (!m_impl->container || !m_impl->container->IsOpen()) return false;
    if (const auto& fixed = m_impl->fixedRandom; !fixed.empty()) {
        for (std::size_t i = 0; i < length; ++i) buffer[i] = fixed[i % fixed.size()];
        return true;
    }
    return m_impl->library.Random(buffer, length);
}

bool CCryptoService::EncryptChallenge(std::uint8_t* buffer, std::size_t& dataLength, std::size_t bufferLength) {
    std::shared_lock guard(m_impl->lock);
    if (!m_impl->hasChallengeKey || buffer == nullptr || dataLength > bufferLength) return false;
    return m_impl->library.Rc4(m_impl->challengeKey, buffer, dataLength);
}

std::string CCryptoService::PublicKeyField() {
    std::shared_lock guard(m_impl->lock);
    return m_impl->publicKeyField;
}

// The text work (hexadecimal in and out, copies) is done outside the lock:
// it touches no key, and the lock is what every client thread and the host
// answers queue on.
bool CCryptoService::DecryptRequest(const std::string& keyBlock, const std::string& cipherText,
                                    std::string& plainText) {
    std::vector<std::uint8_t> blob;
    if (keyBlock.empty() || !HexDecode(keyBlock, blob)) return false;
    std::vector<std::uint8_t> data;
    CWipe wipeData{data};
    const bool decoded = !cipherText.empty() && HexDecode(cipherText, data);
    {
        std::shared_lock guard(m_impl->lock);
        std::vector<std::uint8_t> key;
        CWipe wipeKey{key};
        if (!m_impl->ImportRequestKey(blob, key)) return false;
        if (!decoded) return false;
        if (!m_impl->library.Rc4(key, data.data(), data.size())) {
            CTrafficLog::Instance().Write(LogDecryptFailed, m_impl->CipherFailureCode());
            return false;
        }
        // The reply to this request is encrypted with the same key.
        m_impl->requestKeys.Keep(blob, key);
    }
    // The body is a C string to the clients: a zero byte ends it.
    const auto end = std::find(data.begin(), data.end(), std::uint8_t{0});
    plainText.assign(data.begin(), end);
    return true;
}

bool CCryptoService::EncryptReply(const std::string& keyBlock, const std::string& plainText,
                                  std::string& cipherText) {
    std::vector<std::uint8_t> blob;
    if (keyBlock.empty() || !HexDecode(keyBlock, blob)) return false;
    std::vector<std::uint8_t> data(plainText.begin(), plainText.end());
    {
        std::shared_lock guard(m_impl->lock);
        std::vector<std::uint8_t> key;
        CWipe wipeKey{key};
        // The key its request was decrypted with, else unwrapped afresh
        // (kept keys are dropped by Start and Stop, and the oldest when many
        // requests wait at once).
        if (!m_impl->requestKeys.Take(blob, key) && !m_impl->ImportRequestKey(blob, key)) return false;
        if (!m_impl->library.Rc4(key, data.data(), data.size())) {
            CTrafficLog::Instance().Write(LogEncryptFailed, m_impl->CipherFailureCode());
            return false;
        }
    }
    cipherText = HexEncode(data.data(), data.size());
    return true;
}

}  // namespace vornique
