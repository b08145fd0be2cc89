#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vede/sim/CFaultPlan.h"

namespace vornique::vede::test {

// A seed whose first draws under these shares are exactly `wanted`, so a test
// can tell which request meets which fault without relying on chance.
inline std::uint64_t SeedFor(const std::string& shares, const std::vector<EFault>& wanted) {
    for (std::uint64_t seed = 1; seed < 100000; ++seed) {
        CFaultPlan plan;
        std::string error;
        if (!ParseFaultPlan(shares + ",seed=" + std::to_string(seed), plan, error)) break;
        CFaultDice dice(plan);
        bool match = true;
        for (EFault fault : wanted) match = match && dice.Draw() == fault;
        if (match) return seed;
    }
    ADD_FAILURE() << "no seed found for " << shares;
    return 0;
}

}  // namespace vornique::vede::test
