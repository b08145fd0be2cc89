/*
 * Fills the services bundle with the process-wide singletons, so callers choose only the journal.
 */
#include "client/CRequestServices.h"

#include "client/CPendingRequestTable.h"
#include "config/CMerchantParamStore.h"
#include "crypto/CCryptoService.h"
#include "log/CTrafficLog.h"
#include "stats/CStats.h"

namespace vornique {

CRequestServices CRequestServices::Process(CTransactionJournal* journal) {
    return CRequestServices{&CPendingRequestTable::Instance(), &CCryptoService::Instance(),
                            &CMerchantParamStore::Instance(), &CTrafficLog::Instance(), &stats::Counters(), journal};
}

}  // namespace vornique
