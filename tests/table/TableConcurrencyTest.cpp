/*
 * Stress test of CPendingRequestTable with threads acting at once. Four client threads each add 60
 * queued requests. A host thread moves queued entries to SentToHost, a callback thread answers
 * sent ones, and a status thread reads Count. Each client, woken by its watcher, finishes and
 * removes only its own answered entries. When all clients are done the table must be empty, no
 * client may have seen another's entry, no snapshot may hold a number twice, and numbering must
 * continue past all 240 issued numbers.
 */
#include "client/CPendingRequestTable.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace vornique {
namespace {

// Clients add, watch, collect and remove their own entries while a host thread
// snapshots, sends and answers them, a callback thread answers by number and a
// status reader counts, all on one table.
TEST(PendingTableConcurrency, ClientsAndHostShareTheTable) {
    constexpr int Clients = 4;
    constexpr int PerClient = 60;
    CPendingRequestTable table;
    std::atomic<bool> stop{false};
    std::atomic<int> foreignSeen{0};
    std::atomic<int> duplicateNumbers{0};

    std::thread host([&] {
        std::vector<CRequest> snap;
        while (!stop) {
            table.SnapshotAll(snap);
            std::set<std::int32_t> numbers;
            for (CRequest& r : snap) {
                // A number seen twice in one snapshot counts as a duplicate. Queued entries are
                // promoted, and the added event or a 5 ms timeout paces the loop.
                if (!numbers.insert(r.SequenceNo).second) ++duplicateNumbers;
                if (r.State == Queued) {
                    r.State = SentToHost;
                    (void)table.Update(r.SequenceNo, r);  // may be gone meanwhile
                }
            }
            table.AddedEvent().Wait(std::chrono::milliseconds(5));
        }
    });

    std::thread callback([&] {
        std::vector<CRequest> snap;
        while (!stop) {
            table.SnapshotAll(snap);
            for (const CRequest& s : snap) {
                CRequest r;
                // Find re-reads the entry because the snapshot may be stale. Only entries still in
                // SentToHost are answered, and every third number is declined.
                if (!table.Find(s.SequenceNo, r) || r.State != SentToHost) continue;
                r.Answer.Raw = "AA answer for " + std::to_string(r.SequenceNo);
                r.State = r.SequenceNo % 3 ? AnsweredApproved : AnsweredDeclined;
                (void)table.Update(r.SequenceNo, r);  // may be gone meanwhile
            }
            std::this_thread::yield();
        }
    });

    std::thread status([&] {
        while (!stop) {
            const int n = table.Count();
            EXPECT_GE(n, 0);
            // Count may never go above the 240 requests the clients add in total.
            EXPECT_LE(n, Clients * PerClient);
            std::this_thread::yield();
        }
    });

    std::vector<std::thread> clients;
    for (int c = 0; c < Clients; ++c) {
        clients.emplace_back([&, c] {
            const std::string name = "client-" + std::to_string(c);
            // Each client waits on its own watcher's event, with a 5 ms timeout so it also polls
            // when no wake-up comes.
            CEvent wake(CEvent::Mode::AutoReset);
            table.Watch(name, [&wake] { wake.Set(); });
            std::vector<std::uint32_t> pending;
            for (int i = 0; i < PerClient; ++i) {
                CRequest r;
                r.ClientName = name;
                r.ResponseMode = ModeAccepted;
                r.State = Queued;
                r.Fields.InvoiceNo = std::to_string(i);
                r.Envelope.KeyBlock = std::string(280, 'A');
                table.Add(r);
                pending.push_back(static_cast<std::uint32_t>(r.SequenceNo));
            }
            std::vector<CRequest> work;
            while (!pending.empty()) {
                wake.Wait(std::chrono::milliseconds(5));
                // Only this client's pending numbers are snapshotted. An answered entry is marked
                // Finished and then removed, and a number leaves pending only when Remove
                // succeeds.
                table.SnapshotByIds(pending, work);
                for (CRequest& r : work) {
                    if (r.ClientName != name) ++foreignSeen;
                    if (r.State == AnsweredApproved || r.State == AnsweredDeclined) {
                        r.State = Finished;
                        (void)table.Update(r.SequenceNo, r);  // may be gone meanwhile
                    }
                    if (r.State == Finished && table.Remove(r.SequenceNo)) {
                        auto it = std::find(pending.begin(), pending.end(), static_cast<std::uint32_t>(r.SequenceNo));
                        if (it != pending.end()) pending.erase(it);
                    }
                }
            }
            table.Unwatch(name);
        });
    }
    for (auto& t : clients) t.join();
    stop = true;
    host.join();
    callback.join();
    status.join();

    EXPECT_EQ(table.Count(), 0);
    EXPECT_EQ(foreignSeen, 0);
    EXPECT_EQ(duplicateNumbers, 0);
    CRequest last;
    table.Add(last);
    // 240 numbers were issued and none reused, so this Add gets 241.
    EXPECT_EQ(last.SequenceNo, Clients * PerClient + 1);
}

}  // namespace
}  // namespace vornique
