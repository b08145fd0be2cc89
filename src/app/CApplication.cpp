#include "app/CApplication.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "config/CMerchantParamStore.h"
#include "crypto/CCryptoService.h"
#include "log/CTrafficLog.h"
#include "platform/ControlChars.h"

namespace vornique {

CApplication::CApplication() {
    const char* name = std::getenv("VORNIQUE_INSTANCE_NAME");
    m_instanceName = (name != nullptr && *name != '\0') ? name : InstanceName;
}

bool CApplication::InitInstance(IOperatorUi& ui) {
    if (!m_instance.Acquire(m_instanceName)) {
        const int error = errno;
        m_refusedAsSecond = true;
        ui.ShowFailure(OneInstanceText, error == EADDRINUSE ? "the instance name is in use" : std::strerror(error));
        return false;
    }
    if (::mkdir(LogDirectory, 0755) != 0 && errno != EEXIST) ui.ShowFailure(LogDirFailedText, std::strerror(errno));

    // The log is a record, never a gate: a failing log is only reported,
    // on the user-interface thread, once per outage.
    CTrafficLog::Instance().SetFailureReporter([&ui](const std::string& text) {
        ui.Post([&ui, text] { ui.ShowMessage(text); });
    });
    CMerchantParamStore::Instance().Load();

    if (!CCryptoService::Instance().Start()) {
        const std::string reason = CCryptoService::Instance().StartFailureReason();
        CCryptoService::Instance().Stop();
        ui.ShowFailure(CryptoFailedText, reason);
        return false;
    }
    CTrafficLog::Instance().Write("Server Startup %s", VersionText);
    return true;
}

void CApplication::ExitInstance() {
    CTrafficLog::Instance().SetFailureReporter(nullptr);
    CCryptoService::Instance().Stop();
    m_instance.Release();
    // Written into the log of the server that runs, the shutdown line alone
    // would read as if that one had stopped.
    if (m_refusedAsSecond) {
        CTrafficLog::Instance().Write("Second instance (process %d) refused - the running server goes on.",
                                      static_cast<int>(::getpid()));
    }
    CTrafficLog::Instance().Write("Server Shutdown . . .");
    CTrafficLog::Instance().Shutdown();
}

}  // namespace vornique
