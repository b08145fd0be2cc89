/*
 * Implements the library's C calls on one object per process, guarded by three locks. Parameters
 * set the answer callback, a caller context and the access key. Connect or SendRequest opens a
 * channel to the host, either over TCP or inside this process. The setting comes from
 * SetIPInterface or from VEDE_HOST. Answers reach Deliver on the worker thread, which calls the
 * caller's callback. m_channelMutex orders connecting, sending and closing. A channel closed from
 * inside a callback leaves its worker in m_retired until a later open or unload joins it. Failures
 * return 0 and keep a text for GetLastError.
 */
#include "vede/lib/CVedeLibrary.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vede/lib/CLocalChannel.h"
#include "vede/lib/CTcpChannel.h"
#include "vede/lib/ErrorTexts.h"
#include "vede/lib/IpInterface.h"
#include "vede/sim/CFaultPlan.h"
#include "vede/sim/Wire.h"

namespace vornique::vede {

namespace {

// An unset variable reads the same as one set to an empty value.
std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Equal length and bytes, compared without an early exit.
bool SameKey(const void* value, std::int32_t length) {
    // Only the length test can return early; the byte loop always runs the full key length and ORs
    // every difference, so the result is known only at the end.
    if (length != static_cast<std::int32_t>(AccessKey.size())) return false;
    const auto* bytes = static_cast<const unsigned char*>(value);
    unsigned difference = 0;
    for (std::size_t i = 0; i < AccessKey.size(); ++i) difference |= bytes[i] ^ static_cast<unsigned char>(AccessKey[i]);
    return difference == 0;
}

// A holder of 4 or 8 bytes, zero-extended.
bool ReadHolder(const void* value, std::int32_t length, std::uint64_t& holder) {
    // Bytes are copied in the machine's own order. A 4-byte value goes through a uint32_t so the
    // upper half of holder is zero; on a little-endian machine the bytes 34 12 00 00 give 0x1234.
    // Any other length, negative included, fails.
    if (length == 8) {
        std::memcpy(&holder, value, 8);
        return true;
    }
    if (length == 4) {
        std::uint32_t narrow = 0;
        std::memcpy(&narrow, value, 4);
        holder = narrow;
        return true;
    }
    return false;
}

// dladdr returns nonzero only when the address lies in a mapped shared object; the details it
// fills in are not used.
bool InLoadedModule(std::uint64_t address) {
    Dl_info info{};
    return dladdr(reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)), &info) != 0;
}

// Callers have already checked that the buffer holds size bytes; *length is set to the count
// written, and the result is always 1.
std::int32_t PutValue(const void* data, std::size_t size, void* value, std::int32_t* length) {
    std::memcpy(value, data, size);
    *length = static_cast<std::int32_t>(size);
    return 1;
}

}  // namespace

CVedeLibrary& CVedeLibrary::Instance() {
    // Destroyed when the library is unloaded, which joins its threads.
    static CVedeLibrary library;
    return library;
}

// Tracing starts on only when VEDE_DEBUG is exactly "1"; DebugMode can change it later.
CVedeLibrary::CVedeLibrary() { m_debug = Environment("VEDE_DEBUG") == "1"; }

// The lock keeps any connect or send from running during unload. ReapRetired then joins workers
// retired from a callback, except one running on this very thread.
CVedeLibrary::~CVedeLibrary() {
    std::lock_guard lock(m_channelMutex);
    CloseChannel();
    ReapRetired();
    if (m_timeLog && !m_timeLog->Flush()) Trace("the times file could not be written");
}

void CVedeLibrary::Trace(const char* text) const {
    if (m_debug) std::fprintf(stderr, "vede: %s\n", text);
}

// Always returns 0, so C entry points can return its result directly. The trace shows the whole
// text, but the stored one keeps at most MaxErrorText characters: a 90-character message keeps its
// first 67.
std::int32_t CVedeLibrary::Fail(std::string_view error) {
    Trace(std::string(error).c_str());
    std::lock_guard lock(m_errorMutex);
    m_lastError.assign(error.substr(0, MaxErrorText));
    return 0;
}

