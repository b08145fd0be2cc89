#pragma once

#include <functional>
#include <string>

namespace vornique {

// Where the configuration code writes its log entries. Unset, entries go to
// the traffic log; a tool that must not create log files sets its own sink.
using ConfigLogSink = std::function<void(const std::string& entry)>;

// Returns the sink it replaces.
ConfigLogSink SetConfigLogSink(ConfigLogSink sink);
void WriteConfigLog(const std::string& entry);

}  // namespace vornique
