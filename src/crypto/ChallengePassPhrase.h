#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "crypto/CCryptoLibrary.h"

namespace vornique {

inline constexpr std::size_t ChallengeKeyBytes = 16;
using ChallengeKey = std::array<std::uint8_t, ChallengeKeyBytes>;

// Assembles the challenge pass phrase shared with the clients; the caller
// wipes it (OPENSSL_cleanse) once used, so it never stays whole in memory.
void BuildChallengePassPhrase(std::vector<std::uint8_t>& phrase);

// Test seam: while an object of this class lives, the pass phrase is the
// given demonstration phrase instead of the built-in one (the crypto service
// takes it at its next Start). It lets a worked login be printed without
// giving away the real challenge key. Objects nest; the last one wins.
class CDemonstrationPassPhrase {
public:
    explicit CDemonstrationPassPhrase(const std::string& phrase);
    ~CDemonstrationPassPhrase();
    CDemonstrationPassPhrase(const CDemonstrationPassPhrase&) = delete;
    CDemonstrationPassPhrase& operator=(const CDemonstrationPassPhrase&) = delete;

private:
    std::vector<std::uint8_t> m_previous;
    bool m_hadPrevious = false;
};

// The RC4-128 challenge key: the MD5 digest of the pass phrase, as the
// provider's key derivation gives it for a 128-bit RC4 key.
[[nodiscard]] bool DeriveChallengeKey(const CCryptoLibrary& library, ChallengeKey& key);

}  // namespace vornique
