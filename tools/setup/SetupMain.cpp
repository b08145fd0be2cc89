// vornique-setup: enter, import or reset the merchant parameters and describe
// the lanes, with every value validated before anything is stored.

#include <algorithm>
#include <cstdint>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "config/CLanesFile.h"
#include "config/CMerchantParamStore.h"
#include "config/CParamEdit.h"
#include "config/ConfigLog.h"
#include "crypto/ChallengePassPhrase.h"
#include "crypto/Hex.h"
#include "journal/CJournalReader.h"

namespace {

using vornique::CMerchantParamSet;
using vornique::CMerchantParamStore;

// main returns one of these three codes, the values its help text names.
constexpr int ExitOk = 0;
constexpr int ExitRefused = 1;
constexpr int ExitUsage = 2;

// A parameter record is one short line; anything larger is not one.
constexpr std::uintmax_t MaxImportFileBytes = 64 * 1024;

// Prints every refusal before the single "Nothing stored." line; every caller then returns
// ExitRefused.
void PrintRefusals(const std::vector<std::string>& refusals) {
    for (const auto& refusal : refusals) std::cerr << "refused: " << refusal << "\n";
    std::cerr << "Nothing stored.\n";
}

// The stored set, or the defaults with a note saying why.
CMerchantParamSet CurrentSet(const CMerchantParamStore& store) {
    CMerchantParamSet set;
    int errorNumber = 0;
    const auto status = store.ReadRecord(set, &errorNumber);
    // A missing record gets its own message naming the path; any other status except Loaded is
    // described by the store from the status and errno.
    if (status == CMerchantParamStore::RecordStatus::Missing) {
        std::cerr << "No parameters stored in " << store.RecordPath() << "; the defaults apply.\n";
    } else if (status != CMerchantParamStore::RecordStatus::Loaded) {
        std::cerr << store.StatusText(status, errorNumber) << "; the defaults apply.\n";
    }
    return set;
}

// Stored values the store refuses (read as their defaults) that this change
// leaves alone: storing would reset them without the operator knowing.
std::vector<std::string> ValuesThatWouldBeReset(const CMerchantParamStore& store, const std::vector<int>& changed) {
    std::vector<std::string> reset;
    std::string record;
    // If the raw record cannot be read, nothing is listed here; RunSet's earlier CurrentSet call
    // has already reported why.
    if (store.ReadRecordText(record) != CMerchantParamStore::RecordStatus::Loaded) return reset;
    // A refused stored field is listed only if this command does not set it: with field 5 refused,
    // "set 5 …" replaces it and is not blocked, while "set 3 …" lists it.
    for (const auto& [index, text] : vornique::RefusedRecordFields(record)) {
        if (std::find(changed.begin(), changed.end(), index) == changed.end()) reset.push_back(text);
    }
    return reset;
}

int Store(CMerchantParamStore& store, const CMerchantParamSet& set) {
    vornique::CParamError error;
    // SetParams checks the whole set, so a refusal leaves the stored record as it was. On success
    // the dump shows what the store now holds.
    if (!store.SetParams(set, &error)) {
        std::cerr << "refused: " << error.Text << " (" << error.Number << ")\nNothing stored.\n";
        return ExitRefused;
    }
    std::cout << store.GetParams().DumpText();
    std::cout << "Stored. A running server uses these parameters once its interfaces restart.\n";
    return ExitOk;
}

int RunShow(const CMerchantParamStore& store) {
    std::cout << CurrentSet(store).DumpText();
    return ExitOk;
}

int RunSet(CMerchantParamStore& store, const std::vector<std::string>& pairs, bool resetInvalid) {
    // Arguments must come in whole INDEX VALUE pairs, so "set 3 X 5" is a usage error.
    if (pairs.empty() || pairs.size() % 2 != 0) {
        std::cerr << "set: expected INDEX VALUE pairs\n";
        return ExitUsage;
    }
    CMerchantParamSet set = CurrentSet(store);
    std::vector<std::string> refusals;
    std::vector<int> changed;
    for (std::size_t i = 0; i < pairs.size(); i += 2) {
        const std::string& indexText = pairs[i];
        int index = -1;
        // The whole argument must be a number: "7a" stops at 'a' and is rejected. A bad index
        // returns before anything is stored, because edits so far live only in the in-memory set.
        const auto [end, ec] = std::from_chars(indexText.data(), indexText.data() + indexText.size(), index);
        if (ec != std::errc() || end != indexText.data() + indexText.size() || indexText.empty()) {
            std::cerr << "set: INDEX must be a number, not \"" << indexText << "\"\n";
            return ExitUsage;
        }
        std::string refusal;
        // Every pair is tried and all refusals are collected, so the operator sees them at once.
        // The index counts as changed even when refused.
        if (!vornique::ApplyParamValue(set, index, pairs[i + 1], refusal)) refusals.push_back(refusal);
        changed.push_back(index);
    }
    if (!refusals.empty()) {
        PrintRefusals(refusals);
        return ExitRefused;
    }
    const std::vector<std::string> wouldReset = ValuesThatWouldBeReset(store, changed);
    if (!wouldReset.empty()) {
        // With --reset-invalid these fields are stored as the defaults CurrentSet read them as;
        // without it the whole set command is refused.
        for (const auto& text : wouldReset) std::cerr << (resetInvalid ? "reset: " : "stored value refused: ") << text << "\n";
        if (!resetInvalid) {
            std::cerr << "Nothing stored. Set these parameters too, or give --reset-invalid to store their defaults.\n";
            return ExitRefused;
        }
    }
    return Store(store, set);
}

int RunImport(CMerchantParamStore& store, const std::string& source) {
    std::string text = source;
    std::error_code ec;
    // A source that names a regular file is read as the record; otherwise the argument itself must
    // look like record text.
    if (std::filesystem::is_regular_file(source, ec)) {
        // A file larger than 64 KiB, or one whose size cannot be read, is refused before it is
        // opened.
        if (std::filesystem::file_size(source, ec) > MaxImportFileBytes || ec) {
            std::cerr << "import: " << source << " is not a parameter record file\nNothing stored.\n";
            return ExitRefused;
        }
        std::ifstream in(source, std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        // The stream state shows whether the whole file was read.
        if (!in) {
            std::cerr << "import: " << source << " could not be read\nNothing stored.\n";
            return ExitRefused;
        }
        text = content.str();
    } else if (source.find(';') == std::string::npos) {
        std::cerr << "import: " << source << " is neither a file nor a record text\nNothing stored.\n";
        return ExitRefused;
    }
    // Import starts from a fresh set rather than the stored one and replaces every parameter, so
    // it makes no reset check like RunSet.
    CMerchantParamSet set;
    std::vector<std::string> refusals;
    if (!vornique::ImportRecordText(text, set, refusals)) {
        PrintRefusals(refusals);
        return ExitRefused;
    }
    return Store(store, set);
}

int RunReset(CMerchantParamStore& store) {
    vornique::CParamError error;
    // A refusal here also leaves the stored record unchanged.
    if (!store.ResetParams(&error)) {
        std::cerr << "refused: " << error.Text << " (" << error.Number << ")\nNothing stored.\n";
        return ExitRefused;
    }
    std::cout << store.GetParams().DumpText();
    std::cout << "The defaults are stored; a server refuses to start until parameters are set.\n";
    return ExitOk;
}

int RunLanes(const CMerchantParamStore& store, const vornique::CLanesFile& lanes) {
    std::vector<vornique::CLaneRow> rows;
    // FillLaneRows returns an empty message on success and the reason otherwise.
    const std::string message = lanes.FillLaneRows(CurrentSet(store), rows);
    if (!message.empty()) {
        std::cerr << message << "\n";
        return ExitRefused;
    }
    std::cout << "Lane ID\tDescription\n";
    for (const auto& row : rows) std::cout << row.Id << "\t" << row.Description << "\n";
    return ExitOk;
}

int RunLane(const CMerchantParamStore& store, const vornique::CLanesFile& lanes, const std::string& id,
            const std::string& description) {
    // The id and text are checked first, then the id must appear in LANE IDS (parameter 10) of the
    // current set, or of the defaults when nothing valid is stored.
    std::string message = vornique::CheckLaneEdit(id, description);
    if (!message.empty()) {
        std::cerr << message << "\n";
        return ExitRefused;
    }
    std::vector<std::string> ids;
    message = vornique::SplitLaneIds(CurrentSet(store).GetValue(vornique::ParamLaneIds), ids);
    if (!message.empty()) {
        std::cerr << message << "\n";
        return ExitRefused;
    }
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) {
        std::cerr << "Lane ID " << id << " is not in LANE IDS (10); set parameter 10 first.\n";
        return ExitRefused;
    }
    // The description file changes only when it can be read whole and written.
    if (!lanes.SaveLaneDescription(id, description)) {
        std::cerr << lanes.Path() << " could not be read whole or written; nothing changed.\n";
        return ExitRefused;
    }
    std::cout << id << "\t" << description << "\n";
    return ExitOk;
}

bool OpenJournal(const std::string& directory, vornique::CJournalReader& reader) {
    std::string error;
    // An empty directory, the default of -C, means the current directory.
    if (reader.Open(directory.empty() ? std::filesystem::path(".") : std::filesystem::path(directory), error)) return true;
    std::cerr << "The transaction journal cannot be read: " << error << "\n";
    return false;
}

// Checks only the shape: four digits, '-', two digits, '-', two digits. Month and day ranges are
// not checked.
bool IsDate(const std::string& text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i != 4 && i != 7 && (text[i] < '0' || text[i] > '9')) return false;
    }
    return true;
}

