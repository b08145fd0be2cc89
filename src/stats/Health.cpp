/*
 * Judges from the shared counters whether the gateway's threads are alive and whether it can
 * serve, and renders both verdicts as JSON. StallBound gives the age limit that StuckThreads and
 * Readiness compare heartbeat ages against. Readiness collects one reason per check and becomes
 * unready if any check fails. HealthJson and LivenessJson turn these results into response bodies.
 */
#include "stats/Health.h"

#include <algorithm>
#include <cstdio>

namespace vornique::stats {

namespace {

struct CWatchedThread {
    const char* Name;
    const CHeartbeat CCounters::*Beat;
};
// Pointers to members let this one table drive both StuckThreads and Readiness. Its order is the
// order of the names in their output.
constexpr CWatchedThread WatchedThreads[] = {
    {"ui", &CCounters::UiThread},
    {"host", &CCounters::HostThread},
    {"accept", &CCounters::AcceptThread},
    {"log", &CCounters::LogWriter},
};

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string Seconds(std::int64_t ms) {
    char text[32];
    // Keeps one decimal, so 1234 ms gives "1.2 s".
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000.0);
    return text;
}

}  // namespace

Ms StallBound(Ms watchdogPeriod) {
    const Ms beat = Timings().ProgressBeat;
    // With a 1000 ms beat, a 30000 ms period gives max(10000, 2000) = 10000 ms, and a 3000 ms
    // period gives 2000 ms. A period of zero or less means there is no watchdog.
    if (watchdogPeriod.count() > 0) return std::max(watchdogPeriod / 3, beat * 2);
    return beat * 20;
}

std::vector<std::string> StuckThreads(const CCounters& counters, std::int64_t nowMs, Ms bound) {
    std::vector<std::string> stuck;
    for (const auto& thread : WatchedThreads) {
        const CHeartbeat& beat = counters.*thread.Beat;
        // A stopped thread is never stuck. The comparison is strictly greater, so an age equal to
        // the bound still passes.
        if (beat.Active() && nowMs - beat.LastBeatMs() > bound.count()) stuck.emplace_back(thread.Name);
    }
    return stuck;
}

CHealthReport Readiness(const CCounters& c, std::int64_t nowMs, const CHealthLimits& limits) {
    CHealthReport report;
    const auto add = [&](std::string name, bool ok, std::string detail, std::int64_t value = -1) {
        report.Reasons.push_back(CHealthReason{std::move(name), ok, std::move(detail), value});
        // Ready starts true, and any failed reason clears it for good.
        if (!ok) report.Ready = false;
    };

    const bool accepting = c.Accepting.load(std::memory_order_relaxed);
    add("listener", accepting, accepting ? "accepting" : "client listener not accepting");

    for (const auto& thread : WatchedThreads) {
        const CHeartbeat& beat = c.*thread.Beat;
        if (!beat.Active()) {
            // A thread that is not running is reported but counts as fine.
            add(std::string("thread_") + thread.Name, true, "not running");
            continue;
        }
        const std::int64_t age = nowMs - beat.LastBeatMs();
        // This is the same comparison as StuckThreads, so with the same bound the two agree.
        const bool ok = age <= limits.StallBound.count();
        add(std::string("thread_") + thread.Name, ok,
            (ok ? "last beat " : "stuck: no beat for ") + Seconds(age) + (ok ? " ago" : ""), age);
    }

    const bool hostRunning = c.HostThread.Active();
    const int state = c.HostState.load(std::memory_order_relaxed);
    // A link that is not running fails whatever state it last stored.
    if (!hostRunning) {
        add("host_link", false, "host link not running");
    } else if (state == static_cast<int>(HostLinkState::Failing)) {
        add("host_link", false, "failing: its last send or connect failed");
    } else {
        add("host_link", true, state == static_cast<int>(HostLinkState::Connected) ? "connected" : "not yet connected");
    }

    const std::int64_t since = c.HostOutstandingSinceMs.load(std::memory_order_relaxed);
    if (since == 0) {
        add("host_request", true, "none outstanding");
    } else {
        // Clamped at 0 in case the stamp is newer than nowMs.
        const std::int64_t held = std::max<std::int64_t>(nowMs - since, 0);
        const bool ok = held <= limits.AnswerLimit.count();
        add("host_request", ok,
            "outstanding for " + Seconds(held) + (ok ? "" : ", past the answer limit of " + Seconds(limits.AnswerLimit.count())),
            held);
    }

    const std::int64_t lastAnswer = c.LastHostAnswerMs.load(std::memory_order_relaxed);
    if (lastAnswer == 0) {
        add("last_answer", true, "no answer yet");
    } else {
        const std::int64_t age = std::max<std::int64_t>(nowMs - lastAnswer, 0);
        // Informative only: always ok.
        add("last_answer", true, Seconds(age) + " ago", age);
    }

    const std::uint64_t inARow = c.TimeOutsInARow.load(std::memory_order_relaxed);
    // With the limit of 2, two time-outs in a row pass and a third fails.
    add("timeouts_in_a_row", inARow <= TimeOutsInARowLimit,
        std::to_string(inARow) + (inARow <= TimeOutsInARowLimit ? "" : ": the host answers nothing"),
        static_cast<std::int64_t>(inARow));

    if (c.HostSimulated.load(std::memory_order_relaxed)) {
        add("host_simulated", true, "host simulated: nothing reaches a card host");
    }

    // A value of -1 means no journal is kept, which is not a failure.
    if (c.JournalRowsInDoubt.load(std::memory_order_relaxed) < 0) {
        add("journal", true, "none kept");
    } else {
        const bool available = c.JournalAvailable.load(std::memory_order_relaxed);
        add("journal", available, available ? "available" : "unavailable: requests are not recorded");
    }
    return report;
}

std::string HealthJson(const CHealthReport& report) {
    std::string out = "{\"status\":";
    out += report.Ready ? "\"ready\"" : "\"unready\"";
    out += ",\"reasons\":[";
    bool first = true;
    for (const auto& reason : report.Reasons) {
        if (!first) out += ',';
        first = false;
        out += "{\"name\":" + JsonString(reason.Name) + ",\"ok\":" + (reason.Ok ? "true" : "false") +
               ",\"detail\":" + JsonString(reason.Detail);
        // Negative values, such as -1 for none, leave the field out.
        if (reason.Value >= 0) out += ",\"value\":" + std::to_string(reason.Value);
        out += '}';
    }
    return out + "]}\n";
}

std::string LivenessJson(const std::vector<std::string>& stuck) {
    std::string out = "{\"status\":";
    out += stuck.empty() ? "\"live\"" : "\"stuck\"";
    out += ",\"stuck\":[";
    for (std::size_t i = 0; i < stuck.size(); ++i) {
        if (i > 0) out += ',';
        out += JsonString(stuck[i]);
    }
    return out + "]}\n";
}

}  // namespace vornique::stats
