#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "client/CPendingRequestTable.h"
#include "platform/ControlChars.h"

namespace vornique {
namespace {

// A Sale as it sits in the table after intake; every fourth one answered, with
// the host's answer (its reply is built when it is sent, not kept here).
CRequest RealisticRequest(int i) {
    const std::string fs(1, FS);
    CRequest r;
    r.Envelope.KeyBlock = std::string(280, 'A');  // hexadecimal key blob of a 1024-bit key
    r.Fields.TStream = "Transaction";
    r.Envelope.UserTraceData = "LANE03-TRACE-" + std::to_string(i);
    r.ReturnCode = 1003;
    r.Fields.TranCodeId = TranSale;
    r.Fields.TranCode = "Sale";
    r.State = Queued;
    r.ResponseMode = ModeAccepted;
    r.ClientName = "127.0.0.1:" + std::to_string(40000 + i % 20) + "#" + std::to_string(i % 20);
    r.Fields.MerchantID = "000042";
    r.Fields.TerminalID = "LANE03";
    r.Fields.OperatorID = "OP7";
    r.Fields.Memo = "gift card";
    r.Fields.InvoiceNo = "INV" + std::to_string(100000 + i);
    r.Fields.AcctNo = "6006491234567890";
    r.Fields.ExpDate = "1225";
    r.Fields.AccountData = "6006491234567890=1225";
    r.Fields.CardType = "PrePaid";
    r.Fields.PurchaseAmount = "1234";
    r.Fields.AuthorizeAmount = "1234";
    if (i % 4 == 0) {
        r.State = AnsweredApproved;
        r.HostRequest = "*FNV0000260KQ73HTWD12345642" + fs + "000007" + fs + "6006491234567890=1225" + fs + "1234" +
                        fs + "000002" + fs;
        r.Answer.Raw = "AA-TXT001TXT002K07R0000099" + fs + "APPROVED" + fs + "000007" + fs + "00008766" + fs +
                         "AUTH123456" + fs;
        r.Answer.ResponseCode = "AA";
        r.Answer.Text = "APPROVED";
        r.Answer.AuthCode = "123456";
        r.Answer.RefNo = "R0000099";
        r.Answer.Balance = "00008766";
        r.Answer.Text1 = "TXT001";
        r.Answer.Text2 = "TXT002";
        r.Answer.Approved = r.Answer.Captured = true;
    }
    return r;
}

void Fill(CPendingRequestTable& table, int entries) {
    for (int i = 0; i < entries; ++i) {
        CRequest r = RealisticRequest(i);
        table.Add(r);
    }
}

// The host thread's pass: one list, refilled every pass.
void BM_SnapshotAllReusedList(benchmark::State& state) {
    CPendingRequestTable table;
    Fill(table, static_cast<int>(state.range(0)));
    std::vector<CRequest> out;
    for (auto _ : state) {
        table.SnapshotAll(out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SnapshotAllReusedList)->Arg(200)->Unit(benchmark::kMicrosecond);

// A list of its own each time: every copy allocates.
void BM_SnapshotAllFreshList(benchmark::State& state) {
    CPendingRequestTable table;
    Fill(table, static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::vector<CRequest> out;
        table.SnapshotAll(out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SnapshotAllFreshList)->Arg(200)->Unit(benchmark::kMicrosecond);

// Floor for the fresh-list case: the same copies made without any table.
void BM_PlainCopiesFreshList(benchmark::State& state) {
    std::vector<CRequest> source;
    for (int i = 0; i < state.range(0); ++i) source.push_back(RealisticRequest(i));
    for (auto _ : state) {
        std::vector<CRequest> out(source);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PlainCopiesFreshList)->Arg(200)->Unit(benchmark::kMicrosecond);

// A client's look at its own few entries in a full table.
void BM_SnapshotByIds(benchmark::State& state) {
    CPendingRequestTable table;
    Fill(table, 200);
    const std::vector<std::uint32_t> ids{190, 195, 200};
    std::vector<CRequest> out;
    for (auto _ : state) {
        table.SnapshotByIds(ids, out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_SnapshotByIds)->Unit(benchmark::kMicrosecond);

// One request's way through the table: added, updated twice, removed.
void BM_AddUpdateRemove(benchmark::State& state) {
    CPendingRequestTable table;
    Fill(table, 200);
    const CRequest model = RealisticRequest(1);
    for (auto _ : state) {
        CRequest r = model;
        table.Add(r);
        r.State = SentToHost;
        benchmark::DoNotOptimize(table.Update(r.SequenceNo, r));
        r.State = Finished;
        benchmark::DoNotOptimize(table.Update(r.SequenceNo, r));
        benchmark::DoNotOptimize(table.Remove(r.SequenceNo));
    }
}
BENCHMARK(BM_AddUpdateRemove)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vornique
