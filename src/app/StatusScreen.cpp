/*
 * Renders the one-screen text of --status from a Prometheus-style exposition page. ParseSamples
 * turns the page into a map from the full sample key (name plus labels) to its value. Value reads
 * a gauge from that map, returning -1 when it is absent, and Whole prints a missing value as "?".
 * RenderStatusScreen then writes one aligned line per subject through Line, and sets Ready only
 * when the listener accepts and the readiness gauge is 1.
 */
#include "app/StatusScreen.h"

#include <cstdio>
#include <ctime>
#include <map>
#include <sstream>

namespace vornique {

namespace {

// Samples of the exposition text by name with labels ("name{a=\"b\"}").
using CSamples = std::map<std::string, double>;

// Each line that is not blank and not a comment is split at its last space: "vornique_queue_length
// 3" gives key "vornique_queue_length" and value 3. A value that does not parse skips the line,
// and a repeated key keeps the later value.
CSamples ParseSamples(const std::string& text) {
    CSamples samples;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        const auto space = line.rfind(' ');
        if (space == std::string::npos) continue;
        try {
            samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
        } catch (const std::exception&) {
        }
    }
    return samples;
}

// -1 when absent.
double Value(const CSamples& samples, const std::string& name) {
    const auto it = samples.find(name);
    return it == samples.end() ? -1 : it->second;
}

std::string Whole(double value) {
    // Negative stands for an absent sample and prints as "?". Other values are truncated, so 2.9
    // prints "2".
    return value < 0 ? "?" : std::to_string(static_cast<long long>(value));
}

// A label's value in "name{...}".
std::string Label(const std::string& key, const std::string& label) {
    const std::string start = label + "=\"";
    const auto at = key.find(start);
    if (at == std::string::npos) return {};
    const auto end = key.find('"', at + start.size());
    // For key x{result="approved"} and label "result" this gives "approved"; a missing closing
    // quote takes the rest of the key.
    return key.substr(at + start.size(), end == std::string::npos ? std::string::npos : end - at - start.size());
}

void Line(std::string& out, const char* name, const std::string& value) {
    char head[32];
    // Left-aligns the name in 16 columns, so that every value on the screen starts in the same
    // column.
    std::snprintf(head, sizeof head, "%-16s", name);
    out += head;
    out += value;
    out += '\n';
}

}  // namespace

CStatusScreen RenderStatusScreen(const std::string& metricsText, std::int64_t nowMs) {
    const CSamples s = ParseSamples(metricsText);
    CStatusScreen screen;
    std::string version;
    for (const auto& [key, value] : s) {
        // When several build-info series are present, the one last in map key order supplies the
        // version.
        if (key.rfind("vornique_build_info{", 0) == 0) version = Label(key, "version");
    }
    const bool accepting = Value(s, "vornique_listener_accepting") == 1;
    // An absent gauge reads as -1, so a page without these samples counts as neither accepting nor
    // ready.
    screen.Ready = accepting && Value(s, "vornique_ready") == 1;
    std::string& out = screen.Text;
    out += "Vornique " + (version.empty() ? std::string("(version unknown)") : version) + ": " +
           (!accepting ? "NOT SERVING (the client listener does not accept)"
            : screen.Ready ? "serving, ready"
                           : "serving, NOT READY (see /health)") +
           "\n";
    Line(out, "Lanes", Whole(Value(s, "vornique_connected_clients")) + " connected");
    Line(out, "Queue", Whole(Value(s, "vornique_queue_length")) + " requests");

    const double state = Value(s, "vornique_host_link_state");
    std::string host = state == 1 ? "connected" : state == 2 ? "FAILING (its last send or connect failed)" : "not yet connected";
    const double held = Value(s, "vornique_host_request_outstanding_seconds");
    // A waiting request is only added to the host line while the gauge is above zero.
    if (held > 0) {
        char text[64];
        std::snprintf(text, sizeof text, "; a request waiting %.1f s", held);
        host += text;
    }
    Line(out, "Host link", host);
    const double lastAnswer = Value(s, "vornique_host_last_answer_timestamp_seconds");
    if (lastAnswer > 0) {
        const std::time_t when = static_cast<std::time_t>(lastAnswer);
        std::tm local{};
        localtime_r(&when, &local);
        char text[96];
        std::strftime(text, sizeof text, "%m/%d/%Y %H:%M:%S", &local);
        // Seconds since the last answer. With nowMs 1000000 and lastAnswer 990 this is 10; a clock
        // behind the server's is clamped to 0.
        const long long ago = static_cast<long long>(static_cast<double>(nowMs) / 1000.0 - lastAnswer);
        Line(out, "Last answer", std::string(text) + " (" + std::to_string(ago < 0 ? 0 : ago) + " s ago)");
    } else {
        Line(out, "Last answer", "none yet");
    }
    Line(out, "Time-outs", Whole(Value(s, "vornique_host_timeouts_last_hour")) + " in the last hour, " +
                               Whole(Value(s, "vornique_host_timeouts_in_a_row")) + " in a row");

    double approved = 0;
    double declined = 0;
    std::string codes;
    for (const auto& [key, value] : s) {
        if (key.rfind("vornique_host_answers_total{", 0) != 0) continue;
        // Only the "approved" result counts as approved. Every other series adds to declined and
        // is listed with its response code, e.g. "05: 2".
        if (Label(key, "result") == "approved") {
            approved += value;
        } else {
            declined += value;
            codes += (codes.empty() ? "" : ", ") + Label(key, "response_code") + ": " + Whole(value);
        }
    }
    Line(out, "Host answers", Whole(approved) + " approved, " + Whole(declined) + " declined" +
                                  (codes.empty() ? "" : " (" + codes + ")"));

    // The rows-in-doubt gauge is there only while a journal is kept.
    const double inDoubt = Value(s, "vornique_journal_rows_in_doubt");
    const double journal = Value(s, "vornique_journal_available");
    // The rows-in-doubt gauge decides whether a journal is kept; the availability gauge only tells
    // which of the kept states holds.
    Line(out, "Journal", inDoubt < 0 ? "none kept" : journal == 1 ? "available" : "UNAVAILABLE: requests are not recorded");
    Line(out, "Rows in doubt", inDoubt < 0 ? "-" : Whole(inDoubt));
    Line(out, "Audit log", std::string(Value(s, "vornique_log_failing") == 1 ? "FAILING" : "writing") + ", " +
                               Whole(Value(s, "vornique_log_entries_lost_total")) + " entries lost");
    Line(out, "Reloads", Whole(Value(s, "vornique_reloads_total")));
    const double fds = Value(s, "process_open_fds");
    const double maxFds = Value(s, "process_max_fds");
    const double resident = Value(s, "process_resident_memory_bytes");
    char memory[48];
    std::snprintf(memory, sizeof memory, "%.1f MiB resident", resident / (1024.0 * 1024.0));
    // The descriptor limit is shown only when positive, and an absent resident size shows "memory
    // unknown" instead of a negative MiB figure.
    Line(out, "Process", Whole(fds) + " descriptors open" + (maxFds > 0 ? " of " + Whole(maxFds) : "") + ", " +
                             (resident < 0 ? "memory unknown" : memory));
    return screen;
}

}  // namespace vornique
