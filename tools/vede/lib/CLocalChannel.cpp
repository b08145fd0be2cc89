/*
 * Serves host requests inside the library's own process. Open opens the ledger, stores the sandbox
 * cards when the sandbox is on, and creates the CSimHost. Send picks a fault from the dice or from
 * a matching sandbox rule, records the request in m_taken and posts Serve to the serial worker;
 * its return stands for the host's acknowledgement. Serve waits out the delay, late and stall
 * times, removes the oldest taken entry, has the host answer or decline, and hands the answer,
 * possibly altered, to the sink. The destructor applies whatever is still in m_taken, so every
 * acknowledged request reaches the ledger.
 */
#include "vede/lib/CLocalChannel.h"

#include <thread>
#include <vector>

#include "vede/lib/ErrorTexts.h"
#include "vede/sim/HostAnswer.h"

namespace vornique::vede {

CLocalChannel::CLocalChannel(std::string ledgerPath, std::shared_ptr<CLocalHostFaults> faults, CSerialWorker& worker,
                             CAnswerSink sink, std::function<void(const char*)> trace, CTimeLog* times,
                             CSandboxSetting sandbox)
    : m_ledgerPath(std::move(ledgerPath)),
      m_hostFaults(std::move(faults)),
      m_faults(m_hostFaults->Plan),
      m_worker(worker),
      m_sink(std::move(sink)),
      m_trace(std::move(trace)),
      m_times(times),
      m_sandbox(sandbox) {}

// Runs only after a successful Open. Each request still in m_taken was acknowledged, but its Serve
// never reached the pop, because the worker stopped or a wait was cut short.
CLocalChannel::~CLocalChannel() {
    // The worker is stopped: what it had not come to is applied here, and
    // its answer goes nowhere.
    if (!m_host) return;
    for (const std::string& request : m_taken) (void)m_host->Answer(request);
    if (!m_taken.empty()) m_trace("requests of the closed connection applied unanswered");
}

bool CLocalChannel::Open(std::string& error) {
    std::string why;
    if (!m_ledger.Open(m_ledgerPath, why)) {
        error = std::string(ErrorText::LedgerNotOpened) + why;
        return false;
    }
    // Stores each sandbox card with its balance, plus one card at SandboxRuleCardCents for every
    // rule triggered by a card. Any failed store fails Open.
    if (m_sandbox.Enabled) {
        std::vector<CCard> cards;
        for (const auto& card : SandboxCards) cards.push_back({std::string(card.Account), card.BalanceCents, true});
        for (const auto& rule : SandboxRules) {
            if (rule.By == ESandboxTrigger::Card) cards.push_back({std::string(rule.Value), SandboxRuleCardCents, true});
        }
        for (const auto& card : cards) {
            if (!m_ledger.PutCard(card)) {
                error = std::string(ErrorText::LedgerNotOpened) + "sandbox cards not stored";
                return false;
            }
        }
        m_trace("sandbox on: amounts and cards of the sandbox table choose the host's behaviour");
    }
    m_host = std::make_unique<CSimHost>(m_ledger);
    return true;
}

// Returns a rule only when the sandbox is on and the request parses; otherwise the dice alone
// decide.
const CSandboxRule* CLocalChannel::SandboxRuleOf(std::string_view request) const {
    if (!m_sandbox.Enabled) return nullptr;
    const CParseResult parsed = ParseHostRequest(request);
    return parsed.Status == EParse::Ok ? FindSandboxRule(parsed.Request) : nullptr;
}

bool CLocalChannel::Send(std::string_view request, std::string& error) {
    if (!m_host) {
        error = ErrorText::NotConnected;
        return false;
    }
    // m_lost is set by Serve on a disconnect fault. The next Send only clears it and traces the
    // restoration.
    if (m_lost.exchange(false)) m_trace("connection to the simulated host restored");
    const CSandboxRule* rule = SandboxRuleOf(request);
    // The dice are drawn for every request, even one a rule then overrides, so the sequence of
    // draws does not depend on which requests match rules.
    EFault fault = m_hostFaults->Dice.Draw();
    if (rule != nullptr) {
        m_trace(("sandbox: host " + SandboxHostText(*rule)).c_str());
        switch (rule->Action) {
            case ESandboxAction::NoAnswer: fault = EFault::Drop; break;
            case ESandboxAction::Short: fault = EFault::Short; break;
            case ESandboxAction::Duplicate: fault = EFault::Duplicate; break;
            case ESandboxAction::NotSent: fault = EFault::Refuse; break;
            case ESandboxAction::Late:
            case ESandboxAction::Decline: fault = EFault::None; break;
        }
    }
    // A refused request is neither recorded nor posted, so the host never applies it.
    if (fault == EFault::Refuse) {
        error = ErrorText::HostRefused;
        return false;
    }
    {
        // Recorded before posting because Serve pops the front entry. This relies on the worker
        // running posted tasks in the order they were posted.
        std::lock_guard lock(m_takenMutex);
        m_taken.emplace_back(request);
    }
    // The delay fault counts from here, as a host that holds each request D
    // ms answers D ms after it arrived, whatever this library's own hand-over
    // to its thread costs.
    m_worker.Post([this, text = std::string(request), fault, arrived = std::chrono::steady_clock::now(), rule](
                      CSerialWorker& worker) { Serve(worker, text, fault, arrived, rule); });
    // In this process the "acknowledgement" is this call returning.
    if (m_faults.AckDelay.count() > 0) std::this_thread::sleep_for(m_faults.AckDelay);
    // With an acknowledgement delay, the sleep comes after posting, so the answer may already have
    // reached the sink before Send returns.
    return true;
}

// Any wait cut short by a stop returns before the pop, leaving the request for the destructor to
// apply.
void CLocalChannel::Serve(CSerialWorker& worker, const std::string& request, EFault fault,
                          std::chrono::steady_clock::time_point arrived, const CSandboxRule* rule) {
    const std::int64_t began = m_times ? CTimeLog::Now() : 0;
    // The delay and the late time both count from arrival and are not added together: with a 300
    // ms delay and a 1 s late time, the answer comes about 1 s after arrival.
    if (m_faults.Delay.count() > 0 && !worker.SleepUntil(arrived + m_faults.Delay)) return;
    if (rule != nullptr && rule->Action == ESandboxAction::Late && !worker.SleepUntil(arrived + m_sandbox.Late)) {
        return;
    }
    const auto stall = m_faults.StallLeft(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - m_hostFaults->Started));
    if (stall.count() > 0) {
        m_trace("fault: host stalled");
        if (!worker.SleepFor(stall)) return;
    }
    {
        // The entry leaves m_taken only now, just before this thread applies the request, so the
        // destructor does not apply it as well.
        std::lock_guard lock(m_takenMutex);
        m_taken.pop_front();
    }
    std::optional<std::string> answer =
        rule != nullptr && rule->Action == ESandboxAction::Decline
            ? m_host->Decline(request, rule->DeclineCode, rule->DeclineText)
            : m_host->Answer(request);
    // The hold is timed from Serve's start, including its waits, and is recorded even when the
    // answer is later dropped.
    if (m_times) m_times->Held(began, CTimeLog::Now());
    if (!answer) {
        m_trace("request without a sequence number dropped");
        return;
    }
    // The host has already applied the request here. A disconnect only sets m_lost and delivers
    // nothing. A duplicate delivers a copy first and then falls through to the normal delivery.
    switch (fault) {
        case EFault::Drop:
            m_trace("fault: answer dropped");
            return;
        case EFault::Disconnect:
            m_trace("fault: connection to the simulated host lost");
            m_lost = true;
            return;
        case EFault::Short:
            answer = BuildShortAnswer(AnswerTag(*answer));
            break;
        case EFault::Unmatched:
            answer = WithUnmatchedTag(*answer);
            break;
        case EFault::WrongTag:
            m_trace("fault: answer with the next request's tag");
            answer = WithNextTag(*answer);
            break;
        case EFault::Duplicate:
            m_trace("fault: answer sent twice");
            if (worker.StopRequested()) return;
            m_sink(std::string(*answer));
            break;
        case EFault::None:
        case EFault::Refuse:
            break;
    }
    // The stop check before each delivery keeps answers from reaching the sink once the worker is
    // asked to stop.
    if (worker.StopRequested()) return;
    m_sink(std::move(*answer));
}

}  // namespace vornique::vede
