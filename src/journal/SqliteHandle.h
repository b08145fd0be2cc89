#pragma once

#include <memory>
#include <string>

#include <sqlite3.h>

namespace vornique {

struct CSqliteClose {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct CSqliteFinalize {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using SqliteDb = std::unique_ptr<sqlite3, CSqliteClose>;
using SqliteStatement = std::unique_ptr<sqlite3_stmt, CSqliteFinalize>;

// Opens `path` with `flags` (SQLITE_OPEN_*); empty and `error` set on failure.
SqliteDb OpenSqlite(const std::string& path, int flags, std::string& error);
// Prepares `sql`; empty and `error` set on failure.
SqliteStatement PrepareSqlite(sqlite3* db, const char* sql, std::string& error);
// Runs statements without results; false and `error` set on failure.
bool ExecSqlite(sqlite3* db, const char* sql, std::string& error);
void BindText(sqlite3_stmt* statement, int index, const std::string& text);
std::string ColumnText(sqlite3_stmt* statement, int column);

}  // namespace vornique
