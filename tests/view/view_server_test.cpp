// The read-only view: tokens off loopback, GET and HEAD only, bounded
// requests and streams, and a slow client that cannot stall the publisher.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "drive_board.h"
#include "view_assets.h"
#include "view_server.h"

namespace ufdk::tool::view {
namespace {

// Ends in 9, so the access test can overwrite the last character with X and get a wrong token of
// equal length.
constexpr const char* kToken = "k3y-for-the-line-0123456789";

struct Served {
  explicit Served(const std::string& listen, const std::string& token = "", EventHub::Limits limits = {}) {
    ViewOptions options;
    options.listen = parse_listen_address(listen);
    options.token = token;
    options.events = limits;
    server = std::make_unique<ViewServer>(options);
    const auto page = asset("/station.html");
    server->page("/", std::string(page.contentType), page.body);
    // Echoes x without escaping it, so a test sees exactly what the handler received; a request
    // without x gives an empty string.
    server->json("/api/drives", [](const Query& q) { return "{\"asked\":\"" + (q.count("x") ? q.at("x") : "") + "\"}"; });
    server->start();
    const auto url = server->url();
    // The port follows the last colon; the scheme's colon comes earlier.
    port = std::stoi(url.substr(url.rfind(':') + 1));
  }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port);
    // A server that stops answering fails the test after five seconds of silence instead of
    // hanging it.
    c.set_read_timeout(5, 0);
    return c;
  }
  std::unique_ptr<ViewServer> server;
  int port = 0;
};

TEST(ViewAddress, LoopbackIsToldFromEveryOtherAddress) {
  struct Case {
    const char* text;
    const char* host;
    int port;
    bool loopback;
  };
  for (const auto& c : {Case{"127.0.0.1:8080", "127.0.0.1", 8080, true}, Case{"127.8.9.1:1", "127.8.9.1", 1, true},
                        Case{"[::1]:0", "::1", 0, true}, Case{"localhost:99", "localhost", 99, true},
                        Case{"0.0.0.0:8080", "0.0.0.0", 8080, false}, Case{"[::]:80", "::", 80, false},
                        Case{"192.168.1.5:8080", "192.168.1.5", 8080, false}}) {
    const auto a = parse_listen_address(c.text);
    EXPECT_EQ(a.host, c.host) << c.text;
    EXPECT_EQ(a.port, c.port) << c.text;
    EXPECT_EQ(a.loopback, c.loopback) << c.text;
  }
  // In turn: no host, empty host, empty port, one past the largest 16-bit port, no colon after the
  // bracket, and a port that a lenient number parser would read as 8.
  for (const char* bad : {"8080", ":8080", "127.0.0.1:", "127.0.0.1:65536", "[::1]8080", "host:8o"})
    EXPECT_THROW(parse_listen_address(bad), std::invalid_argument) << bad;
}

TEST(ViewAccess, OffLoopbackATokenIsRequiredAndEveryRequestMustCarryIt) {
  ViewOptions open;
  open.listen = parse_listen_address("0.0.0.0:0");
  // The constructor itself must throw; start() is not called here.
  EXPECT_THROW(ViewServer{open}, std::invalid_argument) << "no token on a non-loopback listener";

  Served served("0.0.0.0:0", kToken);
  auto client = served.client();
  EXPECT_EQ(client.Get("/")->status, 401);
  EXPECT_EQ(client.Get("/api/drives")->status, 401);
  EXPECT_EQ(client.Get("/", {{"Authorization", std::string("Bearer ") + kToken}})->status, 200);
  // Differs only in the last character, so comparing the length or a prefix would wrongly let it
  // in.
  std::string wrong = kToken;
  wrong.back() = 'X';
  EXPECT_EQ(client.Get("/", {{"Authorization", "Bearer " + wrong}})->status, 401);
  // Another cookie comes first, so the server has to look through the list and not just at its
  // start.
  EXPECT_EQ(client.Get("/", {{"Cookie", std::string("a=b; ufdk_view=") + kToken}})->status, 200);

  // The first page load may carry it in the address; a cookie keeps it.
  const auto first = client.Get(std::string("/?token=") + kToken);
  EXPECT_EQ(first->status, 303);
  const auto cookie = first->get_header_value("Set-Cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos) << cookie;
  // The target has no query, so the token leaves the address. The client follows no redirects by
  // default, which is why the 303 itself can be checked.
  EXPECT_EQ(first->get_header_value("Location"), "/");
}

TEST(ViewAccess, OnLoopbackNoTokenIsNeeded) {
  Served served("127.0.0.1:0");
  auto client = served.client();
  const auto page = client.Get("/");
  // A failed connection gives an empty result; stopping here avoids dereferencing it below.
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("script-src 'self'"), std::string::npos);
  EXPECT_EQ(client.Get("/api/drives?x=%3Ci%3E")->body, "{\"asked\":\"<i>\"}");
  EXPECT_EQ(client.Head("/")->status, 200);
}

