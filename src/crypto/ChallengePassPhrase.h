#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "crypto/CCryptoLibrary.h"

namespace vornique {

inline constexpr std::size_t ChallengeKeyBytes = 16;
using ChallengeKey = std::array<std::uint8_t, ChallengeKeyBytes>;

// Assembles the challenge pass phrase shared with the clients; the caller
// wipes it (OPENSSL_cleanse) once used, so it never stays whole in memory.
void BuildChallengePassPhrase(std::vector<std::uint8_t>& phrase);

// The RC4-128 challenge key: the MD5 digest of the pass phrase, as the
// provider's key derivation gives it for a 128-bit RC4 key.
[[nodiscard]] bool DeriveChallengeKey(const CCryptoLibrary& library, ChallengeKey& key);

}  // namespace vornique
