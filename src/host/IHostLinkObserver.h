#pragma once

#include <string>

namespace vornique {

// What the host link tells its operator interface. HostSending and
// HostResponse come from the host thread and from the library's own thread:
// they must only post (queue and return), never block or call back into the
// link. ShowMessage and PumpMessages run on the thread that calls Start.
class IHostLinkObserver {
public:
    virtual ~IHostLinkObserver() = default;

    // One per request handed to the host library.
    virtual void HostSending() = 0;
    // One per answer the library delivers, matched or not.
    virtual void HostResponse() = 0;
    // A start failure for the operator.
    virtual void ShowMessage(const std::string& text) = 0;
    // The link began failing while it runs (a send the library refused),
    // once per outage, with the failed send's log text. From the host
    // thread: must only post.
    virtual void HostFailing(const std::string& text) { (void)text; }
    // Runs the caller's pending user-interface work while Start waits; false
    // when the application is quitting, which ends the wait.
    virtual bool PumpMessages() { return true; }
};

}  // namespace vornique
