#pragma once

#include <memory>
#include <string>

#include "client/LoadShared.h"

namespace vornique::client {

// One point-of-sale client of the load: logs in, issues its own card, then
// sends its share of the mix closed-loop or paced, recording every request.
class CClientWorker {
public:
    CClientWorker(const CLoadOptions& options, CShared& shared, int index, const std::string& cardTag);
    ~CClientWorker();
    CClientWorker(const CClientWorker&) = delete;
    CClientWorker& operator=(const CClientWorker&) = delete;

    // The client thread's whole life: setup, the wait for the start, the run.
    void Run();
    CClientStats& Stats();

private:
    class CImpl;
    std::unique_ptr<CImpl> m_impl;
};

// Six digits from the time and the process, so that runs side by side use other cards.
std::string DefaultCardTag();

}  // namespace vornique::client