// The callback is loaded once, so a concurrent SetParam cannot swap it during the call. The
// Answering and Returned marks bracket the callback to time it.
void CVedeLibrary::Deliver(const std::string& answer) {
    const VedeResponseCallback callback = m_callback.load();
    if (callback == nullptr) {
        Trace("answer dropped: no callback set");
        return;
    }
    CTimeLog* times = m_times.load();
    if (times != nullptr) times->Mark(CTimeLog::EMark::Answering);
    callback(answer.c_str(), static_cast<std::int32_t>(answer.size()));
    if (times != nullptr) times->Mark(CTimeLog::EMark::Returned);
}

// An override from SetIPInterface wins over the environment; with neither, the host is in-process.
// A VEDE_HOST that does not split into host and port still gives Tcp true with Error set, so
// OpenChannel refuses it and Identity shows the error.
CHostSetting CVedeLibrary::ResolveSetting() const {
    if (m_override) return *m_override;
    CHostSetting setting;
    const std::string text = Environment("VEDE_HOST");
    if (text.empty()) return setting;
    setting.Tcp = true;
    if (!SplitHostPort(text, setting.Host, setting.Port)) setting.Error = ErrorText::BadHostSetting;
    return setting;
}

CHostSetting CVedeLibrary::CurrentSetting() const { return m_channel ? m_active : ResolveSetting(); }

// With a TCP host "sim" on port 7000 the result is LibraryVersion, a newline, then "sim:7000".
std::string CVedeLibrary::Identity() {
    std::lock_guard lock(m_channelMutex);
    const CHostSetting setting = CurrentSetting();
    std::string host = "in-process";
    if (!setting.Error.empty()) host = setting.Error;
    else if (setting.Tcp) host = setting.Host + ":" + std::to_string(setting.Port);
    return std::string(LibraryVersion) + "\n" + host;
}

// A worker cannot join its own thread, so one still running the current call stays for a later
// reap. Others are joined before their channel is destroyed, because their jobs may still use it.
void CVedeLibrary::ReapRetired() {
    std::erase_if(m_retired, [](CRetired& retired) {
        if (retired.first->OnWorkerThread()) return false;
        retired.first->Join();
        retired.second.reset();
        return true;
    });
}