TEST(ViewAccess, EveryMethodButGetAndHeadIs405) {
  Served served("127.0.0.1:0");
  auto client = served.client();
  // Both paths are registered in Served, so a 405 can only be about the method.
  for (const auto& result : {client.Post("/api/drives", "x", "text/plain"), client.Put("/", "x", "text/plain"),
                             client.Delete("/"), client.Patch("/", "x", "text/plain"), client.Options("/")}) {
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 405);
    EXPECT_EQ(result->get_header_value("Allow"), "GET, HEAD");
  }
}

TEST(ViewLimits, TooManyHeadersAndTooManyStreamsAreRefused) {
  Served served("127.0.0.1:0", "", EventHub::Limits{2, 16});
  auto client = served.client();
  httplib::Headers many;
  for (int i = 0; i < 80; ++i) many.emplace("X-Filler-" + std::to_string(i), "1");
  EXPECT_EQ(client.Get("/", many)->status, 431);

  // Subscribing on the hub directly uses up both streams allowed by Limits{2, 16}, so the request
  // below would be the third.
  auto a = served.server->events().subscribe();
  auto b = served.server->events().subscribe();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(client.Get("/events")->status, 503) << "past the cap of streams";
}

TEST(ViewEvents, TheStreamIsEventStreamAndCarriesPublishedEvents) {
  Served served("127.0.0.1:0");
  DriveBoard board(served.server->events());
  // Only the reader thread writes this; the test reads it after join(), so it needs no lock.
  std::string received;
  std::atomic<bool> got{false};
  std::thread reader([&] {
    auto client = served.client();
    client.Get("/events", [&](const httplib::Response& response) {
      EXPECT_EQ(response.get_header_value("Content-Type"), "text/event-stream");
      return true;
    }, [&](const char* data, size_t length) {
      // Chunks need not end where events end, so the search runs over all the text so far.
      // Returning false cancels the request, which lets the thread finish.
      received.append(data, length);
      if (received.find("drive_end") != std::string::npos) {
        got = true;
        return false;
      }
      return true;
    });
  });
  while (served.server->events().streams() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Sent only once the hub counts a stream, since an event published earlier could miss the
  // reader.
  board.apply({{"event", "drive_start"}, {"target", "/dev/sdq"}, {"family", "TV7122"}, {"serial", "<i>0001"}});
  board.apply({{"event", "drive_end"}, {"target", "/dev/sdq"}, {"result", "failed"}, {"failed_step", "cdrom"},
               {"reason", "the image does not fit"}});
  reader.join();
  EXPECT_TRUE(got);
  EXPECT_NE(received.find("event: drive_start\ndata: {"), std::string::npos) << received;
  const auto state = board.state();
  EXPECT_EQ(state["counts"]["failed"], 1);
  EXPECT_EQ(state["drives"][0]["reason"], "the image does not fit");
}

TEST(ViewEvents, ASlowClientLosesEventsInsteadOfHoldingUpThePublisher) {
  EventHub hub(EventHub::Limits{4, 8});
  auto stalled = hub.subscribe();  // never reads
  // Nobody reads while this loop runs on the test's only thread, so a publisher that waited for
  // room would never get to the end.
  for (int i = 0; i < 10000; ++i) hub.publish("progress", "{}");
  // The queue holds 8 events, so 9992 of the 10000 are dropped.
  EXPECT_EQ(hub.dropped(), 10000u - 8u);
  int queued = 0;
  while (stalled->next(std::chrono::milliseconds(0))) ++queued;
  EXPECT_EQ(queued, 8);
}

}  // namespace
}  // namespace ufdk::tool::view
