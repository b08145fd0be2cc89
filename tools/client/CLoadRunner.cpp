#include "client/CLoadRunner.h"

#include <algorithm>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "client/LoadProgress.h"
#include "client/LoadReport.h"
#include "client/LoadShared.h"
#include "client/LoadWorker.h"

namespace vornique::client {

const char* CLoadRunner::JournalFormat() {
    return "client\tseq\tkind\ttran\taccount\tamount\toutcome\tcode\tauth\tref\tbalance\tack_ms\tfinal_ms";
}

CLoadRunner::CLoadRunner(CLoadOptions options) : m_options(std::move(options)) {
    m_options.Clients = std::max(1, m_options.Clients);
    if (m_options.Mix.empty()) m_options.Mix = {{ELoadKind::Sale, 1}};
}

CLoadResult CLoadRunner::Run() {
    CLoadResult result;
    result.Clients = m_options.Clients;
    result.TargetRate = m_options.Rate;

    CShared shared(m_options.Clients);
    std::string error;
    if (!shared.Journal.Open(m_options.JournalPath, error)) {
        result.FirstProblem = error;
        result.ConnectFailures = 0;
        result.SetupFailures = 1;
        return result;
    }
    std::string tag = m_options.CardPrefix.empty() ? DefaultCardTag() : m_options.CardPrefix;
    if (tag.size() < 6) tag.insert(0, 6 - tag.size(), '0');
    tag = tag.substr(tag.size() - 6);

    std::vector<std::unique_ptr<CClientWorker>> workers;
    workers.reserve(static_cast<std::size_t>(m_options.Clients));
    for (int i = 0; i < m_options.Clients; ++i)
        workers.push_back(std::make_unique<CClientWorker>(m_options, shared, i, tag));

    std::vector<std::thread> threads;
    threads.reserve(workers.size());
    {
        CReporter reporter(m_options, shared);
        for (auto& w : workers) threads.emplace_back([&w] { w->Run(); });
        shared.SetupDone.wait();
        shared.Start = Clock::now();
        shared.Started = true;
        shared.Go.count_down();
        for (auto& t : threads) t.join();
        const auto end = Clock::now();
        result.Seconds = MsBetween(shared.Start, end) / 1000.0;
        const auto ns = [](Clock::time_point t) {
            return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
        };
        result.WindowStartNs = ns(shared.Start);
        result.WindowEndNs = ns(end);
        reporter.Stop();
    }
    shared.Journal.Close();

    std::vector<double> ack, final;
    for (auto& w : workers) Merge(result, w->Stats(), ack, final);
    result.Ack = Summarise(ack);
    result.Final = Summarise(final);
    result.Throughput = result.Seconds > 0 ? static_cast<double>(result.FinalReplies) / result.Seconds : 0;
    return result;
}

}  // namespace vornique::client
