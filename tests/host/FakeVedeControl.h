/*
 * Loads a fake host library with dlopen and binds its control functions, so a test can configure
 * it, read the calls it recorded and push answers to the registered callback. CFakeVede resets the
 * fake both on construction and on destruction, so each test starts and ends with default settings
 * and empty records. Because the test holds its own handle, the module and its state stay loaded
 * while the link under test unloads and reloads the same file. AnswerWithTag builds answers in the
 * layout the fake itself answers with.
 */
#pragma once

#include <dlfcn.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FakeVede.h"

namespace vornique::test {

// VORNIQUE_BIN_DIR must be defined by the build.
inline const std::string FakeVedePath = VORNIQUE_BIN_DIR "/libvq_fake_vede.so";
inline const std::string FakeVedeNoLastErrorPath = VORNIQUE_BIN_DIR "/libvq_fake_vede_nolasterror.so";

// The test's own handle on a fake host library: it keeps the module (and its
// recorded calls) alive across the adapter's unloads and reaches the
// control functions.
class CFakeVede {
public:
    // A failed load or a missing symbol is a non-fatal test failure. After a failed load all
    // pointers stay null, Loaded() is false and the destructor skips the reset.
    explicit CFakeVede(const std::string& path = FakeVedePath) : m_path(path) {
        m_module.reset(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
        if (!m_module) {
            ADD_FAILURE() << "cannot load " << path << ": " << dlerror();
            return;
        }
        Bind("FakeVede_Reset", m_reset);
        Bind("FakeVede_Configure", m_configure);
        Bind("FakeVede_Counts", m_counts);
        Bind("FakeVede_ParamCall", m_paramCall);
        Bind("FakeVede_SentRequest", m_sentRequest);
        Bind("FakeVede_Deliver", m_deliver);
        Bind("FakeVede_Drain", m_drain);
        Bind("FakeVede_DeliverAfterNextSend", m_deliverAfterNextSend);
        Bind("FakeVede_ReleaseConnect", m_releaseConnect);
        m_reset();
    }
    ~CFakeVede() {
        if (m_reset) m_reset();
    }

    const std::string& Path() const { return m_path; }
    // Only m_drain is checked among the bound functions.
    [[nodiscard]] bool Loaded() const { return m_module != nullptr && m_drain != nullptr; }

    // Connects, accepts every send and answers nothing unless told.
    static FakeVedeConfig Defaults() {
        // Value-initialisation zeroes RefuseParam, IgnoreClear, LastError and HoldConnect.
        FakeVedeConfig config{};
        config.ConnectResult = 1;
        config.SendResult = 1;
        config.AnswerMode = FakeAnswerNever;
        return config;
    }
    // First byte holds the length, followed by up to 67 text bytes. For "Access key refused",
    // LastError[0] is 18 and bytes 1–18 hold the text. Later bytes are untouched, so start from a
    // zeroed config.
    static void SetLastError(FakeVedeConfig& config, const std::string& text) {
        config.LastError[0] = static_cast<char>(text.size());
        std::memcpy(config.LastError + 1, text.data(), std::min<std::size_t>(text.size(), 67));
    }
    void Configure(const FakeVedeConfig& config) { m_configure(&config); }

    FakeVedeCounts Counts() const {
        FakeVedeCounts counts{};
        m_counts(&counts);
        return counts;
    }

    std::vector<FakeVedeParamCall> ParamCalls() const {
        std::vector<FakeVedeParamCall> calls;
        FakeVedeParamCall call{};
        // Index -1 only fetches the count; calls recorded after this point are not included.
        const int n = m_paramCall(-1, &call);
        for (int i = 0; i < n; ++i) {
            m_paramCall(i, &call);
            calls.push_back(call);
        }
        return calls;
    }

    // Requests longer than 512 bytes come back cut to 512, since the reported length is clamped to
    // the buffer.
    std::vector<std::string> SentRequests() const {
        std::vector<std::string> sent;
        char buffer[512];
        std::int32_t length = 0;
        const int n = m_sentRequest(-1, buffer, sizeof buffer, &length);
        for (int i = 0; i < n; ++i) {
            m_sentRequest(i, buffer, sizeof buffer, &length);
            sent.emplace_back(buffer, std::min<std::size_t>(length, sizeof buffer));
        }
        return sent;
    }

    void Deliver(const std::string& answer) { m_deliver(answer.data(), static_cast<std::int32_t>(answer.size())); }
    void DeliverAfterNextSend(const std::string& answer) {
        m_deliverAfterNextSend(answer.data(), static_cast<std::int32_t>(answer.size()));
    }
    void Drain() { m_drain(); }
    void ReleaseConnect() { m_releaseConnect(); }

private:
    // Runs dlclose when the handle is destroyed, after the destructor body's reset, so the reset
    // still reaches loaded code.
    struct Closer {
        void operator()(void* module) const { dlclose(module); }
    };
    template <typename Fn>
    void Bind(const char* name, Fn& fn) {
        // Fn is the decltype of the matching control function, so the cast gives each pointer its
        // exact signature.
        fn = reinterpret_cast<Fn>(dlsym(m_module.get(), name));
        if (fn == nullptr) ADD_FAILURE() << "missing " << name;
    }

    std::string m_path;
    std::unique_ptr<void, Closer> m_module;
    decltype(&FakeVede_Reset) m_reset = nullptr;
    decltype(&FakeVede_Configure) m_configure = nullptr;
    decltype(&FakeVede_Counts) m_counts = nullptr;
    decltype(&FakeVede_ParamCall) m_paramCall = nullptr;
    decltype(&FakeVede_SentRequest) m_sentRequest = nullptr;
    decltype(&FakeVede_Deliver) m_deliver = nullptr;
    decltype(&FakeVede_Drain) m_drain = nullptr;
    decltype(&FakeVede_DeliverAfterNextSend) m_deliverAfterNextSend = nullptr;
    decltype(&FakeVede_ReleaseConnect) m_releaseConnect = nullptr;
};

// An answer in the host layout whose third field is `tag`.
inline std::string AnswerWithTag(const std::string& tag, const std::string& code = "AA",
                                 const std::string& carry = "QRS") {
    // Same separator as the fake's own answers. AnswerWithTag("000042") gives
    // "AA0111111222222QRSREF00001", then "TEXT", "000042", "777" and "AUTH99", each followed by a
    // separator.
    const char fs = 0x1C;
    std::string answer = code + "0111111222222" + carry + "REF00001";
    answer += fs;
    answer += "TEXT";
    answer += fs;
    answer += tag;
    answer += fs;
    answer += "777";
    answer += fs;
    answer += "AUTH99";
    answer += fs;
    return answer;
}

}  // namespace vornique::test
