#include "app/CApplication.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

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
        m_refusedAsSecond = true;
        ui.ShowMessage(OneInstanceText);
        return false;
    }
    if (::mkdir(LogDirectory, 0755) != 0 && errno != EEXIST) ui.ShowMessage(LogDirFailedText);

    CMerchantParamStore::Instance().Load();

    if (!CCryptoService::Instance().Start()) {
        CCryptoService::Instance().Stop();
        ui.ShowMessage(CryptoFailedText);
        return false;
    }
    CTrafficLog::Instance().Write("Server Startup %s", VersionText);
    return true;
}

void CApplication::ExitInstance() {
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
