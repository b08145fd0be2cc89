#include "config/ConfigLog.h"

#include <mutex>
#include <utility>

#include "log/CTrafficLog.h"

namespace vornique {

namespace {

std::mutex& SinkLock() {
    static std::mutex lock;
    return lock;
}

ConfigLogSink& Sink() {
    static ConfigLogSink sink;
    return sink;
}

}  // namespace

ConfigLogSink SetConfigLogSink(ConfigLogSink sink) {
    std::lock_guard<std::mutex> guard(SinkLock());
    return std::exchange(Sink(), std::move(sink));
}

void WriteConfigLog(const std::string& entry) {
    ConfigLogSink sink;
    {
        std::lock_guard<std::mutex> guard(SinkLock());
        sink = Sink();
    }
    // Called outside the sink lock: the traffic log takes its own lock.
    if (sink) {
        sink(entry);
    } else {
        CTrafficLog::Instance().Write("%s", entry.c_str());
    }
}

}  // namespace vornique