// The first ten characters of the journal's time text; RunJournalTotals still passes the result
// through IsDate.
std::string Today() { return vornique::JournalTimeText().substr(0, 10); }

// A given date is checked first. With no date, the listing covers today unless --in-doubt is
// given, in which case every day's open rows in doubt are listed.
int RunJournalList(const std::string& directory, std::string date, bool inDoubt, bool csv) {
    if (!date.empty() && !IsDate(date)) {
        std::cerr << "--date: expected YYYY-MM-DD\n";
        return ExitUsage;
    }
    // The day's rows by default; the open rows in doubt of every day.
    if (date.empty() && !inDoubt) date = Today();
    vornique::CJournalReader reader;
    if (!OpenJournal(directory, reader)) return ExitRefused;
    const auto rows = reader.List(date, inDoubt);
    // The CSV form prints only the header and rows, with no outages or summary, so it can be read
    // by other programs.
    if (csv) std::cout << vornique::CsvHeader() << "\n";
    for (const auto& row : rows) std::cout << (csv ? vornique::CsvLine(row) : vornique::RowLine(row)) << "\n";
    // With the rows in doubt, the spans for which that list is incomplete.
    if (inDoubt && !csv) {
        for (const auto& outage : reader.Outages(date)) std::cout << vornique::OutageLine(outage) << "\n";
    }
    if (!csv) {
        // The summary always adds the count of open rows in doubt over all days, whatever the
        // filter.
        std::cout << rows.size() << (rows.size() == 1 ? " row" : " rows");
        if (!date.empty()) std::cout << " of " << date;
        std::cout << "; open in doubt (all days): " << reader.OpenInDoubtCount() << "\n";
    }
    return ExitOk;
}

