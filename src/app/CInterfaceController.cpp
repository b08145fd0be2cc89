#include "app/CInterfaceController.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <thread>
#include <utility>

#include "client/CClientListener.h"
#include "client/CPendingRequestTable.h"
#include "config/CMerchantParamStore.h"
#include "log/CTrafficLog.h"
#include "platform/Tick.h"
#include "stats/CStats.h"

namespace vornique {

namespace {

constexpr const char* ConnectingText = "Connecting to VEDE Host ...";
constexpr const char* InitClientText = "Initializing Client TCP/IP Interface....";
constexpr const char* AllocFailedText = "Failed to Allocate memory for TCP/IP Server!";
constexpr const char* StoppingClientsText = "Stopping New Client Connections ...";
constexpr const char* AcceptStopFailedText = "Error Stopping TCP/IP Accept thread!";
constexpr const char* FinishingRequestText = "Finishing the request at the VEDE Host ...";
constexpr const char* StoppingHostText = "Shutting down VEDE Interface ...";
constexpr const char* ShuttingClientsText = "Shutting down Clients...";
constexpr const char* SendingLine = "Sending Auth Request to Vede.";
constexpr const char* ResponseLine = "Auth Response Received from Vede.";

// The traffic list grows to this many lines, then keeps the newest TrafficKeep.
constexpr int TrafficMax = 50;
constexpr int TrafficKeep = 25;

std::string LocalTimeText(const char* format) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[64];
    std::strftime(text, sizeof text, format, &local);
    return text;
}

// The waits of a stop; the user-interface thread is alive through them.
void SleepFor(Ms duration) {
    std::this_thread::sleep_for(duration);
    stats::Counters().UiThread.Beat();
}

std::string Format(const char* format, int number) {
    char text[128];
    std::snprintf(text, sizeof text, format, number);
    return text;
}

}  // namespace

// Marks one start, stop, restart or reload for its whole run; the calls that
// waited for it run when the outermost one ends.
class CInterfaceController::COperationScope {
public:
    COperationScope(CInterfaceController& controller, Operation operation)
        : m_controller(controller), m_runs(controller.BeginOperation(operation)) {}
    ~COperationScope() {
        if (m_runs) m_controller.EndOperation();
    }
    COperationScope(const COperationScope&) = delete;
    COperationScope& operator=(const COperationScope&) = delete;
    [[nodiscard]] bool Runs() const { return m_runs; }

private:
    CInterfaceController& m_controller;
    bool m_runs;
};

CInterfaceController::CInterfaceController(IOperatorUi& ui, int listenPort, CJournalSettings journal)
    : m_ui(ui), m_listenPort(listenPort), m_journalSettings(std::move(journal)), m_hostLink(this) {
    m_hostLink.SetServices(CRequestServices::Process(&m_journal));
    m_listenerFactory = [] { return std::make_unique<CClientListener>(); };
}

CInterfaceController::~CInterfaceController() {
    // The listener goes first, then the host link (its destructor stops it).
    m_tcpServer.reset();
}

void CInterfaceController::SetListenSettings(const CListenAddress& address, CAllowList allow) {
    m_listenAddress = address;
    m_allow = std::move(allow);
}

