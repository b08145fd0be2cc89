#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "vede/sim/CLedger.h"
#include "vede/sim/HostAnswer.h"
#include "vede/sim/HostRequest.h"

namespace vornique::vede {

// Largest amount of one request and largest card balance, in cents.
inline constexpr std::int64_t MaxAmountCents = 99'999'999;
inline constexpr std::int64_t MaxBalanceCents = 999'999'999;

// The simulated card host: answers one request text at a time from its ledger.
// Thread-safe; requests are applied one after the other.
class CSimHost {
public:
    using Clock = std::function<std::tm()>;

    explicit CSimHost(CLedger& ledger, Clock clock = {});

    // The answer text, or empty when the request carries no sequence number
    // to answer with (such requests are dropped).
    [[nodiscard]] std::optional<std::string> Answer(std::string_view request);

    // A decline of the request with this code and text that changes nothing;
    // field 4 carries the card's balance when the host knows the card. Empty
    // as Answer is for a request without a sequence number.
    [[nodiscard]] std::optional<std::string> Decline(std::string_view request, std::string_view code,
                                                     std::string_view text);

private:
    struct COutcome {
        std::string_view Code;
        std::string_view Text;
        std::optional<std::int64_t> Balance;
    };

    [[nodiscard]] bool Apply(const CHostRequest& request, std::int64_t amount, const std::string& at,
                             COutcome& outcome, std::string& refNo, std::string& authCode);
    [[nodiscard]] std::string NewAuthCode();

    std::mutex m_mutex;
    CLedger& m_ledger;
    Clock m_clock;
    std::mt19937_64 m_random;
};

}  // namespace vornique::vede
