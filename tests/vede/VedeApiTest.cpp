/*
 * Tests the host library through CVedeLoader the way the gateway drives it. Each test first puts
 * its environment in place (VEDE_HOST, VEDE_LEDGER, VEDE_SIM_FAULTS, VEDE_TIMES), then loads the
 * library. It calls Setup, Connect, Send and Disconnect and reads the answers the callback logs in
 * CAnswerLog. SetUp clears that environment and the log, and TearDown disconnects and destroys the
 * loader. The tests cover delivery threads and order, the timing file, connecting on send, the key
 * and parameter rules, the IP interface block, shutdown, reconnects, seeded faults and bad
 * settings.
 */
#include <dlfcn.h>
#include <stdlib.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "FaultSeeds.h"
#include "TestEnv.h"
#include "VedeTestSupport.h"
#include "vede/lib/IpInterface.h"

using namespace vornique::vede;
using namespace vornique::vede::test;

namespace {

// This card is never issued unless a test issues it, so a Balance of it alone answers 14.
constexpr const char* Card = "6012345678901234";

class VedeLibrary : public vornique::test::InTempDir {
protected:
    void SetUp() override {
        unsetenv("VEDE_HOST");
        unsetenv("VEDE_LEDGER");
        unsetenv("VEDE_SIM_FAULTS");
        CAnswerLog::Instance().Clear();
    }
    void TearDown() override {
        if (lib) {
            lib->Disconnect();
            lib.reset();
        }
        unsetenv("VEDE_SIM_FAULTS");
    }
    // Loads the library after the environment of the test is in place.
    CVedeLoader& Load() {
        lib.emplace();
        EXPECT_TRUE(lib->Loaded());
        return *lib;
    }

