// The transaction journal's cost per request: the row written ahead of a
// send (the host link waits for it), and a whole request's four writes.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "journal/CTransactionJournal.h"

namespace {

using namespace vornique;

class CBenchDir {
public:
    CBenchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vornique-journal-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) m_path = pattern;
    }
    ~CBenchDir() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

CRequest Sale(std::int32_t sequenceNo) {
    CRequest r;
    r.ClientName = "127.0.0.1:0007";
    r.Envelope.UserTraceData = "bench";
    r.Fields.TranCode = "Sale";
    r.Fields.AcctNo = "6006491234567890123";
    r.Fields.PurchaseAmount = r.Fields.AuthorizeAmount = "1000";
    r.Fields.InvoiceNo = "1";
    r.Fields.PosRefNo = "1";
    r.SequenceNo = sequenceNo;
    r.Answer.Raw = std::string(40, '0');
    r.Answer.ResponseCode = "00";
    r.Answer.AuthCode = "A1B2C3";
    r.Answer.Approved = true;
    return r;
}

// A journal in a directory of its own; false (and the run marked) when it
// cannot be opened.
bool Open(benchmark::State& state, const CBenchDir& dir, CTransactionJournal& journal, bool durableSends) {
    if (journal.Open(dir.Path(), 0, durableSends)) return true;
    state.SkipWithError("journal unavailable");
    return false;
}

// whole:0: what the host link waits for, the row accepted at intake and
// marked sent, committed before the send; whole:1: a whole request
// (accepted, sent, approved, delivered), the writes after the send included.
// sync:1: that commit synced to disk (the server's default), sync:0 with
// normal synchronisation (--no-journal-sync). The temporary folder should be
// on the disk the server uses.
void BM_JournalRequest(benchmark::State& state) {
    const bool whole = state.range(0) != 0;
    CBenchDir dir;
    CTransactionJournal journal;
    if (!Open(state, dir, journal, state.range(1) != 0)) return;
    std::int32_t n = 0;
    for (auto _ : state) {
        CRequest r = Sale(++n % 999999 + 1);
        journal.RecordAccepted(r);
        journal.RecordSent(r);
        if (!whole) continue;
        journal.RecordOutcome(r, JournalOutcome::Approved);
        journal.RecordDelivery(r.JournalId, true);
    }
    (void)journal.Flush(std::chrono::milliseconds(60000));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JournalRequest)->ArgNames({"whole", "sync"})->Args({0, 0})->Args({0, 1})->Args({1, 1})->UseRealTime();

}  // namespace
