#pragma once

// Requests as the journal's callers hand them on, for the journal's tests.
#include <string>

#include "transaction/CRequest.h"
#include "transaction/TransactionKinds.h"

namespace vornique::test {

// A Sale as intake hands it on: swiped, so AcctNo came from a track.
inline CRequest Sale(const std::string& account, const std::string& amount, std::int32_t sequenceNo) {
    CRequest r;
    r.ClientName = "127.0.0.1:0007";
    r.Envelope.UserTraceData = "lane 3 / 12";
    r.Fields.TranCodeId = TranSale;
    r.Fields.TranCode = "Sale";
    r.Fields.AcctNo = account;
    r.Fields.ExpDate = "1229";
    r.Fields.AccountData = account + "=2912101";
    r.Fields.PurchaseAmount = amount;
    r.Fields.AuthorizeAmount = amount;
    r.Fields.InvoiceNo = "77";
    r.Fields.PosRefNo = "R-77";
    r.ResponseMode = ModeAccepted;
    r.SequenceNo = sequenceNo;
    return r;
}

inline CRequest Answered(CRequest r, bool approved) {
    // Long enough to be read; the journal takes only the parsed fields.
    r.Answer.Raw = std::string(40, '0');
    r.Answer.Approved = approved;
    r.Answer.ResponseCode = approved ? "00" : "51";
    r.Answer.AuthCode = approved ? "A1B2C3" : "";
    r.Answer.RefNo = approved ? "00001234" : "";
    r.Answer.Balance = "000000500";
    return r;
}

}  // namespace vornique::test
