// The transaction journal of the real server: killed while the host holds a
// request, the next start lists that request in doubt; a journal that cannot
// be written changes nothing for the lanes.

#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "ServerLogs.h"
#include "TestEnv.h"
#include "client/CPosClient.h"
#include "journal/CJournalReader.h"
#include "soak/PosWorker.h"
#include "soak/ServerHarness.h"
#include "soak/SoakSupport.h"

namespace vornique::test {
namespace {

using namespace std::chrono_literals;
using soak::CServerProcess;

const std::string BinDir = VORNIQUE_BIN_DIR;
const std::string Password = "Journal5pw";
// Field 7 of the record holds the password that the lanes open their connections with.
const std::string Record = "1;10;600649;42;5;Y;" + Password + ";N;N;4;00;01$02$03$04;";

class JournalOfTheServer : public InTempDir {
protected:
    // Each test gets its own instance name and timings; the journal tests add their own host
    // faults.
    void SetUp() override {
        // Set while this test has no other thread; the servers inherit it.
        ::setenv("VORNIQUE_INSTANCE_NAME", ("journal-" + dir.Path().string()).c_str(), 1);
        ::setenv("VORNIQUE_TIMINGS",
                 "HostAnswerLimit=20000,HostClockResolution=10,DrainMinimum=50,DrainPoll=10,RetryPause=100,"
                 "OutstandingWait=2000",
                 1);
        ::unsetenv("VEDE_HOST");
        ::unsetenv("VEDE_LEDGER");
        std::string error;
        // The directory gets the record and a single lane before each server start.
        ASSERT_TRUE(soak::PrepareServerDirectory(BinDir, dir.Path(), Record, {{"01", "Front"}}, error)) << error;
    }
    // Both tests set host faults, so they are cleared here to keep them from reaching later tests.
    void TearDown() override { ::unsetenv("VEDE_SIM_FAULTS"); }
};

TEST_F(JournalOfTheServer, KilledWhileTheHostHoldsARequestTheNextStartListsItInDoubt) {
    // The host holds every request far longer than the test waits.
    ::setenv("VEDE_SIM_FAULTS", "delay=15000", 1);
    CServerProcess server(BinDir, dir.Path());
    std::string error;
    ASSERT_TRUE(server.Start(error, "server1.err")) << error;

    std::atomic<bool> answered{false};
    std::thread lane([&] {
        client::CPosClient pos;
        // If the lane cannot connect, answered stays false.
        if (!pos.Open("127.0.0.1", server.Port(), Password, 30s)) return;
        client::CReplyDocument reply;
        std::string ignored;
        answered = soak::Converse(pos, "held", soak::TransactionItems("Sale", "6011000000700001", "7.00", "71"), reply,
                                  ignored, 30s);
    });
    // Written ahead: the row says "sent" while the host still has it.
    CJournalReader reader;
    // The journal file may not exist yet, so each poll reopens it and waits for exactly one row
    // still marked as sent.
    const bool sent = WaitFor(
        [&] {
            std::string ignored;
            if (!reader.Open(dir.Path(), ignored)) return false;
            const auto rows = reader.All();
            return rows.size() == 1 && rows[0].Outcome == JournalOutcome::Sent;
        },
        60s);
    // The kill closes the lane's connection, so Converse returns and join does not wait for the 30
    // s limit.
    EXPECT_EQ(server.Kill(), 128 + SIGKILL);
    lane.join();
    // This is checked only after the join, so an early return cannot leave the lane thread
    // running.
    ASSERT_TRUE(sent) << "no row was written ahead of the send";
    EXPECT_FALSE(answered);

    ::setenv("VEDE_SIM_FAULTS", "delay=1", 1);
    ASSERT_TRUE(server.Start(error, "server2.err")) << error;
    std::string output;
    // The setup tool reads the journal while the restarted server is running.
    ASSERT_TRUE(soak::RunTool(BinDir + "/vornique-setup", {"-C", dir.Path().string(), "journal", "--in-doubt"},
                              (dir.Path() / "tool.err").string(), output, error))
        << error;
    EXPECT_EQ(Count(output, "IN DOUBT"), 1u) << output;
    // The in-doubt reason tells that the server stopped while the host held the request; the card
    // is printed masked.
    EXPECT_NE(output.find("server stopped while the host held it"), std::string::npos) << output;
    EXPECT_NE(output.find("XXXXXXXXXXXX0001"), std::string::npos) << output;
    EXPECT_EQ(server.Stop(), 0) << server.ErrorText();
    // The restarted server logs the in-doubt row once.
    EXPECT_EQ(Count(ReadDailyLogs(dir.Path()), "Transaction in doubt: journal row 1,"), 1u);
}

TEST_F(JournalOfTheServer, AnUnwritableJournalServesEveryRequestAsBefore) {
    ::setenv("VEDE_SIM_FAULTS", "delay=1", 1);
    // Where the file should be there is a folder: refused even to root.
    std::filesystem::create_directory(dir.Path() / JournalFileName);
    CServerProcess server(BinDir, dir.Path());
    std::string error;
    ASSERT_TRUE(server.Start(error, "server.err")) << error;
    const std::string account = "6011000000700002";
    int approved = 0;
    {
        client::CPosClient pos;
        ASSERT_TRUE(pos.Open("127.0.0.1", server.Port(), Password, 30s)) << pos.FailureText();
        client::CReplyDocument reply;
        // The card is issued 50.00 first, so each of the ten 1.00 sales can be approved.
        ASSERT_TRUE(soak::Converse(pos, "I", soak::TransactionItems("Issue", account, "50.00", "1"), reply, error, 30s))
            << error;
        ASSERT_EQ(reply.CmdStatus, "Approved") << reply.TextResponse;
        for (int i = 0; i < 10; ++i) {
            ASSERT_TRUE(soak::Converse(pos, "S" + std::to_string(i),
                                       soak::TransactionItems("Sale", account, "1.00", std::to_string(10 + i)), reply,
                                       error, 30s))
                << error;
            if (reply.CmdStatus == "Approved") ++approved;
        }
    }
    // Every sale is approved even though nothing is journaled.
    EXPECT_EQ(approved, 10);
    EXPECT_EQ(server.Stop(), 0) << server.ErrorText();
    // The failure is reported once in the daily log and also on the server's stderr.
    EXPECT_EQ(Count(ReadDailyLogs(dir.Path()), "Journal unavailable: "), 1u);
    EXPECT_NE(soak::ReadFileBytes(dir.Path() / "server.err").value_or("").find("Journal unavailable: "),
              std::string::npos);
}

}  // namespace
}  // namespace vornique::test
