/*
 * Loads the host vendor's shared library at run time with dlopen, resolves its entry points with
 * dlsym and forwards each call, giving 0 when an entry is absent. The constructor picks the path
 * (explicit option, else the environment variable, else a copy beside the executable, else the
 * bare name), keeps the loader's reason on failure, and otherwise binds the entries, reads the
 * library's identity and fetches its IP interface block. Setup must follow construction to
 * register the callback holder and the access key. The destructor clears both parameters before
 * unloading, then drops the entries and closes the module.
 */
#include "host/CVedeApi.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "vede/vede_stand_in.h"

namespace vornique {

namespace {

// At most this many characters follow the length byte of GetLastError.
constexpr std::size_t MaxLastErrorLength = VEDE_LAST_ERROR_SIZE - 1;

// Fn is the entry's function-pointer type; a symbol the library lacks leaves the entry null, which
// each forwarding method turns into a result of 0.
template <typename Fn>
void BindEntry(void* module, const char* name, Fn& entry) {
    entry = reinterpret_cast<Fn>(dlsym(module, name));
}

// Any error reading /proc/self/exe gives an empty string, which DefaultLibraryPath takes as no
// directory to look in.
std::string ExecutableDirectory() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return exe.parent_path().string();
}

}  // namespace

void CVedeApi::ModuleCloser::operator()(void* module) const {
    if (module != nullptr) dlclose(module);
}

std::string CVedeLibraryIdentity::Describe() const {
    if (!StandIn) return "Host library " + Path;
    return "Host library " + Path + " (stand-in \"" + Version + "\", host " + Host + "): simulated card host";
}

std::string CVedeApi::MissingRequiredPath() {
    const char* required = std::getenv(VedeLibraryRequiredVariable);
    // Unset, empty or "0" means no explicit path is required, so there is nothing to report.
    if (required == nullptr || *required == '\0' || std::string(required) == "0") return {};
    const char* configured = std::getenv(VedeLibraryPathVariable);
    if (configured != nullptr && *configured != '\0') return {};
    return std::string(VedeLibraryPathVariable) +
           " is not set: set it to the path of the card host's library (for the service, in "
           "/etc/default/vornique-server). No library is looked for beside the program or by name here, so that "
           "the simulated host's stand-in is never loaded by accident.";
}

std::string CVedeApi::DefaultLibraryPath() {
    if (const char* configured = std::getenv(VedeLibraryPathVariable); configured != nullptr && *configured != '\0')
        return configured;
    // Reached only when the variable is unset or empty; a copy beside the executable wins, and the
    // bare name leaves the search to dlopen.
    const auto dir = ExecutableDirectory();
    if (!dir.empty()) {
        const auto beside = std::filesystem::path(dir) / VedeLibraryName;
        std::error_code ec;
        if (std::filesystem::exists(beside, ec)) return beside.string();
    }
    return VedeLibraryName;
}