    // Held in an optional so a test can destroy the loader mid-test. emplace on a loaded one
    // destroys the old loader before making the new one.
    std::optional<CVedeLoader> lib;
};

// The block is prefilled with 0xEE, so bytes the library does not write keep that value and stand
// out from bytes written as zero.
std::array<unsigned char, IpInterface::Size> Interface(CVedeLoader& lib) {
    std::array<unsigned char, IpInterface::Size> block{};
    block.fill(0xEE);
    EXPECT_NE(lib.GetIPInterface(block.data()), 0);
    return block;
}

TEST_F(VedeLibrary, AnswersExactlyOnceOnAThreadOfItsOwn) {
    CVedeLoader& vede = Load();
    ASSERT_TRUE(vede.Setup());
    ASSERT_NE(vede.Connect(), 0) << vede.LastError();
    ASSERT_TRUE(vede.Send(HostRequest("01", Card, "5000", 1)));
    ASSERT_TRUE(CAnswerLog::Instance().WaitFor(1));
    // The first answer is complete before the second request goes, so a
    // duplicate of it would show up in front of the second answer.
    ASSERT_TRUE(vede.Send(HostRequest("02", Card, "1234", 2)));
    ASSERT_TRUE(CAnswerLog::Instance().WaitFor(2));

    const auto answers = CAnswerLog::Instance().Answers();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(ReadAnswer(answers[0]).Tag, "000001");
    EXPECT_EQ(ReadAnswer(answers[0]).Code, "AA");
    EXPECT_EQ(ReadAnswer(answers[1]).Tag, "000002");
    // Balance after the Sale: 5000 - 1234 = 3766.
    EXPECT_EQ(ReadAnswer(answers[1]).Balance, "3766");
    // Every callback must have run on a thread other than the test's.
    for (const auto& id : CAnswerLog::Instance().Threads()) EXPECT_NE(id, std::this_thread::get_id());
    // With VEDE_LEDGER unset, the ledger is vede-ledger.db in the working directory.
    EXPECT_TRUE(std::filesystem::exists("vede-ledger.db"));
}

// No Connect is called, because Send connects by itself. The issue goes first, then 39 Sales of
// 100 from a second thread while the main thread reads the interface block 20 times.
TEST_F(VedeLibrary, ManyRequestsInFlightAreAnsweredInOrder) {
    CVedeLoader& vede = Load();
    ASSERT_TRUE(vede.Setup());
    constexpr int Count = 40;
    ASSERT_TRUE(vede.Send(HostRequest("01", Card, "100000", 1)));
    std::thread sender([&] {
        for (int i = 2; i <= Count; ++i) EXPECT_TRUE(vede.Send(HostRequest("02", Card, "100", i)));
    });
    // Reading the library's state while it works must be safe too.
    for (int i = 0; i < 20; ++i) (void)Interface(vede);
    sender.join();
    ASSERT_TRUE(CAnswerLog::Instance().WaitFor(Count));
    const auto answers = CAnswerLog::Instance().Answers();
    ASSERT_EQ(answers.size(), static_cast<std::size_t>(Count));
    // Answers must come in sequence order, tags 000001 to 000040. The last balance is 100000 - 100
    // × 39 = 96100.
    for (int i = 0; i < Count; ++i) {
        char tag[8];
        std::snprintf(tag, sizeof tag, "%06d", i + 1);
        EXPECT_EQ(ReadAnswer(answers[i]).Tag, tag);
    }
    EXPECT_EQ(ReadAnswer(answers.back()).Balance, std::to_string(100000 - 100 * (Count - 1)));
}

// The host side's times for the benchmarks: each request's moments in order,
// written when the library lets the host go, and nothing when not asked for.
struct CTimesCase {
    const char* Name;
    // Asked sets VEDE_TIMES to times.txt before the library loads.
    bool Asked;
    bool ByUnload;  // let go by unloading the library instead of Disconnect
};

class VedeLibraryTimes : public VedeLibrary, public ::testing::WithParamInterface<CTimesCase> {
protected:
    void TearDown() override {
        unsetenv("VEDE_TIMES");
        VedeLibrary::TearDown();
    }
};

TEST_P(VedeLibraryTimes, NotesEachRequestWhenAsked) {
    const CTimesCase& c = GetParam();
    if (c.Asked) setenv("VEDE_TIMES", "times.txt", 1);
    CVedeLoader& vede = Load();
    ASSERT_TRUE(vede.Setup());
    constexpr int Count = 5;
    // Each request waits for its answer before the next goes, so request i cannot be sent before
    // answer i - 1. The final check relies on this.
    for (int i = 1; i <= Count; ++i) {
        ASSERT_TRUE(vede.Send(HostRequest(i == 1 ? "01" : "02", Card, i == 1 ? "10000" : "100", i)));
        ASSERT_TRUE(CAnswerLog::Instance().WaitFor(static_cast<std::size_t>(i)));
    }
    if (c.ByUnload) {
        lib.reset();
    } else {
        ASSERT_NE(vede.Disconnect(), 0);
    }
    if (!c.Asked) {
        EXPECT_FALSE(std::filesystem::exists("times.txt"));
        return;
    }
    // The file is read only after the library has let the host go, by Disconnect or by unloading.
    const CTimesFile times = ReadTimesFile("times.txt");
    EXPECT_EQ(times.BadLines, 0u);
    // Each tag must have exactly Count entries, one per request in order. H entries hold a pair,
    // and the others use only their first value.
    for (char tag : {'S', 'H', 'A', 'R'}) {
        ASSERT_EQ(times.ByTag.count(tag), 1u) << tag;
        ASSERT_EQ(times.ByTag.at(tag).size(), static_cast<std::size_t>(Count)) << tag;
    }
    for (std::size_t i = 0; i < Count; ++i) {
        const long long sent = times.ByTag.at('S')[i].first;
        const auto [began, finished] = times.ByTag.at('H')[i];
        const long long answering = times.ByTag.at('A')[i].first;
        const long long returned = times.ByTag.at('R')[i].first;
        // For each request, sent, began, finished, answering and returned must never go backwards.
        EXPECT_LE(sent, began) << i;
        EXPECT_LE(began, finished) << i;
        EXPECT_LE(finished, answering) << i;
        EXPECT_LE(answering, returned) << i;
        if (i > 0) {
            EXPECT_LE(times.ByTag.at('A')[i - 1].first, sent) << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, VedeLibraryTimes,
                         ::testing::Values(CTimesCase{"AtDisconnect", true, false},
                                           CTimesCase{"AtUnload", true, true},
                                           CTimesCase{"NotAsked", false, false}),
                         [](const auto& info) { return std::string(info.param.Name); });

// The gateway skips Connect when told not to connect at start-up.
TEST_F(VedeLibrary, SendConnectsWhenConnectWasSkipped) {
    CVedeLoader& vede = Load();
    ASSERT_TRUE(vede.Setup());
    // ConnectedAt is 0 after Setup alone and 1 once Send has connected. The 14 for the unissued
    // card shows the host was reached.
    EXPECT_EQ(Interface(vede)[IpInterface::ConnectedAt], 0);
    ASSERT_TRUE(vede.Send(HostRequest("05", Card, "", 9))) << vede.LastError();
    ASSERT_TRUE(CAnswerLog::Instance().WaitFor(1));
    EXPECT_EQ(ReadAnswer(CAnswerLog::Instance().Answers()[0]).Code, "14");
    EXPECT_EQ(Interface(vede)[IpInterface::ConnectedAt], 1);
}

class VedeLibraryWrongKey : public VedeLibrary, public ::testing::WithParamInterface<std::string> {};

// A refused key leaves no key at all, so Connect and Send then fail with "Access key not set".
TEST_P(VedeLibraryWrongKey, IsRefusedWithACountedText) {
    CVedeLoader& vede = Load();
    ASSERT_TRUE(vede.SetCallback(&CAnswerLog::Callback));
    EXPECT_FALSE(vede.SetKey(GetParam()));
    char buffer[VEDE_LAST_ERROR_SIZE];
    // 0x7F marks bytes GetLastError leaves unwritten. The text comes counted: byte 0 holds 18,
    // then the 18 characters of the message follow.
    std::memset(buffer, 0x7F, sizeof buffer);
    ASSERT_NE(vede.GetLastError(buffer), 0);
    EXPECT_EQ(buffer[0], 18);
    EXPECT_EQ(std::string(buffer + 1, 18), "Access key refused");

    EXPECT_EQ(vede.Connect(), 0);
    EXPECT_FALSE(vede.Send(HostRequest("05", Card, "", 1)));
    EXPECT_EQ(vede.LastError(), "Access key not set");
}

// The third key is 23 bytes: the literal's 22 characters plus its terminating NUL. The last key is
// empty.
INSTANTIATE_TEST_SUITE_P(Keys, VedeLibraryWrongKey,
                         ::testing::Values(std::string("vq7k2m9x4r8t1w5z3n6p0l"), std::string("VQ7K2M9X4R8T1W5Z3N6P0"),
                                           std::string("VQ7K2M9X4R8T1W5Z3N6P0L", 23), std::string("VQ7K2M9X4R8T1W5Z3N6P0M"),
                                           std::string()));

TEST_F(VedeLibrary, WrongKeyAfterAGoodOneWithdrawsAccess) {
    CVedeLoader& vede = Load();
    ASSERT_TRUE(vede.Setup());
    // Refusing this key after Setup withdraws access, so Send then reports no key set.
    EXPECT_FALSE(vede.SetKey("XXXXXXXXXXXXXXXXXXXXXX"));
    EXPECT_FALSE(vede.Send(HostRequest("05", Card, "", 1)));
    EXPECT_EQ(vede.LastError(), "Access key not set");
}

TEST_F(VedeLibrary, CallbackHolderRules) {
    CVedeLoader& vede = Load();
    ASSERT_TRUE(vede.SetKey(GoodKey));
    const std::int32_t four = 4, two = 2, eight = 8;

    // A 4-byte holder cannot carry an address here: refused, nothing stored.
    const std::uint32_t narrow = 0x1234;
    EXPECT_EQ(vede.SetParam(VEDE_PARAM_CALLBACK, &narrow, &four), 0);
    EXPECT_EQ(vede.LastError(), "Callback holder too small for an address");
    // A 2-byte holder is refused too, and neither refusal stores anything.
    EXPECT_EQ(vede.SetParam(VEDE_PARAM_CALLBACK, &narrow, &two), 0);
    EXPECT_FALSE(vede.Send(HostRequest("05", Card, "", 1)));
    EXPECT_EQ(vede.LastError(), "Callback not set");

    ASSERT_TRUE(vede.SetCallback(&CAnswerLog::Callback));
    std::uint64_t stored = 0;
    std::int32_t length = eight;
    ASSERT_NE(vede.GetParam(VEDE_PARAM_CALLBACK, &stored, &length), 0);
    // Reading back through an 8-byte holder gives the callback's own address.
    EXPECT_EQ(stored, reinterpret_cast<std::uintptr_t>(&CAnswerLog::Callback));

    // The gateway clears with a 4-byte zero holder.
    const std::uint32_t zero = 0;
    ASSERT_NE(vede.SetParam(VEDE_PARAM_CALLBACK, &zero, &four), 0);
    EXPECT_FALSE(vede.Send(HostRequest("05", Card, "", 1)));
    EXPECT_EQ(vede.LastError(), "Callback not set");
}

TEST_F(VedeLibrary, ParametersBeyondTheCallbackAndKey) {
    CVedeLoader& vede = Load();
    char text[64] = {};
    std::int32_t length = sizeof text;
    // Parameter 2 is a 24-character text. length goes in as the buffer size and comes back as the
    // text's length.
    ASSERT_NE(vede.GetParam(2, text, &length), 0);
    EXPECT_EQ(std::string(text, length), "VQ VEDE host library 1.0");

    // A 3-byte buffer fails, and length comes back as the 24 bytes needed.
    length = 3;
    EXPECT_EQ(vede.GetParam(2, text, &length), 0);
    EXPECT_EQ(length, 24);
    EXPECT_EQ(vede.LastError(), "Value buffer too small");

    length = sizeof text;
    // Parameter 1 names the host. With VEDE_HOST unset it reads "local".
    ASSERT_NE(vede.GetParam(1, text, &length), 0);
    EXPECT_EQ(std::string(text, length), "local");

    length = sizeof text;
    EXPECT_EQ(vede.GetParam(VEDE_PARAM_ACCESS_KEY, text, &length), 0);
    EXPECT_EQ(vede.LastError(), "Parameter is write-only");
    EXPECT_EQ(vede.SetParam(77, text, &length), 0);
    EXPECT_EQ(vede.LastError(), "Unknown parameter");
    EXPECT_EQ(vede.SetParam(VEDE_PARAM_CALLBACK, nullptr, &length), 0);
    EXPECT_EQ(vede.LastError(), "Null argument");
}

TEST_F(VedeLibrary, RequestsOfNoLengthAreRefused) {
    CVedeLoader& vede = Load();
    ASSERT_TRUE(vede.Setup());
    // A zero length, a null text and a negative length are each refused. Only the first error text
    // is checked.
    EXPECT_EQ(vede.SendRequest("x", 0), 0);
    EXPECT_EQ(vede.LastError(), "Request empty or too long");
    EXPECT_EQ(vede.SendRequest(nullptr, 5), 0);
    EXPECT_EQ(vede.SendRequest("x", -1), 0);
}

TEST_F(VedeLibrary, InterfaceBlockDescribesTheInProcessHost) {
    CVedeLoader& vede = Load();
    ASSERT_TRUE(vede.Setup());
    auto block = Interface(vede);
    // The block begins VQIF, version 1.0, with mode L for the in-process host, not connected and
    // an empty host name.
    EXPECT_EQ(std::memcmp(block.data(), "VQIF", 4), 0);
    EXPECT_EQ(block[IpInterface::VersionAt], 1);
    EXPECT_EQ(block[IpInterface::VersionAt + 1], 0);
    EXPECT_EQ(block[IpInterface::ModeAt], 'L');
    EXPECT_EQ(block[IpInterface::ConnectedAt], 0);
    EXPECT_EQ(block[IpInterface::HostAt], 0);
    EXPECT_EQ(block[IpInterface::Size - 1], 0);  // the whole block is written

    ASSERT_NE(vede.Connect(), 0);
    EXPECT_EQ(Interface(vede)[IpInterface::ConnectedAt], 1);
    ASSERT_NE(vede.Disconnect(), 0);
    EXPECT_EQ(Interface(vede)[IpInterface::ConnectedAt], 0);
}

TEST_F(VedeLibrary, SetInterfaceSelectsATcpHostAndRefusesBadBlocks) {
    CVedeLoader& vede = Load();
    auto block = Interface(vede);
    // The port is stored low byte first: 0x39 + 0x30 × 256 = 57 + 12288 = 12345. The host name is
    // copied with its terminating NUL, 10 bytes.
    block[IpInterface::ModeAt] = 'T';
    block[IpInterface::PortAt] = 0x39;
    block[IpInterface::PortAt + 1] = 0x30;  // 12345
    std::memcpy(block.data() + IpInterface::HostAt, "127.0.0.1", 10);
    ASSERT_NE(vede.SetIPInterface(block.data()), 0);
    char text[64] = {};
    std::int32_t length = sizeof text;
    ASSERT_NE(vede.GetParam(1, text, &length), 0);
    EXPECT_EQ(std::string(text, length), "127.0.0.1:12345");

    // A block that no longer begins with VQIF is refused.
    block[0] = 'X';
    EXPECT_EQ(vede.SetIPInterface(block.data()), 0);
    EXPECT_EQ(vede.LastError(), "Bad IP interface block");
}

TEST_F(VedeLibrary, DisconnectEndsDeliveries) {
    // Every answer waits ten minutes, so only Disconnect can end the wait.
    setenv("VEDE_SIM_FAULTS", "delay=600000", 1);
    CVedeLoader& vede = Load();
    ASSERT_TRUE(vede.Setup());
    ASSERT_TRUE(vede.Send(HostRequest("01", Card, "100", 1)));
    // Disconnect must return long before the held answer, with nothing delivered.
    ASSERT_NE(vede.Disconnect(), 0);
    // The library's thread is joined: nothing can call back any more.
    EXPECT_TRUE(CAnswerLog::Instance().Answers().empty());
    lib.reset();
    EXPECT_TRUE(CAnswerLog::Instance().Answers().empty());
}

// Once Disconnect has returned nothing of the old connection is delivered,
// also after a new connection is open: the host's answer to a request of the
// old one is dropped, while the request itself is applied, as a host applies
// what it received.
TEST_F(VedeLibrary, ReconnectDropsTheOldConnectionsAnswers) {
    // delay=500 holds each answer 500 ms, so the issue's answer is still pending when Disconnect
    // comes.
    setenv("VEDE_SIM_FAULTS", "delay=500", 1);
    CVedeLoader& vede = Load();
    ASSERT_TRUE(vede.Setup());
    ASSERT_NE(vede.Connect(), 0) << vede.LastError();
    ASSERT_TRUE(vede.Send(HostRequest("01", Card, "5000", 1)));
    ASSERT_NE(vede.Disconnect(), 0);
    // Whatever arrived before the reconnect is counted. After it, only the balance answer may be
    // added.
    const std::size_t beforeReconnect = CAnswerLog::Instance().Answers().size();
    ASSERT_NE(vede.Connect(), 0) << vede.LastError();
    ASSERT_TRUE(vede.Send(HostRequest("05", Card, "", 2)));
    ASSERT_TRUE(CAnswerLog::Instance().WaitFor(beforeReconnect + 1));
    const auto answers = CAnswerLog::Instance().Answers();
    ASSERT_EQ(answers.size(), beforeReconnect + 1);
    const CReadAnswer balance = ReadAnswer(answers.back());
    EXPECT_EQ(balance.Tag, "000002");
    // 5000 shows the issue was booked even though its answer never came.
    EXPECT_EQ(balance.Balance, "5000");
}

// The simulated host keeps drawing its faults where it was when a client
// connects again: a seeded run meets the same faults whether or not the
// library reconnects between requests (a host that started its draws over
// at each connection would repeat the first few for ever).
TEST_F(VedeLibrary, FaultDrawsGoOnAcrossConnections) {
    // Half the answers draw a wrong tag, with a fixed seed so both runs draw alike.
    setenv("VEDE_SIM_FAULTS", "wrongtag=0.5,seed=5", 1);
    const auto run = [this](bool reconnect) {
        CAnswerLog::Instance().Clear();
        CVedeLoader& vede = Load();
        EXPECT_TRUE(vede.Setup());
        std::string tags;
        for (int i = 1; i <= 12; ++i) {
            if (reconnect) {
                EXPECT_NE(vede.Disconnect(), 0);
                EXPECT_NE(vede.Connect(), 0) << vede.LastError();
            }
            EXPECT_TRUE(vede.Send(HostRequest("05", Card, "", i)));
            EXPECT_TRUE(CAnswerLog::Instance().WaitFor(static_cast<std::size_t>(i)));
            const auto answers = CAnswerLog::Instance().Answers();
            char own[8];
            std::snprintf(own, sizeof own, "%06d", i);
            // o marks an answer with its own tag and w one with a wrong tag, so twelve requests
            // give a 12-letter string.
            tags += ReadAnswer(answers.back()).Tag == own ? 'o' : 'w';
        }
        lib->Disconnect();
        lib.reset();
        return tags;
    };
    const std::string kept = run(false);
    EXPECT_NE(kept.find('w'), std::string::npos) << kept;
    EXPECT_NE(kept.find('o'), std::string::npos) << kept;
    // The run without reconnects must meet both outcomes. The run with them must give the same
    // string letter for letter.
    EXPECT_EQ(run(true), kept);
}

TEST_F(VedeLibrary, UnloadWithoutDisconnectJoinsTheThreadAndUnloads) {
    setenv("VEDE_SIM_FAULTS", "delay=600000", 1);
    CVedeLoader& vede = Load();
    ASSERT_TRUE(vede.Setup());
    ASSERT_TRUE(vede.Send(HostRequest("01", Card, "100", 1)));
    // Unload comes without Disconnect, with an answer still held. It must return, dlopen with
    // RTLD_NOLOAD then gives null because the library is no longer loaded, and nothing is
    // delivered.
    lib->Unload();
    lib.reset();
    EXPECT_EQ(dlopen(CVedeLoader::Path().c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
    EXPECT_TRUE(CAnswerLog::Instance().Answers().empty());
}

TEST_F(VedeLibrary, BadFaultSettingRefusesTheSend) {
    // drop=2 is refused only at Send, after Setup has succeeded. rfind at 0 returns 0 only when
    // LastError starts with the prefix.
    setenv("VEDE_SIM_FAULTS", "drop=2", 1);
    CVedeLoader& vede = Load();
    ASSERT_TRUE(vede.Setup());
    EXPECT_FALSE(vede.Send(HostRequest("05", Card, "", 1)));
    EXPECT_EQ(vede.LastError().rfind("Bad VEDE_SIM_FAULTS setting: ", 0), 0u) << vede.LastError();
}

TEST_F(VedeLibrary, LedgerThatCannotBeOpenedRefusesTheConnection) {
    // A ledger in a directory that does not exist refuses Connect. Send, which would connect,
    // fails too.
    setenv("VEDE_LEDGER", "no-such-dir/ledger.db", 1);
    CVedeLoader& vede = Load();
    ASSERT_TRUE(vede.Setup());
    EXPECT_EQ(vede.Connect(), 0);
    EXPECT_EQ(vede.LastError().rfind("Ledger could not be opened: ", 0), 0u) << vede.LastError();
    EXPECT_FALSE(vede.Send(HostRequest("05", Card, "", 1)));
    unsetenv("VEDE_LEDGER");
}

TEST_F(VedeLibrary, BadHostSettingRefusesTheSend) {
    // A host without :port is refused at Connect.
    setenv("VEDE_HOST", "localhost", 1);
    CVedeLoader& vede = Load();
    ASSERT_TRUE(vede.Setup());
    EXPECT_EQ(vede.Connect(), 0);
    EXPECT_EQ(vede.LastError(), "Bad VEDE_HOST setting (want host:port)");
}

// What becomes of the first request under a fault; the second goes through
// cleanly and shows whether the first reached the ledger.
struct CLocalFault {
    // Shares is the VEDE_SIM_FAULTS text, and Fault is what the first request is to meet.
    const char* Name;
    const char* Shares;
    EFault Fault;
};

void PrintTo(const CLocalFault& c, std::ostream* os) { *os << c.Name; }

class VedeLibraryFault : public VedeLibrary, public ::testing::WithParamInterface<CLocalFault> {};

TEST_P(VedeLibraryFault, FirstRequestMeetsTheFault) {
    const CLocalFault& c = GetParam();
    // The test relies on this seed making the first request meet Fault and the second none.
    const std::uint64_t seed = SeedFor(c.Shares, {c.Fault, EFault::None});
    setenv("VEDE_SIM_FAULTS", (std::string(c.Shares) + ",seed=" + std::to_string(seed)).c_str(), 1);
    CVedeLoader& vede = Load();
    ASSERT_TRUE(vede.Setup());

    const bool accepted = vede.Send(HostRequest("01", Card, "700", 1));
    EXPECT_EQ(accepted, c.Fault != EFault::Refuse);
    if (!accepted) {
        EXPECT_EQ(vede.LastError(), "Host refused the request");
    }
    ASSERT_TRUE(vede.Send(HostRequest("05", Card, "", 2))) << vede.LastError();

    // Short, Unmatched and a delay alone still deliver an answer to the first request. Refuse,
    // Drop and Disconnect leave only the balance answer.
    const bool firstAnswered = c.Fault == EFault::Short || c.Fault == EFault::Unmatched || c.Fault == EFault::None;
    ASSERT_TRUE(CAnswerLog::Instance().WaitFor(firstAnswered ? 2 : 1));
    const auto answers = CAnswerLog::Instance().Answers();
    ASSERT_EQ(answers.size(), firstAnswered ? 2u : 1u);
    // A short answer keeps its own tag, 000001, while an unmatched one is full length under tag
    // 000000.
    if (c.Fault == EFault::Short) {
        EXPECT_LT(answers[0].size(), 26u);
        EXPECT_EQ(ReadAnswer(answers[0]).Tag, "000001");
    }
    if (c.Fault == EFault::Unmatched) {
        EXPECT_GE(answers[0].size(), 26u);
        EXPECT_EQ(ReadAnswer(answers[0]).Tag, "000000");
    }
    const CReadAnswer balance = ReadAnswer(answers.back());
    EXPECT_EQ(balance.Tag, "000002");
    // Only a refused request never reaches the ledger.
    EXPECT_EQ(balance.Balance, c.Fault == EFault::Refuse ? "" : "700");
}

INSTANTIATE_TEST_SUITE_P(InProcess, VedeLibraryFault,
                         ::testing::Values(CLocalFault{"Refuse", "refuse=0.5", EFault::Refuse},
                                           CLocalFault{"Drop", "drop=0.5", EFault::Drop},
                                           CLocalFault{"Short", "short=0.5", EFault::Short},
                                           CLocalFault{"Unmatched", "unmatched=0.5", EFault::Unmatched},
                                           CLocalFault{"Disconnect", "disconnect=0.5", EFault::Disconnect},
                                           CLocalFault{"DelayOnly", "delay=5", EFault::None}),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