void CInterfaceController::StartInterfaces() {
    const COperationScope operation(*this, Operation::Start);
    if (!operation.Runs()) return;
    m_ui.Post([this] { m_ui.SetTitle(OfflineTitle); });

    // A record that exists but could not be read is not a set the operator
    // chose, whatever the defaults in use look like.
    if (CMerchantParamStore::Instance().RecordUnreadable()) {
        m_ui.ShowConfigProblem(ConfigProblem::Unreadable, ConfigProblemText);
        return;
    }
    const CMerchantParamSet current = CMerchantParamStore::Instance().GetParams();
    CMerchantParamSet defaults;
    defaults.SetDefaults();
    if (current.Version() == defaults.Version()) {
        if (current.IsSameSet(defaults)) {
            m_ui.ShowConfigProblem(ConfigProblem::NotSet, ConfigNotSetText);
            return;
        }
    } else {
        m_ui.ShowConfigProblem(ConfigProblem::Unreadable, ConfigProblemText);
        return;
    }

    m_ui.BeginProgress();
    // A second record, never a gate: an unavailable journal is shown and the
    // interfaces start all the same.
    if (m_journalSettings.Enabled) (void)m_journal.Open(m_journalSettings.Directory, m_journalSettings.RetentionDays,
                                                          m_journalSettings.DurableSends);
    UpdateJournalStatus();
    if (current.GetValue(ParamDoNotConnect) != "Y") m_ui.SetProgressStep(ConnectingText);

    while (!m_hostLink.Start()) {
        // A library that is missing or does not load stays so until the
        // operator acts; a card host that cannot be reached may come back.
        if (m_hostLink.LibraryFailed() && !m_ui.HasOperator()) {
            m_ui.EndProgress();
            StopInterfaces();
            m_ui.ShowConfigProblem(ConfigProblem::HostLibrary, m_hostLink.ErrorText());
            return;
        }
        if (!m_ui.AskYesNo(RetryText)) {
            m_ui.EndProgress();
            StopInterfaces();
            return;
        }
    }
    AnnounceHostLibrary();

    m_ui.SetProgressStep(InitClientText);
    if (!m_tcpServer) {
        try {
            m_tcpServer = m_listenerFactory();
        } catch (const std::bad_alloc&) {
            m_tcpServer.reset();
        }
        if (!m_tcpServer) {
            m_ui.EndProgress();
            StopInterfaces();
            m_ui.ShowMessage(AllocFailedText);
            return;
        }
    }
    m_tcpServer->SetServices(CRequestServices::Process(&m_journal));
    m_tcpServer->SetMaxConnections(CClientListener::DefaultMaxConnections);
    m_tcpServer->SetPort(m_listenPort);
    m_tcpServer->SetListenAddress(m_listenAddress);
    m_tcpServer->SetAllowList(m_allow);
    m_tcpServer->SetProblemReporter([this, listener = m_tcpServer.get()](AcceptProblem problem, const std::string& text) {
        m_ui.Post([this, listener, problem, text] { ListenerProblem(listener, problem, text); });
    });
    const CClientListener::StartResult started = m_tcpServer->Start();
    if (started != CClientListener::StartResult::Started) {
        const int code = static_cast<int>(started);
        // The address and the system's reason: a port in use and an address
        // this machine does not have call for different remedies.
        const std::string reason =
            m_tcpServer->ListenAddressText(m_listenPort) + ": " + std::strerror(m_tcpServer->StartError());
        m_ui.EndProgress();
        m_ui.ShowFailure(Format("Failed to start TCP/IP Server(%d)!", PortForMessages()), reason);
        m_tcpServer.reset();
        StopInterfaces();
        CTrafficLog::Instance().Write("Failed to initialize TCP/IP Server (%d) interface return code: %d. (%s)",
                                      PortForMessages(), code, reason.c_str());
        return;
    }
    if (m_listenPort == 0) m_listenPort = m_tcpServer->GetPort();
    CTrafficLog::Instance().Write("TCP/IP Server (%d) initialized successfully.", PortForMessages());
    m_ui.StartTimer(Timings().StatusPeriod, [this] { UpdateStatusTitle(); });
    CTrafficLog::Instance().Write("Interfaces initialized successfully.");
    m_ui.EndProgress();
}

void CInterfaceController::StopInterfaces() {
    const COperationScope operation(*this, Operation::Stop);
    if (!operation.Runs()) return;
    m_ui.StopTimer();
    m_ui.BeginProgress();
    m_ui.SetProgressStep(StoppingClientsText);
    if (m_tcpServer && m_tcpServer->StopAcceptThread() == AcceptStop::Forced) m_ui.ShowMessage(AcceptStopFailedText);
    // A lane that connects from now on is told at once that the server goes
    // off line, rather than waiting unanswered until the listener closes.
    if (m_tcpServer) (void)m_tcpServer->StartOfflineAnswers();

    FinishRequestAtHost();

    m_ui.SetProgressStep(StoppingHostText);
    m_hostLink.Stop();

    m_ui.SetProgressStep(ShuttingClientsText);
    ShutDownClients();
    // No lane is left: the next start takes requests again.
    CPendingRequestTable::Instance().SetIntakeOpen(true);
    // Nothing records any more; what is open stays so for the next start.
    m_journal.Close();
    stats::Counters().JournalAvailable.store(false, std::memory_order_relaxed);
    CTrafficLog::Instance().Write("Interfaces Stopped.");
    m_ui.EndProgress();
}

