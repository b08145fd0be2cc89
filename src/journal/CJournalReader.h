#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "journal/JournalSchema.h"
#include "journal/SqliteHandle.h"

namespace vornique {

// One line of the end-of-day totals: count and sum by TranCode and outcome.
// The sum is of authorized amounts, and none for a kind that moves no money.
struct CJournalTotal {
    std::string TranCode;
    JournalOutcome Outcome = JournalOutcome::Queued;
    std::int64_t Count = 0;
    std::int64_t AuthorizeCents = 0;
};

// Reads the transaction journal beside a running (or stopped) server and
// resolves rows in doubt; never creates the file. A connection of its own,
// so the server's writer is not held up longer than one short write.
class CJournalReader {
public:
    // False with `error` when the file is missing or is not a journal.
    bool Open(const std::filesystem::path& directory, std::string& error);

    // Rows received on `date` ("YYYY-MM-DD"; empty for every day), oldest first.
    // While no server holds the journal (CJournalHold), rows it left open
    // read as its next start will settle them: a "sent" row is in doubt
    // ("server not running").
    std::vector<CJournalRow> List(const std::string& date, bool openInDoubtOnly);
    // Spans in which the server could not write the journal, touching
    // `date` (empty for every day), oldest first.
    std::vector<CJournalOutage> Outages(const std::string& date);
    std::optional<CJournalRow> Get(std::int64_t id);
    // Every open row in doubt, oldest first.
    std::vector<CJournalRow> OpenInDoubt() { return List({}, true); }
    int OpenInDoubtCount();
    // Keeps the time and text; false when the row does not exist or was resolved already.
    bool Resolve(std::int64_t id, const std::string& text, std::string& error);
    std::vector<CJournalTotal> Totals(const std::string& date);
    std::vector<CJournalRow> All() { return List({}, false); }

private:
    static void ApplyServerState(CJournalRow& row, bool serverHolds);

    std::filesystem::path m_directory;
    SqliteDb m_db;
};

// The row as CSV (header with CsvHeader) and as the operator's text.
std::string CsvHeader();
std::string CsvLine(const CJournalRow& row);
std::string RowLine(const CJournalRow& row);
std::string RowDetails(const CJournalRow& row);
// An outage as the operator's text.
std::string OutageLine(const CJournalOutage& outage);
// Cents as "123.45".
std::string AmountText(std::int64_t cents);

}  // namespace vornique
