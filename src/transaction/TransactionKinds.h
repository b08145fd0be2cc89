#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vornique {

// TranCodeId values: the ids of the rows of TranKinds below.
enum ETranCodeId : std::int32_t {
    TranNone = 0,
    TranServerVersion = 51,
    TranIssue = 60,
    TranVoidIssue = 61,
    TranSale = 62,
    TranReturn = 63,
    TranReload = 64,
    TranVoidSale = 65,
    TranVoidReturn = 66,
    TranVoidReload = 67,
    TranBalance = 68,
    TranNoNSFSale = 88,
    TranNoNSFSecond = 89,
};

// The TStream a kind is asked for in.
enum class ETranStream { Transaction, Admin };

// What the Purchase key means for a kind.
enum class EAmountRule {
    None,       // no amount is read (administrative requests)
    AboveZero,  // Purchase required, above zero, sent to the host
    Optional,   // Purchase optional, any valid value, never sent to the host (moves no money)
};

// One transaction kind. Every column must be given: the constructor has no
// defaults, so a row that leaves one out does not compile.
struct CTranKind {
    constexpr CTranKind(ETranCodeId id, std::string_view word, ETranStream stream, std::string_view processingCode,
                        EAmountRule amount, bool requiresAuthCode, ETranCodeId reverses, ETranCodeId retriedAs,
                        bool secondAttempt)
        : Id(id),
          Word(word),
          Stream(stream),
          ProcessingCode(processingCode),
          Amount(amount),
          RequiresAuthCode(requiresAuthCode),
          Reverses(reverses),
          RetriedAs(retriedAs),
          SecondAttempt(secondAttempt) {}

    ETranCodeId Id;
    std::string_view Word;            // the TranCode word of requests and replies
    ETranStream Stream;               // the TStream it is asked for in
    std::string_view ProcessingCode;  // the host message's code; empty: never sent to the host
    EAmountRule Amount;
    bool RequiresAuthCode;  // a void: the AuthCode key must be present
    ETranCodeId Reverses;   // the kind a void takes back; TranNone for the others
    ETranCodeId RetriedAs;  // a declined answer for want of funds is tried again as this kind; TranNone: never
    bool SecondAttempt;     // made by the gateway from a declined request, never asked for by a client

    // Whether a request of this kind moves money (and carries an amount to the host).
    constexpr bool MovesMoney() const { return Amount == EAmountRule::AboveZero; }
    constexpr bool IsAskedForByClients() const { return !SecondAttempt; }
};

// The one place a transaction kind is defined. Lookups, validation, the host
// message, the reply's TranCode word, the fuzz harness, the load tool and the
// protocol guide's table check all read it. docs/ARCHITECTURE.md says what
// else a new kind touches.
inline constexpr CTranKind TranKinds[] = {
    //        id                 word             stream                     host  amount                  AuthCode reverses     retried as       second
    CTranKind{TranServerVersion, "ServerVersion", ETranStream::Admin,       "",   EAmountRule::None,      false, TranNone,     TranNone,        false},
    CTranKind{TranIssue,         "Issue",         ETranStream::Transaction, "01", EAmountRule::AboveZero, false, TranNone,     TranNone,        false},
    CTranKind{TranVoidIssue,     "VoidIssue",     ETranStream::Transaction, "03", EAmountRule::AboveZero, true,  TranIssue,    TranNone,        false},
    CTranKind{TranSale,          "Sale",          ETranStream::Transaction, "02", EAmountRule::AboveZero, false, TranNone,     TranNone,        false},
    CTranKind{TranReturn,        "Return",        ETranStream::Transaction, "06", EAmountRule::AboveZero, false, TranNone,     TranNone,        false},
    CTranKind{TranReload,        "Reload",        ETranStream::Transaction, "04", EAmountRule::AboveZero, false, TranNone,     TranNone,        false},
    CTranKind{TranVoidSale,      "VoidSale",      ETranStream::Transaction, "06", EAmountRule::AboveZero, true,  TranSale,     TranNone,        false},
    CTranKind{TranVoidReturn,    "VoidReturn",    ETranStream::Transaction, "02", EAmountRule::AboveZero, true,  TranReturn,   TranNone,        false},
    CTranKind{TranVoidReload,    "VoidReload",    ETranStream::Transaction, "02", EAmountRule::AboveZero, true,  TranReload,   TranNone,        false},
    CTranKind{TranBalance,       "Balance",       ETranStream::Transaction, "05", EAmountRule::Optional,  false, TranNone,     TranNone,        false},
    CTranKind{TranNoNSFSale,     "NoNSFSale",     ETranStream::Transaction, "02", EAmountRule::AboveZero, false, TranNone,     TranNoNSFSecond, false},
    CTranKind{TranNoNSFSecond,   "NoNSFSale",     ETranStream::Transaction, "02", EAmountRule::AboveZero, false, TranNone,     TranNone,        true},
};

// The TranCode word of requests whose kind is unknown.
inline constexpr std::string_view InvalidTranCodeWord = "INVALID";

constexpr const CTranKind* FindTranKind(std::int32_t id) {
    for (const CTranKind& kind : TranKinds) {
        if (kind.Id == id) return &kind;
    }
    return nullptr;
}

