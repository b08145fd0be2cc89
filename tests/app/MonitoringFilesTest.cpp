// The alert rules and the dashboard shipped for operators may only use
// metrics the gateway's /metrics page has: a renamed or missing metric would
// leave an alert that never fires and a panel that stays empty.
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "stats/CStats.h"
#include "stats/MetricsText.h"

namespace vornique {
namespace {

// Every sample name of the page, with every optional metric present.
std::set<std::string> MetricsOnThePage() {
    stats::CCounters counters;
    counters.Requests.Add(62, 0);
    counters.JournalRowsInDoubt = 0;
    stats::CMetricsInputs inputs;
    inputs.Version = "RU 5.02";
    std::istringstream page(stats::RenderMetrics(counters, inputs));
    std::set<std::string> names;
    std::string line;
    while (std::getline(page, line)) {
        if (line.empty() || line[0] == '#') continue;
        names.insert(line.substr(0, line.find_first_of("{ ")));
    }
    return names;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class MonitoringFileTest : public ::testing::TestWithParam<const char*> {};

TEST_P(MonitoringFileTest, EveryMetricItUsesIsOnTheMetricsPage) {
    const std::string text = ReadFile(std::string(VORNIQUE_MONITORING_DIR) + "/" + GetParam());
    ASSERT_FALSE(text.empty()) << GetParam();
    const std::set<std::string> page = MetricsOnThePage();
    const std::regex metric("vornique_[a-z0-9_]+");
    std::set<std::string> used;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), metric); it != std::sregex_iterator(); ++it) {
        used.insert(it->str());
    }
    EXPECT_TRUE(used.count("vornique_host_simulated")) << "the simulated host must show";
    for (const std::string& name : used) EXPECT_TRUE(page.count(name)) << name << " is not on the metrics page";
}

INSTANTIATE_TEST_SUITE_P(Files, MonitoringFileTest, ::testing::Values("vornique-alerts.yml", "vornique-dashboard.json"));

}  // namespace
}  // namespace vornique