int RunJournalShow(const std::string& directory, std::int64_t id) {
    vornique::CJournalReader reader;
    if (!OpenJournal(directory, reader)) return ExitRefused;
    const auto row = reader.Get(id);
    if (!row) {
        std::cerr << "No row " << id << " in the transaction journal.\n";
        return ExitRefused;
    }
    std::cout << vornique::RowDetails(*row);
    return ExitOk;
}

int RunJournalResolve(const std::string& directory, std::int64_t id, const std::string& text) {
    vornique::CJournalReader reader;
    if (!OpenJournal(directory, reader)) return ExitRefused;
    const auto row = reader.Get(id);
    if (!row) {
        std::cerr << "No row " << id << " in the transaction journal.\n";
        return ExitRefused;
    }
    // A row that is not in doubt is refused before Resolve is called.
    if (row->Doubt == vornique::DoubtKind::None) {
        std::cerr << "Row " << id << " is not in doubt; nothing to resolve.\n";
        return ExitRefused;
    }
    std::string error;
    if (!reader.Resolve(id, text, error)) {
        std::cerr << "refused: " << error << "\n";
        return ExitRefused;
    }
    // The row is fetched again so the printed details include the stored resolution.
    std::cout << vornique::RowDetails(*reader.Get(id));
    return ExitOk;
}

