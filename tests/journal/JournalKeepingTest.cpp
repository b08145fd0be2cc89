// What the journal keeps, and what it tells, when things go wrong around it:
// retention with a clock far ahead and with rows still in doubt, a reader
// when the server has gone, a failed write, and the sync of the row written
// ahead of a send.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "FaultVfs.h"
#include "JournalTestSupport.h"
#include "TestEnv.h"
#include "journal/CJournalReader.h"
#include "journal/CTransactionJournal.h"
#include "log/CTrafficLog.h"
#include "platform/Tick.h"

namespace vornique {
namespace {

using namespace std::chrono_literals;
using test::Answered;
using test::Sale;

constexpr std::int64_t DayMs = 86'400'000;

// Steps the wall clock the journal reads for as long as it lives.
class CClockStep {
public:
    explicit CClockStep(std::int64_t days) : m_ms(days * DayMs) { StepWallClockForTest(m_ms); }
    ~CClockStep() { StepWallClockForTest(-m_ms); }
    CClockStep(const CClockStep&) = delete;
    CClockStep& operator=(const CClockStep&) = delete;

private:
    std::int64_t m_ms;
};

// What the traffic log holds so far, in the test's directory.
std::string LogText() {
    EXPECT_TRUE(CTrafficLog::Instance().Flush(10000ms));
    return test::ReadDailyLogs(".");
}

// What `vornique-setup journal ARGS` prints for the journal in `dir`, read by
// a process of its own as an operator's shell would.
std::string Tool(const std::string& dir, const std::string& args) {
    const std::string command =
        std::string(VORNIQUE_BIN_DIR) + "/vornique-setup -C " + dir + " journal " + args + " > tool.out 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in("tool.out");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::int64_t> RowIds(const std::filesystem::path& dir) {
    CJournalReader reader;
    std::string error;
    EXPECT_TRUE(reader.Open(dir, error)) << error;
    std::vector<std::int64_t> ids;
    for (const auto& row : reader.All()) ids.push_back(row.Id);
    return ids;
}

class JournalKeeping : public test::InTempDir {
protected:
    void SetUp() override { saved = Timings(); }
    void TearDown() override {
        journal.Close();
        Timings() = saved;
    }