void CInterfaceController::FinishRequestAtHost() {
    // A request at the host is finished before any lane is told to try
    // again: its lane gets the answer (or 1007 at the limit), never 2003
    // for a request the host applies. Meanwhile nothing new is taken or sent.
    CPendingRequestTable::Instance().SetIntakeOpen(false);
    m_hostLink.HoldSends();
    if (!m_hostLink.HasOutstanding()) return;
    m_ui.SetProgressStep(FinishingRequestText);
    // Up to the answer limit, longer than the watchdog's third: this thread
    // waits, it is not stuck.
    m_hostLink.AwaitOutstanding([] { stats::Counters().UiThread.Beat(); });
}

void CInterfaceController::ShutDownClients() {
    if (m_tcpServer) {
        const CTimings& t = Timings();
        m_tcpServer->SetGoingOffline();
        // Connections close once they see the flag; one that does not must
        // not hold the whole server hostage, so the wait is bounded.
        const std::uint32_t waitStart = TickCount();
        while (m_tcpServer->GetClientCount() > 0) {
            if (TicksSince(waitStart) >= static_cast<std::uint32_t>(t.DrainBound.count())) {
                CTrafficLog::Instance().Write("Clients still connected after %u ms - stopping anyway.",
                                              static_cast<unsigned>(t.DrainBound.count()));
                break;
            }
            SleepFor(t.DrainPoll);
        }
        const std::uint32_t drainStart = TickCount();
        while (TicksSince(drainStart) < static_cast<std::uint32_t>(t.DrainMinimum.count())) {
            const std::uint32_t pollStart = TickCount();
            while (m_tcpServer->GetClientCount() > 0 &&
                   TicksSince(pollStart) < static_cast<std::uint32_t>(t.DrainBound.count())) {
                SleepFor(t.DrainPoll);
            }
            SleepFor(t.DrainPoll);
        }
        m_tcpServer.reset();
    }
}

void CInterfaceController::ListenerProblem(const CClientListener* listener, AcceptProblem problem,
                                           const std::string& text) {
    // A listener that does not accept any more would leave the server up
    // and useless: the interfaces start again, and a start that fails ends
    // the headless server with a failure its service manager sees.
    const bool restart = problem == AcceptProblem::Ended && m_tcpServer.get() == listener &&
                         !stats::Counters().Accepting.load(std::memory_order_relaxed);
    if (restart) {
        CTrafficLog::Instance().Write("Restarting the interfaces: the client listener no longer accepts.");
        RestartInterfaces();
    }
    m_ui.ShowMessage(restart ? text + " - interfaces restarted" : text);
}

void CInterfaceController::RestartInterfaces() {
    const COperationScope operation(*this, Operation::Restart);
    if (!operation.Runs()) return;
    StopInterfaces();
    StartInterfaces();
}

void CInterfaceController::ReloadInterfaces() {
    const COperationScope operation(*this, Operation::Reload);
    if (!operation.Runs()) return;
    stats::Counters().Reloads.fetch_add(1, std::memory_order_relaxed);
    CTrafficLog::Instance().Write("Reloading merchant parameters.");
    (void)CMerchantParamStore::Instance().Reload();
    StopInterfaces();
    StartInterfaces();
}

bool CInterfaceController::BeginOperation(Operation operation) {
    // Calls the operation makes itself go through; only one that arrives
    // from the queue pumped during its wait is kept for later.
    if (m_operationDepth > 0 && m_pumpDepth > 0) {
        if (operation > m_deferred) m_deferred = operation;
        CTrafficLog::Instance().Write("Interfaces busy - the %s runs once the current one has finished.",
                                      operation == Operation::Stop     ? "stop"
                                      : operation == Operation::Reload ? "reload"
                                      : operation == Operation::Restart ? "restart"
                                                                        : "start");
        return false;
    }
    ++m_operationDepth;
    return true;
}