int RunJournalTotals(const std::string& directory, std::string date) {
    // The default date is filled in before checking, so an explicit bad --date is a usage error.
    if (date.empty()) date = Today();
    if (!IsDate(date)) {
        std::cerr << "--date: expected YYYY-MM-DD\n";
        return ExitUsage;
    }
    vornique::CJournalReader reader;
    if (!OpenJournal(directory, reader)) return ExitRefused;
    std::printf("%-12s %-26s %8s %14s\n", "TranCode", "Outcome", "Count", "Amount");
    std::int64_t count = 0;
    for (const auto& total : reader.Totals(date)) {
        std::printf("%-12s %-26s %8lld %14s\n", total.TranCode.c_str(), vornique::OutcomeText(total.Outcome),
                    static_cast<long long>(total.Count), vornique::AmountText(total.AuthorizeCents).c_str());
        // The total row count adds up the Count of every TranCode and outcome pair.
        count += total.Count;
    }
    std::printf("%lld rows of %s\n", static_cast<long long>(count), date.c_str());
    for (const auto& outage : reader.Outages(date)) std::printf("%s\n", vornique::OutageLine(outage).c_str());
    std::printf("Rows in doubt are kept until resolved, also past the retention (--journal-days); "
                "open in doubt (all days): %d\n",
                reader.OpenInDoubtCount());
    return ExitOk;
}