bool CVedeLibrary::OpenChannel(std::string& error) {
    ReapRetired();
    const CHostSetting setting = ResolveSetting();
    if (!setting.Error.empty()) {
        error = setting.Error;
        return false;
    }
    // Whatever the lost connection had not delivered goes with it: an old
    // answer must never follow a request sent over the new one.
    if (m_channel) CloseChannel();
    if (!m_worker) m_worker = std::make_unique<CSerialWorker>();
    // The time log is made once and kept until unload, so a later change to VEDE_TIMES has no
    // effect. m_times lets Deliver read it without the channel lock.
    if (const std::string times = Environment("VEDE_TIMES"); !times.empty() && !m_timeLog) {
        m_timeLog = std::make_unique<CTimeLog>(times);
        m_times = m_timeLog.get();
    }
    auto trace = [this](const char* text) { Trace(text); };

    CSandboxSetting sandbox;
    std::string sandboxWhy;
    // Checked before any channel is built; a worker made above stays for the next attempt.
    if (!ParseSandboxSetting(Environment("VEDE_SANDBOX"), sandbox, sandboxWhy)) {
        error = std::string(ErrorText::BadSandboxSetting) + sandboxWhy;
        return false;
    }
    // The sandbox's table is the in-process host's; a host over TCP would
    // serve every amount as it always does, which a developer must not take
    // for the sandbox.
    if (sandbox.Enabled && setting.Tcp) {
        error = ErrorText::SandboxNeedsLocalHost;
        return false;
    }

    std::unique_ptr<CHostChannel> channel;
    if (setting.Tcp) {
        // The reader thread hands answers to the worker, so a slow callback never stalls acknowledgements.
        CSerialWorker* worker = m_worker.get();
        auto sink = [this, worker](std::string answer) {
            // The answer moves into the job. The StopRequested check skips a job already taken
            // when a stop arrives, so no callback follows CloseChannel.
            worker->Post([this, text = std::move(answer)](CSerialWorker& self) {
                if (!self.StopRequested()) Deliver(text);
            });
        };
        channel = std::make_unique<CTcpChannel>(setting.Host, setting.Port, sink, trace);
    } else {
        const std::string faultText = Environment("VEDE_SIM_FAULTS");
        // The plan is rebuilt only when there is none or VEDE_SIM_FAULTS changed. A reconnect with
        // the same text keeps the same dice and stall clock.
        if (!m_localFaults || faultText != m_localFaultText) {
            CFaultPlan faults;
            std::string why;
            if (!ParseFaultPlan(faultText, faults, why)) {
                error = std::string(ErrorText::BadFaultSetting) + why;
                return false;
            }
            m_localFaults = std::make_shared<CLocalHostFaults>(faults);
            m_localFaultText = faultText;
        }
        std::string ledger = Environment("VEDE_LEDGER");
        if (ledger.empty()) ledger = DefaultLedger;
        channel = std::make_unique<CLocalChannel>(ledger, m_localFaults, *m_worker,
                                                  [this](std::string answer) { Deliver(answer); }, trace,
                                                  m_timeLog.get(), sandbox);
    }
    // On failure m_channel stays empty, because the old one was closed above, so the next call
    // tries again.
    if (!channel->Open(error)) return false;
    m_channel = std::move(channel);
    // Remembered so that CurrentSetting reports the live connection even if the environment or
    // override changes meanwhile.
    m_active = setting;
    return true;
}

void CVedeLibrary::CloseChannel() {
    // With no worker, no job can still reach the channel.
    if (!m_worker) {
        m_channel.reset();
        return;
    }
    // Inside a callback the worker cannot join itself. It is told to stop and parked with its
    // channel. m_worker and m_channel become empty, so the next open builds fresh ones.
    if (m_worker->OnWorkerThread()) {
        m_worker->RequestStop();
        m_retired.emplace_back(std::move(m_worker), std::move(m_channel));
        return;
    }
    // Worker first: its jobs may use the channel, and once it is joined no
    // callback can follow.
    m_worker->Join();
    m_channel.reset();
    m_worker.reset();
    // Flushing after the join means no answer mark can be added during the flush.
    if (m_timeLog && !m_timeLog->Flush()) Trace("the times file could not be written");
}

std::int32_t CVedeLibrary::Connect() {
    // Checked before taking the lock. A channel that is up is kept; one that is down is replaced.
    if (!m_keyAccepted) return Fail(ErrorText::AccessKeyNotSet);
    std::lock_guard lock(m_channelMutex);
    if (m_channel && m_channel->IsUp()) return 1;
    std::string error;
    if (!OpenChannel(error)) return Fail(error);
    return 1;
}

std::int32_t CVedeLibrary::DebugMode(std::int32_t on) {
    // Any nonzero value turns tracing on.
    m_debug = on != 0;
    return 1;
}

std::int32_t CVedeLibrary::Disconnect() {
    std::lock_guard lock(m_channelMutex);
    CloseChannel();
    return 1;
}

