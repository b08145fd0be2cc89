#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/IOperatorUi.h"
#include "client/CClientListener.h"
#include "client/NetAddress.h"
#include "host/CVedeHostLink.h"
#include "host/IHostLinkObserver.h"
#include "journal/CTransactionJournal.h"

namespace vornique {

inline constexpr const char* ConfigNotSetText = "Configuration not Set! - Use Setup | Merchant Parameters";
inline constexpr const char* ConfigProblemText = "Problem reading Configuration File - Use Setup | Merchant Parameters";
inline constexpr const char* OfflineTitle = "Vornique (VEDE Host)     OFFLINE       OFFLINE";
inline constexpr const char* RetryText = "Retry?";
inline constexpr const char* SimulatedHostWarning =
    "WARNING: the card host is simulated (stand-in host library): requests are approved from a local ledger and "
    "no real card is charged";

// Starts and stops the two interfaces, the client listener and the host
// link, keeps the title line current and fills the traffic list. Runs on the
// user-interface thread; other threads reach it only through IOperatorUi::Post.
//
// A start waits for the host link while running the queued calls, so a call
// to start, stop, restart or reload can arrive from that queue while another
// one is in progress. Such a call never runs inside it: it runs once that one
// has finished, and several that arrive meanwhile run as one (a stop wins
// over a reload, a reload over a restart, a restart over a start).
class CInterfaceController final : public IHostLinkObserver {
public:
    using ListenerFactory = std::function<std::unique_ptr<CClientListener>()>;

    explicit CInterfaceController(IOperatorUi& ui, int listenPort = CClientListener::DefaultPort, CJournalSettings journal = {});
    ~CInterfaceController() override;
    CInterfaceController(const CInterfaceController&) = delete;
    CInterfaceController& operator=(const CInterfaceController&) = delete;

    // Where the client listener binds and whom it serves; from the next start on.
    void SetListenSettings(const CListenAddress& address, CAllowList allow);

    void StartInterfaces();
    void StopInterfaces();
    void UpdateStatusTitle();
    void AddTrafficLine(const std::string& text);
    // OK in the setup dialog: run with the parameters now stored.
    void RestartInterfaces();
    // Re-reads the stored parameters without the reset of a start (a record
    // that does not read leaves the set in use) and restarts with them.
    void ReloadInterfaces();

    // Called once a start, stop, restart or reload and whatever waited for it
    // have finished; the shells decide there whether the server goes on.
    void SetOnSettled(std::function<void()> onSettled) { m_onSettled = std::move(onSettled); }
    // Where the client listener comes from; allocating one may fail.
    void SetListenerFactory(ListenerFactory factory) { m_listenerFactory = std::move(factory); }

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
    void HostFailing(const std::string& text) override;
    bool PumpMessages() override;

private:
    void UpdateJournalStatus();
    // The log and the operator hear which host library runs, at every start.
    void AnnounceHostLibrary();

    enum class Operation { None, Start, Restart, Reload, Stop };  // in the order one absorbs another
    class COperationScope;

    // False when the call arrived from the queue while another operation
    // waits: it is then kept for EndOperation to run.
    [[nodiscard]] bool BeginOperation(Operation operation);
    void EndOperation();
    void Run(Operation operation);
    // The port as the messages name it: the one in use once bound.
    int PortForMessages() const;

    // On the user-interface thread: what the listener's accept thread reported.
    void ListenerProblem(const CClientListener* listener, AcceptProblem problem, const std::string& text);

    // Steps of StopInterfaces.
    void FinishRequestAtHost();
    void ShutDownClients();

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
    CListenAddress m_listenAddress = CListenAddress::AnyIPv4();
    CAllowList m_allow;
    ListenerFactory m_listenerFactory;
    int m_trafficLines = 0;

    int m_operationDepth = 0;
    int m_pumpDepth = 0;
    bool m_runningDeferred = false;
    bool m_quitting = false;
    Operation m_deferred = Operation::None;
    std::function<void()> m_onSettled;
};

}  // namespace vornique
