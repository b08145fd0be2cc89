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

constexpr bool TranKindsAreWellFormed() {
    constexpr std::size_t Rows = sizeof(TranKinds) / sizeof(TranKinds[0]);
    for (const CTranKind& kind : TranKinds) {
        if (kind.Id == TranNone || kind.Word.empty() || kind.Word == InvalidTranCodeWord) return false;
        std::size_t sameId = 0, sameWord = 0;
        for (const CTranKind& other : TranKinds) {
            if (other.Id == kind.Id) ++sameId;
            if (other.Stream == kind.Stream && other.IsAskedForByClients() && other.Word == kind.Word) ++sameWord;
        }
        if (sameId != 1 || (kind.IsAskedForByClients() && sameWord != 1)) return false;
        // Transactions go to the host with a two-digit code; administrative
        // requests are answered by the gateway and carry no amount.
        const bool toHost = kind.Stream == ETranStream::Transaction;
        if (toHost != (kind.ProcessingCode.size() == 2)) return false;
        if (toHost == (kind.Amount == EAmountRule::None)) return false;
        if (kind.RequiresAuthCode != (kind.Reverses != TranNone)) return false;
        if (kind.Reverses != TranNone && RowOf(kind.Reverses) == Rows) return false;
        if (kind.RetriedAs != TranNone) {
            const std::size_t second = RowOf(kind.RetriedAs);
            if (second == Rows || !TranKinds[second].SecondAttempt || TranKinds[second].Word != kind.Word) {
                return false;
            }
        }
        if (kind.SecondAttempt) {
            std::size_t firsts = 0;
            for (const CTranKind& other : TranKinds) {
                if (other.RetriedAs == kind.Id) ++firsts;
            }
            if (firsts != 1) return false;
        }
    }
    return true;
}

}  // namespace detail

static_assert(detail::TranKindsAreWellFormed(),
              "TranKinds: ids and client words unique, host codes exactly for transactions, voids name what they "
              "reverse, second attempts belong to one first kind");

}  // namespace vornique