void CInterfaceController::EndOperation() {
    if (--m_operationDepth > 0 || m_runningDeferred) return;
    m_runningDeferred = true;
    while (m_deferred != Operation::None) {
        const Operation next = std::exchange(m_deferred, Operation::None);
        // Once the application is quitting only a stop is still wanted.
        if (!m_quitting || next == Operation::Stop) Run(next);
    }
    m_runningDeferred = false;
    if (m_onSettled) m_onSettled();
}

void CInterfaceController::Run(Operation operation) {
    switch (operation) {
        case Operation::Start:
            StartInterfaces();
            break;
        case Operation::Stop:
            StopInterfaces();
            break;
        case Operation::Restart:
            RestartInterfaces();
            break;
        case Operation::Reload:
            ReloadInterfaces();
            break;
        case Operation::None:
            break;
    }
}

int CInterfaceController::PortForMessages() const {
    if (m_listenPort != 0) return m_listenPort;
    return m_tcpServer ? m_tcpServer->GetPort() : m_listenPort;
}

void CInterfaceController::UpdateStatusTitle() {
    const std::string time = LocalTimeText("%H:%M:%S");
    if (!m_tcpServer) return;
    m_ui.SetRunningStatus(CRunningStatus{CPendingRequestTable::Instance().Count(), m_tcpServer->GetClientCount(), time,
                                         stats::Counters().HostSimulated.load(std::memory_order_relaxed)});
    UpdateJournalStatus();
}

void CInterfaceController::AnnounceHostLibrary() {
    const CVedeLibraryIdentity identity = m_hostLink.LibraryIdentity();
    const std::string description = identity.Describe();
    CTrafficLog::Instance().Write("%s", description.c_str());
    if (identity.StandIn) {
        CTrafficLog::Instance().Write("%s", SimulatedHostWarning);
    }
    m_ui.ShowHostLibrary(description, identity.StandIn);
}

void CInterfaceController::UpdateJournalStatus() {
    const int count = m_journal.OpenInDoubtCount();
    const std::string problem = m_journal.Problem();
    // The count stays while the journal cannot be written (its last count);
    // the availability beside it says whether it is current.
    stats::Counters().JournalRowsInDoubt.store(m_journalSettings.Enabled ? count : -1, std::memory_order_relaxed);
    stats::Counters().JournalAvailable.store(m_journal.IsAvailable(), std::memory_order_relaxed);
    if (count == m_journalShownCount && problem == m_journalShownProblem) return;
    m_journalShownCount = count;
    m_journalShownProblem = problem;
    m_ui.SetJournalStatus(count, problem);
}

void CInterfaceController::AddTrafficLine(const std::string& text) {
    m_ui.InsertTrafficLine(LocalTimeText("[%m/%d/%y %H:%M:%S] ") + text);
    if (++m_trafficLines > TrafficMax) {
        m_ui.TrimTrafficLines(TrafficKeep);
        m_trafficLines = TrafficKeep;
    }
}

int CInterfaceController::ListeningPort() const { return m_tcpServer ? m_tcpServer->GetPort() : -1; }

int CInterfaceController::ClientCount() const { return m_tcpServer ? m_tcpServer->GetClientCount() : 0; }

void CInterfaceController::HostSending() {
    if (m_ui.ShowsTraffic()) m_ui.Post([this] { AddTrafficLine(SendingLine); });
}

void CInterfaceController::HostResponse() {
    if (m_ui.ShowsTraffic()) m_ui.Post([this] { AddTrafficLine(ResponseLine); });
}

void CInterfaceController::ShowMessage(const std::string& text) { m_ui.ShowMessage(text); }

void CInterfaceController::HostFailing(const std::string& text) {
    m_ui.Post([this, text] { m_ui.ShowMessage(text); });
}

bool CInterfaceController::PumpMessages() {
    ++m_pumpDepth;
    const bool goOn = m_ui.PumpMessages();
    --m_pumpDepth;
    if (!goOn) m_quitting = true;
    return goOn;
}

}  // namespace vornique
