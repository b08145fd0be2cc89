#include <stdlib.h>

#include <array>
#include <cstring>
#include <optional>

#include <gtest/gtest.h>

#include "CHostSimProcess.h"
#include "FaultSeeds.h"
#include "TestEnv.h"
#include "VedeTestSupport.h"
#include "vede/lib/IpInterface.h"
#include "vede/sim/CLedger.h"
#include "vede/sim/Wire.h"

using namespace vornique::vede;
using namespace vornique::vede::test;

namespace {

constexpr const char* Card = "6012345678901234";

class HostSimTcp : public vornique::test::InTempDir {
protected:
    void SetUp() override {
        unsetenv("VEDE_SIM_FAULTS");
        CAnswerLog::Instance().Clear();
    }
    void TearDown() override {
        if (lib) {
            lib->Disconnect();
            lib.reset();
        }
        unsetenv("VEDE_HOST");
        unsetenv("VEDE_TIMES");
        host.Kill();
    }

    // Starts the host (port 0 unless given) and points the library at it.
    bool StartHost(std::vector<std::string> args, std::uint16_t port = 0) {
        args.insert(args.end(), {"--port", std::to_string(port), "--db", "host-ledger.db"});
        if (!host.Start(args)) return false;
        setenv("VEDE_HOST", ("127.0.0.1:" + std::to_string(host.Port())).c_str(), 1);
        return true;
    }
    CVedeLoader& Load() {
        lib.emplace();
        EXPECT_TRUE(lib->Loaded());
        EXPECT_TRUE(lib->Setup());
        return *lib;
    }
    CReadAnswer Answer(std::size_t index) {
        EXPECT_TRUE(CAnswerLog::Instance().WaitFor(index + 1));
        const auto answers = CAnswerLog::Instance().Answers();
        return index < answers.size() ? ReadAnswer(answers[index]) : CReadAnswer{};
    }

