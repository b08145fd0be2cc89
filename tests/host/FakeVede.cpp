// A stand-in host library with switchable behaviour for the host link tests.
#include "FakeVede.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vede/vede_api.h"

namespace {

// ApproveAnswer looks for the first one of these in a request and puts one after each field it
// writes.
constexpr char FieldSeparator = 0x1C;

// Process-wide state of the fake, all guarded by `mutex`. `changed` is notified on every change a
// waiter depends on: answers queued, a delivery finished, config replaced or quit set.
struct State {
    std::mutex mutex;
    std::condition_variable changed;
    FakeVedeConfig config{};
    FakeVedeCounts counts{};
    std::vector<FakeVedeParamCall> params;
    std::vector<std::string> sent;
    VedeResponseCallback callback = nullptr;

    std::deque<std::string> answers;
    // Answers held back until the next accepted SendRequest moves them into `answers`. Disconnect
    // drops them unless IgnoreClear is set.
    std::vector<std::string> afterNextSend;
    bool delivering = false;  // an answer is being handed over
    bool quit = false;
    // Started lazily by the first queued answer; at most one exists at a time.
    std::thread worker;

    // Uses the same defaults as a reset, so a freshly loaded fake connects and accepts sends.
    State() { ResetLocked(); }
    ~State() { StopWorker(); }

    // Caller holds the mutex. The registered callback and the worker thread are left as they are;
    // FakeVede_Reset stops the worker first.
    void ResetLocked() {
        config = {};
        config.ConnectResult = 1;
        config.SendResult = 1;
        config.AnswerMode = FakeAnswerNever;
        counts = {};
        params.clear();
        sent.clear();
        answers.clear();
        afterNextSend.clear();
    }

    void StartWorkerLocked() {
        if (worker.joinable()) return;
        // Cleared so that a worker started after StopWorker does not exit at once.
        quit = false;
        worker = std::thread([this] { Run(); });
    }

    // Takes the mutex itself, so callers must not hold it. The thread is joined only after the
    // lock is released, because Run needs the mutex to see `quit`. An answer already being handed
    // over finishes before join returns.
    void StopWorker() {
        std::thread ending;
        {
            std::lock_guard lock(mutex);
            quit = true;
            answers.clear();  // a disconnected host answers nothing more
            ending = std::move(worker);
        }
        changed.notify_all();
        if (ending.joinable()) ending.join();
    }

    void Run() {
        std::unique_lock lock(mutex);
        for (;;) {
            // `quit` is checked first, so answers still queued at shutdown are never delivered.
            changed.wait(lock, [this] { return quit || !answers.empty(); });
            if (quit) return;
            std::string answer = std::move(answers.front());
            answers.pop_front();
            // The callback is copied under the lock and called without it, so the callback may
            // call back into the library without deadlocking. An answer that arrives while no
            // callback is registered is dropped and not counted.
            VedeResponseCallback target = callback;
            delivering = true;
            lock.unlock();
            if (target != nullptr) target(answer.data(), static_cast<int32_t>(answer.size()));
            lock.lock();
            delivering = false;
            if (target != nullptr) ++counts.Callbacks;
            changed.notify_all();
        }
    }

    // Caller holds the mutex.
    void EnqueueLocked(std::string answer) {
        StartWorkerLocked();
        answers.push_back(std::move(answer));
        changed.notify_all();
    }

    // The queue can be empty while a callback is still running, so `delivering` must also be
    // false. The wait releases the lock meanwhile.
    void WaitIdle(std::unique_lock<std::mutex>& lock) {
        changed.wait(lock, [this] { return answers.empty() && !delivering; });
    }
};

// Constructed on first use; its destructor stops the worker at program exit.
State& S() {
    static State state;
    return state;
}

// An approved answer naming the request number of the request's second field.
std::string ApproveAnswer(const std::string& request) {
    // The six characters after the first separator become the sequence, e.g. "R<FS>123456<FS>…"
    // yields a third field "00123456". With no separator, "000000" is used.
    const auto first = request.find(FieldSeparator);
    const std::string sequence = first == std::string::npos ? "000000" : request.substr(first + 1, 6);
    std::string answer = "AA0111111222222XYZREF00001";
    answer += FieldSeparator;
    answer += "APPROVED";
    answer += FieldSeparator;
    answer += "00" + sequence;
    answer += FieldSeparator;
    answer += "5000";
    answer += FieldSeparator;
    answer += "AUTH42";
    answer += FieldSeparator;
    return answer;
}

}  // namespace