    CTimings saved;
    // Declared before the journal, so that it outlives the journal's connections.
    std::unique_ptr<test::CFaultVfs> vfs;
    CTransactionJournal journal;
};

TEST_F(JournalKeeping, RetentionNeverRemovesARowInDoubtThatIsNotResolved) {
    CRequest gone = Sale("6006490000000000001", "100", 1);
    CRequest inDoubt = Sale("6006490000000000002", "200", 2);
    CRequest resolved = Sale("6006490000000000003", "300", 3);
    CRequest recent = Sale("6006490000000000004", "400", 4);
    {
        CTransactionJournal first;
        ASSERT_TRUE(first.Open(".", 0));
        {
            CClockStep back(-500);
            for (CRequest* r : {&gone, &inDoubt, &resolved}) {
                first.RecordAccepted(*r);
                first.RecordSent(*r);
            }
        }
        first.RecordOutcome(Answered(gone, true), JournalOutcome::Approved);
        first.RecordDelivery(gone.JournalId, true);
        first.RecordOutcome(inDoubt, JournalOutcome::TimedOut);
        first.RecordOutcome(resolved, JournalOutcome::TimedOut);
        first.RecordAccepted(recent);
        ASSERT_TRUE(first.Flush(5000ms));
        CJournalReader reader;
        std::string error;
        ASSERT_TRUE(reader.Open(".", error)) << error;
        ASSERT_TRUE(reader.Resolve(resolved.JournalId, "voided at lane 3", error)) << error;
    }

    ASSERT_TRUE(journal.Open(".", 400));
    EXPECT_EQ(RowIds("."), (std::vector<std::int64_t>{inDoubt.JournalId, recent.JournalId}));
    EXPECT_EQ(journal.OpenInDoubtCount(), 1);
    const std::string log = LogText();
    EXPECT_NE(log.find("Journal retention: removed 2 row(s) received before "), std::string::npos) << log;
    EXPECT_NE(log.find(" (older than 400 days); 1 unresolved row(s) in doubt kept"), std::string::npos) << log;
}

TEST_F(JournalKeeping, RetentionRemovesNothingWhenItsCutOffLiesAfterTheNewestRow) {
    // Two rows of today and one of 200 days ago, then a start with the clock
    // ahead: by 500 days every row looks older than the 400 days kept (as
    // after a server off that long), by 250 days only the old one is.
    struct CCase {
        const char* Way;
        int AheadDays;
        std::size_t Left;
        const char* Line;
    } cases[] = {
        {"500 days ahead", 500, 3, "Journal retention held: the newest row ("},
        {"250 days ahead", 250, 2, "Journal retention: removed 1 row(s) received before "},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::filesystem::path dir = "case" + std::to_string(++n);
        std::filesystem::create_directory(dir);
        {
            CTransactionJournal first;
            ASSERT_TRUE(first.Open(dir, 0));
            {
                CClockStep back(-200);
                CRequest old = Sale("6006490000000000001", "100", 1);
                first.RecordAccepted(old);
            }
            for (std::int32_t i = 2; i <= 3; ++i) {
                CRequest r = Sale("6006490000000000002", "100", i);
                first.RecordAccepted(r);
            }
            ASSERT_TRUE(first.Flush(5000ms));
        }
        {
            CClockStep ahead(c.AheadDays);
            CTransactionJournal again;
            ASSERT_TRUE(again.Open(dir, 400)) << c.Way;
        }
        EXPECT_EQ(RowIds(dir).size(), c.Left) << c.Way;
        const std::string log = LogText();
        EXPECT_NE(log.find(c.Line), std::string::npos) << c.Way << "\n" << log;
    }
    EXPECT_NE(LogText().find("the server was off longer than the retention, or the clock was set ahead while it "
                             "was off; nothing removed"),
              std::string::npos);
}

TEST_F(JournalKeeping, ASentRowIsInDoubtWhileNoServerHoldsTheJournal) {
    // A Sale at the host: while the server runs its answer may still come;
    // once the server has gone (killed: nothing settled the row) it is in
    // doubt at once, not only after the next start.
    ASSERT_TRUE(journal.Open(".", 400));
    CRequest atHost = Sale("6006490000000000042", "700", 9);
    journal.RecordAccepted(atHost);
    journal.RecordSent(atHost);
    ASSERT_TRUE(journal.Flush(5000ms));

    struct CCase {
        const char* Way;
        bool ServerHolds;
    } cases[] = {{"server running", true}, {"no server", false}};
    for (const auto& c : cases) {
        if (!c.ServerHolds) journal.Close();
        CJournalReader reader;
        std::string error;
        ASSERT_TRUE(reader.Open(".", error)) << error;
        const auto rows = reader.OpenInDoubt();
        ASSERT_EQ(rows.size(), c.ServerHolds ? 0u : 1u) << c.Way;
        EXPECT_EQ(reader.OpenInDoubtCount(), c.ServerHolds ? 0 : 1) << c.Way;
        EXPECT_EQ(reader.Get(atHost.JournalId)->ServerNotRunning, !c.ServerHolds) << c.Way;
        if (!c.ServerHolds) {
            EXPECT_EQ(rows[0].Id, atHost.JournalId);
            EXPECT_EQ(rows[0].Doubt, DoubtKind::Interrupted);
        }
        const std::string listed = Tool(".", "--in-doubt");
        EXPECT_EQ(listed.find("IN DOUBT: server stopped while the host held it (server not running)") !=
                      std::string::npos,
                  !c.ServerHolds)
            << c.Way << "\n" << listed;
    }
}

TEST_F(JournalKeeping, AfterAFailedWriteTheJournalComesBackByItselfAndRecordsTheOutage) {
    vfs = std::make_unique<test::CFaultVfs>();
    Timings().JournalRetryFirst = 5ms;
    Timings().JournalRetryLongest = 20ms;
    ASSERT_TRUE(journal.Open(".", 400));
    CRequest before = Sale("6006490000000000001", "100", 1);
    journal.RecordAccepted(before);
    journal.RecordSent(before);
    ASSERT_TRUE(journal.Flush(5000ms));

    vfs->DiskFull = true;
    CRequest lost = Sale("6006490000000000002", "200", 2);
    journal.RecordAccepted(lost);
    ASSERT_NE(lost.JournalId, 0);
    ASSERT_TRUE(journal.Flush(5000ms));
    EXPECT_FALSE(journal.IsAvailable());
    EXPECT_EQ(journal.Problem(), "Journal unavailable: database or disk is full");
    // Requests go on meanwhile; their rows are not written.
    for (std::int32_t i = 3; i <= 5; ++i) {
        CRequest off = Sale("6006490000000000003", "300", i);
        journal.RecordAccepted(off);
        journal.RecordSent(off);
        EXPECT_EQ(off.JournalId, 0);
    }
    // Retries against the full disk keep failing.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(journal.IsAvailable());

    vfs->DiskFull = false;
    ASSERT_TRUE(test::WaitFor([&] { return journal.IsAvailable(); }, 20000ms));
    EXPECT_EQ(journal.Problem(), "");
    CRequest after = Sale("6006490000000000006", "600", 6);
    journal.RecordAccepted(after);
    journal.RecordSent(after);
    ASSERT_NE(after.JournalId, 0);
    ASSERT_TRUE(journal.Flush(5000ms));

    CJournalReader reader;
    std::string error;
    ASSERT_TRUE(reader.Open(".", error)) << error;
    EXPECT_EQ(reader.Get(before.JournalId)->Outcome, JournalOutcome::Sent);
    EXPECT_FALSE(reader.Get(lost.JournalId).has_value());
    EXPECT_EQ(reader.Get(after.JournalId)->Outcome, JournalOutcome::Sent);
    const auto outages = reader.Outages({});
    ASSERT_EQ(outages.size(), 1u);
    EXPECT_EQ(outages[0].Unrecorded, 4);
    EXPECT_EQ(outages[0].Reason, "database or disk is full");
    EXPECT_LE(outages[0].FromAt, outages[0].ToAt);

    const std::string listed = Tool(".", "--in-doubt");
    EXPECT_NE(listed.find("Journal off from " + outages[0].FromAt.substr(0, 19) + " to " +
                          outages[0].ToAt.substr(0, 19) + ": 4 requests not recorded"),
              std::string::npos)
        << listed;
    const std::string log = LogText();
    EXPECT_NE(log.find("Journal unavailable: database or disk is full"), std::string::npos) << log;
    EXPECT_NE(log.find("Journal available again: it was off from "), std::string::npos) << log;
}

TEST_F(JournalKeeping, TheRowWrittenAheadOfASendIsOnDiskBeforeTheSend) {
    // Synced on the sending thread before RecordSent returns: a power cut
    // after the send cannot take the row. Without the sync only the
    // operating system's cache holds it.
    vfs = std::make_unique<test::CFaultVfs>();
    struct CCase {
        const char* Way;
        bool Durable;
    } cases[] = {{"durable sends (the default)", true}, {"--no-journal-sync", false}};
    int n = 0;
    for (const auto& c : cases) {
        const std::filesystem::path dir = "case" + std::to_string(++n);
        std::filesystem::create_directory(dir);
        CTransactionJournal sending;
        ASSERT_TRUE(c.Durable ? sending.Open(dir, 400) : sending.Open(dir, 400, false));
        CRequest sale = Sale("6006490000000000042", "500", 7);
        sending.RecordAccepted(sale);
        ASSERT_TRUE(sending.Flush(5000ms));
        test::CFaultVfs::WalSyncsOfThisThread() = 0;
        sending.RecordSent(sale);
        EXPECT_EQ(test::CFaultVfs::WalSyncsOfThisThread() > 0, c.Durable) << c.Way;
    }
}

}  // namespace
}  // namespace vornique
