#include "app/CInterfaceController.h"

#include <ctime>
#include <thread>

#include "client/CClientListener.h"
#include "client/CPendingRequestTable.h"
#include "config/CMerchantParamStore.h"
#include "log/CTrafficLog.h"
#include "platform/Tick.h"

namespace vornique {

namespace {

constexpr const char* ConnectingText = "Connecting to VEDE Host ...";
constexpr const char* InitClientText = "Initializing Client TCP/IP Interface....";
constexpr const char* AllocFailedText = "Failed to Allocate memory for TCP/IP Server!";
constexpr const char* ListenFailedText = "Failed to start TCP/IP Server(9100)!";
constexpr const char* StoppingClientsText = "Stopping New Client Connections ...";
constexpr const char* AcceptStopFailedText = "Error Stopping TCP/IP Accept thread!";
constexpr const char* StoppingHostText = "Shutting down VEDE Interface ...";
constexpr const char* ShuttingClientsText = "Shutting down Clients...";
constexpr const char* SendingLine = "Sending Auth Request to Vede.";
constexpr const char* ResponseLine = "Auth Response Received from Vede.";

// The traffic list grows to this many lines, then keeps the newest TrafficKeep.
constexpr int TrafficMax = 50;
constexpr int TrafficKeep = 25;
constexpr int ConnectionLimit = 200;

std::string LocalTimeText(const char* format) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[64];
    std::strftime(text, sizeof text, format, &local);
    return text;
}

void SleepFor(Ms duration) { std::this_thread::sleep_for(duration); }

}  // namespace

CInterfaceController::CInterfaceController(IOperatorUi& ui, int listenPort, CJournalSettings journal)
    : m_ui(ui), m_listenPort(listenPort), m_journalSettings(std::move(journal)), m_hostLink(this) {
    m_hostLink.SetJournal(&m_journal);
}

CInterfaceController::~CInterfaceController() {
    // The listener goes first, then the host link (its destructor stops it).
    m_tcpServer.reset();
}

void CInterfaceController::StartInterfaces() {
    m_ui.Post([this] { m_ui.SetTitle(OfflineTitle); });

    const CMerchantParamSet current = CMerchantParamStore::Instance().GetParams();
    CMerchantParamSet defaults;
    defaults.SetDefaults();
    if (current.Version() == defaults.Version()) {
        if (current.IsSameSet(defaults)) {
            m_ui.ShowMessage(ConfigNotSetText);
            return;
        }
    } else {
        m_ui.ShowMessage(ConfigProblemText);
        return;
    }

    m_ui.BeginProgress();
    // A second record, never a gate: an unavailable journal is shown and the
    // interfaces start all the same.
    if (m_journalSettings.Enabled) (void)m_journal.Open(m_journalSettings.Directory, m_journalSettings.RetentionDays);
    UpdateJournalStatus();
    if (current.GetValue(ParamDoNotConnect) != "Y") m_ui.SetProgressStep(ConnectingText);

    while (!m_hostLink.Start()) {
        if (!m_ui.AskYesNo(RetryText)) {
            m_ui.EndProgress();
            StopInterfaces();
            return;
        }
    }

    m_ui.SetProgressStep(InitClientText);
    if (!m_tcpServer) m_tcpServer = std::make_unique<CClientListener>();
    m_tcpServer->SetJournal(&m_journal);
    m_tcpServer->SetMaxConnections(ConnectionLimit);
    m_tcpServer->SetPort(m_listenPort);
    const int code = m_tcpServer->Start();
    if (code != 0) {
        m_ui.EndProgress();
        m_ui.ShowMessage(ListenFailedText);
        m_tcpServer.reset();
        StopInterfaces();
        CTrafficLog::Instance().Write("Failed to initialize TCP/IP Server (9100) interface return code: %d.", code);
        return;
    }
    if (m_listenPort == 0) m_listenPort = m_tcpServer->GetPort();
    CTrafficLog::Instance().Write("TCP/IP Server (9100) initialized successfully.");
    m_ui.StartTimer(Timings().StatusPeriod, [this] { UpdateStatusTitle(); });
    CTrafficLog::Instance().Write("Interfaces initialized successfully.");
    m_ui.EndProgress();
}

void CInterfaceController::StopInterfaces() {
    m_ui.StopTimer();
    m_ui.BeginProgress();
    m_ui.SetProgressStep(StoppingClientsText);
    if (m_tcpServer && m_tcpServer->StopAcceptThread() == 1) m_ui.ShowMessage(AcceptStopFailedText);

    m_ui.SetProgressStep(StoppingHostText);
    m_hostLink.Stop();

    m_ui.SetProgressStep(ShuttingClientsText);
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
    m_journal.Close();
    CTrafficLog::Instance().Write("Interfaces Stopped.");
    m_ui.EndProgress();
}

void CInterfaceController::RestartInterfaces() {
    StopInterfaces();
    StartInterfaces();
}

void CInterfaceController::UpdateStatusTitle() {
    const std::string time = LocalTimeText("%H:%M:%S");
    if (!m_tcpServer) return;
    char title[256];
    std::snprintf(title, sizeof title, "  Vornique XML 5.0 (VEDE Host) #Requests-> %d    #Sockets-> %d     %s%s",
                  CPendingRequestTable::Instance().Count(), m_tcpServer->GetClientCount(), time.c_str(), "");
    m_ui.SetTitle(title);
    UpdateJournalStatus();
}

void CInterfaceController::UpdateJournalStatus() {
    const int count = m_journal.OpenInDoubtCount();
    const std::string problem = m_journal.Problem();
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

bool CInterfaceController::PumpMessages() { return m_ui.PumpMessages(); }

}  // namespace vornique