// The kind a client asks for with this TranCode word in this TStream; null
// when there is none (words are compared exactly).
constexpr const CTranKind* FindTranKind(ETranStream stream, std::string_view word) {
    for (const CTranKind& kind : TranKinds) {
        if (kind.Stream == stream && kind.IsAskedForByClients() && kind.Word == word) return &kind;
    }
    return nullptr;
}

constexpr std::string_view TranCodeWord(std::int32_t id) {
    const CTranKind* kind = FindTranKind(id);
    return kind == nullptr ? InvalidTranCodeWord : kind->Word;
}

namespace detail {

// Written with indexes, not the pointer lookups above: a null comparison in a
// constant expression is refused by some sanitizer builds.
constexpr std::size_t RowOf(ETranCodeId id) {
    std::size_t at = 0;
    for (const CTranKind& kind : TranKinds) {
        if (kind.Id == id) return at;
        ++at;
    }
    return at;
}

constexpr std::size_t TranKindRows = sizeof(TranKinds) / sizeof(TranKinds[0]);

// The rules every row keeps, one at a time, so that a failed check names the
// rule and the row (see TranKindsRule below).
enum class ETranKindRule {
    IdAndWordGiven,             // a real id and a word other than INVALID
    UniqueIdAndClientWord,      // ids unique; a client's word unique within its TStream
    HostCodeForTransactions,    // transactions go to the host with a two-digit code, administrative requests not
    AmountForTransactions,      // transactions read an amount, administrative requests none
    AuthCodeForVoids,           // a void needs an AuthCode, nothing else does
    VoidNamesAKind,             // what a void reverses is a row of the table
    RetriedAsASecondAttempt,    // a retry is a second-attempt row with the same word
    SecondAttemptHasOneFirst,   // a second attempt belongs to exactly one first kind
};

constexpr bool RowKeepsRule(const CTranKind& kind, ETranKindRule rule) {
    const bool toHost = kind.Stream == ETranStream::Transaction;
    switch (rule) {
    case ETranKindRule::IdAndWordGiven:
        return kind.Id != TranNone && !kind.Word.empty() && kind.Word != InvalidTranCodeWord;
    case ETranKindRule::UniqueIdAndClientWord: {
        std::size_t sameId = 0, sameWord = 0;
        for (const CTranKind& other : TranKinds) {
            if (other.Id == kind.Id) ++sameId;
            if (other.Stream == kind.Stream && other.IsAskedForByClients() && other.Word == kind.Word) ++sameWord;
        }
        return sameId == 1 && (!kind.IsAskedForByClients() || sameWord == 1);
    }
    case ETranKindRule::HostCodeForTransactions:
        return toHost == (kind.ProcessingCode.size() == 2);
    case ETranKindRule::AmountForTransactions:
        return toHost != (kind.Amount == EAmountRule::None);
    case ETranKindRule::AuthCodeForVoids:
        return kind.RequiresAuthCode == (kind.Reverses != TranNone);
    case ETranKindRule::VoidNamesAKind:
        return kind.Reverses == TranNone || RowOf(kind.Reverses) != TranKindRows;
    case ETranKindRule::RetriedAsASecondAttempt: {
        if (kind.RetriedAs == TranNone) return true;
        const std::size_t second = RowOf(kind.RetriedAs);
        return second != TranKindRows && TranKinds[second].SecondAttempt && TranKinds[second].Word == kind.Word;
    }
    case ETranKindRule::SecondAttemptHasOneFirst: {
        if (!kind.SecondAttempt) return true;
        std::size_t firsts = 0;
        for (const CTranKind& other : TranKinds) {
            if (other.RetriedAs == kind.Id) ++firsts;
        }
        return firsts == 1;
    }
    }
    return false;
}

// The index of the first row that breaks the rule, or TranKindRows.
constexpr std::size_t FirstRowBreaking(ETranKindRule rule) {
    std::size_t at = 0;
    for (const CTranKind& kind : TranKinds) {
        if (!RowKeepsRule(kind, rule)) return at;
        ++at;
    }
    return at;
}

// A failed check is reported from inside this template, so the compiler's
// message names the rule and the row (counted from 0) in the instantiation,
// for example TranKindsRule<ETranKindRule::HostCodeForTransactions, 3>.
template <ETranKindRule Rule, std::size_t BadRow>
struct TranKindsRule {
    static_assert(BadRow == TranKindRows,
                  "TranKinds: a row breaks a rule; the rule and the row's index (from 0) are the arguments of "
                  "TranKindsRule in the lines above");
    static constexpr bool Kept = true;
};

template <ETranKindRule Rule>
inline constexpr bool RuleKept = TranKindsRule<Rule, FirstRowBreaking(Rule)>::Kept;

}  // namespace detail

static_assert(detail::RuleKept<detail::ETranKindRule::IdAndWordGiven> &&
              detail::RuleKept<detail::ETranKindRule::UniqueIdAndClientWord> &&
              detail::RuleKept<detail::ETranKindRule::HostCodeForTransactions> &&
              detail::RuleKept<detail::ETranKindRule::AmountForTransactions> &&
              detail::RuleKept<detail::ETranKindRule::AuthCodeForVoids> &&
              detail::RuleKept<detail::ETranKindRule::VoidNamesAKind> &&
              detail::RuleKept<detail::ETranKindRule::RetriedAsASecondAttempt> &&
              detail::RuleKept<detail::ETranKindRule::SecondAttemptHasOneFirst>);

}  // namespace vornique
