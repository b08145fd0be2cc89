#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace vornique::vede {

enum class EFault {
    None,
    Refuse,      // the send is refused; the ledger never sees the request
    Drop,        // applied, but no answer comes back
    Short,       // applied; the answer is shorter than 26 characters
    Unmatched,   // applied; the answer's tag names no request
    Disconnect,  // applied; the connection is lost instead of answering
    Duplicate,   // applied; the answer comes twice
    WrongTag,    // applied; the answer carries the next request's tag
};

// Faults switched on for tests and demonstrations. The shares are chances per
// request, drawn once in the order above, so together they must not exceed 1.
struct CFaultPlan {
    std::chrono::milliseconds Delay{0};  // before every answer
    double Refuse = 0;
    double Drop = 0;
    double Short = 0;
    double Unmatched = 0;
    double Disconnect = 0;
    double Duplicate = 0;
    double WrongTag = 0;
    // No answers for StallFor at the start of every StallEvery (a host that
    // hangs now and then); both zero: never.
    std::chrono::milliseconds StallFor{0};
    std::chrono::seconds StallEvery{0};
    // The acknowledgement of every request waits this long (over TCP).
    std::chrono::milliseconds AckDelay{0};
    std::optional<std::uint64_t> Seed;

    [[nodiscard]] bool Validate(std::string& error) const;
    // How long an answer due at `sinceStart` (of the host's run) must still
    // wait for the stall it falls into; zero outside a stall.
    [[nodiscard]] std::chrono::milliseconds StallLeft(std::chrono::milliseconds sinceStart) const;
};

inline constexpr std::chrono::milliseconds MaxFaultDelay{600'000};

// "delay=20,drop=0.05,short=0.01,refuse=0.01,unmatched=0.01,disconnect=0.01,
// dup=0.01,wrongtag=0.01,stall=1500/60,ackdelay=0,seed=7";
// every item optional, an empty text switches everything off.
[[nodiscard]] bool ParseFaultPlan(std::string_view text, CFaultPlan& plan, std::string& error);

// Draws the fault of each request. Thread-safe.
class CFaultDice {
public:
    explicit CFaultDice(const CFaultPlan& plan);
    [[nodiscard]] EFault Draw();

private:
    std::mutex m_mutex;
    CFaultPlan m_plan;
    std::mt19937_64 m_random;
};

}  // namespace vornique::vede