std::int32_t CVedeLibrary::SendRequest(const char* request, std::int32_t length) {
    // Checks run in this order: length, key, callback. A negative or zero length fails here before
    // anything is read.
    if (request == nullptr || length <= 0 || static_cast<std::size_t>(length) > Frame::MaxPayload)
        return Fail(ErrorText::BadRequestLength);
    if (!m_keyAccepted) return Fail(ErrorText::AccessKeyNotSet);
    if (m_callback.load() == nullptr) return Fail(ErrorText::CallbackNotSet);
    // Taken before waiting for the lock, and recorded with the Sent mark only after Send succeeds.
    const std::int64_t taken = CTimeLog::Now();

    std::lock_guard lock(m_channelMutex);
    std::string error;
    // Connecting here as well serves callers that skip Connect and restores a lost connection.
    if (!m_channel || !m_channel->IsUp()) {
        if (m_channel) Trace("reconnecting to the host");
        if (!OpenChannel(error)) return Fail(error);
    }
    if (!m_channel->Send(std::string_view(request, static_cast<std::size_t>(length)), error)) return Fail(error);
    if (m_timeLog) m_timeLog->Mark(CTimeLog::EMark::Sent, taken);
    return 1;
}

std::int32_t CVedeLibrary::GetIPInterface(void* block) {
    if (block == nullptr) return Fail(ErrorText::NullArgument);
    CHostSetting setting;
    bool connected = false;
    {
        std::lock_guard lock(m_channelMutex);
        connected = m_channel && m_channel->IsUp();
        setting = m_channel ? m_active : ResolveSetting();
    }
    // Zero-filled, and at most HostSize - 1 host bytes are copied, so the host field always ends
    // in a zero. Version and port are written low byte first: port 7000 (0x1B58) gives 0x58, 0x1B.
    unsigned char bytes[IpInterface::Size] = {};
    std::memcpy(bytes, IpInterface::Marker, sizeof IpInterface::Marker);
    bytes[IpInterface::VersionAt] = static_cast<unsigned char>(IpInterface::Version & 0xFF);
    bytes[IpInterface::VersionAt + 1] = static_cast<unsigned char>(IpInterface::Version >> 8);
    bytes[IpInterface::ModeAt] = static_cast<unsigned char>(setting.Tcp ? IpInterface::TcpMode : IpInterface::LocalMode);
    bytes[IpInterface::ConnectedAt] = connected ? 1 : 0;
    bytes[IpInterface::PortAt] = static_cast<unsigned char>(setting.Port & 0xFF);
    bytes[IpInterface::PortAt + 1] = static_cast<unsigned char>(setting.Port >> 8);
    std::memcpy(bytes + IpInterface::HostAt, setting.Host.data(),
                std::min(setting.Host.size(), IpInterface::HostSize - 1));
    std::memcpy(block, bytes, sizeof bytes);
    return 1;
}

std::int32_t CVedeLibrary::SetIPInterface(const void* block) {
    if (block == nullptr) return Fail(ErrorText::NullArgument);
    unsigned char bytes[IpInterface::Size];
    std::memcpy(bytes, block, sizeof bytes);
    // Read low byte first, matching GetIPInterface.
    const unsigned version = bytes[IpInterface::VersionAt] | (bytes[IpInterface::VersionAt + 1] << 8);
    const char mode = static_cast<char>(bytes[IpInterface::ModeAt]);
    if (std::memcmp(bytes, IpInterface::Marker, sizeof IpInterface::Marker) != 0 || version != IpInterface::Version ||
        (mode != IpInterface::LocalMode && mode != IpInterface::TcpMode))
        return Fail(ErrorText::BadInterfaceBlock);

    CHostSetting setting;
    setting.Tcp = mode == IpInterface::TcpMode;
    if (setting.Tcp) {
        const char* host = reinterpret_cast<const char*>(bytes + IpInterface::HostAt);
        // A host filling all HostSize bytes has no terminator and is refused below, as are an
        // empty host and port 0. In local mode, host and port are ignored.
        setting.Host.assign(host, strnlen(host, IpInterface::HostSize));
        setting.Port = static_cast<std::uint16_t>(bytes[IpInterface::PortAt] | (bytes[IpInterface::PortAt + 1] << 8));
        if (setting.Host.empty() || setting.Host.size() == IpInterface::HostSize || setting.Port == 0)
            return Fail(ErrorText::BadInterfaceBlock);
    }
    std::lock_guard lock(m_channelMutex);
    // Refused while any channel exists, even one that is down. The override persists and applies
    // at the next open.
    if (m_channel) return Fail(ErrorText::StillConnected);
    m_override = setting;
    return 1;
}

