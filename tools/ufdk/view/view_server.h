// The read-only web view the tool serves: pages and JSON answered to GET and
// HEAD only, a token wherever the listener is not on loopback, bounded
// requests and event streams. Knows nothing of drives or records: the verbs
// give it pages, JSON producers and events.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "event_hub.h"

namespace httplib {
class Server;
}

namespace ufdk::tool::view {

struct ListenAddress {
  std::string host;
  int port = 0;
  bool loopback = false;
};

// "127.0.0.1:8080", "[::1]:8080", "localhost:0", "0.0.0.0:8080"; throws
// std::invalid_argument naming what is wrong.
ListenAddress parse_listen_address(const std::string& text);

struct ViewOptions {
  ListenAddress listen;
  std::string token;  // required unless the listener is on loopback
  EventHub::Limits events;
  size_t maxBodyBytes = 4096;
  size_t maxHeaders = 64;
};

// The query parameters of a request, first value of each.
using Query = std::map<std::string, std::string>;

class ViewServer {
 public:
  // Throws std::invalid_argument when a non-loopback listener has no token.
  explicit ViewServer(ViewOptions options);
  ~ViewServer();
  ViewServer(const ViewServer&) = delete;
  ViewServer& operator=(const ViewServer&) = delete;

  void page(const std::string& path, const std::string& contentType, std::string_view body);
  void json(const std::string& path, std::function<std::string(const Query&)> produce);
  // /events: the hub's frames, to at most the hub's cap of streams at once.
  EventHub& events() { return hub_; }

  // Binds and serves on a thread of its own; throws std::runtime_error when
  // the address cannot be bound.
  void start();
  void stop();
  // "http://HOST:PORT/", the port as bound.
  std::string url() const;

 private:
  ViewOptions options_;
  std::unique_ptr<httplib::Server> server_;
  EventHub hub_;
  std::thread thread_;
  int port_ = 0;
};

// Where a view's token comes from: --token, else UFDK_VIEW_TOKEN.
std::string view_token(const std::string& given);

}  // namespace ufdk::tool::view
