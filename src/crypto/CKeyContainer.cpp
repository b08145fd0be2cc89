#include "crypto/CKeyContainer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/pem.h>

#include "crypto/KeyBlob.h"
#include "platform/FileIo.h"

namespace vornique {
namespace {

// A container is a few kilobytes; anything much larger is not one of ours.
constexpr off_t MaxContainerBytes = 64 * 1024;

// Wipes a buffer that held key material when it goes.
struct CWipe {
    std::vector<char>& bytes;
    ~CWipe() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// The container never asks for a pass phrase; without this OpenSSL would
// prompt on the terminal for an encrypted PEM.
int NoPassword(char*, int, int, void*) { return -1; }

bool UsableExchangeKey(const CCryptoLibrary& library, EVP_PKEY* key) {
    if (key == nullptr || EVP_PKEY_is_a(key, "RSA") != 1) return false;
    const int bits = EVP_PKEY_get_bits(key);
    if (bits < 512 || bits > 16384) return false;
    std::vector<std::uint8_t> blob;
    if (!ExportPublicKeyBlob(key, blob)) return false;
    ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(library.Context(), key, nullptr));
    return ctx && EVP_PKEY_pairwise_check(ctx.get()) == 1;
}

}  // namespace

void CKeyContainer::Record(int error, const std::filesystem::path& where) {
    m_lastError = error;
    m_lastErrorPath = where;
}

PlatformCode CKeyContainer::Fail(int error, const std::filesystem::path& where) {
    Record(error, where);
    return CodeFromErrno(error);
}

CKeyContainer::CKeyContainer(const CCryptoLibrary& library, std::filesystem::path directory, const std::string& name)
    : m_library(library),
      m_directory(std::move(directory)),
      m_file(m_directory / (name + ".pem")),
      m_tempPrefix(name + ".pem.tmp-") {}

void CKeyContainer::Release() {
    m_exchangeKey.reset();
    m_storedKey.reset();
    m_open = false;
}

PlatformCode CKeyContainer::Open() {
    Release();
    Record(0, {});
    // Non-blocking, so that a FIFO in the container's place cannot hang the start.
    CUniqueFd fd(::open(m_file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.Valid()) {
        const int error = errno;
        Record(error, m_file);
        if (error == ENOENT || error == ENOTDIR) return NTE_BAD_KEYSET;
        if (error == EACCES || error == EPERM || error == ELOOP) return NTE_BAD_KEY_STATE;
        return Fail(error, m_file);
    }
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0) return Fail(errno, m_file);
    if (!S_ISREG(info.st_mode) || info.st_size > MaxContainerBytes) return NTE_BAD_KEY_STATE;

    std::vector<char> text(static_cast<std::size_t>(info.st_size) + 1);
    CWipe wipe{text};
    std::size_t have = 0;
    for (;;) {
        const ssize_t got = ::read(fd.Get(), text.data() + have, text.size() - have);
        if (got < 0) {
            if (errno == EINTR) continue;
            return NTE_BAD_KEY_STATE;
        }
        if (got == 0) break;
        have += static_cast<std::size_t>(got);
        if (have == text.size()) return NTE_BAD_KEY_STATE;  // grew while we read
    }

    if (have > 0) {
        ossl::BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(have)));
        if (!bio) return NTE_NO_MEMORY;
        ossl::PkeyPtr key(
            PEM_read_bio_PrivateKey_ex(bio.get(), nullptr, NoPassword, nullptr, m_library.Context(), nullptr));
        if (!UsableExchangeKey(m_library, key.get())) return NTE_BAD_KEY_STATE;
        m_storedKey = std::move(key);
    }
    if ((info.st_mode & 077) != 0) (void)::fchmod(fd.Get(), 0600);
    RemoveLeftovers();
    m_open = true;
    return CodeSuccess;
}

PlatformCode CKeyContainer::Create() {
    Release();
    std::error_code ec;
    if (!std::filesystem::is_directory(m_directory, ec)) {
        if (!std::filesystem::create_directories(m_directory, ec) && ec) {
            // Something that is not a directory stands in the way: not "already exists".
            if (ec.value() == EEXIST || ec.value() == ENOTDIR) {
                Record(ec.value(), m_directory);
                return NTE_FAIL;
            }
            return Fail(ec.value(), m_directory);
        }
        // Only a directory of our own making is narrowed: the key store may
        // be pointed at a directory that others use too.
        if (::chmod(m_directory.c_str(), 0700) != 0) return Fail(errno, m_directory);
        (void)SyncDirectory(m_directory.parent_path());
    }
    // The file appears only when its pair is stored (atomically): a start
    // that fails in between, on a full disk say, leaves no empty container.
    struct stat info {};
    if (::lstat(m_file.c_str(), &info) == 0) return Fail(EEXIST, m_file);
    if (errno != ENOENT) return Fail(errno, m_file);
    m_open = true;
    return CodeSuccess;
}

PlatformCode CKeyContainer::Delete() {
    Release();
    if (::unlink(m_file.c_str()) != 0) {
        const int error = errno;
        // Nothing to delete: the failure that led here keeps its reason.
        if (error == ENOENT) return NTE_BAD_KEYSET;
        if (error != EISDIR && error != EPERM) return Fail(error, m_file);
        std::error_code ec;
        if (std::filesystem::remove_all(m_file, ec) == 0 || ec) return ec ? Fail(ec.value(), m_file) : NTE_BAD_KEYSET;
    }
    RemoveLeftovers();
    (void)SyncDirectory(m_directory);
    return CodeSuccess;
}

PlatformCode CKeyContainer::GetExchangeKey() {
    if (!m_open) return NTE_BAD_UID;
    if (!m_storedKey) return NTE_NO_KEY;
    m_exchangeKey = ossl::Share(m_storedKey.get());
    return m_exchangeKey ? CodeSuccess : NTE_NO_MEMORY;
}

PlatformCode CKeyContainer::GenerateExchangeKey() {
    if (!m_open) return NTE_BAD_UID;
    ossl::PkeyPtr key;
    if (!m_library.GenerateRsaKey(ExchangeKeyBits, key)) return NTE_FAIL;
    if (const PlatformCode code = Store(key.get()); code != CodeSuccess) return code;
    m_exchangeKey = ossl::Share(key.get());
    m_storedKey = std::move(key);
    return m_exchangeKey ? CodeSuccess : NTE_NO_MEMORY;
}

PlatformCode CKeyContainer::Store(EVP_PKEY* key) {
    ossl::BioPtr bio(BIO_new(BIO_s_secmem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return NTE_FAIL;
    char* pem = nullptr;
    const long pemLength = BIO_get_mem_data(bio.get(), &pem);
    if (pemLength <= 0 || pem == nullptr) return NTE_FAIL;

    int error = 0;
    if (!WriteFileAtomically(m_file.string(), std::string_view(pem, static_cast<std::size_t>(pemLength)), 0600, &error))
        return Fail(error, m_file);
    return CodeSuccess;
}

void CKeyContainer::RemoveLeftovers() const {
    // Temporary files of a write that a crash interrupted; they may hold a key.
    std::error_code ec;
    std::filesystem::directory_iterator it(m_directory, ec);
    if (ec) return;
    std::vector<std::filesystem::path> leftovers;
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (std::string_view(name).starts_with(m_tempPrefix)) leftovers.push_back(it->path());
    }
    for (const auto& path : leftovers) std::filesystem::remove(path, ec);
}

}  // namespace vornique
