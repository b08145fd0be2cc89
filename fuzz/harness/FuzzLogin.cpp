// The login answer: CheckLoginAnswer, the check ReadLogin runs on the text
// before the answer's ETX.

#include <string>

#include "FuzzHarness.h"
#include "FuzzSupport.h"
#include "client/CClientHandler.h"
#include "config/CMerchantParamStore.h"
#include "platform/ControlChars.h"

namespace vornique::fuzz {

// Input: one byte of parameter choices (bit 0: password required; bits 1-4:
// length of the password that follows, at most 12), the password, then the
// answer. The challenge block is fixed (LoginBlock).
int FuzzLoginAnswer(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t choices = data[0];
    std::size_t at = 1;
    const std::size_t wanted = ((choices >> 1) & 0x0F) % 13;
    const std::size_t passwordLength = std::min(wanted, size - at);
    const std::string password = ToText(data + at, passwordLength);
    at += passwordLength;
    const std::string answer = ToText(data + at, size - at);

    CMerchantParamSet params;
    FUZZ_EXPECT(params.SetValue(ParamUsePassword, (choices & 1) != 0 ? "Y" : "N"));
    (void)params.SetValue(ParamPassword, password);  // a refused password leaves the empty default
    const bool passwordRequired = params.GetValue(ParamUsePassword) == "Y";
    const std::string required = params.GetValue(ParamPassword);

    const CLoginBlock& block = LoginBlock();
    std::string clientChallenge = "unset";
    const int result = CheckLoginAnswer(answer, block.Encrypted, params, clientChallenge);

    FUZZ_EXPECT(result == LoginAccepted || result == LoginBadPassword || result == LoginBadChallenge ||
                result == LoginNoClientChallenge);
    const std::size_t rs = answer.find(RS);
    const std::size_t us = rs == std::string::npos ? std::string::npos : answer.find(US, rs + 1);
    if (result != LoginBadChallenge) {
        // Sixteen bytes in hex stand between the first RS and the US after it.
        FUZZ_EXPECT(us != std::string::npos && us - rs - 1 == 32);
    }
    if (result == LoginBadPassword) FUZZ_EXPECT(passwordRequired);
    if (passwordRequired && (result == LoginAccepted || result == LoginNoClientChallenge)) {
        FUZZ_EXPECT(answer.size() >= required.size() + 1);
        FUZZ_EXPECT(answer.compare(answer.size() - required.size(), required.size(), required) == 0);
    }
    const std::size_t dc1 = answer.find(DC1);
    const std::size_t dc2 = dc1 == std::string::npos ? std::string::npos : answer.find(DC2, dc1 + 1);
    if (result == LoginAccepted) {
        FUZZ_EXPECT(dc2 != std::string::npos && clientChallenge == answer.substr(dc1 + 1, dc2 - dc1 - 1));
    }
    if (result == LoginNoClientChallenge) FUZZ_EXPECT(dc2 == std::string::npos && clientChallenge == "unset");
    return 0;
}

}  // namespace vornique::fuzz