extern "C" {

// Counted before waiting, so a test can see that a held Connect arrived. FakeVede_ReleaseConnect,
// FakeVede_Configure and FakeVede_Reset all notify, which makes it recheck HoldConnect.
int32_t Connect(void) {
    std::unique_lock lock(S().mutex);
    ++S().counts.Connect;
    S().changed.wait(lock, [] { return S().config.HoldConnect == 0; });
    return S().config.ConnectResult;
}

int32_t DebugMode(int32_t) {
    std::lock_guard lock(S().mutex);
    ++S().counts.DebugMode;
    return 1;
}

int32_t Disconnect(void) {
    {
        std::lock_guard lock(S().mutex);
        ++S().counts.Disconnect;
        // With IgnoreClear the worker keeps running and held late answers survive.
        if (S().config.IgnoreClear) return 1;
        S().afterNextSend.clear();
    }
    // Called after the lock is released, since StopWorker locks itself; queued answers are
    // discarded.
    S().StopWorker();
    return 1;
}

int32_t GetIPInterface(void* block) {
    std::lock_guard lock(S().mutex);
    ++S().counts.GetIPInterface;
    // Fills the caller's block with a fixed pattern byte.
    std::memset(block, 0x5A, VEDE_IP_INTERFACE_SIZE);
    return 1;
}

#ifndef FAKE_VEDE_NO_LAST_ERROR
int32_t GetLastError(char* buffer) {
    std::lock_guard lock(S().mutex);
    std::memcpy(buffer, S().config.LastError, VEDE_LAST_ERROR_SIZE);
    return 1;
}
#endif

int32_t GetParam(int32_t, void*, int32_t*) { return 0; }

// Every call is counted, including refused ones. A refused request is not recorded and triggers no
// answers.
int32_t SendRequest(const char* request, int32_t length) {
    auto& s = S();
    std::unique_lock lock(s.mutex);
    ++s.counts.Send;
    if (!s.config.SendResult) return 0;
    std::string text(request, static_cast<size_t>(length));
    s.sent.push_back(text);
    // The approval is queued before any late answers, so the callback receives it first.
    if (s.config.AnswerMode == FakeAnswerApprove || s.config.AnswerMode == FakeAnswerBeforeReturn)
        s.EnqueueLocked(ApproveAnswer(text));
    for (auto& late : s.afterNextSend) s.EnqueueLocked(std::move(late));
    s.afterNextSend.clear();
    // Only after the worker has emptied the queue, including late answers, does the call return.
    if (s.config.AnswerMode == FakeAnswerBeforeReturn) s.WaitIdle(lock);
    return 1;
}

int32_t SetIPInterface(void*) { return 0; }

// Every call is recorded, refused ones too. Value keeps at most sizeof(Value) bytes while Length
// keeps the full length.
int32_t SetParam(int32_t number, const void* value, const int32_t* length) {
    auto& s = S();
    std::lock_guard lock(s.mutex);
    FakeVedeParamCall call{};
    call.Number = number;
    call.Length = *length;
    std::memcpy(call.Value, value, std::min<size_t>(sizeof(call.Value), static_cast<size_t>(*length)));
    s.params.push_back(call);
    if (number == s.config.RefuseParam) return 0;
    // With IgnoreClear and a callback already registered, both new registrations and clears are
    // ignored. A value whose length is not a pointer's size clears the callback.
    if (number == VEDE_PARAM_CALLBACK && !(s.config.IgnoreClear && s.callback != nullptr)) {
        VedeResponseCallback cb = nullptr;
        if (*length == sizeof(cb)) std::memcpy(&cb, value, sizeof(cb));
        s.callback = cb;
        s.counts.CallbackSet = cb != nullptr;
    }
    return 1;
}

// Stops the worker before resetting, without holding the lock. The final notify releases a Connect
// held by HoldConnect.
void FakeVede_Reset(void) {
    S().StopWorker();
    {
        std::lock_guard lock(S().mutex);
        S().ResetLocked();
    }
    S().changed.notify_all();
}

void FakeVede_Configure(const FakeVedeConfig* config) {
    {
        std::lock_guard lock(S().mutex);
        S().config = *config;
    }
    S().changed.notify_all();
}

void FakeVede_Counts(FakeVedeCounts* counts) {
    std::lock_guard lock(S().mutex);
    *counts = S().counts;
}

void FakeVede_ReleaseConnect(void) {
    {
        std::lock_guard lock(S().mutex);
        S().config.HoldConnect = 0;
    }
    S().changed.notify_all();
}

// Passing an out-of-range index such as -1 only returns the count and leaves *call untouched.
int32_t FakeVede_ParamCall(int32_t index, FakeVedeParamCall* call) {
    std::lock_guard lock(S().mutex);
    if (index >= 0 && static_cast<size_t>(index) < S().params.size()) *call = S().params[index];
    return static_cast<int32_t>(S().params.size());
}

// For a valid index, *length receives the full size even when only `capacity` bytes are copied;
// otherwise nothing is written.
int32_t FakeVede_SentRequest(int32_t index, char* buffer, int32_t capacity, int32_t* length) {
    std::lock_guard lock(S().mutex);
    if (index >= 0 && static_cast<size_t>(index) < S().sent.size()) {
        const auto& text = S().sent[index];
        *length = static_cast<int32_t>(text.size());
        std::memcpy(buffer, text.data(), std::min<size_t>(text.size(), static_cast<size_t>(capacity)));
    }
    return static_cast<int32_t>(S().sent.size());
}

void FakeVede_Deliver(const char* data, int32_t length) {
    std::lock_guard lock(S().mutex);
    S().EnqueueLocked(std::string(data, static_cast<size_t>(length)));
}

void FakeVede_DeliverAfterNextSend(const char* data, int32_t length) {
    std::lock_guard lock(S().mutex);
    S().afterNextSend.emplace_back(data, static_cast<size_t>(length));
}

// Returns at once when nothing is queued or being delivered.
void FakeVede_Drain(void) {
    std::unique_lock lock(S().mutex);
    S().WaitIdle(lock);
}
}
