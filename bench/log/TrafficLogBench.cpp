#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "log/CTrafficLog.h"

namespace vornique {
namespace {

// A logger writing real day files into a temporary folder, shared by the
// benchmark threads and removed at exit.
class CBenchLog {
public:
    CBenchLog() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vornique-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) m_dir = pattern;
        std::filesystem::create_directory(m_dir / LogDirectoryName);
        CTrafficLogOptions options;
        options.BaseDirectory = m_dir;
        m_log = std::make_unique<CTrafficLog>(options);
    }
    ~CBenchLog() {
        m_log.reset();
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    CBenchLog(const CBenchLog&) = delete;
    CBenchLog& operator=(const CBenchLog&) = delete;

    CTrafficLog& Log() { return *m_log; }

private:
    std::filesystem::path m_dir;
    std::unique_ptr<CTrafficLog> m_log;
};

CTrafficLog& SharedLog() {
    static CBenchLog bench;
    return bench.Log();
}

// A typical request entry: a few formatted fields, about 90 bytes.
void BM_TrafficLogWrite(benchmark::State& state) {
    CTrafficLog& log = SharedLog();
    int n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(log.Write("Request %06d from client %d: TranCode=%s Purchase=%s InvoiceNo=%s", ++n,
                                           state.thread_index(), "Sale", "25.00", "INV-0042"));
    }
    // Keeps the writer's backlog from one run out of the next run's figure.
    if (state.thread_index() == 0) (void)log.Flush(Ms(60000));
}
BENCHMARK(BM_TrafficLogWrite)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
}  // namespace vornique
