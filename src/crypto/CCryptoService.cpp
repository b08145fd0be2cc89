#include "crypto/CCryptoService.h"

namespace vornique {

CCryptoService& CCryptoService::Instance() {
    static CCryptoService service;
    return service;
}

bool CCryptoService::Start() { return false; }
bool CCryptoService::Stop() { return true; }
bool CCryptoService::GenerateRandom(std::size_t, std::uint8_t*) { return false; }
bool CCryptoService::EncryptChallenge(std::uint8_t*, std::size_t&, std::size_t) { return false; }
std::string CCryptoService::PublicKeyField() { return {}; }
bool CCryptoService::DecryptRequest(const std::string&, const std::string&, std::string&) { return false; }
bool CCryptoService::EncryptReply(const std::string&, const std::string&, std::string&) { return false; }

}  // namespace vornique
