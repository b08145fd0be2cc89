#pragma once

#include <string>

#include "app/IOperatorUi.h"
#include "platform/CSingleInstance.h"

namespace vornique {

inline constexpr const char* InstanceName = "QtmVedeTCPIP_GIFT";
inline constexpr const char* OneInstanceText = "Only one instance of QTM VEDE TCPIP GIFT may be run at a time!";
inline constexpr const char* LogDirFailedText = "Unable to create Log Directory - logging disabled!";
inline constexpr const char* CryptoFailedText =
    "Could Not Start Crypto API \r\nEnsure that 128 bit encryption is installed.- FATAL Error!!";
inline constexpr const char* LogDirectory = "VELTRAX_LOGS";

// Brings the server process up and takes it down: the single-instance guard,
// the log directory, the merchant parameters and the cryptographic service.
// The interfaces are the controller's; the front end starts them afterwards.
class CApplication {
public:
    // The guard's name is fixed; tests running servers side by side may give
    // their own through VORNIQUE_INSTANCE_NAME.
    CApplication();

    // False when start-up must end; the operator has been told why.
    [[nodiscard]] bool InitInstance(IOperatorUi& ui);
    // Releases what start-up took; always the last log entry.
    void ExitInstance();

private:
    std::string m_instanceName;
    CSingleInstance m_instance;
    bool m_refusedAsSecond = false;
};

}  // namespace vornique
