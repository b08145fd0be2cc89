#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <memory>

#include "vede/lib/CHostChannel.h"
#include "vede/lib/CSerialWorker.h"
#include "vede/sim/CFaultPlan.h"
#include "vede/sim/CLedger.h"
#include "vede/sim/CSimHost.h"
#include "vede/sim/Sandbox.h"
#include "vede/sim/CTimeLog.h"

namespace vornique::vede {

// What the simulated host in this process keeps across connections: its
// fault plan, the draws and the clock of its stalls. A host does not start
// its faults over because a client connected again.
struct CLocalHostFaults {
    explicit CLocalHostFaults(const CFaultPlan& plan) : Plan(plan), Dice(plan) {}
    CFaultPlan Plan;
    CFaultDice Dice;
    const std::chrono::steady_clock::time_point Started = std::chrono::steady_clock::now();
};

// The simulated host inside this process; its requests are answered on the
// library's worker thread, which must be stopped before this channel goes.
// Requests it took and had not applied when the connection closes are
// applied then, unanswered, as a host applies what it received.
class CLocalChannel final : public CHostChannel {
public:
    CLocalChannel(std::string ledgerPath, std::shared_ptr<CLocalHostFaults> faults, CSerialWorker& worker,
                  CAnswerSink sink, std::function<void(const char*)> trace, CTimeLog* times = nullptr,
                  CSandboxSetting sandbox = {});
    ~CLocalChannel() override;

    [[nodiscard]] bool Open(std::string& error) override;
    [[nodiscard]] bool Send(std::string_view request, std::string& error) override;
    [[nodiscard]] bool IsUp() const override { return true; }

private:
    void Serve(CSerialWorker& worker, const std::string& request, EFault fault,
               std::chrono::steady_clock::time_point arrived, const CSandboxRule* rule);
    // The sandbox rule a request meets, or none (always none outside the sandbox).
    [[nodiscard]] const CSandboxRule* SandboxRuleOf(std::string_view request) const;

    std::string m_ledgerPath;
    std::shared_ptr<CLocalHostFaults> m_hostFaults;
    const CFaultPlan& m_faults;
    CSerialWorker& m_worker;
    CAnswerSink m_sink;
    std::function<void(const char*)> m_trace;
    CLedger m_ledger;
    std::unique_ptr<CSimHost> m_host;
    std::atomic<bool> m_lost{false};
    CTimeLog* m_times;  // the library's, or none; outlives this channel
    CSandboxSetting m_sandbox;
    // Taken, not yet applied, oldest first (the worker serves them in order).
    std::mutex m_takenMutex;
    std::deque<std::string> m_taken;
};

}  // namespace vornique::vede
