#pragma once

namespace vornique {

class CCryptoService;
class CMerchantParamStore;
class CPendingRequestTable;
class CTrafficLog;
class CTransactionJournal;
namespace stats {
struct CCounters;
}

// What a request's path uses: the lanes' handlers and the host link are
// given one by whoever starts the interfaces, and hand its parts on to each
// step (the crypto service to the envelope, a copy of the parameters to the
// host request, the log and the crypto service to the reply builder), so
// every step shows in its signature what it reaches. All but the journal are
// never null.
struct CRequestServices {
    CPendingRequestTable* Table;
    CCryptoService* Crypto;
    CMerchantParamStore* Params;
    CTrafficLog* Log;
    stats::CCounters* Counters;
    CTransactionJournal* Journal = nullptr;  // none when null

    // The process's table, crypto service, parameter store, log and
    // counters, with `journal`.
    static CRequestServices Process(CTransactionJournal* journal = nullptr);
};

}  // namespace vornique
