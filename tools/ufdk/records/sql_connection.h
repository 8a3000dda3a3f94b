// What the record store needs of a database: statements with bound text
// parameters ($1, $2, ...), rows of text or NULL, and the dialect's few
// differences. Implemented for SQLite and PostgreSQL.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ufdk::tool::records {

using SqlValue = std::optional<std::string>;  // NULL or text
using SqlRow = std::vector<SqlValue>;

class SqlConnection {
 public:
  virtual ~SqlConnection() = default;
  // Runs one statement; throws RecordsError with the database's reason.
  virtual std::vector<SqlRow> exec(const std::string& sql, const std::vector<SqlValue>& params) = 0;
  // Starts a transaction that will write (SQLite takes the write lock now).
  virtual void begin_write() = 0;
  // The column type of an auto-numbered primary key.
  virtual std::string id_column() const = 0;
};

std::unique_ptr<SqlConnection> open_sqlite(const std::string& path);
std::unique_ptr<SqlConnection> open_postgres(const std::string& uri);

}  // namespace ufdk::tool::records