std::int32_t CVedeLibrary::GetLastError(char* buffer) {
    if (buffer == nullptr) return 0;
    std::lock_guard lock(m_errorMutex);
    // The length goes in the first byte (at most 67), then the text with no terminator, so the
    // buffer needs 68 bytes. The error is not cleared by reading it.
    buffer[0] = static_cast<char>(m_lastError.size());
    std::memcpy(buffer + 1, m_lastError.data(), m_lastError.size());
    return 1;
}

std::int32_t CVedeLibrary::SetParam(std::int32_t number, const void* value, const std::int32_t* length) {
    if (value == nullptr || length == nullptr) return Fail(ErrorText::NullArgument);
    std::uint64_t holder = 0;
    switch (number) {
        case VEDE_PARAM_CLEAR:
            if (!ReadHolder(value, *length, holder)) return Fail(ErrorText::BadHolderLength);
            m_context = holder;
            return 1;
        case VEDE_PARAM_CALLBACK:
            if (!ReadHolder(value, *length, holder)) return Fail(ErrorText::BadHolderLength);
            // A 4-byte holder carries a whole address only when that address
            // lies below 4 GiB; a cut one would crash the caller at the first
            // answer, so it must point into a loaded module.
            if (holder != 0 && static_cast<std::size_t>(*length) < sizeof(void*) && !InLoadedModule(holder))
                return Fail(ErrorText::CallbackHolderTooSmall);
            // A zero holder clears the callback; SendRequest then fails with CallbackNotSet.
            m_callback = reinterpret_cast<VedeResponseCallback>(static_cast<std::uintptr_t>(holder));
            return 1;
        case VEDE_PARAM_ACCESS_KEY:
            // A wrong key also withdraws a key accepted earlier.
            m_keyAccepted = SameKey(value, *length);
            return m_keyAccepted ? 1 : Fail(ErrorText::AccessKeyRefused);
        case ParamHostSetting:
        case ParamVersion:
            return Fail(ErrorText::ParameterReadOnly);
        default:
            return Fail(ErrorText::UnknownParameter);
    }
}

std::int32_t CVedeLibrary::GetParam(std::int32_t number, void* value, std::int32_t* length) {
    if (length == nullptr) return Fail(ErrorText::NullArgument);
    std::string text;
    std::uint64_t holder = 0;
    const void* data = nullptr;
    std::size_t size = 0;
    switch (number) {
        case ParamHostSetting: {
            std::lock_guard lock(m_channelMutex);
            const CHostSetting setting = CurrentSetting();
            text = setting.Tcp ? setting.Host + ":" + std::to_string(setting.Port) : "local";
            break;
        }
        case ParamVersion:
            text = LibraryVersion;
            break;
        case VEDE_PARAM_CLEAR:
            holder = m_context;
            break;
        case VEDE_PARAM_CALLBACK:
            holder = reinterpret_cast<std::uintptr_t>(m_callback.load());
            break;
        case VEDE_PARAM_ACCESS_KEY:
            return Fail(ErrorText::ParameterWriteOnly);
        default:
            return Fail(ErrorText::UnknownParameter);
    }
    if (number == ParamHostSetting || number == ParamVersion) {
        data = text.data();
        size = text.size();
    } else {
        data = &holder;
        size = sizeof holder;
    }
    // A missing or short buffer gets the needed size back in *length so the caller can retry. The
    // version needs 24 bytes with no terminator; holders always need 8.
    if (value == nullptr || *length < static_cast<std::int32_t>(size)) {
        *length = static_cast<std::int32_t>(size);
        return Fail(ErrorText::BufferTooSmall);
    }
    return PutValue(data, size, value, length);
}

}  // namespace vornique::vede
