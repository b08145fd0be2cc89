#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "vede/lib/CHostChannel.h"
#include "vede/lib/CSerialWorker.h"
#include "vede/sim/CFaultPlan.h"
#include "vede/sim/CLedger.h"
#include "vede/sim/CSimHost.h"
#include "vede/sim/Sandbox.h"
#include "vede/sim/CTimeLog.h"

namespace vornique::vede {

// The simulated host inside this process; its requests are answered on the
// library's worker thread, which must be stopped before this channel goes.
class CLocalChannel final : public CHostChannel {
public:
    CLocalChannel(std::string ledgerPath, const CFaultPlan& faults, CSerialWorker& worker, CAnswerSink sink,
                  std::function<void(const char*)> trace, CTimeLog* times = nullptr,
                  CSandboxSetting sandbox = {});

    [[nodiscard]] bool Open(std::string& error) override;
    [[nodiscard]] bool Send(std::string_view request, std::string& error) override;
    [[nodiscard]] bool IsUp() const override { return true; }

private:
    void Serve(CSerialWorker& worker, const std::string& request, EFault fault,
               std::chrono::steady_clock::time_point arrived, const CSandboxRule* rule);
    // The sandbox rule a request meets, or none (always none outside the sandbox).
    [[nodiscard]] const CSandboxRule* SandboxRuleOf(std::string_view request) const;

    std::string m_ledgerPath;
    CFaultPlan m_faults;
    CFaultDice m_dice;
    CSerialWorker& m_worker;
    CAnswerSink m_sink;
    std::function<void(const char*)> m_trace;
    CLedger m_ledger;
    std::unique_ptr<CSimHost> m_host;
    std::atomic<bool> m_lost{false};
    CTimeLog* m_times;  // the library's, or none; outlives this channel
    CSandboxSetting m_sandbox;
    const std::chrono::steady_clock::time_point m_started = std::chrono::steady_clock::now();
};

}  // namespace vornique::vede
