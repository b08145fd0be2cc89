#pragma once

// One point-of-sale conversation step for the crash and abuse tests: a
// request, its acknowledgement when it is queued, and its final reply.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "client/CPosClient.h"

namespace vornique::soak {

using Items = std::vector<std::pair<std::string, std::string>>;

inline Items ServerVersionItems() { return {{"TStream", "Admin"}, {"TranCode", "ServerVersion"}, {"MerchantID", "1"}}; }

inline Items TransactionItems(const std::string& tranCode, const std::string& account, const std::string& amount,
                              const std::string& invoice) {
    Items items{{"TStream", "Transaction"}, {"TranType", "PrePaid"}, {"TranCode", tranCode}, {"MerchantID", "1"},
                {"InvoiceNo", invoice},     {"RefNo", invoice},      {"AcctNo", account},   {"ExpDate", "1230"}};
    if (!amount.empty()) items.emplace_back("Purchase", amount);
    return items;
}

// Sends the request and reads until its final reply: the acknowledgement
// "Queued:..." of a queued transaction is skipped. False, with the reason,
// when the connection failed or no final reply came within `timeout`.
inline bool Converse(client::CPosClient& pos, const std::string& trace, const Items& items,
                     client::CReplyDocument& final, std::string& error, std::chrono::milliseconds timeout,
                     bool* acknowledged = nullptr) {
    client::CRequestKey key;
    if (acknowledged != nullptr) *acknowledged = false;
    if (!pos.SendRequest(trace, client::BuildBody(items), key)) {
        error = "send: " + pos.FailureText();
        return false;
    }
    std::string document;
    for (int frames = 0; frames < 2; ++frames) {
        if (!pos.ReadReply(&key, document, final, timeout)) {
            error = "read: " + pos.FailureText();
            return false;
        }
        const bool ack = final.ReturnCodeValue() == 0 && final.CmdStatus == "Success" &&
                         final.TextResponse.rfind("Queued:", 0) == 0;
        if (!ack) return true;
        if (acknowledged != nullptr) *acknowledged = true;
    }
    error = "two acknowledgements for one request";
    return false;
}

}  // namespace vornique::soak
