/*
 * Shared setup for host link tests. WaitUntil polls a condition every millisecond until HangBound
 * runs out. CRecordingObserver counts link callbacks and keeps the messages it is shown.
 * HostLinkFixture gives each test a log directory, shortened timings, an empty pending table and
 * merchant parameters. Tests then drive the link only through the process-wide
 * CPendingRequestTable and traffic log: they queue requests, read entries back by sequence number
 * and wait for state changes. The table and timings are process-wide, so SetUp resets them and
 * TearDown empties the table again.
 */
#pragma once

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestEnv.h"
#include "client/CPendingRequestTable.h"
#include "config/CMerchantParamStore.h"
#include "host/CVedeHostLink.h"
#include "host/HostLinkState.h"
#include "log/CTrafficLog.h"
#include "platform/Timing.h"
#include "transaction/CRequest.h"

namespace vornique::test {

// Bound on waiting for something the link must do; reaching it means a hang,
// not a slow machine.
inline constexpr auto HangBound = std::chrono::seconds(30);

// The predicate is checked before the deadline on every pass, so a condition already true returns
// without sleeping. A last check is made after the final sleep before false is returned.
template <typename Predicate>
[[nodiscard]] bool WaitUntil(Predicate predicate) {
    const auto deadline = std::chrono::steady_clock::now() + HangBound;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The counters are atomics and the messages sit behind m_mutex, so a test can read them while
// callbacks still arrive from another thread.
class CRecordingObserver : public IHostLinkObserver {
public:
    void HostSending() override { ++Sending; }
    void HostResponse() override { ++Responses; }
    void ShowMessage(const std::string& text) override {
        std::lock_guard lock(m_mutex);
        m_messages.push_back(text);
    }
    // Returns a copy taken under the lock, so the caller can look through it without holding
    // m_mutex.
    std::vector<std::string> Messages() const {
        std::lock_guard lock(m_mutex);
        return m_messages;
    }

    std::atomic<int> Sending{0};
    std::atomic<int> Responses{0};

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_messages;
};

// Empties the shared table by taking a snapshot and removing each entry by SequenceNo; each Remove
// result is discarded. Resetting AddedEvent afterwards keeps a later wait on it from waking on an
// addition made before the clear.
inline void ClearTable() {
    auto& table = CPendingRequestTable::Instance();
    std::vector<CRequest> all;
    table.SnapshotAll(all);
    for (const auto& r : all) (void)table.Remove(r.SequenceNo);
    table.AddedEvent().Reset();
}

// Shortened host timings: a pass every few milliseconds, a 10 ms host clock
// and a 100 ms answer limit.
inline void ShortenHostTimings() {
    // Writes into the shared Timings() object in place, so these values hold for every later
    // reader in the process until something sets them again.
    auto& t = Timings();
    t.HostPass = std::chrono::milliseconds(2);
    t.HostClockResolution = std::chrono::milliseconds(10);
    t.HostAnswerLimit = std::chrono::milliseconds(100);
    t.WakeUps = true;
}

// Each test: its own directory with the log folder and merchant parameters,
// an empty table; each link starts with host state of its own.
class HostLinkFixture : public InTempDir {
protected:
    // The log directory is created before anything could write into it. DoNotConnect is stored as
    // "N" for every test; a test can call SetMerchantParams again to change it.
    void SetUp() override {
        std::filesystem::create_directory(LogDirectoryName);
        ShortenHostTimings();
        ClearTable();
        SetMerchantParams("N");
    }

    void TearDown() override { ClearTable(); }

    // ASSERT_TRUE in a void helper returns only from this helper, so a failed SetValue or
    // SetParams marks the test failed but lets the test body go on running.
    static void SetMerchantParams(const std::string& doNotConnect) {
        CMerchantParamSet set;
        ASSERT_TRUE(set.SetValue(ParamAssignedBin, "123456"));
        ASSERT_TRUE(set.SetValue(ParamMerchantTerminalId, "42"));
        ASSERT_TRUE(set.SetValue(ParamDoNotConnect, doNotConnect));
        ASSERT_TRUE(CMerchantParamStore::Instance().SetParams(set));
    }

    // One connection identity per client name in these tests.
    static std::uint64_t ClientIdOf(const std::string& client) { return std::hash<std::string>{}(client) | 1u; }

    // TranCode is derived from tranCodeId, so the id and the text always agree. The same amount
    // goes into both the authorize and purchase fields.
    static CRequest MakeRequest(const std::string& client, std::int32_t tranCodeId = TranSale,
                                const std::string& amount = "1234", const std::string& account = "6000000000000001=1230") {
        CRequest r;
        r.ClientName = client;
        r.ClientId = ClientIdOf(client);
        r.ResponseMode = ModeAccepted;
        r.State = Queued;
        r.Fields.TranCodeId = tranCodeId;
        r.Fields.TranCode = TranCodeText(tranCodeId);
        r.Fields.AccountData = account;
        r.Fields.AuthorizeAmount = amount;
        r.Fields.PurchaseAmount = amount;
        r.ReturnCode = 0;
        return r;
    }

    static CRequest MakeCancelMarker(const std::string& client) {
        CRequest r;
        r.ClientName = client;
        r.ClientId = ClientIdOf(client);
        r.ResponseMode = ModeCancelMarker;
        r.State = Queued;
        return r;
    }

    // Returns the sequence number the local copy holds after Add. Tests use it as the key for
    // Entry, StateOf and WaitForState.
    static std::int32_t Queue(CRequest request) {
        CPendingRequestTable::Instance().Add(request);
        return request.SequenceNo;
    }

    // EXPECT rather than ASSERT: a missing entry is reported with its number, and a
    // default-constructed CRequest is still returned.
    static CRequest Entry(std::int32_t sequenceNo) {
        CRequest r;
        EXPECT_TRUE(CPendingRequestTable::Instance().Find(sequenceNo, r)) << "no entry " << sequenceNo;
        return r;
    }

    // A removed or never-added entry reads as StateNone, so WaitForState(seq, StateNone) waits for
    // the entry to leave the table.
    static std::int32_t StateOf(std::int32_t sequenceNo) {
        CRequest r;
        return CPendingRequestTable::Instance().Find(sequenceNo, r) ? r.State : StateNone;
    }

    [[nodiscard]] static bool WaitForState(std::int32_t sequenceNo, std::int32_t state) {
        return WaitUntil([&] { return StateOf(sequenceNo) == state; });
    }

    // Everything the process-wide log wrote into this test's directory.
    static std::string LogText() {
        // Flushing first, with a 10 s bound, gets buffered lines into the files. The files are
        // joined in directory iteration order, which is unspecified, so callers should search the
        // text rather than rely on its order.
        EXPECT_TRUE(CTrafficLog::Instance().Flush(std::chrono::milliseconds(10000)));
        std::string text;
        for (const auto& file : std::filesystem::directory_iterator(LogDirectoryName)) {
            std::ifstream in(file.path(), std::ios::binary);
            std::ostringstream content;
            content << in.rdbuf();
            text += content.str();
        }
        return text;
    }
};

}  // namespace vornique::test
