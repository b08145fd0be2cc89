#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ClientTestEnv.h"
#include "client/CRefusalLog.h"
#include "stats/CStats.h"

namespace vornique::test {
namespace {

int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// The entries of the log that follow "since HH:MM:SS: ", that is the counted
// part of each summary, in order.
std::vector<std::string> Summaries(const std::string& log) {
    std::vector<std::string> out;
    const std::string start = "Connections refused since ";
    for (auto p = log.find(start); p != std::string::npos; p = log.find(start, p + 1)) {
        const auto from = p + start.size() + std::string("HH:MM:SS: ").size();
        out.push_back(log.substr(from, log.find("\r\n", from) - from));
    }
    return out;
}

struct CRefusal {
    const char* Address;
    std::int64_t AtMs;  // steady clock; a negative time is a Tick at its absolute value
};

struct CRefusalCase {
    const char* Name;
    std::vector<CRefusal> Events;
    bool FlushAtEnd;
    int OwnLines;
    std::vector<std::string> Expected;
};

void PrintTo(const CRefusalCase& c, std::ostream* os) { *os << c.Name; }

class RefusalLog : public InTempDir, public ::testing::WithParamInterface<CRefusalCase> {};

// A period of 60 s by default; the times are given, never waited for.
TEST_P(RefusalLog, FirstPerAddressThenAtMostOneSummaryPerPeriod) {
    const CRefusalCase& c = GetParam();
    CTrafficLogOptions options;
    options.BaseDirectory = dir.Path();
    std::filesystem::create_directory(dir.Path() / LogDirectoryName);
    CTrafficLog log(options);
    {
        CRefusalLog refusals(log);
        for (const CRefusal& e : c.Events) {
            if (e.AtMs < 0) {
                refusals.Tick(-e.AtMs);
            } else {
                refusals.Refused(e.Address, e.AtMs);
            }
        }
        if (c.FlushAtEnd) refusals.Flush();
    }
    ASSERT_TRUE(log.Flush(20s));
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path() / LogDirectoryName)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        text += all.str();
    }
    EXPECT_EQ(Count(text, "refused: not on the allowed list."), c.OwnLines) << text;
    EXPECT_EQ(Summaries(text), c.Expected) << text;
}

std::vector<CRefusal> Flood(const char* address, int count, std::int64_t fromMs, std::int64_t stepMs) {
    std::vector<CRefusal> events;
    for (int i = 0; i < count; ++i) events.push_back({address, fromMs + i * stepMs});
    return events;
}

std::vector<CRefusal> Join(std::vector<CRefusal> a, const std::vector<CRefusal>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusalLog,
    ::testing::Values(
        CRefusalCase{"OneRefusalOneLine", {{"10.9.8.7", 0}}, true, 1, {}},
        // 3000 refusals within the period: one line, nothing else until the period ends.
        CRefusalCase{"FloodWithinThePeriod", Flood("10.9.8.7", 3000, 0, 10), false, 1, {}},
        CRefusalCase{"FloodSummedWhenItsPeriodEnds", Join(Flood("10.9.8.7", 3000, 0, 10), {{"", -61000}}), false, 1,
                     {"2999 more not on the allowed list, from 1 address (10.9.8.7: 2999)."}},
        // A refusal is summed with those of its period: a flood of two
        // minutes gives two summaries, never one per refusal.
        CRefusalCase{"TwoMinutesTwoSummaries", Flood("10.9.8.7", 1200, 0, 100), true, 1,
                     {"601 more not on the allowed list, from 1 address (10.9.8.7: 601).",
                      "598 more not on the allowed list, from 1 address (10.9.8.7: 598)."}},
        CRefusalCase{"EachAddressOnceThenTheMostNamed",
                     Join(Join(Flood("10.0.0.1", 5, 0, 1), Flood("10.0.0.2", 3, 10, 1)),
                          Join(Join(Flood("10.0.0.3", 2, 20, 1), Flood("10.0.0.4", 4, 30, 1)), {{"", -60020}})),
                     false, 4, {"10 more not on the allowed list, from 4 addresses (10.0.0.1: 4, 10.0.0.4: 3, 10.0.0.2: 2, ...)."}},
        CRefusalCase{"StopWritesWhatIsLeft", Flood("10.9.8.7", 3, 0, 1), true, 1,
                     {"2 more not on the allowed list, from 1 address (10.9.8.7: 2)."}},
        CRefusalCase{"QuietTicksWriteNothing", {{"10.9.8.7", 0}, {"", -70000}, {"", -140000}}, true, 1, {}}),
    [](const auto& info) { return std::string(info.param.Name); });

class RefusedConnections : public ListenerTest {};

// Connections from outside the allowed list are each counted, but the log
// gets one line for the address and, when the listener stops, one summary.
TEST_F(RefusedConnections, AreCountedEveryOneAndLoggedOncePerAddress) {
    CAllowList allow;
    std::string error;
    ASSERT_TRUE(allow.Parse("10.0.0.0/8", error)) << error;
    listener = std::make_unique<CClientListener>();
    listener->SetAllowList(allow);
    listener->SetPort(0);
    ASSERT_EQ(listener->Start(), CClientListener::StartResult::Started);
    port = listener->GetPort();

    constexpr int Refusals = 200;
    const auto before = stats::Counters().RefusedConnections.load();
    for (int i = 0; i < Refusals; ++i) {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(s, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
        // The server closes it before any greeting: end of stream or a reset.
        char byte = 0;
        EXPECT_LE(::recv(s, &byte, 1, 0), 0);
        ::close(s);
    }
    ASSERT_TRUE(WaitUntil([&] { return stats::Counters().RefusedConnections.load() - before == Refusals; }));
    listener.reset();

    const std::string log = ReadLog();
    EXPECT_EQ(Count(log, "Connection from 127.0.0.1 refused: not on the allowed list."), 1) << log.size();
    EXPECT_EQ(Summaries(log),
              std::vector<std::string>{"199 more not on the allowed list, from 1 address (127.0.0.1: 199)."});
}

}  // namespace
}  // namespace vornique::test