// The pass phrase every lane is built with: as text for reading out, and as
// hexadecimal because the text holds characters a terminal or a shell may
// change (a backslash among them). It is the same in every copy of the
// gateway, so printing it gives away nothing a copy of any lane does not.
int RunLanePassPhrase() {
    std::vector<std::uint8_t> phrase;
    // The phrase is built in memory and printed in both forms; nothing is read from or written to
    // the directory.
    vornique::BuildChallengePassPhrase(phrase);
    std::cout << "text: " << std::string(phrase.begin(), phrase.end()) << "\n";
    std::cout << "hex:  " << vornique::HexEncode(phrase.data(), phrase.size()) << "\n";
    return ExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    // The tool reports on its own streams and leaves the server's log files alone.
    (void)vornique::SetConfigLogSink([](const std::string& entry) { std::cerr << entry << "\n"; });

    CLI::App app{
        "Enters, imports or resets the merchant parameters of a Vornique gateway, describes its lanes\n"
        "and reads its transaction journal; prints the lanes' pass phrase.\n"
        "Every value is checked against its parameter's rule; when anything is refused, nothing is stored.\n"
        "Exit status: 0 done, 1 refused, 2 usage error.",
        "vornique-setup"};
    // -C must name an existing directory; left empty, the store and journal use the current
    // directory.
    std::string directory;
    app.add_option("-C,--directory", directory,
                   "working directory of the gateway (holds MerchantParams.dat and LanesInfo.dat); "
                   "default: the current directory")
        ->check(CLI::ExistingDirectory);
    // Exactly one top-level subcommand must be given.
    app.require_subcommand(1);

    auto* show = app.add_subcommand("show", "print the stored parameters (password masked)");

    std::vector<std::string> pairs;
    bool resetInvalid = false;
    auto* set = app.add_subcommand("set", "change parameters: set INDEX VALUE [INDEX VALUE ...]; "
                                          "when a value starts with '-', put -- before the pairs: "
                                          "set -- 5 -secret");
    // The pairs are collected in order, so an index and its value must be next to each other.
    set->add_option("pairs", pairs, "parameter index 0-10 and its new value")->required();
    set->add_flag("--reset-invalid", resetInvalid,
                  "store the defaults for stored values that are refused (otherwise nothing is stored)");

    std::string source;
    auto* import = app.add_subcommand("import", "replace all parameters by a record text such as "
                                                "\"1;10;000000;0;0;N;;N;N;1;00;0;\" or a file holding one");
    import->add_option("record", source, "record text or file name")->required();

    auto* reset = app.add_subcommand("reset", "store the default parameters (the server then refuses to start)");

    auto* lanesCommand = app.add_subcommand("lanes", "list the lanes of LANE IDS (10) with their descriptions");

    std::string laneId;
    std::string laneDescription;
    auto* lane = app.add_subcommand("lane", "set the description of one lane (at most 50 characters)");
    lane->add_option("id", laneId, "lane identifier from LANE IDS (10)")->required();
    lane->add_option("description", laneDescription, "new description")->required();

    std::string journalDate;
    bool journalInDoubt = false;
    bool journalCsv = false;
    auto* journal = app.add_subcommand(
        "journal", "the transaction journal (Journal.db): the day's rows, newest last, card numbers masked");
    journal->add_option("--date", journalDate, "the day to list, YYYY-MM-DD (default: today)");
    journal->add_flag("--in-doubt", journalInDoubt,
                      "only the open rows in doubt (of every day unless --date is given)");
    journal->add_flag("--csv", journalCsv, "comma-separated values with a header line");
    // The journal command takes at most one nested subcommand; with none it lists rows.
    journal->require_subcommand(0, 1);
    std::int64_t journalId = 0;
    auto* journalShow = journal->add_subcommand("show", "every field of one row");
    journalShow->add_option("id", journalId, "row number")->required();
    std::string resolution;
    auto* journalResolve = journal->add_subcommand("resolve", "close a row in doubt with what was done");
    journalResolve->add_option("id", journalId, "row number")->required();
    journalResolve->add_option("text", resolution, "what was done, for example \"voided at lane 3\"")->required();
    std::string totalsDate;
    auto* journalTotals =
        journal->add_subcommand("totals", "count and sum by TranCode and outcome, for the end-of-day reconciliation");
    journalTotals->add_option("--date", totalsDate, "the day, YYYY-MM-DD (default: today)");

    auto* passPhrase = app.add_subcommand(
        "lane-pass-phrase",
        "print the pass phrase of the lanes' challenge key (built into every gateway and every lane; "
        "hand it to a lane vendor), as text and as hexadecimal");

    try {
        // A help request exits through app.exit, which prints the help and returns its code. Any
        // other parse error is printed the same way but always returns ExitUsage.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        (void)app.exit(e);
        return ExitUsage;
    }

    // The pass phrase needs no store, so it is handled before the store and lanes file are built.
    if (passPhrase->parsed()) return RunLanePassPhrase();
    CMerchantParamStore store(directory);
    const vornique::CLanesFile lanes(directory);
    if (show->parsed()) return RunShow(store);
    if (set->parsed()) return RunSet(store, pairs, resetInvalid);
    if (import->parsed()) return RunImport(store, source);
    if (reset->parsed()) return RunReset(store);
    if (lanesCommand->parsed()) return RunLanes(store, lanes);
    if (lane->parsed()) return RunLane(store, lanes, laneId, laneDescription);
    // The nested journal subcommands are checked before journal itself, because the parent also
    // counts as parsed when one of its subcommands was given.
    if (journalShow->parsed()) return RunJournalShow(directory, journalId);
    if (journalResolve->parsed()) return RunJournalResolve(directory, journalId, resolution);
    if (journalTotals->parsed()) return RunJournalTotals(directory, totalsDate);
    if (journal->parsed()) return RunJournalList(directory, journalDate, journalInDoubt, journalCsv);
    // Returned if none of the subcommands above was parsed.
    return ExitUsage;
}
