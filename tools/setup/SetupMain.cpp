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

namespace {

using vornique::CMerchantParamSet;
using vornique::CMerchantParamStore;

constexpr int ExitOk = 0;
constexpr int ExitRefused = 1;
constexpr int ExitUsage = 2;

// A parameter record is one short line; anything larger is not one.
constexpr std::uintmax_t MaxImportFileBytes = 64 * 1024;

void PrintRefusals(const std::vector<std::string>& refusals) {
    for (const auto& refusal : refusals) std::cerr << "refused: " << refusal << "\n";
    std::cerr << "Nothing stored.\n";
}

// The stored set, or the defaults with a note saying why.
CMerchantParamSet CurrentSet(const CMerchantParamStore& store) {
    CMerchantParamSet set;
    int errorNumber = 0;
    const auto status = store.ReadRecord(set, &errorNumber);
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
    if (store.ReadRecordText(record) != CMerchantParamStore::RecordStatus::Loaded) return reset;
    for (const auto& [index, text] : vornique::RefusedRecordFields(record)) {
        if (std::find(changed.begin(), changed.end(), index) == changed.end()) reset.push_back(text);
    }
    return reset;
}

int Store(CMerchantParamStore& store, const CMerchantParamSet& set) {
    vornique::CParamError error;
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
        const auto [end, ec] = std::from_chars(indexText.data(), indexText.data() + indexText.size(), index);
        if (ec != std::errc() || end != indexText.data() + indexText.size() || indexText.empty()) {
            std::cerr << "set: INDEX must be a number, not \"" << indexText << "\"\n";
            return ExitUsage;
        }
        std::string refusal;
        if (!vornique::ApplyParamValue(set, index, pairs[i + 1], refusal)) refusals.push_back(refusal);
        changed.push_back(index);
    }
    if (!refusals.empty()) {
        PrintRefusals(refusals);
        return ExitRefused;
    }
    const std::vector<std::string> wouldReset = ValuesThatWouldBeReset(store, changed);
    if (!wouldReset.empty()) {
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
    if (std::filesystem::is_regular_file(source, ec)) {
        if (std::filesystem::file_size(source, ec) > MaxImportFileBytes || ec) {
            std::cerr << "import: " << source << " is not a parameter record file\nNothing stored.\n";
            return ExitRefused;
        }
        std::ifstream in(source, std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        if (!in) {
            std::cerr << "import: " << source << " could not be read\nNothing stored.\n";
            return ExitRefused;
        }
        text = content.str();
    } else if (source.find(';') == std::string::npos) {
        std::cerr << "import: " << source << " is neither a file nor a record text\nNothing stored.\n";
        return ExitRefused;
    }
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
    if (!lanes.SaveLaneDescription(id, description)) {
        std::cerr << lanes.Path() << " could not be read whole or written; nothing changed.\n";
        return ExitRefused;
    }
    std::cout << id << "\t" << description << "\n";
    return ExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    // The tool reports on its own streams and leaves the server's log files alone.
    (void)vornique::SetConfigLogSink([](const std::string& entry) { std::cerr << entry << "\n"; });

    CLI::App app{
        "Enters, imports or resets the merchant parameters of a Vornique gateway and describes its lanes.\n"
        "Every value is checked against its parameter's rule; when anything is refused, nothing is stored.\n"
        "Exit status: 0 done, 1 refused, 2 usage error.",
        "vornique-setup"};
    std::string directory;
    app.add_option("-C,--directory", directory,
                   "working directory of the gateway (holds MerchantParams.dat and LanesInfo.dat); "
                   "default: the current directory")
        ->check(CLI::ExistingDirectory);
    app.require_subcommand(1);

    auto* show = app.add_subcommand("show", "print the stored parameters (password masked)");

    std::vector<std::string> pairs;
    bool resetInvalid = false;
    auto* set = app.add_subcommand("set", "change parameters: set INDEX VALUE [INDEX VALUE ...]; "
                                          "when a value starts with '-', put -- before the pairs: "
                                          "set -- 5 -secret");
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

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        (void)app.exit(e);
        return ExitUsage;
    }

    CMerchantParamStore store(directory);
    const vornique::CLanesFile lanes(directory);
    if (show->parsed()) return RunShow(store);
    if (set->parsed()) return RunSet(store, pairs, resetInvalid);
    if (import->parsed()) return RunImport(store, source);
    if (reset->parsed()) return RunReset(store);
    if (lanesCommand->parsed()) return RunLanes(store, lanes);
    if (lane->parsed()) return RunLane(store, lanes, laneId, laneDescription);
    return ExitUsage;
}