    static bool WaitUntilDisconnected(CVedeLoader& vede) {
        const auto until = std::chrono::steady_clock::now() + EventBound;
        std::array<unsigned char, IpInterface::Size> block{};
        while (std::chrono::steady_clock::now() < until) {
            if (vede.GetIPInterface(block.data()) && block[IpInterface::ConnectedAt] == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    CHostSimProcess host;
    std::optional<CVedeLoader> lib;
};

TEST_F(HostSimTcp, AnswersOverTcpFromItsLedger) {
    ASSERT_TRUE(StartHost({})) << host.FirstLine();
    CVedeLoader& vede = Load();
    ASSERT_NE(vede.Connect(), 0) << vede.LastError();

    std::array<unsigned char, IpInterface::Size> block{};
    ASSERT_NE(vede.GetIPInterface(block.data()), 0);
    EXPECT_EQ(block[IpInterface::ModeAt], 'T');
    EXPECT_EQ(block[IpInterface::ConnectedAt], 1);
    EXPECT_EQ(block[IpInterface::PortAt] | (block[IpInterface::PortAt + 1] << 8), host.Port());
    EXPECT_STREQ(reinterpret_cast<const char*>(block.data() + IpInterface::HostAt), "127.0.0.1");

    ASSERT_TRUE(vede.Send(HostRequest("01", Card, "5000", 1)));
    EXPECT_EQ(Answer(0).Code, "AA");
    ASSERT_TRUE(vede.Send(HostRequest("02", Card, "6000", 2)));
    const CReadAnswer declined = Answer(1);
    EXPECT_EQ(declined.Code, "06");
    EXPECT_EQ(declined.Balance, "5000");
    EXPECT_EQ(declined.Tag, "000002");
    EXPECT_EQ(CAnswerLog::Instance().Answers().size(), 2u);
}

TEST_F(HostSimTcp, SendRefusedWhileHostIsDownThenReconnects) {
    ASSERT_TRUE(StartHost({})) << host.FirstLine();
    const std::uint16_t port = host.Port();
    CVedeLoader& vede = Load();
    ASSERT_NE(vede.Connect(), 0) << vede.LastError();
    ASSERT_TRUE(vede.Send(HostRequest("01", Card, "900", 1)));
    ASSERT_EQ(Answer(0).Code, "AA");

    EXPECT_EQ(host.Stop(), 0);
    // The first send may still find the old connection; neither is taken.
    EXPECT_FALSE(vede.Send(HostRequest("05", Card, "", 2)));
    EXPECT_FALSE(vede.Send(HostRequest("05", Card, "", 3)));
    EXPECT_EQ(vede.LastError().rfind("Host unreachable: ", 0), 0u) << vede.LastError();

    // Back on the same port; should the system have handed it out meanwhile, on another.
    if (!StartHost({}, port)) {
        ASSERT_TRUE(StartHost({})) << host.FirstLine();
    }
    ASSERT_TRUE(vede.Send(HostRequest("05", Card, "", 4))) << vede.LastError();
    const CReadAnswer balance = Answer(1);
    EXPECT_EQ(balance.Tag, "000004");
    EXPECT_EQ(balance.Balance, "900");
}

// Once Disconnect has returned nothing of the old connection is delivered,
// also after a new connection is open.
TEST_F(HostSimTcp, ReconnectDropsTheOldConnectionsAnswers) {
    ASSERT_TRUE(StartHost({"--delay", "500"})) << host.FirstLine();
    CVedeLoader& vede = Load();
    ASSERT_NE(vede.Connect(), 0) << vede.LastError();
    ASSERT_TRUE(vede.Send(HostRequest("01", Card, "5000", 1)));
    ASSERT_NE(vede.Disconnect(), 0);
    const std::size_t beforeReconnect = CAnswerLog::Instance().Answers().size();
    ASSERT_NE(vede.Connect(), 0) << vede.LastError();
    ASSERT_TRUE(vede.Send(HostRequest("05", Card, "", 2)));
    // The host answers in the order the requests arrived: the first one's
    // answer, had it been passed on, would come before this one.
    const CReadAnswer balance = Answer(beforeReconnect);
    EXPECT_EQ(balance.Tag, "000002");
    EXPECT_EQ(CAnswerLog::Instance().Answers().size(), beforeReconnect + 1);
}

TEST_F(HostSimTcp, SlowAnswersDoNotHoldUpAcknowledgements) {
    ASSERT_TRUE(StartHost({"--delay", "600000"})) << host.FirstLine();
    CVedeLoader& vede = Load();
    // Each send waits for the host's acknowledgement; a host that acknowledged
    // only after answering would refuse the second one.
    for (int i = 1; i <= 3; ++i) EXPECT_TRUE(vede.Send(HostRequest("05", Card, "", i))) << vede.LastError();
    EXPECT_EQ(host.Stop(), 0);
    EXPECT_TRUE(CAnswerLog::Instance().Answers().empty());
}

// A request written to the host counts as sent even when its
// acknowledgement comes too late: the host applies it all the same, and a
// caller told "not sent" would try again and move the money twice.
TEST_F(HostSimTcp, LateAcknowledgementStillCountsAsSent) {
    setenv("VEDE_ACK_WAIT", "100", 1);
    ASSERT_TRUE(StartHost({"--ackdelay", "600"})) << host.FirstLine();
    CVedeLoader& vede = Load();
    const bool sent = vede.Send(HostRequest("01", Card, "700", 1));
    unsetenv("VEDE_ACK_WAIT");
    EXPECT_TRUE(sent) << vede.LastError();
    // Its answer may be lost with the connection given up; the ledger has it.
    CLedger ledger;
    std::string error;
    ASSERT_TRUE(ledger.Open("host-ledger.db", error)) << error;
    std::optional<CCard> card;
    const auto until = std::chrono::steady_clock::now() + EventBound;
    while (!card && std::chrono::steady_clock::now() < until) {
        ASSERT_TRUE(ledger.FindCard(Card, card));
        if (!card) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(card.has_value());
    EXPECT_EQ(card->Balance, 700);
    EXPECT_EQ(host.Stop(), 0);
}

// The host's own times for the benchmarks, written when it stops: one line
// per answered request, arrival before the answer, and the library's request
// taken before the host read it.
TEST_F(HostSimTcp, TimesFileNotesEachAnsweredRequest) {
    ASSERT_TRUE(StartHost({"--times", "host-times.txt"}));
    setenv("VEDE_TIMES", "lib-times.txt", 1);
    CVedeLoader& vede = Load();
    constexpr int Count = 4;
    for (int i = 1; i <= Count; ++i) {
        ASSERT_TRUE(vede.Send(HostRequest(i == 1 ? "01" : "02", Card, i == 1 ? "10000" : "100", i))) << vede.LastError();
        EXPECT_EQ(Answer(static_cast<std::size_t>(i - 1)).Code, "AA");
    }
    ASSERT_NE(vede.Disconnect(), 0);
    unsetenv("VEDE_TIMES");
    EXPECT_EQ(host.Stop(), 0);

    const CTimesFile hostTimes = ReadTimesFile("host-times.txt");
    const CTimesFile libTimes = ReadTimesFile("lib-times.txt");
    EXPECT_EQ(hostTimes.BadLines, 0u);
    ASSERT_EQ(hostTimes.ByTag.size(), 1u);
    ASSERT_EQ(hostTimes.ByTag.at('H').size(), static_cast<std::size_t>(Count));
    ASSERT_EQ(libTimes.ByTag.count('H'), 0u);
    ASSERT_EQ(libTimes.ByTag.at('S').size(), static_cast<std::size_t>(Count));
    ASSERT_EQ(libTimes.ByTag.at('A').size(), static_cast<std::size_t>(Count));
    for (std::size_t i = 0; i < Count; ++i) {
        const auto [arrived, answered] = hostTimes.ByTag.at('H')[i];
        EXPECT_LE(libTimes.ByTag.at('S')[i].first, arrived) << i;
        EXPECT_LE(arrived, answered) << i;
        EXPECT_LE(answered, libTimes.ByTag.at('A')[i].first) << i;
    }
}

TEST_F(HostSimTcp, ConnectToAClosedPortFailsWithTheReason) {
    std::uint16_t port = 0;
    std::string error;
    {
        CSocket probe = ListenTcp("127.0.0.1", 0, port, error);
        ASSERT_TRUE(probe.IsOpen()) << error;
    }
    setenv("VEDE_HOST", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
    CVedeLoader& vede = Load();
    EXPECT_EQ(vede.Connect(), 0);
    EXPECT_EQ(vede.LastError(), "Host unreachable: 127.0.0.1:" + std::to_string(port) + " (Connection refused)");
}

// An approved answer means the ledger has it, even if the host dies right after.
TEST_F(HostSimTcp, ApprovalSurvivesAKilledHost) {
    ASSERT_TRUE(StartHost({})) << host.FirstLine();
    CVedeLoader& vede = Load();
    ASSERT_TRUE(vede.Send(HostRequest("01", Card, "4321", 1)));
    ASSERT_EQ(Answer(0).Code, "AA");
    host.Kill();

    CLedger ledger;
    std::string error;
    ASSERT_TRUE(ledger.Open("host-ledger.db", error)) << error;
    std::optional<CCard> card;
    ASSERT_TRUE(ledger.FindCard(Card, card));
    ASSERT_TRUE(card);
    EXPECT_EQ(card->Balance, 4321);
}

struct CTcpFault {
    const char* Name;
    const char* Option;
    EFault Fault;
};

void PrintTo(const CTcpFault& c, std::ostream* os) { *os << c.Name; }

class HostSimTcpFault : public HostSimTcp, public ::testing::WithParamInterface<CTcpFault> {};

TEST_P(HostSimTcpFault, FirstRequestMeetsTheFault) {
    const CTcpFault& c = GetParam();
    const std::string shares = std::string(c.Option).substr(2) + "=0.5";
    const std::uint64_t seed = SeedFor(shares, {c.Fault, EFault::None});
    ASSERT_TRUE(StartHost({c.Option, "0.5", "--seed", std::to_string(seed), "--delay", "5"})) << host.FirstLine();
    CVedeLoader& vede = Load();

    const bool accepted = vede.Send(HostRequest("01", Card, "800", 1));
    EXPECT_EQ(accepted, c.Fault != EFault::Refuse);
    if (!accepted) {
        EXPECT_EQ(vede.LastError(), "Host refused the request");
    }
    if (c.Fault == EFault::Disconnect) {
        // A request sent before the library sees the close would be lost with
        // the connection, so wait until it has seen it.
        EXPECT_TRUE(WaitUntilDisconnected(vede));
    }
    ASSERT_TRUE(vede.Send(HostRequest("05", Card, "", 2))) << vede.LastError();

    const bool firstAnswered = c.Fault == EFault::Short || c.Fault == EFault::Unmatched;
    const CReadAnswer last = Answer(firstAnswered ? 1 : 0);
    const auto answers = CAnswerLog::Instance().Answers();
    ASSERT_EQ(answers.size(), firstAnswered ? 2u : 1u);
    if (c.Fault == EFault::Short) {
        EXPECT_LT(answers[0].size(), 26u);
        EXPECT_EQ(ReadAnswer(answers[0]).Tag, "000001");
    }
    if (c.Fault == EFault::Unmatched) {
        EXPECT_EQ(ReadAnswer(answers[0]).Tag, "000000");
    }
    EXPECT_EQ(last.Tag, "000002");
    EXPECT_EQ(last.Balance, c.Fault == EFault::Refuse ? "" : "800");
}

INSTANTIATE_TEST_SUITE_P(Host, HostSimTcpFault,
                         ::testing::Values(CTcpFault{"Refuse", "--refuse", EFault::Refuse},
                                           CTcpFault{"Drop", "--drop", EFault::Drop},
                                           CTcpFault{"Short", "--short", EFault::Short},
                                           CTcpFault{"Unmatched", "--unmatched", EFault::Unmatched},
                                           CTcpFault{"Disconnect", "--disconnect", EFault::Disconnect}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(HostSimCommandLine, HelpAndBadOptions) {
    std::string output;
    EXPECT_EQ(CHostSimProcess::RunToEnd({"--help"}, output), 0);
    EXPECT_NE(output.find("--disconnect"), std::string::npos);
    output.clear();
    EXPECT_NE(CHostSimProcess::RunToEnd({"--drop", "1.5"}, output), 0);
    output.clear();
    EXPECT_NE(CHostSimProcess::RunToEnd({"--drop", "0.7", "--short", "0.7", "--port", "0"}, output), 0);
    EXPECT_NE(output.find("more than 1"), std::string::npos) << output;
}

}  // namespace
