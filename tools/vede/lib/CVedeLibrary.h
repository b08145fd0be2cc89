#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vede/lib/CHostChannel.h"
#include "vede/lib/CLocalChannel.h"
#include "vede/lib/CSerialWorker.h"
#include "vede/sim/CTimeLog.h"
#include "vede/vede_api.h"

namespace vornique::vede {

inline constexpr std::string_view AccessKey = "VQ7K2M9X4R8T1W5Z3N6P0L";
inline constexpr std::string_view LibraryVersion = "VQ VEDE host library 1.0";
inline constexpr const char* DefaultLedger = "vede-ledger.db";
inline constexpr std::size_t MaxErrorText = 67;

// Parameter numbers beyond the three the gateway sets.
inline constexpr std::int32_t ParamHostSetting = 1;  // read-only: "local" or "host:port"
inline constexpr std::int32_t ParamVersion = 2;      // read-only: LibraryVersion

// Where the host is: in this process, or over TCP.
struct CHostSetting {
    bool Tcp = false;
    std::string Host;
    std::uint16_t Port = 0;
    std::string Error;  // set when the setting cannot be used
};

// The state behind the library's C functions; one per loaded library.
class CVedeLibrary {
public:
    static CVedeLibrary& Instance();
    ~CVedeLibrary();
    CVedeLibrary(const CVedeLibrary&) = delete;
    CVedeLibrary& operator=(const CVedeLibrary&) = delete;

    std::int32_t Connect();
    std::int32_t DebugMode(std::int32_t on);
    std::int32_t Disconnect();
    std::int32_t GetIPInterface(void* block);
    std::int32_t GetLastError(char* buffer);
    std::int32_t GetParam(std::int32_t number, void* value, std::int32_t* length);
    std::int32_t SendRequest(const char* request, std::int32_t length);
    std::int32_t SetIPInterface(const void* block);
    std::int32_t SetParam(std::int32_t number, const void* value, const std::int32_t* length);

    // "<version>\n<host>": what VedeStandInIdentity reports, the host being
    // "in-process" or where the next (or current) connection goes.
    std::string Identity();

private:
    CVedeLibrary();

    using CRetired = std::pair<std::unique_ptr<CSerialWorker>, std::unique_ptr<CHostChannel>>;

    // The callers hold m_channelMutex.
    [[nodiscard]] CHostSetting ResolveSetting() const;
    // The setting in use while connected, else the one the next connection takes.
    [[nodiscard]] CHostSetting CurrentSetting() const;
    [[nodiscard]] bool OpenChannel(std::string& error);
    void CloseChannel();
    void ReapRetired();

    void Deliver(const std::string& answer);
    void Trace(const char* text) const;
    std::int32_t Fail(std::string_view error);

    std::atomic<VedeResponseCallback> m_callback{nullptr};
    std::atomic<std::uint64_t> m_context{0};
    std::atomic<bool> m_keyAccepted{false};
    std::atomic<bool> m_debug{false};

    std::mutex m_errorMutex;
    std::string m_lastError;

    // Serialises connecting, sending and disconnecting.
    std::mutex m_channelMutex;
    std::optional<CHostSetting> m_override;
    CHostSetting m_active;
    std::unique_ptr<CSerialWorker> m_worker;
    std::unique_ptr<CHostChannel> m_channel;
    // A worker stopped from inside its own callback, joined later from elsewhere.
    std::vector<CRetired> m_retired;

    // The in-process host's faults, kept across connections while
    // VEDE_SIM_FAULTS stays the same.
    std::string m_localFaultText;
    std::shared_ptr<CLocalHostFaults> m_localFaults;

    // Made at the first connection that names a file (VEDE_TIMES) and kept
    // until unload; the answer thread reads it without the channel lock.
    std::unique_ptr<CTimeLog> m_timeLog;
    std::atomic<CTimeLog*> m_times{nullptr};
};

}  // namespace vornique::vede
