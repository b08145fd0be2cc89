#pragma once

#include <vector>

#include "client/LoadShared.h"

namespace vornique::client {

// Adds one client's counts to the result and its latencies to ack and final.
void Merge(CLoadResult& result, CClientStats& s, std::vector<double>& ack, std::vector<double>& final);
// Nearest-rank percentiles; sorts values.
CLatencySummary Summarise(std::vector<double>& values);

}  // namespace vornique::client
