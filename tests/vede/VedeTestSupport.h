/*
 * Test helpers that drive libvede_api.so the way the gateway does. CVedeLoader loads the library
 * and binds its entry points by name, Setup gives it the access key and CAnswerLog::Callback, and
 * Send passes request texts built by HostRequest. Answers come back through the callback into the
 * CAnswerLog singleton, where a test waits for a count with WaitFor and then splits each answer
 * with ReadAnswer. ReadTimesFile parses a times file into number pairs grouped by tag. A test
 * should Clear the log before sending, because WaitFor counts every answer stored so far.
 */
#pragma once

#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vede/vede_api.h"

namespace vornique::vede::test {

// Separates fields: HostRequest closes every field with it, and ReadAnswer splits answers on it.
inline constexpr char FS = 0x1C;
// The access key that Setup passes to SetParam.
inline constexpr const char* GoodKey = "VQ7K2M9X4R8T1W5Z3N6P0L";
// A bound on waiting for an event that must come; never a measure of speed.
inline constexpr std::chrono::seconds EventBound{30};

// A request text as the gateway builds it: keyed card with expiry 1225,
// BIN 123456, merchant 42.
inline std::string HostRequest(std::string_view code, std::string_view account, std::string_view amount, int sequence,
                               std::string_view carry = "000") {
    // The sequence is zero-padded to at least six digits, so 7 becomes 000007, while values above
    // 999999 keep all their digits. Fields follow in this order: prefix, sequence, account=expiry,
    // amount, then carry followed by 0 and the code. Each field is closed by FS, so a text always
    // ends with FS.
    char seq[16];
    std::snprintf(seq, sizeof seq, "%06d", sequence);
    std::string text = "*FNV0000260KQ73HTWD12345642";
    text.push_back(FS);
    text += seq;
    text.push_back(FS);
    text.append(account).append("=1225");
    text.push_back(FS);
    text.append(amount);
    text.push_back(FS);
    text.append(carry).append("0").append(code);
    text.push_back(FS);
    return text;
}

// The lines of a times file (VEDE_TIMES, vede-host-sim --times) by tag, in file order.
struct CTimesFile {
    // Tag H keeps both numbers. S, A and R keep one number, with 0 as the second.
    std::map<char, std::vector<std::pair<long long, long long>>> ByTag;
    // Counts lines that fit no form, including blank lines.
    std::size_t BadLines = 0;
};

// A file that can't be opened gives an empty result with BadLines 0, so a missing file reads like
// an empty one. A line counts only with the exact count of numbers for its tag: H with one number,
// or S with two, is bad. fgets reads at most 127 characters at a time, so a longer line is split
// and each piece is judged on its own.
inline CTimesFile ReadTimesFile(const std::string& path) {
    CTimesFile times;
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) return times;
    char line[128];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        char tag = 0;
        long long first = 0, second = 0;
        const int n = std::sscanf(line, "%c %lld %lld", &tag, &first, &second);
        if (n == 3 && tag == 'H') {
            times.ByTag[tag].emplace_back(first, second);
        } else if (n == 2 && (tag == 'S' || tag == 'A' || tag == 'R')) {
            times.ByTag[tag].emplace_back(first, 0);
        } else {
            ++times.BadLines;
        }
    }
    std::fclose(file);
    return times;
}

// An answer read the way the gateway reads it.
struct CReadAnswer {
    // Fields are numbered from 1 in answer order. Empty fields between two FS bytes are kept as
    // empty strings.
    std::string Whole;
    std::map<int, std::string> Fields;
    std::string Code, RefNo, Text, Tag, Balance, AuthCode, Carry;
};

