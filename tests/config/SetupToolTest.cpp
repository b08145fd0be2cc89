/*
 * Runs the vornique-setup program as a child process in each test's temporary directory and checks
 * its exit code, its output and the files it leaves behind. Run builds the argument list, sends
 * stdout and stderr to files in a separate temporary directory, waits for the child and reads both
 * files back. Record and LogsWritten look at what the tool stored in the fixture directory. Exit 0
 * means success, 1 means a refused request and 2 means a usage error. The tests cover setting and
 * importing parameters, lanes, the transaction journal and the lane pass phrase.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ConfigTestSupport.h"
#include "TestEnv.h"
#include "crypto/ChallengePassPhrase.h"
#include "crypto/Hex.h"
#include "journal/CTransactionJournal.h"

// The parent's environment, passed to posix_spawn so the tool sees the same variables as the test.
extern char** environ;

namespace vornique {
namespace {

namespace fs = std::filesystem;

// Exit stays -1 when the tool could not be started or did not exit normally, for example when a
// signal ended it.
struct ToolResult {
    int Exit = -1;
    std::string Out;
    std::string Err;
};

// Runs vornique-setup in the current directory (the fixture's temporary one).
class SetupToolTest : public test::InTempDir {
protected:
    // The strings in all must live until posix_spawn returns, because argv holds pointers into
    // their buffers; the final null marks the end of argv.
    ToolResult Run(const std::vector<std::string>& args) {
        const std::string tool = std::string(VORNIQUE_BIN_DIR) + "/vornique-setup";
        const std::string outPath = (outputs.Path() / "out").string();
        const std::string errPath = (outputs.Path() / "err").string();
        std::vector<std::string> all = {tool};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& arg : all) argv.push_back(arg.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // In the child, descriptors 1 and 2 are opened on the capture files and truncated, so each
        // run reads only its own output.
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = 0;
        ToolResult result;
        const int rc = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            ADD_FAILURE() << "cannot start " << tool;
            return result;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // WEXITSTATUS is only meaningful after a normal exit, so a child ended by a signal reports
        // -1.
        result.Exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.Out = test::ReadFile(outPath);
        result.Err = test::ReadFile(errPath);
        return result;
    }

    std::string Record() const { return test::ReadFile((dir.Path() / "MerchantParams.dat").string()); }
    bool LogsWritten() const { return fs::exists(dir.Path() / "VELTRAX_LOGS"); }

    // Kept apart from dir so the captured output files never show up among the files the tool
    // writes.
    test::TempDir outputs;
};

TEST_F(SetupToolTest, ShowPrintsTheDumpAndStoresNothing) {
    const ToolResult r = Run({"show"});
    EXPECT_EQ(r.Exit, 0) << r.Err;
    // rfind with position 0 is a starts-with test: only the opening lines of the dump are fixed.
    EXPECT_EQ(r.Out.rfind("Param Settings:\nVer=1\nNo.0 NUMPARMS.NS1.1.2.10\n", 0), 0u) << r.Out;
    EXPECT_FALSE(fs::exists(dir.Path() / "MerchantParams.dat"));
    EXPECT_FALSE(LogsWritten());
}

TEST_F(SetupToolTest, SetStoresValidValuesAndMasksThePassword) {
    const ToolResult r = Run({"set", "1", "601234", "4", "Y", "5", "hunter2", "10", "01$02$"});
    ASSERT_EQ(r.Exit, 0) << r.Err;
    // Parameter N lands in semicolon field N+2: 1→601234 in field 3, 4→Y in field 6, 5→hunter2 in
    // field 7, 10→01$02$ in field 12; every other field keeps its default.
    EXPECT_EQ(Record(), "1;10;601234;0;0;Y;hunter2;N;N;1;00;01$02$;\n");
    EXPECT_EQ(r.Out.find("hunter2"), std::string::npos);
    // The password is stored in clear but printed only as asterisks.
    EXPECT_NE(r.Out.find("No.5 ZELT CLIENT/SERVER PASSWORD.AN2.0.12.********"), std::string::npos);

    // Later changes start from what is stored.
    ASSERT_EQ(Run({"set", "--", "2", "77"}).Exit, 0);
    // The second set changes only field 4 to 77, so every other field was read back from the
    // stored record.
    EXPECT_EQ(Record(), "1;10;601234;77;0;Y;hunter2;N;N;1;00;01$02$;\n");
    EXPECT_FALSE(LogsWritten());
}

TEST_F(SetupToolTest, RefusalStoresNothingAndNamesEachRule) {
    ASSERT_EQ(Run({"set", "1", "601234"}).Exit, 0);
    const std::string before = Record();

    // One request with two broken rules: the tool names each rule on stderr and stores none of the
    // values, not even the first pair.
    const ToolResult r = Run({"set", "2", "55", "1", "1234567", "5", "a;b"});
    EXPECT_EQ(r.Exit, 1);
    EXPECT_NE(r.Err.find("ASSIGNED BIN (1): must be exactly 6 digits"), std::string::npos) << r.Err;
    EXPECT_NE(r.Err.find("ZELT CLIENT/SERVER PASSWORD (5): must not contain ';'"), std::string::npos) << r.Err;
    EXPECT_EQ(Record(), before);

    // A bad record in a file and a missing file both exit with 1 and leave the stored record
    // unchanged.
    for (const std::string source : {"1;10;12345;0;0;N;;N;N;1;00;0;", "no-such-file.txt"}) {
        EXPECT_EQ(Run({"import", source}).Exit, 1) << source;
        EXPECT_EQ(Record(), before);
    }
}

// A value written by hand that the store refuses reads as its default; storing
// over it must not reset it without a word.
TEST_F(SetupToolTest, SetRefusesToResetAStoredValueSilently) {
    // A five-digit value in field 3 breaks the rule that parameter 1 has exactly six digits.
    const std::string spoiled = "1;10;12345;0;0;N;;N;N;1;00;0;\n";
    test::WriteFile((dir.Path() / "MerchantParams.dat").string(), spoiled);

    // Storing another parameter would rewrite the refused value as its default, so the tool
    // refuses, quotes the stored value and names the option that allows the reset.
    ToolResult r = Run({"set", "2", "77"});
    EXPECT_EQ(r.Exit, 1);
    EXPECT_NE(r.Err.find("ASSIGNED BIN (1): must be exactly 6 digits (stored: \"12345\""), std::string::npos) << r.Err;
    EXPECT_NE(r.Err.find("--reset-invalid"), std::string::npos) << r.Err;
    EXPECT_EQ(Record(), spoiled);

    // Setting the refused value itself needs no permission.
    r = Run({"set", "1", "601234"});
    // Replacing the refused value itself gives a valid record, so no reset is involved.
    EXPECT_EQ(r.Exit, 0) << r.Err;
    EXPECT_EQ(Record(), "1;10;601234;0;0;N;;N;N;1;00;0;\n");

    test::WriteFile((dir.Path() / "MerchantParams.dat").string(), spoiled);
    r = Run({"set", "--reset-invalid", "2", "77"});
    EXPECT_EQ(r.Exit, 0) << r.Err;
    // With --reset-invalid, the refused field falls back to its default 000000 and the requested
    // 77 is stored.
    EXPECT_EQ(Record(), "1;10;000000;77;0;N;;N;N;1;00;0;\n");
}

TEST_F(SetupToolTest, EmptyRecordIsCalledEmpty) {
    test::WriteFile((dir.Path() / "MerchantParams.dat").string(), "");
    const ToolResult r = Run({"show"});
    EXPECT_EQ(r.Exit, 0);
    EXPECT_NE(r.Err.find("is empty"), std::string::npos) << r.Err;
    // An empty file gets its own message and is not reported as a record from another version.
    EXPECT_EQ(r.Err.find("another version"), std::string::npos) << r.Err;
}

// The help's advice for values that start with '-' is one the parser takes.
TEST_F(SetupToolTest, HelpForDashValuesWorks) {
    const ToolResult help = Run({"set", "--help"});
    EXPECT_NE(help.Out.find("set -- 5 -secret"), std::string::npos) << help.Out;
    // "--" ends option parsing, so "-secret" is read as the value of parameter 5.
    const ToolResult r = Run({"set", "--", "5", "-secret"});
    EXPECT_EQ(r.Exit, 0) << r.Err;
    // No record existed before, so this is the default record with only field 7 set.
    EXPECT_EQ(Record(), "1;10;000000;0;0;N;-secret;N;N;1;00;0;\n");
}

TEST_F(SetupToolTest, UsageErrorsExitWithTwo) {
    // Each case is a usage error: no command, an unknown command, a set with an odd argument
    // count, a non-numeric parameter number, -C with a missing directory, and lane with only an
    // ID.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"set", "1"},
        {"set", "one", "601234"},
        {"-C", (dir.Path() / "absent").string(), "show"},
        {"lane", "01"},
    };
    for (const auto& args : cases) {
        const ToolResult r = Run(args);
        EXPECT_EQ(r.Exit, 2) << (args.empty() ? "(none)" : args[0]) << ": " << r.Err;
        EXPECT_FALSE(r.Err.empty());
    }
    // No usage error creates the record.
    EXPECT_FALSE(fs::exists(dir.Path() / "MerchantParams.dat"));

    const ToolResult help = Run({"--help"});
    EXPECT_EQ(help.Exit, 0);
    EXPECT_NE(help.Out.find("import"), std::string::npos);
}

TEST_F(SetupToolTest, ImportReadsARecordFileAndDirectoryOptionChoosesWhereToStore) {
    const fs::path site = dir.Path() / "site";
    fs::create_directory(site);
    const std::string file = (outputs.Path() / "record.txt").string();
    // The file ends in CRLF; the stored copy at 176 ends in a plain newline.
    test::WriteFile(file, "1;10;601234;5;0;N;;Y;N;2;00;A$B$;\r\n");

    // -C makes the site directory the place where the record is read and stored, instead of the
    // current one.
    const ToolResult r = Run({"-C", site.string(), "import", file});
    ASSERT_EQ(r.Exit, 0) << r.Err;
    EXPECT_EQ(test::ReadFile((site / "MerchantParams.dat").string()), "1;10;601234;5;0;N;;Y;N;2;00;A$B$;\n");
    EXPECT_FALSE(fs::exists(dir.Path() / "MerchantParams.dat"));
    EXPECT_FALSE(fs::exists(site / "VELTRAX_LOGS"));
}

TEST_F(SetupToolTest, LanesListAndDescribe) {
    ASSERT_EQ(Run({"set", "10", "01$02$"}).Exit, 0);
    EXPECT_EQ(Run({"lane", "02", "Back counter"}).Exit, 0);

    ToolResult r = Run({"lanes"});
    EXPECT_EQ(r.Exit, 0) << r.Err;
    // Lanes are listed tab-separated in the order of the stored list; lane 01 has no description
    // yet.
    EXPECT_EQ(r.Out, "Lane ID\tDescription\n01\t\n02\tBack counter\n");

    r = Run({"lane", "01", std::string(51, 'x')});
    EXPECT_EQ(r.Exit, 1);
    // A description of 51 characters is refused because the limit is 50.
    EXPECT_EQ(r.Err, "Description is too long (50 chars max).\n");
    // Lane 03 is not in the stored list, so it cannot be described.
    EXPECT_EQ(Run({"lane", "03", "Not listed"}).Exit, 1);

    // "01$$02" holds an empty ID between the two '$' signs, so set accepts it but lanes refuses to
    // list it.
    ASSERT_EQ(Run({"set", "10", "01$$02"}).Exit, 0);
    r = Run({"lanes"});
    EXPECT_EQ(r.Exit, 1);
    EXPECT_EQ(r.Err, "Lane Id(s) are not formatted correctly -  they should be 1-8 in length.\n");
    EXPECT_FALSE(LogsWritten());
}

// The journal commands against a journal with one approved, one declined and
// one timed-out Sale (in doubt).
TEST_F(SetupToolTest, JournalCommandsListShowResolveAndTotal) {
    // Before any journal file exists, the journal command exits with 1.
    EXPECT_EQ(Run({"journal"}).Exit, 1) << "no journal yet";
    std::int64_t doubtId = 0;
    {
        CTransactionJournal journal;
        // The journal is opened on the fixture's directory, where Run starts the tool.
        ASSERT_TRUE(journal.Open(".", 0));
        const struct {
            JournalOutcome Outcome;
            const char* Amount;
        } sales[] = {{JournalOutcome::Approved, "1000"}, {JournalOutcome::Declined, "250"}, {JournalOutcome::TimedOut, "700"}};
        std::int32_t sequenceNo = 0;
        for (const auto& sale : sales) {
            CRequest r;
            r.ClientName = "10.0.0.5:0012";
            r.Fields.TranCode = "Sale";
            r.Fields.AcctNo = "6011000000001234";
            r.Fields.PurchaseAmount = r.Fields.AuthorizeAmount = sale.Amount;
            r.Envelope.UserTraceData = "lane, \"front\"";
            // Sequence numbers run 1, 2 and 3 in the order of sales.
            r.SequenceNo = ++sequenceNo;
            // Each sale is recorded in the order accepted, sent, outcome; only the approved one
            // carries an auth code.
            journal.RecordAccepted(r);
            journal.RecordSent(r);
            if (sale.Outcome == JournalOutcome::Approved) r.Answer.AuthCode = "AUTH42";
            journal.RecordOutcome(r, sale.Outcome);
            // Each reply reached its lane, so only the time-out is in doubt
            // when the tool reads the file of this stopped journal.
            journal.RecordDelivery(r.JournalId, true);
            // The id of the timed-out row is kept for the resolve and show commands below.
            if (sale.Outcome == JournalOutcome::TimedOut) doubtId = r.JournalId;
        }
        // Flushing before the journal leaves scope makes sure the tool reads all three rows from
        // the file.
        ASSERT_TRUE(journal.Flush(std::chrono::milliseconds(20000)));
    }
    const std::string id = std::to_string(doubtId);

    ToolResult r = Run({"journal"});
    ASSERT_EQ(r.Exit, 0) << r.Err;
    EXPECT_NE(r.Out.find("XXXXXXXXXXXX1234"), std::string::npos) << r.Out;
    // The card number is printed masked except for its last four digits.
    EXPECT_EQ(r.Out.find("6011000000001234"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("3 rows of "), std::string::npos) << r.Out;
    // Rows are printed oldest first, so the approved sale comes before the timed-out one.
    EXPECT_LT(r.Out.find("approved"), r.Out.find("timed out")) << "newest last: " << r.Out;

    r = Run({"journal", "--in-doubt"});
    ASSERT_EQ(r.Exit, 0) << r.Err;
    EXPECT_NE(r.Out.find("IN DOUBT: sent, never answered"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("1 row;"), std::string::npos) << r.Out;

    r = Run({"journal", "--csv"});
    ASSERT_EQ(r.Exit, 0) << r.Err;
    EXPECT_EQ(r.Out.rfind("id,received,client,user_trace,", 0), 0u) << r.Out;
    // The CSV output quotes a field that holds a comma and doubles its inner quotes.
    EXPECT_NE(r.Out.find("\"lane, \"\"front\"\"\""), std::string::npos) << "quoted field: " << r.Out;

    // A date that cannot be parsed is a usage error with exit code 2.
    EXPECT_EQ(Run({"journal", "--date", "2026-13"}).Exit, 2);
    r = Run({"journal", "--date", "2001-01-01"});
    // A day with no rows still prints a count of zero.
    EXPECT_NE(r.Out.find("0 rows of 2001-01-01"), std::string::npos) << r.Out;

    r = Run({"journal", "totals"});
    ASSERT_EQ(r.Exit, 0) << r.Err;
    // Amounts are kept in cents: 1000, 250 and 700 are totalled as 10.00, 2.50 and 7.00.
    for (const char* line : {"approved", "declined", "timed out", "10.00", "2.50", "7.00", "3 rows of "}) {
        EXPECT_NE(r.Out.find(line), std::string::npos) << line << " in " << r.Out;
    }

    // Resolving is refused for row 1, which the test expects not to be in doubt, for an id with no
    // row, and for a row already resolved.
    EXPECT_EQ(Run({"journal", "resolve", "1", "not in doubt"}).Exit, 1);
    EXPECT_EQ(Run({"journal", "resolve", "999", "no such row"}).Exit, 1);
    r = Run({"journal", "resolve", id, "voided at lane 3"});
    ASSERT_EQ(r.Exit, 0) << r.Err;
    EXPECT_EQ(Run({"journal", "resolve", id, "again"}).Exit, 1);
    r = Run({"journal", "show", id});
    ASSERT_EQ(r.Exit, 0) << r.Err;
    EXPECT_NE(r.Out.find("Resolution: voided at lane 3"), std::string::npos) << r.Out;
    // The resolution is shown beside the original in-doubt reason, which is kept.
    EXPECT_NE(r.Out.find("In doubt: sent, never answered"), std::string::npos) << r.Out;
    // A resolved row no longer appears in the in-doubt listing.
    EXPECT_EQ(Run({"journal", "--in-doubt"}).Out.find("IN DOUBT"), std::string::npos);
}

// The operator hands a lane vendor what this prints: it must be the phrase the
// gateway derives its challenge key from, byte for byte, in both forms.
TEST_F(SetupToolTest, LanePassPhraseIsTheGatewaysPhraseAsTextAndHex) {
    const ToolResult r = Run({"lane-pass-phrase"});
    ASSERT_EQ(r.Exit, 0) << r.Err;
    std::vector<std::uint8_t> phrase;
    // The test builds the phrase itself with the gateway's function and compares it with the
    // tool's output.
    BuildChallengePassPhrase(phrase);
    ASSERT_FALSE(phrase.empty());
    const std::string text(phrase.begin(), phrase.end());
    // The output must be exactly one text line and one hex line of the same bytes.
    EXPECT_EQ(r.Out, "text: " + text + "\nhex:  " + HexEncode(phrase.data(), phrase.size()) + "\n");
    EXPECT_FALSE(fs::exists(dir.Path() / "MerchantParams.dat"));
    EXPECT_FALSE(LogsWritten());
}

}  // namespace
}  // namespace vornique
