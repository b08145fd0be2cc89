#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestEnv.h"
#include "client/CClientListener.h"
#include "client/CPendingRequestTable.h"
#include "client/CPosClient.h"
#include "config/CMerchantParamStore.h"
#include "crypto/CCryptoService.h"
#include "journal/CTransactionJournal.h"
#include "log/CTrafficLog.h"
#include "platform/Timing.h"

namespace vornique::test {

using namespace std::chrono_literals;

// Waits for a condition with a generous bound: a loaded machine is slow, but
// a condition that never comes must still end the test.
inline bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound = 20s) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

inline void ClearTable() {
    auto& table = CPendingRequestTable::Instance();
    std::vector<CRequest> all;
    table.SnapshotAll(all);
    for (const auto& r : all) (void)table.Remove(r.SequenceNo);
}

// Number of threads of this process.
inline int ThreadCount() {
    int count = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (const dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.') ++count;
        }
        ::closedir(d);
    }
    return count;
}

// Everything the traffic log wrote so far into the working directory's log folder.
inline std::string ReadLog() {
    (void)CTrafficLog::Instance().Flush(std::chrono::milliseconds(20000));
    std::string all;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(LogDirectoryName, ec)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        all += text.str();
    }
    return all;
}

// A listener on an ephemeral loopback port with the crypto service started
// and merchant parameters set, in a temporary working directory. Timings may
// be shortened in the derived SetUp before StartListener.
class ListenerTest : public InTempDir {
protected:
    void SetUp() override {
        m_savedTimings = Timings();
        std::filesystem::create_directory(LogDirectoryName);
        ClearTable();
        SetParams("N", "");
        ASSERT_TRUE(CCryptoService::Instance().Start());
    }

    void TearDown() override {
        listener.reset();
        // Entries still queued would land in the next test's folder.
        (void)CTrafficLog::Instance().Flush(std::chrono::milliseconds(20000));
        CCryptoService::Instance().Stop();
        ClearTable();
        Timings() = m_savedTimings;
    }

    static void SetParams(const std::string& usePassword, const std::string& password) {
        CMerchantParamSet set;
        ASSERT_TRUE(set.SetValue(ParamAssignedBin, "123456"));
        ASSERT_TRUE(set.SetValue(ParamMerchantTerminalId, "4242"));
        ASSERT_TRUE(set.SetValue(ParamUsePassword, usePassword));
        ASSERT_TRUE(set.SetValue(ParamPassword, password));
        ASSERT_TRUE(CMerchantParamStore::Instance().SetParams(set));
    }

    // With `journal`, the lanes record their requests in it.
    void StartListener(int maxConnections = 200, CTransactionJournal* journal = nullptr) {
        listener = std::make_unique<CClientListener>();
        if (journal != nullptr) listener->SetServices(CRequestServices::Process(journal));
        ASSERT_EQ(listener->SetMaxConnections(maxConnections), maxConnections);
        listener->SetPort(0);
        ASSERT_EQ(listener->Start(), CClientListener::StartResult::Started);
        port = listener->GetPort();
        ASSERT_GT(port, 0);
    }

    // A connected, logged-in client.
    std::unique_ptr<client::CPosClient> LoggedIn(const std::string& password = "") {
        auto c = std::make_unique<client::CPosClient>();
        client::CReplyDocument reply;
        EXPECT_TRUE(c->Open("127.0.0.1", port, password, 20s, &reply)) << c->FailureText();
        return c;
    }

    // The next reply document; an empty document on failure.
    static client::CReplyDocument NextReply(client::CPosClient& c, const client::CRequestKey* key = nullptr,
                                            std::string* document = nullptr) {
        std::string text;
        client::CReplyDocument reply;
        EXPECT_TRUE(c.ReadReply(key, text, reply, 20s)) << c.FailureText();
        if (document != nullptr) *document = text;
        return reply;
    }

    // The table entry whose trace text is `trace`.
    static bool FindByTrace(const std::string& trace, CRequest& out) {
        std::vector<CRequest> all;
        CPendingRequestTable::Instance().SnapshotAll(all);
        for (const auto& r : all) {
            if (r.Envelope.UserTraceData == trace) {
                out = r;
                return true;
            }
        }
        return false;
    }

    std::unique_ptr<CClientListener> listener;
    int port = 0;

private:
    CTimings m_savedTimings;
};

// A valid Sale body.
inline std::string SaleBody(const std::string& account = "6011000000001234", const std::string& amount = "12.34",
                            const std::string& tranCode = "Sale") {
    return client::BuildBody({{"TStream", "Transaction"},
                              {"TranType", "PrePaid"},
                              {"TranCode", tranCode},
                              {"MerchantID", "42"},
                              {"InvoiceNo", "1001"},
                              {"RefNo", "77"},
                              {"AcctNo", account},
                              {"ExpDate", "1225"},
                              {"Purchase", amount}});
}

inline std::string ServerVersionBody() {
    return client::BuildBody({{"TStream", "Admin"}, {"TranCode", "ServerVersion"}, {"MerchantID", "42"}});
}

}  // namespace vornique::test
