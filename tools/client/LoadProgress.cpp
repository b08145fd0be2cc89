/*
 * Runs a background thread that prints progress to standard error, reading the counters and flags
 * that the client threads update in CShared. Before Started it shows how many clients are ready;
 * after that it shows percent done, requests, rate, elapsed time and failures. Stop sets Finished
 * and joins the thread, which prints one last line at 100% and ends.
 */
#include "client/LoadProgress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>

namespace vornique::client {

class CReporter::CImpl {
public:
    CImpl(const CLoadOptions& options, CShared& shared)
        : m_options(options), m_shared(shared) {
        using P = CLoadOptions::EProgress;
        m_mode = options.Progress;
        // Auto becomes a redrawn bar when standard error is a terminal, and plain lines when it is
        // redirected. For None no thread starts, so Stop only sets Finished.
        if (m_mode == P::Auto) m_mode = ::isatty(STDERR_FILENO) ? P::Bar : P::Lines;
        if (m_mode != P::None) m_thread = std::thread([this] { Loop(); });
    }
    ~CImpl() { Stop(); }
    CImpl(const CImpl&) = delete;
    CImpl& operator=(const CImpl&) = delete;

    // Finished is set under ReporterMutex, so the thread cannot test it and start waiting between
    // the store and the notify. A second Stop, such as the destructor's, skips the join.
    void Stop() {
        {
            std::lock_guard lock(m_shared.ReporterMutex);
            m_shared.Finished = true;
        }
        m_shared.ReporterWake.notify_all();
        if (m_thread.joinable()) m_thread.join();
    }

private:
    void Loop() {
        using P = CLoadOptions::EProgress;
        const auto period = m_mode == P::Bar ? std::chrono::milliseconds(200) : std::chrono::milliseconds(2000);
        std::unique_lock lock(m_shared.ReporterMutex);
        while (!m_shared.Finished) {
            // The wait gives up the lock and returns early on Stop's notify. Print runs with the
            // lock held, and its argument is true only on the final pass.
            m_shared.ReporterWake.wait_for(lock, period, [this] { return m_shared.Finished.load(); });
            Print(m_shared.Finished);
        }
        if (m_mode == P::Bar) std::fputc('\n', stderr);
        std::fflush(stderr);
    }

    void Print(bool last) {
        using P = CLoadOptions::EProgress;
        char text[256];
        if (!m_shared.Started) {
            std::snprintf(text, sizeof text, "setting up: %d of %d clients logged in with a card",
                          m_shared.Ready.load(), m_options.Clients);
        } else {
            const double elapsed = MsBetween(m_shared.Start, Clock::now()) / 1000.0;
            const std::uint64_t done = m_shared.Done.load();
            double fraction = 0;
            // With a duration, progress is time: 2.5 s of 10 s is 25%. Otherwise it is requests
            // against RequestsPerClient times the ready clients: 100 done of 100 × 4 is 25%. With
            // no ready clients the run counts as complete.
            if (m_options.DurationSeconds > 0) {
                fraction = elapsed / m_options.DurationSeconds;
            } else {
                const double total = static_cast<double>(m_options.RequestsPerClient) * m_shared.Ready.load();
                fraction = total > 0 ? static_cast<double>(done) / total : 1.0;
            }
            // The last line shows 100% even if the run ended early. The clamp keeps extra time or
            // requests from passing 100%.
            fraction = std::clamp(last ? 1.0 : fraction, 0.0, 1.0);
            const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
            if (m_mode == P::Bar) {
                constexpr int Width = 30;
                // At 50% this gives 15 '#' and 15 '-'.
                const int filled = static_cast<int>(fraction * Width);
                std::string bar(static_cast<std::size_t>(filled), '#');
                bar.append(static_cast<std::size_t>(Width - filled), '-');
                std::snprintf(text, sizeof text, "[%s] %3d%%  %llu requests  %.0f/s  %.1f s  failures %llu",
                              bar.c_str(), static_cast<int>(fraction * 100), static_cast<unsigned long long>(done),
                              rate, elapsed, static_cast<unsigned long long>(m_shared.Failures.load()));
            } else {
                std::snprintf(text, sizeof text, "progress: %3d%%, %llu requests, %.0f/s, %.1f s, failures %llu",
                              static_cast<int>(fraction * 100), static_cast<unsigned long long>(done), rate, elapsed,
                              static_cast<unsigned long long>(m_shared.Failures.load()));
            }
        }
        if (m_mode == P::Bar) {
            // The carriage return redraws in place, and padding to 100 columns blanks what a
            // longer earlier line left.
            std::fprintf(stderr, "\r%-100s", text);
        } else {
            std::fprintf(stderr, "%s\n", text);
        }
        std::fflush(stderr);
    }

    const CLoadOptions& m_options;
    CShared& m_shared;
    CLoadOptions::EProgress m_mode;
    std::thread m_thread;
};

CReporter::CReporter(const CLoadOptions& options, CShared& shared)
    : m_impl(std::make_unique<CImpl>(options, shared)) {}

CReporter::~CReporter() = default;

void CReporter::Stop() { m_impl->Stop(); }

}  // namespace vornique::client
