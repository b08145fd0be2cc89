#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "vede/vede_api.h"

namespace vornique {

// The key the host library's supplier issued to this gateway.
inline constexpr const char* VedeAccessKey = "VQ7K2M9X4R8T1W5Z3N6P0L";

inline constexpr const char* VedeLibraryName = "libvede_api.so";

// Names the environment variable that overrides where the library is loaded from.
inline constexpr const char* VedeLibraryPathVariable = "VEDE_API_LIBRARY";
// Set (to anything but empty or 0) by the packaged service: the library is then
// loaded only from VEDE_API_LIBRARY, never found beside the program or by
// name, so that installing the simulated host cannot make it the host.
inline constexpr const char* VedeLibraryRequiredVariable = "VORNIQUE_REQUIRE_VEDE_API_LIBRARY";

inline constexpr const char* VedeNotLoadedText = "VEDE API DLL Not Loaded!";
inline constexpr const char* VedeFunctionNotFoundText = "Function not found in DLL!";

void OnHostResponse(const char* data, std::int32_t length);

struct CVedeApiOptions {
    // Empty: VEDE_API_LIBRARY, else the library beside the executable, else
    // the library by name through the loader's search path.
    std::string LibraryPath;
    std::string AccessKey = VedeAccessKey;
    VedeResponseCallback Callback = &OnHostResponse;
};

// Where the loaded library came from and, for the stand-in (the only library
// with the stand-in's identity symbol), what it simulates. The vendor's
// library is never asked anything: its parameters stay unread.
struct CVedeLibraryIdentity {
    std::string Path;     // the file the loader opened
    bool StandIn = false;
    std::string Version;  // the stand-in's version text
    std::string Host;     // the stand-in's host: "in-process" or host:port

    // One line for the log and standard error.
    [[nodiscard]] std::string Describe() const;
};

// The host vendor's library, loaded at run time; every call degrades to a
// result of 0 when the library or the function is missing. One thread owns
// an instance; construction never fails.
class CVedeApi {
public:
    explicit CVedeApi(CVedeApiOptions options = {});
    ~CVedeApi();
    CVedeApi(const CVedeApi&) = delete;
    CVedeApi& operator=(const CVedeApi&) = delete;

    [[nodiscard]] bool IsLoaded() const { return m_module != nullptr; }

    // The path the default resolution picks, before any loading.
    static std::string DefaultLibraryPath();
    // Empty unless an explicit library path is required (the packaged
    // service) and VEDE_API_LIBRARY is not set: then what to set.
    static std::string MissingRequiredPath();

    // Filled at load; empty Path while not loaded.
    [[nodiscard]] const CVedeLibraryIdentity& Identity() const { return m_identity; }

    [[nodiscard]] std::int32_t Connect();
    std::int32_t DebugMode(std::int32_t on);
    std::int32_t Disconnect();
    std::int32_t GetIPInterface(void* block);
    std::int32_t GetLastError(char* buffer);
    std::int32_t GetParam(std::int32_t number, void* value, std::int32_t* length);
    [[nodiscard]] std::int32_t SendRequest(const char* request, std::int32_t length);
    std::int32_t SetIPInterface(void* block);
    [[nodiscard]] std::int32_t SetParam(std::int32_t number, const void* value, const std::int32_t* length);

    // The library's counted error text (at most 67 characters).
    const std::string& LastErrorText();

    // Registers the answer callback and the access key; on failure the
    // library's reason (or the not-loaded text, followed by the path and
    // the loader's reason in parentheses) goes to errorText.
    [[nodiscard]] bool Setup(std::string& errorText, bool debug);

private:
    struct ModuleCloser {
        void operator()(void* module) const;
    };

    struct Entries {
        decltype(&::Connect) Connect = nullptr;
        decltype(&::DebugMode) DebugMode = nullptr;
        decltype(&::Disconnect) Disconnect = nullptr;
        decltype(&::GetIPInterface) GetIPInterface = nullptr;
        decltype(&::GetLastError) GetLastError = nullptr;
        decltype(&::GetParam) GetParam = nullptr;
        decltype(&::SendRequest) SendRequest = nullptr;
        decltype(&::SetIPInterface) SetIPInterface = nullptr;
        decltype(&::SetParam) SetParam = nullptr;
    };

    void Bind();
    void Identify(const std::string& requestedPath);

    CVedeApiOptions m_options;
    std::unique_ptr<void, ModuleCloser> m_module;
    Entries m_entries;
    std::string m_lastError;
    CVedeLibraryIdentity m_identity;
    std::string m_loadFailure;  // the path and the loader's reason, when not loaded
    // The library may keep the holder's address rather than its value, so it
    // lives as long as the library is loaded.
    VedeResponseCallback m_callbackHolder = nullptr;
    std::array<unsigned char, VEDE_IP_INTERFACE_SIZE> m_ipInterface{};
};

}  // namespace vornique
