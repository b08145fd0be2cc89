#include "stats/MetricsText.h"

#include <cstdio>

namespace vornique::stats {

namespace {

void Header(std::string& out, const char* name, const char* type, const char* help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

void Sample(std::string& out, const char* name, std::int64_t value, const std::string& labels = {}) {
    out += name;
    if (!labels.empty()) {
        out += '{';
        out += labels;
        out += '}';
    }
    out += ' ';
    out += std::to_string(value);
    out += '\n';
}

void Single(std::string& out, const char* name, const char* type, const char* help, std::int64_t value) {
    Header(out, name, type, help);
    Sample(out, name, value);
}

// Label values: backslash, double quote and line feed escaped.
std::string Escaped(const std::string& value) {
    std::string out;
    for (const char c : value) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

std::int64_t Load(const std::atomic<std::uint64_t>& value) {
    return static_cast<std::int64_t>(value.load(std::memory_order_relaxed));
}

}  // namespace

std::string RenderMetrics(const CCounters& c, const CMetricsInputs& inputs) {
    std::string out;
    out.reserve(4096);

    Header(out, "vornique_requests_total", "counter", "Final replies to clients by TranCode and return code.");
    c.Requests.ForEach([&](std::int32_t tran, std::int32_t code, std::uint64_t count) {
        const std::string name = inputs.TranCodeName ? inputs.TranCodeName(tran) : std::to_string(tran);
        Sample(out, "vornique_requests_total", static_cast<std::int64_t>(count),
               "trancode=\"" + Escaped(name) + "\",return_code=\"" + std::to_string(code) + "\"");
    });
    Single(out, "vornique_acknowledgements_total", "counter", "Requests acknowledged as queued.",
           Load(c.Acknowledgements));
    Single(out, "vornique_cancel_markers_total", "counter", "Cancel markers received from clients.",
           Load(c.CancelMarkers));
    Single(out, "vornique_host_timeouts_total", "counter", "Requests the host did not answer in time.",
           Load(c.TimeOuts));
    Single(out, "vornique_host_late_answers_total", "counter", "Host answers for requests already timed out.",
           Load(c.LateAnswers));
    Single(out, "vornique_host_unmatched_answers_total", "counter", "Host answers that matched no request.",
           Load(c.UnmatchedAnswers));
    Single(out, "vornique_withdrawn_requests_total", "counter", "Queued requests withdrawn before reaching the host.",
           Load(c.Withdrawn));
    Single(out, "vornique_refused_connections_total", "counter", "Connections closed because of the allowed list.",
           Load(c.RefusedConnections));
    Single(out, "vornique_log_write_failures_total", "counter", "Times the audit log could not be written.",
           Load(c.LogWriteFailures));
    Single(out, "vornique_log_entries_lost_total", "counter", "Audit log entries that could not be written.",
           Load(c.LogEntriesLost));

    Header(out, "vornique_host_round_trip_seconds", "histogram", "Time from a send to the host to its answer.");
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < CLatencyHistogram::UpperBoundsMs.size(); ++i) {
        cumulative += c.HostRoundTrip.Bucket(i);
        char le[32];
        std::snprintf(le, sizeof le, "le=\"%g\"", CLatencyHistogram::UpperBoundsMs[i] / 1000.0);
        Sample(out, "vornique_host_round_trip_seconds_bucket", static_cast<std::int64_t>(cumulative), le);
    }
    const std::uint64_t count = c.HostRoundTrip.Count();
    Sample(out, "vornique_host_round_trip_seconds_bucket", static_cast<std::int64_t>(count), "le=\"+Inf\"");
    char sum[48];
    std::snprintf(sum, sizeof sum, "vornique_host_round_trip_seconds_sum %.3f\n", c.HostRoundTrip.SumMs() / 1000.0);
    out += sum;
    Sample(out, "vornique_host_round_trip_seconds_count", static_cast<std::int64_t>(count));

    Single(out, "vornique_connected_clients", "gauge", "Client connections open now.",
           c.ConnectedClients.load(std::memory_order_relaxed));
    Single(out, "vornique_queue_length", "gauge", "Entries in the pending-request table.", inputs.QueueLength);
    Single(out, "vornique_host_link_state", "gauge", "0 not yet connected, 1 connected, 2 failing.",
           c.HostState.load(std::memory_order_relaxed));
    Single(out, "vornique_listener_accepting", "gauge", "1 while the client listener accepts connections.",
           c.Accepting.load(std::memory_order_relaxed) ? 1 : 0);
    Single(out, "vornique_host_simulated", "gauge", "1 while the loaded host library is the simulated host's stand-in.",
           c.HostSimulated.load(std::memory_order_relaxed) ? 1 : 0);
    const std::int64_t inDoubt = c.JournalRowsInDoubt.load(std::memory_order_relaxed);
    if (inDoubt >= 0) {
        Single(out, "vornique_journal_rows_in_doubt", "gauge", "Journal rows whose outcome is not known.", inDoubt);
    }
    Single(out, "vornique_journal_available", "gauge",
           "1 while the transaction journal records requests; 0 while it cannot be written or none is kept.",
           c.JournalAvailable.load(std::memory_order_relaxed) ? 1 : 0);
    Header(out, "vornique_build_info", "gauge", "Always 1; the version as a label.");
    Sample(out, "vornique_build_info", 1, "version=\"" + Escaped(inputs.Version) + "\"");
    return out;
}

}  // namespace vornique::stats
