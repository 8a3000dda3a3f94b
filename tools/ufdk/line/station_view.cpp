// The station's live view in ufdk-line.so: a view server with the station
// page, fed by the provisioning run through line::StationView.
#include <iostream>
#include <memory>

#include "../tool.h"
#include "drive_board.h"
#include "line_entry.h"
#include "view_assets.h"
#include "view_server.h"

namespace ufdk::tool {
namespace {

// Serves the station page with its assets and applies each published event to a drive board, whose
// state /api/drives returns as JSON.
class ServedStation final : public line::StationView {
 public:
  explicit ServedStation(view::ViewOptions options)
      : server_(std::move(options)), board_(server_.events()) {
    for (const char* path : {"/station.js", "/view.css"}) {
      const auto a = view::asset(path);
      server_.page(path, std::string(a.contentType), a.body);
    }
    const auto page = view::asset("/station.html");
    server_.page("/", std::string(page.contentType), page.body);
    // Bytes that are not valid UTF-8 become replacement characters; the default strict handler
    // would throw here.
    server_.json("/api/drives", [this](const view::Query&) {
      return board_.state().dump(-1, ' ', false, Json::error_handler_t::replace);
    });
    // Started last, so that the routes and the board they read exist before the first request.
    server_.start();
  }
  ~ServedStation() override { stop(); }

  void publish(const Json& event) override { board_.apply(event); }
  std::string url() const override { return server_.url(); }
  // The flag makes a second call do nothing: the destructor calls this again after an explicit
  // stop.
  void stop() override {
    if (stopped_) return;
    stopped_ = true;
    server_.stop();
  }

 private:
  // Must stay declared before board_, which is constructed from server_.events().
  view::ViewServer server_;
  view::DriveBoard board_;
  bool stopped_ = false;
};

}  // namespace
}  // namespace ufdk::tool

// The caller owns the returned view; on nullptr, failure holds the exit status and message.
extern "C" __attribute__((visibility("default"))) ufdk::tool::line::StationView*
ufdk_line_open_station_view(const std::string& listen, const std::string& token,
                            ufdk::tool::line::LineFailure& failure) {
  using namespace ufdk::tool;
  view::ViewOptions options;
  try {
    options.listen = view::parse_listen_address(listen);
    options.token = view::view_token(token);
  } catch (const std::invalid_argument& e) {
    failure = {exit_status(ExitCode::Usage), std::string("--serve: ") + e.what()};
    return nullptr;
  }
  try {
    return new ServedStation(std::move(options));
  } catch (const std::invalid_argument& e) {
    // Caught ahead of std::exception, its base, to keep the Usage status.
    failure = {exit_status(ExitCode::Usage), std::string("--serve: ") + e.what()};
  } catch (const std::exception& e) {
    failure = {exit_status(ExitCode::Failed), e.what()};
  }
  return nullptr;
}
