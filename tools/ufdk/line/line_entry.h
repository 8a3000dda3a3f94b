// The boundary between the tool and ufdk-line.so, the module that holds the
// line's records and the web views. The module links SQLite, libpq and
// cpp-httplib (and through them TLS and Kerberos libraries): loaded only by
// the verbs that need it, they cost nothing at the start of every other verb.
#pragma once

#include <string>

#include "../json_output.h"

namespace ufdk::tool::records {
class RecordStore;
}

namespace ufdk::tool::line {

// A `ufdk records` verb as the tool parsed it.
struct RecordsRequest {
  std::string verb;  // list | show | repair | serve
  std::string url, station, result, since, serial;
  std::string listen, token;
  bool csv = false;
  bool json = false;
};

// How a call into the module failed: the tool's exit status and its message
// (0: it did not fail).
struct LineFailure {
  int exit = 0;
  std::string message;
};

// A provisioning run's live view: tiles from the run's event objects at "/",
// the board at /api/drives and every event at /events. Publishing never waits
// for a browser.
class StationView {
 public:
  virtual ~StationView() = default;
  virtual void publish(const Json& event) = 0;
  // "http://HOST:PORT/" as bound; never the token.
  virtual std::string url() const = 0;
  virtual void stop() = 0;
};

// The module's entry points (C names, found with dlsym).
using RunRecordsVerb = void (*)(const RecordsRequest& request, LineFailure& failure);
using OpenRecordStore = records::RecordStore* (*)(const std::string& url, LineFailure& failure);
// listen "ADDR:PORT"; token as `records serve` takes it (else UFDK_VIEW_TOKEN).
using OpenStationView = StationView* (*)(const std::string& listen, const std::string& token,
                                         LineFailure& failure);
inline constexpr const char* kRunRecordsVerb = "ufdk_line_run_records_verb";
inline constexpr const char* kOpenRecordStore = "ufdk_line_open_record_store";
inline constexpr const char* kOpenStationView = "ufdk_line_open_station_view";

// Tool side: the module's entries, loaded on first use; ToolError (exit 1)
// naming the module when it cannot be loaded.
RunRecordsVerb run_records_verb();
OpenRecordStore open_record_store();
OpenStationView open_station_view();

}  // namespace ufdk::tool::line
