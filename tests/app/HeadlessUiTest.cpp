// The headless shell's title line on standard error: written when it changes
// in a way worth a line, never once per refresh under load.
#include "app/CHeadlessUi.h"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/CInterfaceController.h"

namespace vornique {
namespace {

// One step the controller takes: the offline title of a start, or a refresh
// of the running title with these counts.
struct CStep {
    bool Offline = false;
    int Requests = 0;
    int Sockets = 0;
    bool Simulated = false;
};

CStep Offline() { return CStep{true}; }
CStep Running(int requests, int sockets, bool simulated = false) { return CStep{false, requests, sockets, simulated}; }

struct TitleCase {
    const char* Name;
    std::vector<CStep> Steps;
    int Lines;  // title lines written on standard error
};

void PrintTo(const TitleCase& c, std::ostream* os) { *os << c.Name; }

class HeadlessTitleTest : public ::testing::TestWithParam<TitleCase> {};

TEST_P(HeadlessTitleTest, WritesOnlyMeaningfulChanges) {
    CHeadlessUi ui;
    ::testing::internal::CaptureStderr();
    int second = 0;
    for (const CStep& step : GetParam().Steps) {
        if (step.Offline) {
            ui.SetTitle(OfflineTitle);
            continue;
        }
        ui.SetRunningStatus(CRunningStatus{step.Requests, step.Sockets, "12:00:0" + std::to_string(second++ % 10),
                                           step.Simulated});
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    int lines = 0;
    for (const char c : err) lines += c == '\n' ? 1 : 0;
    EXPECT_EQ(lines, GetParam().Lines) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, HeadlessTitleTest,
    ::testing::Values(
        // A start says OFFLINE only in the window: standard error hears of serving.
        TitleCase{"StartWritesNoOfflineLine", {Offline(), Running(0, 0)}, 1},
        // Under load the queue moves between 0 and a few at every refresh.
        TitleCase{"SteadyLoadWritesOneLine",
                  {Running(0, 3), Running(1, 3), Running(0, 3), Running(2, 3), Running(1, 3), Running(3, 3),
                   Running(0, 3), Running(1, 3)},
                  1},
        TitleCase{"LanesComingAndGoingAreNews", {Running(0, 0), Running(0, 1), Running(1, 2), Running(0, 1)}, 4},
        // A backlog is news by its order of magnitude; hovering at 10 is not.
        TitleCase{"BacklogByOrderOfMagnitude",
                  {Running(0, 1), Running(12, 1), Running(9, 1), Running(11, 1), Running(9, 1), Running(150, 1),
                   Running(120, 1), Running(4, 1)},
                  4},
        // Serving, then offline (a failed restart), then serving again.
        TitleCase{"GoingOfflineAfterServingIsNews", {Offline(), Running(0, 1), Offline(), Running(0, 1)}, 3},
        TitleCase{"TheSimulatedMarkIsNews", {Running(0, 1), Running(0, 1, true)}, 2}),
    [](const ::testing::TestParamInfo<TitleCase>& info) { return std::string(info.param.Name); });

TEST(HeadlessTitle, TheSimulatedHostIsMarkedInTheTitlesFreeText) {
    const std::string plain = CRunningStatus{1, 2, "10:11:12", false}.TitleText();
    const std::string simulated = CRunningStatus{1, 2, "10:11:12", true}.TitleText();
    EXPECT_EQ(plain, "  Vornique XML 5.0 (VEDE Host) #Requests-> 1    #Sockets-> 2     10:11:12");
    EXPECT_EQ(simulated, plain + "    SIMULATED CARD HOST");
}

}  // namespace
}  // namespace vornique
