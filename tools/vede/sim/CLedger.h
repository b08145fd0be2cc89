#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace vornique::vede {

struct CCard {
    std::string Account;
    std::int64_t Balance = 0;  // cents
    bool Active = false;
};

struct CJournalEntry {
    std::int64_t Id = 0;
    std::string At;            // host time, "YYYY-MM-DD HH:MM:SS"
    std::string Account;
    std::string Code;          // processing code, "01" to "06"
    std::string Kind;          // its name: issue, debit, ...
    std::int64_t Amount = 0;
    std::string Sequence;
    std::string MerchantId;
    std::string ResponseCode;
    std::string RefNo;         // approvals only
    std::string AuthCode;      // approvals only
    std::optional<std::int64_t> BalanceAfter;
    bool Voided = false;
    std::optional<std::int64_t> Voids;  // the entry this one marked voided
};

// The simulated host's books in one SQLite file (WAL mode, normal sync: an
// answered approval is in the write-ahead log before the answer leaves and
// survives a crash of the process). One owner at a time; the file itself may
// be shared by several processes.
class CLedger {
public:
    CLedger();
    ~CLedger();
    CLedger(const CLedger&) = delete;
    CLedger& operator=(const CLedger&) = delete;

    [[nodiscard]] bool Open(const std::string& path, std::string& error);
    [[nodiscard]] bool IsOpen() const { return m_db != nullptr; }

    // Writes are grouped so that a failure leaves no trace.
    [[nodiscard]] bool Begin();
    [[nodiscard]] bool Commit();
    void Rollback();

    // Empty when the card is unknown; false on a database failure.
    [[nodiscard]] bool FindCard(std::string_view account, std::optional<CCard>& card);
    [[nodiscard]] bool PutCard(const CCard& card);

    // Adds the entry (its Id is ignored) and returns the new id.
    [[nodiscard]] bool AddEntry(const CJournalEntry& entry, std::int64_t& id);
    [[nodiscard]] bool SetApproval(std::int64_t id, std::string_view refNo, std::string_view authCode);

    // Marks the newest approved, un-voided entry of the account with one of the
    // codes and this amount as voided by `by`; `voided` receives its id, or
    // stays empty when none matches.
    [[nodiscard]] bool MarkVoided(std::string_view account, std::int64_t amount, const std::vector<std::string>& codes,
                                  std::int64_t by, std::optional<std::int64_t>& voided);

    [[nodiscard]] bool Journal(std::string_view account, std::vector<CJournalEntry>& entries);

    [[nodiscard]] std::string LastError() const;

private:
    struct CDbClose {
        void operator()(sqlite3* db) const;
    };
    struct CStmtFinalize {
        void operator()(sqlite3_stmt* stmt) const;
    };
    using CStatement = std::unique_ptr<sqlite3_stmt, CStmtFinalize>;

    [[nodiscard]] bool Exec(const char* sql);
    [[nodiscard]] sqlite3_stmt* Prepared(const char* sql);

    std::unique_ptr<sqlite3, CDbClose> m_db;
    std::vector<std::pair<const char*, CStatement>> m_statements;
};

}  // namespace vornique::vede
