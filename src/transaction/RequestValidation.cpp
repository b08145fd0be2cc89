/*
 * Validates a decrypted request body into CRequest::Fields and sets ReturnCode to the first
 * failure it finds. ParseRequest checks the common keys in a fixed order, then hands the rest to
 * ParseAdmin or ParseTransaction according to TStream. Those look the TranCode up in the kind
 * table and set TranCodeId only when every check passed; FromMessage tells success from failure by
 * that field. The amount helpers check the client's amount format, strip an amount to digits, and
 * read a leading whole number from amount or balance text.
 */
#include <climits>
#include <cstdint>
#include <string>

#include "transaction/CCmdResponse.h"
#include "transaction/CRequest.h"

namespace vornique {

namespace {

// Kept for the transaction journal only; the host never sees it.
constexpr std::size_t PosRefNoKept = 32;

// TerminalID, OperatorID and Memo keep their first characters; InvoiceNo and RefNo keep their last
// ones, through LastChars.
constexpr std::size_t TerminalIdKept = 24;
constexpr std::size_t OperatorIdKept = 20;
constexpr std::size_t MemoKept = 20;
constexpr std::size_t InvoiceNoKept = 16;

// Expiry of a card that gave none (December 2049).
constexpr const char* DefaultExpiry = "1249";
// The only TranType accepted, and the CardType given to every transaction that validates.
constexpr const char* PrePaid = "PrePaid";

const std::string* Find(const FieldMap& fields, const char* key) {
    const auto it = fields.find(key);
    return it == fields.end() ? nullptr : &it->second;
}

std::string FirstChars(const std::string& text, std::size_t count) { return text.substr(0, count); }

std::string LastChars(const std::string& text, std::size_t count) {
    return text.size() > count ? text.substr(text.size() - count) : text;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool IsValidAmount(const std::string& text) {
    const std::size_t length = text.size();
    // Asks for two decimals after a single dot, 3 to 9 characters, or at most 8 with a minus.
    // "12.50" passes, "1250" fails the dot position and "1.2.00" fails the dot count.
    if (length < 3 || length > 9) return false;
    if (text.find('-') != std::string::npos && length > 8) return false;
    if (text[length - 3] != '.') return false;
    std::size_t dots = 0;
    for (const char c : text) {
        if (c == '.') {
            ++dots;
        } else if (!IsDigit(c) && c != '-') {
            return false;
        }
    }
    return dots <= 1;
}

std::string AmountDigits(const std::string& text) {
    // An empty amount counts as ".00" and gives "00". Otherwise "12.50" gives "1250" and "0.00"
    // gives "000".
    const std::string source = text.empty() ? std::string(".00") : text;
    std::string digits;
    digits.reserve(source.size());
    for (const char c : source) {
        if (c != '.' && c != '-' && c != '+') digits.push_back(c);
    }
    return digits;
}

std::int64_t AmountValue(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    // E.g. "  -0042x" gives -42: blanks, then the sign, then digits up to the first non-digit. A
    // dot ends the number as well, so "10.00" gives 10.
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    // Host and client texts are not length-checked everywhere: saturate
    // instead of overflowing on a long run of digits.
    std::int64_t value = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
        const int digit = text[i] - '0';
        // Checks before multiplying, so value * 10 + digit never passes INT64_MAX. The remaining
        // digits are then skipped, and a negative text gives -INT64_MAX.
        if (value > (INT64_MAX - digit) / 10) {
            value = INT64_MAX;
            for (; i < text.size() && IsDigit(text[i]); ++i) {
            }
            break;
        }
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

void CRequest::ParseRequest(const std::string& body) {
    // Each failure below overwrites this code and returns. Success does not reset it, because
    // FromMessage judges success by TranCodeId.
    ReturnCode = ReturnCodes::Parsing;
    const FieldMap fields = SplitBody(body);

    const std::string* tstream = Find(fields, "TStream");
    if (tstream == nullptr) {
        ReturnCode = ReturnCodes::TStreamMissing;
        return;
    }
    if (*tstream != "Transaction" && *tstream != "Admin") {
        ReturnCode = ReturnCodes::FieldTStreamType;
        return;
    }
    Fields.TStream = *tstream;

    if (const std::string* terminal = Find(fields, "TerminalID")) Fields.TerminalID = FirstChars(*terminal, TerminalIdKept);

    const std::string* merchant = Find(fields, "MerchantID");
    if (merchant == nullptr) {
        ReturnCode = ReturnCodes::MerchantMissing;
        return;
    }
    Fields.MerchantID = *merchant;

    if (const std::string* op = Find(fields, "OperatorID")) Fields.OperatorID = FirstChars(*op, OperatorIdKept);
    if (const std::string* memo = Find(fields, "Memo")) Fields.Memo = FirstChars(*memo, MemoKept);

    // An Admin request needs no TranType, InvoiceNo or RefNo. ParseAdmin's result is ignored
    // because ReturnCode and TranCodeId already carry the outcome.
    if (Fields.TStream == "Admin") {
        (void)ParseAdmin(fields);
        return;
    }

    const std::string* tranType = Find(fields, "TranType");
    if (tranType == nullptr) {
        ReturnCode = ReturnCodes::FieldTransactionType;
        return;
    }
    // InvoiceNo and RefNo are checked before the TranType value. A non-PrePaid request without
    // InvoiceNo therefore reports 4022, not 100201.
    const std::string* invoice = Find(fields, "InvoiceNo");
    if (invoice == nullptr) {
        ReturnCode = ReturnCodes::InvoiceMissing;
        return;
    }
    Fields.InvoiceNo = LastChars(*invoice, InvoiceNoKept);
    const std::string* refNo = Find(fields, "RefNo");
    if (refNo == nullptr) {
        ReturnCode = ReturnCodes::RefNoMissing;
        return;
    }
    Fields.PosRefNo = LastChars(*refNo, PosRefNoKept);
    if (*tranType != PrePaid) {
        ReturnCode = ReturnCodes::FieldTransactionType;
        return;
    }
    (void)ParseTransaction(fields);
}

bool CRequest::ParseAdmin(const FieldMap& fields) {
    const std::string* tranCode = Find(fields, "TranCode");
    const CTranKind* kind = tranCode == nullptr ? nullptr : FindTranKind(ETranStream::Admin, *tranCode);
    if (kind == nullptr) {
        ReturnCode = ReturnCodes::FieldTranCode;
        return false;
    }
    Fields.TranCodeId = kind->Id;
    Fields.TranCode = TranCodeText(kind->Id);
    return true;
}

bool CRequest::ParseTransaction(const FieldMap& fields) {
    Fields.EntryMode = false;

    const std::string* tranCode = Find(fields, "TranCode");
    const CTranKind* kind = tranCode == nullptr ? nullptr : FindTranKind(ETranStream::Transaction, *tranCode);
    if (kind == nullptr) {
        ReturnCode = ReturnCodes::FieldTranCode;
        return false;
    }

    std::string account;
    // Track2 wins over AcctNo when both are present, and it marks the card as swiped.
    if (const std::string* track2 = Find(fields, "Track2")) {
        Fields.EntryMode = true;
        account = *track2;
    } else if (const std::string* acctNo = Find(fields, "AcctNo")) {
        account = *acctNo;
    } else {
        ReturnCode = ReturnCodes::FieldAccountNumber;
        return false;
    }

    std::string expiry;
    // A swiped card ignores ExpDate. A keyed card may omit it, but when given it must be exactly
    // four characters.
    if (!Fields.EntryMode) {
        if (const std::string* expDate = Find(fields, "ExpDate")) {
            if (expDate->size() != 4) {
                ReturnCode = ReturnCodes::FieldExpirationDate;
                return false;
            }
            expiry = *expDate;
        }
    }
    if (expiry.empty()) expiry = DefaultExpiry;

    if (account.size() < 4) {
        ReturnCode = ReturnCodes::FieldAccountNumber;
        return false;
    }

    std::string amount;
    if (const std::string* purchase = Find(fields, "Purchase")) {
        if (!IsValidAmount(*purchase)) {
            ReturnCode = ReturnCodes::FieldPurchaseAmount;
            return false;
        }
        amount = AmountDigits(*purchase);
        // The digits drop the sign: a negative amount would otherwise move
        // money the opposite way, so it counts as not above zero.
        const bool negative = purchase->find('-') != std::string::npos;
        // "0.00" gives "000", whose value is 0, so an AboveZero kind refuses it with 100208.
        if (kind->Amount == EAmountRule::AboveZero && (negative || AmountValue(amount) <= 0)) {
            ReturnCode = ReturnCodes::FieldAuthAmount;
            return false;
        }
    } else {
        if (kind->Amount != EAmountRule::Optional) {
            ReturnCode = ReturnCodes::FieldPurchaseAmount;
            return false;
        }
        // Only an Optional kind may omit Purchase; it then gets "000", the digits of 0.00.
        amount = AmountDigits("0.00");
    }
    Fields.PurchaseAmount = amount;
    Fields.AuthorizeAmount = amount;

    Fields.AcctNo = account;
    Fields.ExpDate = expiry;
    // Built before the track split below, so a swiped card sends its whole track. A keyed card
    // sends AcctNo=ExpDate, e.g. "1234=1249".
    Fields.AccountData = Fields.EntryMode ? account : Fields.AcctNo + "=" + Fields.ExpDate;

    if (Fields.EntryMode) {
        const std::size_t equals = Fields.AcctNo.find('=');
        if (equals != std::string::npos) {
            // Needs four characters after '='. For a track holding "=2512", ExpDate becomes "12" +
            // "25" = "1225", and AcctNo keeps only the part before '='.
            if (Fields.AcctNo.size() > equals + 4) {
                // Track data carries YYMM; the request keeps MMYY.
                Fields.ExpDate = Fields.AcctNo.substr(equals + 3, 2) + Fields.AcctNo.substr(equals + 1, 2);
            }
            Fields.AcctNo = Fields.AcctNo.substr(0, equals);
        }
    }

    // AuthCode only has to be present; its value is not kept.
    if (kind->RequiresAuthCode && Find(fields, "AuthCode") == nullptr) {
        ReturnCode = ReturnCodes::FieldAuthCode;
        return false;
    }

    // Set last, so every earlier return leaves TranCodeId at TranNone.
    Fields.TranCodeId = kind->Id;
    Fields.TranCode = TranCodeText(kind->Id);
    Fields.CardType = PrePaid;
    return true;
}

}  // namespace vornique
