/*
 * Turns the per-client counts into one run result and writes it out. Merge is called for each
 * client, adding its counts to a CLoadResult and appending its latencies to shared ack and final
 * vectors. Summarise then reduces each vector to count, p50, p90, p99 and max. Failed decides
 * whether the run failed, and PrintSummary and WriteJson present the same result as a text table
 * or as a JSON file.
 */
#include "client/LoadReport.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <ostream>
#include <string>

namespace vornique::client {

namespace {

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace

// values is sorted in place, so the caller's order is lost. With no samples only Count is set, to
// 0, and the other fields stay as constructed.
CLatencySummary Summarise(std::vector<double>& values) {
    CLatencySummary s;
    s.Count = values.size();
    if (values.empty()) return s;
    std::sort(values.begin(), values.end());
    // Nearest rank: the smallest value with at least p of the samples at or below it.
    const auto rank = [&values](double p) {
        const auto n = static_cast<double>(values.size());
        // For 4 samples, p50 gives ceil(2)=2, index 1, the second smallest, and p99 gives
        // ceil(3.96)=4, index 3, the largest. The min keeps a rank rounded past n inside the
        // vector.
        auto index = static_cast<std::size_t>(std::ceil(p * n));
        index = index == 0 ? 0 : index - 1;
        return values[std::min(index, values.size() - 1)];
    };
    s.P50 = rank(0.50);
    s.P90 = rank(0.90);
    s.P99 = rank(0.99);
    s.Max = values.back();
    return s;
}

// Map entries for codes and kinds are created on first use and then summed, so a kind seen by only
// some clients still appears. FirstProblem keeps the first non-empty text in the order the clients
// are merged.
void Merge(CLoadResult& result, CClientStats& s, std::vector<double>& ack, std::vector<double>& final) {
    ack.insert(ack.end(), s.Ack.begin(), s.Ack.end());
    final.insert(final.end(), s.Final.begin(), s.Final.end());
    for (int i = 0; i < OutcomeCount; ++i) result.Outcomes[i] += s.Outcomes[i];
    for (const auto& [code, n] : s.RefusedCodes) result.RefusedCodes[code] += n;
    for (const auto& [code, n] : s.ErrorCodes) result.ErrorCodes[code] += n;
    for (const auto& [name, counts] : s.ByKind) {
        CKindCounts& into = result.ByKind[name];
        into.Sent += counts.Sent;
        for (int i = 0; i < OutcomeCount; ++i) into.Outcomes[i] += counts.Outcomes[i];
    }
    result.Requests += s.Requests;
    result.FinalReplies += s.FinalReplies;
    result.SetupRequests += s.SetupRequests;
    result.SetupFailures += s.SetupFailures;
    result.ConnectFailures += s.ConnectFailures;
    result.Reconnects += s.Reconnects;
    result.StrayFrames += s.StrayFrames;
    result.LateStarts += s.LateStarts;
    if (s.LoggedIn) ++result.ClientsLoggedIn;
    if (result.FirstProblem.empty()) result.FirstProblem = s.FirstProblem;
}

// Counts the same three outcomes as IsFailure. The run also fails on any connect or setup failure,
// on any stray frame, or when fewer clients logged in than were asked for.
bool CLoadResult::Failed() const {
    const auto failures = Outcomes[static_cast<int>(EOutcome::ConnectionError)] +
                          Outcomes[static_cast<int>(EOutcome::NoFinalReply)] +
                          Outcomes[static_cast<int>(EOutcome::BadReply)];
    return failures > 0 || ConnectFailures > 0 || SetupFailures > 0 || StrayFrames > 0 || ClientsLoggedIn < Clients;
}

void CLoadRunner::PrintSummary(const CLoadResult& r, std::ostream& out) {
    // The format flags are saved and put back at the end, because fixed, left and right change the
    // caller's stream.
    const auto flags = out.flags();
    out << std::fixed << std::setprecision(1);
    out << "clients " << r.ClientsLoggedIn << " of " << r.Clients << " logged in; " << r.Requests << " requests in "
        << std::setprecision(2) << r.Seconds << " s; " << std::setprecision(1) << r.Throughput << " final replies/s"
        << (r.TargetRate > 0 ? " (target " + std::to_string(static_cast<long long>(r.TargetRate)) + "/s)" : " (closed loop)")
        << "\n";
    out << std::setprecision(3);
    out << "latency ms            count       p50       p90       p99       max\n";
    const auto row = [&out](const char* name, const CLatencySummary& s) {
        out << std::left << std::setw(18) << name << std::right << std::setw(9) << s.Count << std::setw(10) << s.P50
            << std::setw(10) << s.P90 << std::setw(10) << s.P99 << std::setw(10) << s.Max << "\n";
    };
    row("acknowledgement", r.Ack);
    row("final reply", r.Final);
    out << "outcomes:";
    // Lists every outcome, zeros included.
    for (int i = 0; i < OutcomeCount; ++i) out << " " << OutcomeName(static_cast<EOutcome>(i)) << " " << r.Outcomes[i] << (i + 1 < OutcomeCount ? "," : "");
    out << "\n";
    if (!r.RefusedCodes.empty()) {
        out << "refused by code:";
        for (const auto& [code, n] : r.RefusedCodes) out << " " << code << " " << n;
        out << "\n";
    }
    if (!r.ErrorCodes.empty()) {
        out << "other errors by code:";
        for (const auto& [code, n] : r.ErrorCodes) out << " " << code << " " << n;
        out << "\n";
    }
    for (const auto& [name, counts] : r.ByKind) {
        out << "  " << std::left << std::setw(14) << name << std::right << std::setw(8) << counts.Sent;
        // Per-kind rows show only outcomes that occurred.
        for (int i = 0; i < OutcomeCount; ++i)
            if (counts.Outcomes[i] > 0) out << "  " << OutcomeName(static_cast<EOutcome>(i)) << " " << counts.Outcomes[i];
        out << "\n";
    }
    out << "setup requests " << r.SetupRequests << " (failed " << r.SetupFailures << "), connect failures "
        << r.ConnectFailures << ", reconnects " << r.Reconnects << ", stray frames " << r.StrayFrames;
    // Late starts are printed only when there is a target rate.
    if (r.TargetRate > 0) out << ", late starts " << r.LateStarts;
    out << "\n";
    // Points at the counts when no client recorded a problem text.
    if (r.Failed()) out << "FAILED: " << (r.FirstProblem.empty() ? "see the counts above" : r.FirstProblem) << "\n";
    out.flags(flags);
}

bool CLoadRunner::WriteJson(const CLoadResult& r, const std::string& path, std::string& error) {
    std::ofstream out(path, std::ios::out | std::ios::trunc);
    if (!out) {
        error = "cannot write " + path;
        return false;
    }
    // Without fixed this means six significant digits, so very large or small values may come out
    // in exponent form, which JSON accepts.
    out << std::setprecision(6);
    const auto latency = [&out](const CLatencySummary& s) {
        out << "{\"count\": " << s.Count << ", \"p50\": " << s.P50 << ", \"p90\": " << s.P90 << ", \"p99\": " << s.P99
            << ", \"max\": " << s.Max << "}";
    };
    const auto outcomes = [&out](const std::uint64_t (&counts)[OutcomeCount]) {
        out << "{";
        // Keys are the outcome names, in enumeration order.
        for (int i = 0; i < OutcomeCount; ++i) out << (i ? ", " : "") << JsonString(OutcomeName(static_cast<EOutcome>(i))) << ": " << counts[i];
        out << "}";
    };
    const auto codes = [&out](const std::map<std::string, std::uint64_t>& m) {
        out << "{";
        bool first = true;
        for (const auto& [code, n] : m) {
            out << (first ? "" : ", ") << JsonString(code) << ": " << n;
            first = false;
        }
        out << "}";
    };
    out << "{\n";
    out << "  \"clients\": " << r.Clients << ",\n";
    out << "  \"clients_logged_in\": " << r.ClientsLoggedIn << ",\n";
    out << "  \"requests\": " << r.Requests << ",\n";
    out << "  \"final_replies\": " << r.FinalReplies << ",\n";
    out << "  \"seconds\": " << r.Seconds << ",\n";
    out << "  \"window_start_ns\": " << r.WindowStartNs << ",\n";
    out << "  \"window_end_ns\": " << r.WindowEndNs << ",\n";
    out << "  \"throughput_per_s\": " << r.Throughput << ",\n";
    out << "  \"target_rate\": " << r.TargetRate << ",\n";
    out << "  \"late_starts\": " << r.LateStarts << ",\n";
    out << "  \"ack_ms\": ";
    latency(r.Ack);
    out << ",\n  \"final_ms\": ";
    latency(r.Final);
    out << ",\n  \"outcomes\": ";
    outcomes(r.Outcomes);
    out << ",\n  \"refused_codes\": ";
    codes(r.RefusedCodes);
    out << ",\n  \"error_codes\": ";
    codes(r.ErrorCodes);
    // Kinds follow map order. With no kinds this writes an empty object.
    out << ",\n  \"by_kind\": {";
    bool first = true;
    for (const auto& [name, counts] : r.ByKind) {
        out << (first ? "\n" : ",\n") << "    " << JsonString(name) << ": {\"sent\": " << counts.Sent
            << ", \"outcomes\": ";
        outcomes(counts.Outcomes);
        out << "}";
        first = false;
    }
    out << "\n  },\n";
    out << "  \"setup_requests\": " << r.SetupRequests << ",\n";
    out << "  \"setup_failures\": " << r.SetupFailures << ",\n";
    out << "  \"connect_failures\": " << r.ConnectFailures << ",\n";
    out << "  \"reconnects\": " << r.Reconnects << ",\n";
    out << "  \"stray_frames\": " << r.StrayFrames << ",\n";
    out << "  \"failed\": " << (r.Failed() ? "true" : "false") << ",\n";
    out << "  \"first_problem\": " << JsonString(r.FirstProblem) << "\n";
    out << "}\n";
    // Flushing first lets the check below catch a failed write, not only a failed open.
    out.flush();
    if (!out) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

}  // namespace vornique::client
