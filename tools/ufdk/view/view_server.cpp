/*
 * Serves the live view over HTTP: fixed pages, JSON made on request and a stream of the hub's
 * events. The constructor sets limits, headers, the check made before routing and the /events
 * route; page() and json() add routes, and start() then binds the port and listens on a thread of
 * its own. A stream occupies a pool thread while it is open, which decides both the pool size and
 * the order of steps in stop().
 */
#include "view_server.h"

#include <httplib.h>
#include <openssl/crypto.h>

#include <arpa/inet.h>

#include <cstdlib>

namespace ufdk::tool::view {
namespace {

constexpr const char* kCookie = "ufdk_view";
constexpr auto kKeepAlive = std::chrono::seconds(15);

bool is_loopback(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

bool same_token(const std::string& given, const std::string& token) {
  // Constant time for tokens of one length; a length differs without a
  // comparison, which tells an attacker nothing about the token's bytes.
  return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

std::string cookie_value(const httplib::Request& request, const std::string& name) {
  const std::string cookies = request.get_header_value("Cookie");
  size_t at = 0;
  while (at < cookies.size()) {
    size_t end = cookies.find(';', at);
    if (end == std::string::npos) end = cookies.size();
    std::string pair = cookies.substr(at, end - at);
    while (!pair.empty() && pair.front() == ' ') pair.erase(0, 1);
    // In "a=1; ufdk_view=abc" the second pair loses its leading space and yields "abc". Matching
    // the "=" too keeps a longer name such as ufdk_view2 from passing.
    if (pair.rfind(name + "=", 0) == 0) return pair.substr(name.size() + 1);
    at = end + 1;
  }
  return "";
}

std::string bearer(const httplib::Request& request) {
  const std::string header = request.get_header_value("Authorization");
  const std::string prefix = "Bearer ";
  return header.rfind(prefix, 0) == 0 ? header.substr(prefix.size()) : "";
}

// Lets a request through, or answers it: 401, or the redirect that turns a
// token in the address into a cookie.
bool authorised(const std::string& token, const httplib::Request& request, httplib::Response& response) {
  // The constructor accepts an empty token only for a loopback address. Past this line the token
  // is not empty, so a missing header or cookie, read as "", cannot match it.
  if (token.empty()) return true;
  if (same_token(bearer(request), token) || same_token(cookie_value(request, kCookie), token))
    return true;
  if (request.has_param("token") && same_token(request.get_param_value("token"), token)) {
    // The first page load carries the token; the cookie carries it from then
    // on, and the address bar loses it.
    response.set_header("Set-Cookie", std::string(kCookie) + "=" + token +
                                          "; HttpOnly; SameSite=Strict; Path=/");
    // The redirect goes to the path alone, so the other query parameters are lost along with the
    // token. False tells the caller that the response is already complete.
    response.set_redirect(request.path, 303);
    return false;
  }
  response.status = 401;
  response.set_header("WWW-Authenticate", "Bearer");
  response.set_content("a token is required\n", "text/plain");
  return false;
}

}  // namespace

ListenAddress parse_listen_address(const std::string& text) {
  ListenAddress address;
  std::string port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
      throw std::invalid_argument("listen address " + text + ": use [IPV6]:PORT");
    // For "[::1]:8080" close is 4: the host is "::1" and the port text starts at 6.
    address.host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
      throw std::invalid_argument("listen address " + text + ": use ADDRESS:PORT");
    address.host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // Checking length and digits first keeps std::stoi from throwing or overflowing: 99999 still
  // converts and is then refused by the range. Port 0 passes and lets start() take a free port.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) > 65535)
    throw std::invalid_argument("listen address " + text + ": the port is a number from 0 to 65535");
  address.port = std::stoi(port);
  address.loopback = is_loopback(address.host);
  return address;
}

// The hub's limits are read from options_ after the move, so options_ must be declared before
// hub_.
ViewServer::ViewServer(ViewOptions options)
    : options_(std::move(options)), server_(std::make_unique<httplib::Server>()), hub_(options_.events) {
  if (!options_.listen.loopback && options_.token.empty())
    throw std::invalid_argument("a view on " + options_.listen.host +
                                ", which is not a loopback address, needs a token (--token or UFDK_VIEW_TOKEN)");
  auto& server = *server_;
  // With 16 streams this gives 24 threads, so full streams still leave eight for other requests.
  const size_t threads = options_.events.streams + 8;
  // The server takes ownership of the pool returned here.
  server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server.set_payload_max_length(options_.maxBodyBytes);
  server.set_read_timeout(5, 0);
  server.set_write_timeout(5, 0);
  server.set_keep_alive_max_count(100);
  server.set_default_headers({
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
       "frame-ancestors 'none'; base-uri 'none'; form-action 'self'"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Cache-Control", "no-store"},
  });
  // Runs ahead of every route, so a page added later is covered by the same method, header and
  // token checks.
  server.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
    if (request.method != "GET" && request.method != "HEAD") {
      response.status = 405;
      response.set_header("Allow", "GET, HEAD");
      response.set_content("read-only: GET and HEAD only\n", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (request.headers.size() > options_.maxHeaders) {
      response.status = 431;
      response.set_content("too many header fields\n", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!authorised(options_.token, request, response)) return httplib::Server::HandlerResponse::Handled;
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.Get("/events", [this](const httplib::Request&, httplib::Response& response) {
    auto subscription = hub_.subscribe();
    if (!subscription) {
      response.status = 503;
      response.set_content("too many event streams\n", "text/plain");
      return;
    }
    // Asks a reverse proxy not to buffer, which would hold events back.
    response.set_header("X-Accel-Buffering", "no");
    // The provider's copy of the shared_ptr keeps the subscription alive; its slot in the hub is
    // freed once the response is gone.
    response.set_chunked_content_provider(
        "text/event-stream", [subscription, first = true](size_t, httplib::DataSink& sink) mutable {
          // The first call sends bytes at once instead of waiting for an event, and sets the
          // browser's reconnect delay to 2000 ms.
          if (first) {
            first = false;
            const std::string hello = "retry: 2000\n\n";
            return sink.write(hello.data(), hello.size());
          }
          if (const auto frame = subscription->next(std::chrono::duration_cast<std::chrono::milliseconds>(kKeepAlive)))
            return sink.write(frame->data(), frame->size());
          // No frame means either 15 quiet seconds or a closed hub; only the latter ends the
          // stream.
          if (subscription->closed()) {
            sink.done();
            return true;
          }
          // A line starting with a colon is a comment that browsers ignore. Writing it also
          // reveals a client that has gone, since a failed write ends the stream.
          const std::string ping = ": keep-alive\n\n";
          return sink.write(ping.data(), ping.size());
        });
  });
}

ViewServer::~ViewServer() { stop(); }

void ViewServer::page(const std::string& path, const std::string& contentType, std::string_view body) {
  // The handler owns a copy of the body, so the caller's view need not outlive this call.
  server_->Get(path, [contentType, content = std::string(body)](const httplib::Request&, httplib::Response& r) {
    r.set_content(content, contentType);
  });
}

void ViewServer::json(const std::string& path, std::function<std::string(const Query&)> produce) {
  // Requests run on pool threads, so produce may be called several times at once and must lock
  // what it shares.
  server_->Get(path, [produce = std::move(produce)](const httplib::Request& request, httplib::Response& response) {
    Query query;
    for (const auto& [key, value] : request.params) query.emplace(key, value);
    try {
      response.set_content(produce(query), "application/json");
    } catch (const std::exception& e) {
      // The client gets a fixed text, not the exception's message.
      response.status = 503;
      response.set_content(std::string("{\"error\":\"the data cannot be read\"}"), "application/json");
    }
  });
}

void ViewServer::start() {
  const auto& listen = options_.listen;
  if (listen.port == 0)
    port_ = server_->bind_to_any_port(listen.host);
  else
    port_ = server_->bind_to_port(listen.host, listen.port) ? listen.port : -1;
  // Binding happens on the caller's thread, so a port in use is reported here as an exception and
  // port_ is known before the listener runs.
  if (port_ <= 0) throw std::runtime_error("cannot listen on " + listen.host + ":" + std::to_string(listen.port));
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

void ViewServer::stop() {
  // Closing the hub first wakes streams waiting in next(). Otherwise they could hold their pool
  // threads for up to 15 seconds, and the join would wait for them. A second call finds no
  // joinable thread and does no harm.
  hub_.close();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string ViewServer::url() const {
  const bool v6 = options_.listen.host.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + options_.listen.host + "]" : options_.listen.host) + ":" + std::to_string(port_) +
         "/";
}

// A given token wins over the environment; with neither, the result is empty and only a loopback
// view can be built.
std::string view_token(const std::string& given) {
  if (!given.empty()) return given;
  const char* env = std::getenv("UFDK_VIEW_TOKEN");
  return env ? env : "";
}

}  // namespace ufdk::tool::view
