/*
 * Fixed texts that the library records through Fail and GetLastError reports. Texts ending in ": "
 * are prefixes that the code completes with a detail.
 */
#pragma once

namespace vornique::vede::ErrorText {

// The library's own error texts, as GetLastError reports them (at most 67
// characters; longer texts built from these are cut).
inline constexpr const char* AccessKeyRefused = "Access key refused";
inline constexpr const char* AccessKeyNotSet = "Access key not set";
inline constexpr const char* CallbackNotSet = "Callback not set";
inline constexpr const char* CallbackHolderTooSmall = "Callback holder too small for an address";
inline constexpr const char* BadHolderLength = "Bad holder length";
inline constexpr const char* UnknownParameter = "Unknown parameter";
inline constexpr const char* ParameterReadOnly = "Parameter is read-only";
inline constexpr const char* ParameterWriteOnly = "Parameter is write-only";
inline constexpr const char* BufferTooSmall = "Value buffer too small";
inline constexpr const char* NullArgument = "Null argument";
inline constexpr const char* BadRequestLength = "Request empty or too long";
inline constexpr const char* NotConnected = "Not connected to host";
inline constexpr const char* HostRefused = "Host refused the request";
// CTcpChannel::Open appends host:port and the connect reason in parentheses; a long reason is lost
// to the 67-character cut.
inline constexpr const char* HostUnreachable = "Host unreachable: ";
inline constexpr const char* HostLost = "Connection to host lost";
inline constexpr const char* LedgerNotOpened = "Ledger could not be opened: ";
inline constexpr const char* BadHostSetting = "Bad VEDE_HOST setting (want host:port)";
// OpenChannel appends the parser's reason after this prefix, as it also does for
// BadSandboxSetting.
inline constexpr const char* BadFaultSetting = "Bad VEDE_SIM_FAULTS setting: ";
inline constexpr const char* BadSandboxSetting = "Bad VEDE_SANDBOX setting: ";
// Raised only by OpenChannel, when the sandbox is enabled and the setting is TCP.
inline constexpr const char* SandboxNeedsLocalHost = "VEDE_SANDBOX needs the in-process host (VEDE_HOST unset)";
inline constexpr const char* BadInterfaceBlock = "Bad IP interface block";
inline constexpr const char* StillConnected = "Disconnect before changing the host";

}  // namespace vornique::vede::ErrorText
