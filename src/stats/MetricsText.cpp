/*
 * Renders the shared counters, plus figures the caller supplies, as a plain-text metrics page in
 * the Prometheus exposition format, and gathers those process figures from /proc and the resource
 * limits. Small helpers append a HELP and TYPE header, a sample line with optional labels, or
 * both. RenderMetrics walks each counter in a fixed order. ReadProcessFigures fills the inputs
 * that RenderMetrics later reads, so it runs first when those figures are wanted.
 */
#include "stats/MetricsText.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace vornique::stats {

namespace {

// Writes "# HELP name help" and then "# TYPE name type", each ending in a line feed. The help text
// is copied unescaped, so it must not hold a line feed.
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

// Writes one line of the form name{labels} value. The labels arrive already formatted as
// key="value" pairs, and an empty string drops the braces.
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
        // A backslash or quote gets a backslash before it, and a line feed becomes the two
        // characters \n instead.
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

// Casts the unsigned count to the signed type that Sample takes.
std::int64_t Load(const std::atomic<std::uint64_t>& value) {
    return static_cast<std::int64_t>(value.load(std::memory_order_relaxed));
}

}  // namespace

std::string RenderMetrics(const CCounters& c, const CMetricsInputs& inputs) {
    std::string out;
    // This is only a starting size; the string still grows past it.
    out.reserve(4096);

    Header(out, "vornique_requests_total", "counter", "Final replies to clients by TranCode and return code.");
    // Writes one sample per pair counted so far. The header is written even when no pair has been
    // counted.
    c.Requests.ForEach([&](std::int32_t tran, std::int32_t code, std::uint64_t count) {
        // Without a name lookup, the id appears as its number.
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
    Single(out, "vornique_reloads_total", "counter", "Reloads of the merchant parameters (SIGHUP).", Load(c.Reloads));
    Single(out, "vornique_accept_failures_total", "counter",
           "Times the client listener's accept thread ended on an error.", Load(c.AcceptFailures));
    Single(out, "vornique_accept_resource_outages_total", "counter",
           "Outages in which client connections could not be accepted for want of descriptors or memory.",
           Load(c.AcceptResourceOutages));

    Header(out, "vornique_host_answers_total", "counter",
           "Host answers that settled a request, by result and response code.");
    // Here the first half of each key is the approved flag: any non-zero value is approved and 0
    // is declined. The second half is the code that ResponseCodeText turns back into its two
    // characters.
    c.HostAnswers.ForEach([&](std::int32_t approved, std::int32_t code, std::uint64_t count) {
        Sample(out, "vornique_host_answers_total", static_cast<std::int64_t>(count),
               std::string("result=\"") + (approved != 0 ? "approved" : "declined") + "\",response_code=\"" +
                   Escaped(ResponseCodeText(code)) + "\"");
    });

    Header(out, "vornique_host_round_trip_seconds", "histogram", "Time from a send to the host to its answer.");
    std::uint64_t cumulative = 0;
    // The stored buckets are not cumulative, so they are summed here: buckets of 3, 5 and 2 print
    // as 3, 8 and 10.
    for (std::size_t i = 0; i < CLatencyHistogram::UpperBoundsMs.size(); ++i) {
        cumulative += c.HostRoundTrip.Bucket(i);
        char le[32];
        // The bounds become seconds via %g: 10 ms prints 0.01, 2500 prints 2.5 and 30000 prints
        // 30.
        std::snprintf(le, sizeof le, "le=\"%g\"", CLatencyHistogram::UpperBoundsMs[i] / 1000.0);
        Sample(out, "vornique_host_round_trip_seconds_bucket", static_cast<std::int64_t>(cumulative), le);
    }
    // The +Inf bucket uses the total count, which also takes in answers above 30000 ms that no
    // bucket holds.
    const std::uint64_t count = c.HostRoundTrip.Count();
    Sample(out, "vornique_host_round_trip_seconds_bucket", static_cast<std::int64_t>(count), "le=\"+Inf\"");
    char sum[48];
    // Written by hand because the sum is fractional seconds with three decimals, while Sample
    // prints integers.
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
    // The hour's count is taken relative to the render time the caller passes in NowMs.
    Single(out, "vornique_host_timeouts_last_hour", "gauge", "Requests the host did not answer in time, last hour.",
           static_cast<std::int64_t>(c.TimeOutsLastHour.Count(inputs.NowMs)));
    Single(out, "vornique_host_timeouts_in_a_row", "gauge", "Time-outs since the last answer that settled a request.",
           Load(c.TimeOutsInARow));
    const std::int64_t outstandingSince = c.HostOutstandingSinceMs.load(std::memory_order_relaxed);
    Header(out, "vornique_host_request_outstanding_seconds", "gauge",
           "How long the request at the host has waited for its answer; 0 when none.");
    char held[96];
    // Prints 0 when nothing is outstanding. Otherwise it prints the age in seconds, clamped at 0
    // should the stamp lie after NowMs.
    std::snprintf(held, sizeof held, "vornique_host_request_outstanding_seconds %.3f\n",
                  outstandingSince == 0 ? 0.0
                                        : static_cast<double>(std::max<std::int64_t>(inputs.NowMs - outstandingSince, 0)) /
                                              1000.0);
    out += held;
    Header(out, "vornique_host_last_answer_timestamp_seconds", "gauge",
           "Unix time of the host's last answer; 0 before the first.");
    char lastAnswer[96];
    // Converts wall-clock milliseconds to seconds. A stored 0 before the first answer prints
    // 0.000.
    std::snprintf(lastAnswer, sizeof lastAnswer, "vornique_host_last_answer_timestamp_seconds %.3f\n",
                  static_cast<double>(c.LastHostAnswerWallMs.load(std::memory_order_relaxed)) / 1000.0);
    out += lastAnswer;
    Single(out, "vornique_log_failing", "gauge", "1 while the audit log cannot be written.",
           c.LogFailing.load(std::memory_order_relaxed) ? 1 : 0);
    // Left out unless the caller judged readiness and changed Ready from its default of -1.
    if (inputs.Ready >= 0) {
        Single(out, "vornique_ready", "gauge", "1 while /health finds the gateway ready to serve transactions.",
               inputs.Ready);
    }
    const std::int64_t inDoubt = c.JournalRowsInDoubt.load(std::memory_order_relaxed);
    // Left out while no journal is kept (-1), but journal_available below is always written.
    if (inDoubt >= 0) {
        Single(out, "vornique_journal_rows_in_doubt", "gauge", "Journal rows whose outcome is not known.", inDoubt);
    }
    Single(out, "vornique_journal_available", "gauge",
           "1 while the transaction journal records requests; 0 while it cannot be written or none is kept.",
           c.JournalAvailable.load(std::memory_order_relaxed) ? 1 : 0);
    // Each process figure left at -1, whether by default or because it could not be read, drops
    // its metric.
    if (inputs.OpenFds >= 0) {
        Single(out, "process_open_fds", "gauge", "Number of open file descriptors.", inputs.OpenFds);
    }
    if (inputs.MaxFds >= 0) {
        Single(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.", inputs.MaxFds);
    }
    if (inputs.ResidentBytes >= 0) {
        Single(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", inputs.ResidentBytes);
    }
    Header(out, "vornique_build_info", "gauge", "Always 1; the version as a label.");
    // The version is escaped as a label value, since it comes from the caller.
    Sample(out, "vornique_build_info", 1, "version=\"" + Escaped(inputs.Version) + "\"");
    return out;
}

void ReadProcessFigures(CMetricsInputs& inputs) {
    std::error_code ec;
    std::int64_t open = 0;
    // Counts the entries, stopping on the first error. An error in ec then makes the figure -1
    // rather than a partial count.
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++open;
    // The iterator's own descriptor is one of those counted.
    inputs.OpenFds = ec ? -1 : std::max<std::int64_t>(open - 1, 0);
    rlimit limit{};
    // Only the soft limit is reported. An unlimited limit gives -1, as does a failed call.
    inputs.MaxFds = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                        ? static_cast<std::int64_t>(limit.rlim_cur)
                        : -1;
    std::ifstream statm("/proc/self/statm");
    long long size = 0;
    long long resident = 0;
    // The second field of statm is resident pages; for example, 2500 pages of 4096 bytes give
    // 10240000 bytes. A failed read gives -1.
    inputs.ResidentBytes = statm >> size >> resident ? resident * ::sysconf(_SC_PAGESIZE) : -1;
}

}  // namespace vornique::stats
