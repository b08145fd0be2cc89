#pragma once

#include <memory>
#include <string>

#include "app/IOperatorUi.h"
#include "host/CVedeHostLink.h"
#include "host/IHostLinkObserver.h"
#include "journal/CTransactionJournal.h"

namespace vornique {

class CClientListener;

inline constexpr const char* ConfigNotSetText = "Configuration not Set! - Use Setup | Merchant Parameters";
inline constexpr const char* ConfigProblemText = "Problem reading Configuration File - Use Setup | Merchant Parameters";
inline constexpr const char* OfflineTitle = "Vornique (VEDE Host)     OFFLINE       OFFLINE";
inline constexpr const char* RetryText = "Retry?";

// Starts and stops the two interfaces, the client listener and the host
// link, keeps the title line current and fills the traffic list. Runs on the
// user-interface thread; other threads reach it only through IOperatorUi::Post.
class CInterfaceController final : public IHostLinkObserver {
public:
    explicit CInterfaceController(IOperatorUi& ui, int listenPort = 9100, CJournalSettings journal = {});
    ~CInterfaceController() override;
    CInterfaceController(const CInterfaceController&) = delete;
    CInterfaceController& operator=(const CInterfaceController&) = delete;

    void StartInterfaces();
    void StopInterfaces();
    void UpdateStatusTitle();
    void AddTrafficLine(const std::string& text);
    // OK in the setup dialog: run with the parameters now stored.
    void RestartInterfaces();

    // Both interfaces up (the listener exists only while running).
    [[nodiscard]] bool IsRunning() const { return m_tcpServer != nullptr; }
    // The port the listener is bound to, -1 when stopped.
    int ListeningPort() const;
    int ClientCount() const;
    int TrafficLineCount() const { return m_trafficLines; }
    // The transaction journal of the running interfaces (open from start to stop).
    CTransactionJournal& Journal() { return m_journal; }
    const CJournalSettings& JournalSettings() const { return m_journalSettings; }

    // IHostLinkObserver
    void HostSending() override;
    void HostResponse() override;
    void ShowMessage(const std::string& text) override;
    bool PumpMessages() override;

private:
    void UpdateJournalStatus();

    IOperatorUi& m_ui;
    // 0 until the first start has chosen a port, which restarts then keep.
    int m_listenPort;
    const CJournalSettings m_journalSettings;
    // Before the link and the listener, which record in it: it outlives both.
    CTransactionJournal m_journal;
    int m_journalShownCount = 0;
    std::string m_journalShownProblem;
    CVedeHostLink m_hostLink;
    std::unique_ptr<CClientListener> m_tcpServer;
    int m_trafficLines = 0;
};

}  // namespace vornique