// Every FS closes a field, and any text after the last FS becomes one more field. Example:
// "0012345678" FS "OK" FS gives Code "00", RefNo "12345678" and Text "OK", and missing fields read
// as empty. Carry is bytes 15 to 17 of the whole answer, FS bytes included, and is set only when
// the answer is at least 19 bytes long.
inline CReadAnswer ReadAnswer(const std::string& answer) {
    CReadAnswer read;
    read.Whole = answer;
    std::string current;
    int number = 1;
    for (char c : answer) {
        if (c == FS) {
            read.Fields[number++] = current;
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) read.Fields[number] = current;
    const auto field = [&](int n) { return read.Fields.count(n) ? read.Fields[n] : std::string(); };
    const auto last = [](const std::string& text, std::size_t n) { return text.size() >= n ? text.substr(text.size() - n) : text; };
    read.Code = field(1).substr(0, 2);
    read.RefNo = last(field(1), 8);
    read.Text = field(2);
    read.Tag = field(3);
    read.Balance = field(4);
    read.AuthCode = last(field(5), 6);
    if (answer.size() > 18) read.Carry = answer.substr(15, 3);
    return read;
}

// Collects the answers of the library's callback, which is a plain function.
class CAnswerLog {
public:
    // A single shared log is used because the library gets only a function pointer, with no
    // context to reach a per-test object.
    static CAnswerLog& Instance() {
        static CAnswerLog log;
        return log;
    }
    static void Callback(const char* data, std::int32_t length) { Instance().Add(std::string(data, length)); }

    // The answer and the calling thread are appended under one lock, so index i of Answers and of
    // Threads describe the same answer. Waiters are woken after the lock is released.
    void Add(std::string answer) {
        {
            std::lock_guard lock(m_mutex);
            m_answers.push_back(std::move(answer));
            m_threads.push_back(std::this_thread::get_id());
        }
        m_changed.notify_all();
    }
    // Does not wake waiters, so a WaitFor in progress keeps waiting for the count it was given.
    void Clear() {
        std::lock_guard lock(m_mutex);
        m_answers.clear();
        m_threads.clear();
    }
    // Waits until there are at least `count` answers; false if they never came.
    bool WaitFor(std::size_t count) {
        // The count includes answers stored before the call, and the wait is bounded by
        // EventBound.
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, EventBound, [&] { return m_answers.size() >= count; });
    }
    std::vector<std::string> Answers() {
        std::lock_guard lock(m_mutex);
        return m_answers;
    }
    std::vector<std::thread::id> Threads() {
        std::lock_guard lock(m_mutex);
        return m_threads;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_answers;
    std::vector<std::thread::id> m_threads;
};

// libvede_api.so loaded and bound by name, as the gateway does it.
class CVedeLoader {
public:
    static std::string Path() { return std::string(VORNIQUE_BIN_DIR) + "/libvede_api.so"; }

    CVedeLoader() {
        // RTLD_NOW resolves every symbol at load, so a missing dependency fails here. On failure
        // the reason becomes a non-fatal test failure and every function pointer stays null.
        m_handle = dlopen(Path().c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!m_handle) {
            ADD_FAILURE() << dlerror();
            return;
        }
        // Each missing name is reported, but binding goes on, so one run shows every absent entry
        // point.
        Bind(Connect, "Connect");
        Bind(DebugMode, "DebugMode");
        Bind(Disconnect, "Disconnect");
        Bind(GetIPInterface, "GetIPInterface");
        Bind(GetLastError, "GetLastError");
        Bind(GetParam, "GetParam");
        Bind(SendRequest, "SendRequest");
        Bind(SetIPInterface, "SetIPInterface");
        Bind(SetParam, "SetParam");
    }
    ~CVedeLoader() { Unload(); }
    CVedeLoader(const CVedeLoader&) = delete;
    CVedeLoader& operator=(const CVedeLoader&) = delete;

    // What the gateway does at unload: clear 8 and 9 with 4-byte zero holders.
    void Unload() {
        // After the first call this returns at once, so the destructor after an explicit Unload
        // does nothing. The library is closed even when the SetParam calls don't return non-zero.
        if (!m_handle) return;
        const std::uint32_t zero = 0;
        const std::int32_t four = 4;
        if (SetParam) {
            EXPECT_NE(SetParam(VEDE_PARAM_CLEAR, &zero, &four), 0);
            EXPECT_NE(SetParam(VEDE_PARAM_CALLBACK, &zero, &four), 0);
        }
        dlclose(m_handle);
        m_handle = nullptr;
    }

    // Requires both the handle and a bound SendRequest.
    [[nodiscard]] bool Loaded() const { return m_handle != nullptr && SendRequest != nullptr; }

    bool SetKey(std::string_view key) {
        const auto length = static_cast<std::int32_t>(key.size());
        return SetParam(VEDE_PARAM_ACCESS_KEY, key.data(), &length) != 0;
    }
    bool SetCallback(VedeResponseCallback callback) {
        // SetParam receives the address of a pointer-sized holder containing the function address,
        // with the holder's size as the length.
        const void* holder = reinterpret_cast<const void*>(callback);
        const std::int32_t length = sizeof holder;
        return SetParam(VEDE_PARAM_CALLBACK, &holder, &length) != 0;
    }
    // Access key and the answer log's callback: the gateway's Setup.
    bool Setup() { return SetKey(GoodKey) && SetCallback(&CAnswerLog::Callback); }

    bool Send(const std::string& request) {
        return SendRequest(request.data(), static_cast<std::int32_t>(request.size())) != 0;
    }
    std::string LastError() {
        // The buffer is length-prefixed: byte 0 holds the text length (0 to 255) and the text
        // follows, so {3,'a','b','c'} reads as "abc".
        char buffer[VEDE_LAST_ERROR_SIZE] = {};
        if (!GetLastError(buffer)) return "<GetLastError failed>";
        return std::string(buffer + 1, static_cast<unsigned char>(buffer[0]));
    }

    // The types come from the declarations in vede_api.h, so calls through these pointers are
    // checked against the header's signatures.
    decltype(&::Connect) Connect = nullptr;
    decltype(&::DebugMode) DebugMode = nullptr;
    decltype(&::Disconnect) Disconnect = nullptr;
    decltype(&::GetIPInterface) GetIPInterface = nullptr;
    decltype(&::GetLastError) GetLastError = nullptr;
    decltype(&::GetParam) GetParam = nullptr;
    decltype(&::SendRequest) SendRequest = nullptr;
    decltype(&::SetIPInterface) SetIPInterface = nullptr;
    decltype(&::SetParam) SetParam = nullptr;

private:
    // F is the member's pointer type, taken by reference so that the member itself is assigned.
    template <typename F>
    void Bind(F& function, const char* name) {
        function = reinterpret_cast<F>(dlsym(m_handle, name));
        if (!function) ADD_FAILURE() << "not found: " << name;
    }

    void* m_handle = nullptr;
};

}  // namespace vornique::vede::test
