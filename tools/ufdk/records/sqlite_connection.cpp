// The SQLite side: one connection, WAL so readers never wait for the writer,
// a busy timeout so stations on one file queue instead of failing.
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "record_store.h"
#include "sql_connection.h"

namespace ufdk::tool::records {
namespace {

constexpr int kBusyTimeoutMs = 30000;

// SQLite numbers its parameters ?1, ?2; the shared statements say $1, $2.
std::string sqlite_placeholders(const std::string& sql) {
  std::string out;
  out.reserve(sql.size());
  for (size_t i = 0; i < sql.size(); ++i) {
    const bool numbered = sql[i] == '$' && i + 1 < sql.size() && sql[i + 1] >= '0' && sql[i + 1] <= '9';
    out += numbered ? '?' : sql[i];
  }
  return out;
}

class SqliteConnection final : public SqlConnection {
 public:
  explicit SqliteConnection(const std::string& path) {
    const std::filesystem::path file(path);
    if (file.has_parent_path()) {
      std::error_code ignored;
      std::filesystem::create_directories(file.parent_path(), ignored);
    }
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
      const std::string reason = db_ ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close(db_);
      db_ = nullptr;
      throw RecordsError("cannot open the records database " + path + ": " + reason);
    }
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    exec("PRAGMA journal_mode=WAL", {});
    exec("PRAGMA foreign_keys=ON", {});
  }
  ~SqliteConnection() override { sqlite3_close(db_); }
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  std::vector<SqlRow> exec(const std::string& sql, const std::vector<SqlValue>& params) override {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sqlite_placeholders(sql).c_str(), -1, &statement, nullptr) != SQLITE_OK)
      throw RecordsError(std::string("records database: ") + sqlite3_errmsg(db_));
    struct Finalize {
      sqlite3_stmt* s;
      ~Finalize() { sqlite3_finalize(s); }
    } finalize{statement};
    for (size_t i = 0; i < params.size(); ++i) {
      const int index = static_cast<int>(i + 1);
      const int bound = params[i] ? sqlite3_bind_text(statement, index, params[i]->c_str(),
                                                      static_cast<int>(params[i]->size()), SQLITE_TRANSIENT)
                                  : sqlite3_bind_null(statement, index);
      if (bound != SQLITE_OK) throw RecordsError(std::string("records database: ") + sqlite3_errmsg(db_));
    }
    std::vector<SqlRow> rows;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    for (;;) {
      const int step = sqlite3_step(statement);
      if (step == SQLITE_DONE) return rows;
      // Outside a transaction (the journal mode, BEGIN itself) SQLite can
      // answer busy without calling the busy handler: wait and ask again.
      if ((step == SQLITE_BUSY || step == SQLITE_LOCKED) && rows.empty() && sqlite3_get_autocommit(db_) &&
          std::chrono::steady_clock::now() < giveUp) {
        sqlite3_reset(statement);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      if (step != SQLITE_ROW) throw RecordsError(std::string("records database: ") + sqlite3_errmsg(db_));
      SqlRow row;
      for (int c = 0; c < sqlite3_column_count(statement); ++c) {
        const auto* text = sqlite3_column_text(statement, c);
        row.push_back(text ? SqlValue(reinterpret_cast<const char*>(text)) : std::nullopt);
      }
      rows.push_back(std::move(row));
    }
  }

  void begin_write() override { exec("BEGIN IMMEDIATE", {}); }
  std::string id_column() const override { return "INTEGER PRIMARY KEY AUTOINCREMENT"; }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace

std::unique_ptr<SqlConnection> open_sqlite(const std::string& path) {
  return std::make_unique<SqliteConnection>(path);
}

}  // namespace ufdk::tool::records
