#include "client/ClientCrypto.h"

namespace vornique::client {

struct CClientCrypto::Impl {};

CClientCrypto::CClientCrypto() : m_impl(std::make_unique<Impl>()) {}
CClientCrypto::~CClientCrypto() = default;

bool CClientCrypto::AnswerChallenge(std::string_view, std::string&) const { return false; }
bool CClientCrypto::MakeChallenge(std::string&) { return false; }
bool CClientCrypto::CheckChallengeAnswer(std::string_view) const { return false; }
bool CClientCrypto::SetServerPublicKey(std::string_view) { return false; }
bool CClientCrypto::HasServerPublicKey() const { return false; }
bool CClientCrypto::NewRequestKey(CRequestKey&) const { return false; }
bool CClientCrypto::EncryptBody(const CRequestKey&, std::string_view, std::string&) const { return false; }
bool CClientCrypto::DecryptReply(const CRequestKey&, std::string_view, std::string&) const { return false; }
std::string CClientCrypto::BuildEnvelope(std::string_view, char, std::string_view, std::string_view) { return {}; }
bool CClientCrypto::BuildRequest(std::string_view, std::string_view, CRequestKey&, std::string&) const { return false; }

}  // namespace vornique::client
