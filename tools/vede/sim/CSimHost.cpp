/*
 * Turns one request text into one answer text: it parses the request, checks the amount, applies
 * the change to the ledger in a transaction, and builds the answer with the clock's time. Answer
 * and Decline both hold m_mutex for the whole request, which also serializes use of the ledger
 * connection and of the generator for authorization codes. Apply journals every request that
 * reaches the ledger, declines included. Only an approval updates the card, records reference and
 * authorization codes, and voids an earlier entry that it reverses.
 */
#include "vede/sim/CSimHost.h"

#include <cstdio>
#include <vector>

namespace vornique::vede {

namespace {

std::tm LocalNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local;
}

// Produces the journal's "YYYY-MM-DD HH:MM:SS" form; the buffer is well larger than the 19
// characters normally written.
std::string Timestamp(const std::tm& t) {
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

// The journal entries a movement reverses when it repeats their card and amount.
std::vector<std::string> CodesVoidedBy(EProcessing code) {
    // Splits the row's string into two-character codes: "0203" gives {"02", "03"}. An empty string
    // gives none, and a trailing odd character is ignored.
    const std::string_view codes = ProcessingRow(code).VoidsJournalled;
    std::vector<std::string> out;
    for (std::size_t at = 0; at + 2 <= codes.size(); at += 2) out.emplace_back(codes.substr(at, 2));
    return out;
}

// Cents of a request, or empty when the amount field cannot be one.
std::optional<std::int64_t> AmountOf(const CHostRequest& request) {
    const EHostAmount rule = ProcessingRow(request.Code).Amount;
    // A request whose processing code takes no amount counts as 0 cents, whatever the field holds.
    if (rule == EHostAmount::None) return 0;
    const std::string& text = request.AmountText;
    // Allowing at most nine digits keeps stoll far from overflow. The cap below still applies, so
    // "123456789" fails against 99,999,999.
    if (!IsDigits(text) || text.size() > 9) return std::nullopt;
    const std::int64_t amount = std::stoll(text);
    if (amount > MaxAmountCents) return std::nullopt;
    // A zero amount passes only where the processing row allows it.
    if (amount == 0 && rule != EHostAmount::ZeroAllowed) return std::nullopt;
    return amount;
}

}  // namespace

// Without a clock, the host reads local time; the generator is seeded from std::random_device.
CSimHost::CSimHost(CLedger& ledger, Clock clock)
    : m_ledger(ledger), m_clock(clock ? std::move(clock) : Clock(LocalNow)), m_random(std::random_device{}()) {}

std::optional<std::string> CSimHost::Answer(std::string_view text) {
    std::lock_guard lock(m_mutex);
    // The time is read once, so the journal entry and the answer carry the same moment.
    const std::tm now = m_clock();
    const CParseResult parsed = ParseHostRequest(text);
    // A request with no sequence number gets no answer at all.
    if (parsed.Status == EParse::Untagged) return std::nullopt;

    CAnswerFields fields;
    fields.Sequence = parsed.Sequence;
    fields.Carry = NextCarry(parsed.Carry);
    // An unreadable request is answered without touching the ledger.
    if (parsed.Status == EParse::Invalid) {
        fields.Code = Answer::InvalidRequest;
        fields.Text = Answer::InvalidRequestText;
        return BuildAnswer(fields, now);
    }

    const std::optional<std::int64_t> amount = AmountOf(parsed.Request);
    if (!amount) {
        fields.Code = Answer::InvalidAmount;
        fields.Text = Answer::InvalidAmountText;
        return BuildAnswer(fields, now);
    }

    COutcome outcome;
    std::string refNo, authCode;
    // Any failure in Begin, Apply or Commit rolls the whole request back and turns the answer into
    // a system error with no balance. The reference and authorization codes are cleared so that an
    // approval that was rolled back is not announced.
    if (!m_ledger.Begin() || !Apply(parsed.Request, *amount, Timestamp(now), outcome, refNo, authCode) ||
        !m_ledger.Commit()) {
        m_ledger.Rollback();
        outcome = {Answer::SystemError, Answer::SystemErrorText, std::nullopt};
        refNo.clear();
        authCode.clear();
    }
    fields.Code = outcome.Code;
    fields.Text = outcome.Text;
    if (outcome.Balance) fields.Balance = std::to_string(*outcome.Balance);
    fields.RefNo = refNo;
    fields.AuthCode = authCode;
    return BuildAnswer(fields, now);
}

std::optional<std::string> CSimHost::Decline(std::string_view text, std::string_view code,
                                             std::string_view declineText) {
    std::lock_guard lock(m_mutex);
    const CParseResult parsed = ParseHostRequest(text);
    if (parsed.Status == EParse::Untagged) return std::nullopt;
    CAnswerFields fields;
    fields.Sequence = parsed.Sequence;
    fields.Carry = NextCarry(parsed.Carry);
    fields.Code = code;
    fields.Text = declineText;
    std::optional<CCard> card;
    // Only reads the ledger and opens no transaction. If the request is unreadable, the card is
    // unknown or the lookup fails, the balance field is simply left out.
    if (parsed.Status == EParse::Ok && m_ledger.FindCard(parsed.Request.Account, card) && card) {
        fields.Balance = std::to_string(card->Balance);
    }
    return BuildAnswer(fields, m_clock());
}

bool CSimHost::Apply(const CHostRequest& request, std::int64_t amount, const std::string& at, COutcome& outcome,
                     std::string& refNo, std::string& authCode) {
    std::optional<CCard> card;
    // Returns false only on a database failure; declines return true after being journalled.
    if (!m_ledger.FindCard(request.Account, card)) return false;

    // Captures the balance as it stood before this request, since a decline changes nothing.
    const auto decline = [&](std::string_view code, std::string_view text) {
        outcome = {code, text, card ? std::optional<std::int64_t>(card->Balance) : std::nullopt};
    };
    bool approved = false;
    // Issue succeeds for an unknown or inactive card and creates it as active, with the request's
    // amount as its balance. Every other code needs an existing, active card.
    if (request.Code == EProcessing::Issue) {
        if (card && card->Active) {
            decline(Answer::CardAlreadyActive, Answer::CardAlreadyActiveText);
        } else {
            card = CCard{request.Account, amount, true};
            approved = true;
        }
    } else if (!card) {
        decline(Answer::UnknownCard, Answer::UnknownCardText);
    } else if (!card->Active) {
        decline(Answer::CardNotActive, Answer::CardNotActiveText);
    } else {
        switch (request.Code) {
            case EProcessing::VoidIssue:
                card->Active = false;
                card->Balance = 0;
                approved = true;
                break;
            case EProcessing::Reload:
            case EProcessing::Credit:
                // Amounts are at most 99,999,999 and balances at most 999,999,999, so the sum
                // cannot overflow. For example, 999,000,000 + 1,000,000 = 1,000,000,000 exceeds
                // the limit and is declined.
                if (card->Balance + amount > MaxBalanceCents) {
                    decline(Answer::BalanceLimit, Answer::BalanceLimitText);
                } else {
                    card->Balance += amount;
                    approved = true;
                }
                break;
            case EProcessing::Debit:
                if (card->Balance < amount) {
                    decline(Answer::InsufficientFunds, Answer::InsufficientFundsText);
                } else {
                    card->Balance -= amount;
                    approved = true;
                }
                break;
            // A balance enquiry is approved without changing the card.
            case EProcessing::Balance:
            case EProcessing::Issue:
                approved = true;
                break;
        }
    }
    if (approved) outcome = {Answer::Approved, Answer::ApprovedText, card->Balance};

    // The entry is written before the approval details because its id is needed for the reference
    // number and to keep MarkVoided from voiding the entry itself.
    CJournalEntry entry;
    entry.At = at;
    entry.Account = request.Account;
    entry.Code = std::string(ProcessingCodeText(request.Code));
    entry.Kind = std::string(ProcessingName(request.Code));
    entry.Amount = amount;
    entry.Sequence = request.Sequence;
    entry.MerchantId = request.MerchantId;
    entry.ResponseCode = std::string(outcome.Code);
    entry.BalanceAfter = outcome.Balance;
    std::int64_t id = 0;
    if (!m_ledger.AddEntry(entry, id)) return false;
    if (!approved) return true;

    char ref[16];
    // The reference is the id's last eight digits, zero-padded: id 42 gives "00000042", and id
    // 123456789 gives "23456789".
    std::snprintf(ref, sizeof ref, "%08lld", static_cast<long long>(id % 100'000'000));
    refNo = ref;
    authCode = NewAuthCode();
    std::optional<std::int64_t> voided;
    // All three writes share the caller's transaction, and the card's new state is stored only
    // here, after approval.
    return m_ledger.SetApproval(id, refNo, authCode) && m_ledger.PutCard(*card) &&
           m_ledger.MarkVoided(request.Account, amount, CodesVoidedBy(request.Code), id, voided);
}

// Picks six characters uniformly from the 35-character alphabet using the host's generator, which
// the caller's lock protects.
std::string CSimHost::NewAuthCode() {
    static constexpr std::string_view Alphabet = "0123456789ABCDEFGHIJKLMNPQRSTUVWXYZ";
    std::uniform_int_distribution<std::size_t> pick(0, Alphabet.size() - 1);
    std::string code(6, '0');
    for (char& c : code) c = Alphabet[pick(m_random)];
    return code;
}

}  // namespace vornique::vede
