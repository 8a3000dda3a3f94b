// The PostgreSQL side: libpq with every value a bound parameter. libpq's own
// PGPASSWORD and .pgpass work as usual; the URI's password is never shown.
#include <libpq-fe.h>

#include <string>

#include "record_store.h"
#include "sql_connection.h"

namespace ufdk::tool::records {
namespace {

std::string first_line(const char* text) {
  std::string line = text ? text : "";
  if (const auto end = line.find('\n'); end != std::string::npos) line.resize(end);
  return line;
}

class PostgresConnection final : public SqlConnection {
 public:
  explicit PostgresConnection(const std::string& uri) : pg_(PQconnectdb(uri.c_str())) {
    if (!pg_ || PQstatus(pg_) != CONNECTION_OK) {
      const std::string reason = pg_ ? first_line(PQerrorMessage(pg_)) : "out of memory";
      PQfinish(pg_);
      pg_ = nullptr;
      throw RecordsError("cannot connect to the records database " + displayable_url(uri) + ": " + reason);
    }
    exec("SET client_min_messages TO warning", {});
  }
  ~PostgresConnection() override { PQfinish(pg_); }
  PostgresConnection(const PostgresConnection&) = delete;
  PostgresConnection& operator=(const PostgresConnection&) = delete;

  std::vector<SqlRow> exec(const std::string& sql, const std::vector<SqlValue>& params) override {
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
    PGresult* result = PQexecParams(pg_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                    values.data(), nullptr, nullptr, 0);
    struct Clear {
      PGresult* r;
      ~Clear() { PQclear(r); }
    } clear{result};
    const auto status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
      throw RecordsError("records database: " + first_line(PQerrorMessage(pg_)));
    std::vector<SqlRow> rows;
    for (int r = 0; r < PQntuples(result); ++r) {
      SqlRow row;
      for (int c = 0; c < PQnfields(result); ++c)
        row.push_back(PQgetisnull(result, r, c) ? std::nullopt : SqlValue(PQgetvalue(result, r, c)));
      rows.push_back(std::move(row));
    }
    return rows;
  }

  void begin_write() override { exec("BEGIN", {}); }
  std::string id_column() const override { return "BIGSERIAL PRIMARY KEY"; }

 private:
  PGconn* pg_ = nullptr;
};

}  // namespace

std::unique_ptr<SqlConnection> open_postgres(const std::string& uri) {
  return std::make_unique<PostgresConnection>(uri);
}

}  // namespace ufdk::tool::records