CVedeApi::CVedeApi(CVedeApiOptions options) : m_options(std::move(options)) {
    // An explicitly named library that fails to load stays missing: quietly
    // falling back to another copy would hide the operator's mistake.
    const std::string path = m_options.LibraryPath.empty() ? DefaultLibraryPath() : m_options.LibraryPath;
    // RTLD_NOW resolves the library's own symbols at load, so an unresolvable library fails here
    // rather than at a later call; RTLD_LOCAL keeps its symbols out of the global namespace.
    m_module.reset(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
    if (!IsLoaded()) {
        // The loader's reason names the file it tried in most cases; the
        // path goes first whenever it does not.
        const char* why = dlerror();
        m_loadFailure = why != nullptr ? why : "not loaded";
        // rfind at position 0 is a prefix test: "/opt/x.so: cannot open" stays as it is, while
        // "not loaded" becomes "/opt/x.so: not loaded".
        if (m_loadFailure.rfind(path, 0) != 0) m_loadFailure = path + ": " + m_loadFailure;
        return;
    }
    Bind();
    Identify(path);
    GetIPInterface(m_ipInterface.data());
}

void CVedeApi::Identify(const std::string& requestedPath) {
    m_identity = {};
    m_identity.Path = requestedPath;
    // A library found by name: the loader knows which file it opened.
    link_map* map = nullptr;
    // For a name found through the search path l_name holds the file actually opened; when the
    // loader gives none, Path stays the requested one.
    if (dlinfo(m_module.get(), RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr &&
        *map->l_name != '\0') {
        m_identity.Path = map->l_name;
    }
    const auto identify = reinterpret_cast<VedeStandInIdentityFn>(dlsym(m_module.get(), VEDE_STAND_IN_IDENTITY_SYMBOL));
    if (identify == nullptr) return;
    m_identity.StandIn = true;
    std::array<char, 512> text{};
    // A non-positive length gives an empty text; "1.2\nin-process" splits into Version "1.2" and
    // Host "in-process", and text without a newline is all Version with Host "unknown".
    const std::int32_t length = identify(text.data(), static_cast<std::int32_t>(text.size()));
    const std::string identity(text.data(), length > 0 ? static_cast<std::size_t>(length) : 0);
    const auto newline = identity.find('\n');
    m_identity.Version = identity.substr(0, newline);
    m_identity.Host = newline == std::string::npos ? "unknown" : identity.substr(newline + 1);
}

CVedeApi::~CVedeApi() {
    if (!IsLoaded()) return;
    // Both are cleared with a zero holder of 4 bytes, as the library expects.
    const std::uint32_t zero = 0;
    const std::int32_t length = sizeof(zero);
    (void)SetParam(VEDE_PARAM_CLEAR, &zero, &length);
    (void)SetParam(VEDE_PARAM_CALLBACK, &zero, &length);
    // Entries are cleared before the module closes, so no pointer into unloaded code remains.
    m_entries = {};
    m_module.reset();
}

void CVedeApi::Bind() {
    void* module = m_module.get();
    BindEntry(module, "Connect", m_entries.Connect);
    BindEntry(module, "DebugMode", m_entries.DebugMode);
    BindEntry(module, "Disconnect", m_entries.Disconnect);
    BindEntry(module, "GetIPInterface", m_entries.GetIPInterface);
    BindEntry(module, "GetLastError", m_entries.GetLastError);
    BindEntry(module, "GetParam", m_entries.GetParam);
    BindEntry(module, "SendRequest", m_entries.SendRequest);
    BindEntry(module, "SetIPInterface", m_entries.SetIPInterface);
    BindEntry(module, "SetParam", m_entries.SetParam);
}

std::int32_t CVedeApi::Connect() { return m_entries.Connect ? m_entries.Connect() : 0; }

std::int32_t CVedeApi::DebugMode(std::int32_t on) { return m_entries.DebugMode ? m_entries.DebugMode(on) : 0; }

std::int32_t CVedeApi::Disconnect() { return m_entries.Disconnect ? m_entries.Disconnect() : 0; }

std::int32_t CVedeApi::GetIPInterface(void* block) {
    return m_entries.GetIPInterface ? m_entries.GetIPInterface(block) : 0;
}

std::int32_t CVedeApi::GetLastError(char* buffer) {
    return m_entries.GetLastError ? m_entries.GetLastError(buffer) : 0;
}

std::int32_t CVedeApi::GetParam(std::int32_t number, void* value, std::int32_t* length) {
    return m_entries.GetParam ? m_entries.GetParam(number, value, length) : 0;
}

std::int32_t CVedeApi::SendRequest(const char* request, std::int32_t length) {
    return m_entries.SendRequest ? m_entries.SendRequest(request, length) : 0;
}

std::int32_t CVedeApi::SetIPInterface(void* block) {
    return m_entries.SetIPInterface ? m_entries.SetIPInterface(block) : 0;
}

std::int32_t CVedeApi::SetParam(std::int32_t number, const void* value, const std::int32_t* length) {
    return m_entries.SetParam ? m_entries.SetParam(number, value, length) : 0;
}

const std::string& CVedeApi::LastErrorText() {
    if (m_entries.GetLastError == nullptr) {
        m_lastError = VedeFunctionNotFoundText;
        return m_lastError;
    }
    // The first byte is the count, the text follows; a count byte of 200 is cut to
    // MaxLastErrorLength, so at most the buffer's own bytes are read.
    std::array<char, VEDE_LAST_ERROR_SIZE + 1> buffer{};
    m_entries.GetLastError(buffer.data());
    // The length byte comes from outside: never read past the buffer.
    std::size_t length = static_cast<unsigned char>(buffer[0]);
    if (length > MaxLastErrorLength) length = MaxLastErrorLength;
    m_lastError.assign(buffer.data() + 1, length);
    // An embedded NUL ends the text early, so a count larger than what was written carries no
    // padding.
    if (const auto zero = m_lastError.find('\0'); zero != std::string::npos) m_lastError.resize(zero);
    return m_lastError;
}

bool CVedeApi::Setup(std::string& errorText, bool debug) {
    if (!IsLoaded()) {
        errorText = std::string(VedeNotLoadedText) + " (" + m_loadFailure + ")";
        return false;
    }
    // Its address, not a local's, is passed, since the library may keep that address while loaded.
    m_callbackHolder = m_options.Callback;
    const std::int32_t holderLength = sizeof(m_callbackHolder);
    // A nonzero result is success; the access key is set only after the callback is accepted, with
    // debug mode switched on between them, and either failure reports the library's last error
    // text.
    if (SetParam(VEDE_PARAM_CALLBACK, &m_callbackHolder, &holderLength)) {
        if (debug) DebugMode(1);
        const std::int32_t keyLength = static_cast<std::int32_t>(m_options.AccessKey.size());
        if (SetParam(VEDE_PARAM_ACCESS_KEY, m_options.AccessKey.c_str(), &keyLength)) return true;
    }
    errorText = LastErrorText();
    return false;
}

}  // namespace vornique
