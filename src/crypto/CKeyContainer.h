#pragma once

#include <filesystem>
#include <string>

#include "crypto/CCryptoLibrary.h"
#include "crypto/PlatformError.h"

namespace vornique {

// The persistent key container: "<name>.pem" in the key-store directory,
// holding the RSA key-exchange pair as a PKCS#8 PEM private key. An empty file
// is a container without a key (an older start's). A created container has
// no file until its pair is stored. The
// directory is made owner-only when we create it, the file is 0600, and the
// key is written to a temporary file, synced and renamed over the container,
// so a crash leaves either the old container or the new one.
//
// The operations answer with the provider's codes for the same conditions:
// Open: missing NTE_BAD_KEYSET; unreadable, not a file or not a usable RSA
// key NTE_BAD_KEY_STATE. Create: present NTE_EXISTS. GetExchangeKey: no
// key NTE_NO_KEY; not open NTE_BAD_UID.
class CKeyContainer {
public:
    static constexpr unsigned ExchangeKeyBits = 1024;

    CKeyContainer(const CCryptoLibrary& library, std::filesystem::path directory, const std::string& name);
    CKeyContainer(const CKeyContainer&) = delete;
    CKeyContainer& operator=(const CKeyContainer&) = delete;

    [[nodiscard]] PlatformCode Open();
    [[nodiscard]] PlatformCode Create();
    [[nodiscard]] PlatformCode Delete();
    [[nodiscard]] PlatformCode GetExchangeKey();
    [[nodiscard]] PlatformCode GenerateExchangeKey();
    void Release();

    bool IsOpen() const { return m_open; }
    // Set by GetExchangeKey or GenerateExchangeKey; nullptr before.
    EVP_PKEY* ExchangeKey() const { return m_exchangeKey.get(); }
    const std::filesystem::path& FilePath() const { return m_file; }
    // The errno behind the last failure that came from the system, 0 if none,
    // and the file or directory it concerned.
    int LastError() const { return m_lastError; }
    const std::filesystem::path& LastErrorPath() const { return m_lastErrorPath; }

private:
    [[nodiscard]] PlatformCode Store(EVP_PKEY* key);
    void Record(int error, const std::filesystem::path& where);
    // Keeps error for LastError and answers its code.
    PlatformCode Fail(int error, const std::filesystem::path& where);
    void RemoveLeftovers() const;

    const CCryptoLibrary& m_library;
    std::filesystem::path m_directory;
    std::filesystem::path m_file;
    std::string m_tempPrefix;
    bool m_open = false;
    int m_lastError = 0;
    std::filesystem::path m_lastErrorPath;
    ossl::PkeyPtr m_storedKey;
    ossl::PkeyPtr m_exchangeKey;
};

}  // namespace vornique
