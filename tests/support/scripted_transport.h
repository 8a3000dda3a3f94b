// A PassThrough that records every request and answers from a script, for unit
// tests of one layer without a device.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "platform/pass_through.h"
#include "transport/device_handle.h"

namespace ufdk::testing {

struct RecordedRequest {
  platform::Cdb cdb{};
  platform::Direction direction = platform::Direction::None;
  uint32_t length = 0;
  uint32_t timeoutSeconds = 0;
  std::vector<uint8_t> dataOut;  // what was sent for to-device requests
};

// Answers one request: fill `data` for from-device requests; return the status.
using Responder =
    std::function<platform::PassThroughStatus(const RecordedRequest&, std::span<uint8_t> data)>;

class Script {
 public:
  // Responders are tried in the order added; the first whose opcode matches
  // (byte 0, and byte 1 when given) answers. Unmatched requests succeed with zero data.
  void on(uint8_t opcode, Responder responder) {
    rules_.push_back({opcode, -1, std::move(responder)});
  }
  void on(uint8_t opcode, uint8_t subcode, Responder responder) {
    rules_.push_back({opcode, subcode, std::move(responder)});
  }
  // Fails the nth request (1-based) overall with the error code.
  void fail_request(size_t nth, uint32_t error) { failures_.push_back({nth, error}); }

  const std::vector<RecordedRequest>& requests() const { return requests_; }
  void clear() { requests_.clear(); }

  platform::PassThroughStatus answer(const platform::PassThroughRequest& request) {
    RecordedRequest rec{request.cdb,
                        request.direction(),
                        static_cast<uint32_t>(request.length()),
                        request.timeoutSeconds,
                        {request.dataOut.begin(), request.dataOut.end()}};
    requests_.push_back(rec);
    for (const auto& f : failures_)
      if (f.first == requests_.size()) return {false, f.second};
    for (auto& rule : rules_) {
      if (rule.opcode != request.cdb[0]) continue;
      if (rule.subcode >= 0 && rule.subcode != request.cdb[1]) continue;
      return rule.responder(rec, request.dataIn);
    }
    return {true, 0};
  }

 private:
  struct Rule {
    uint8_t opcode;
    int subcode;
    Responder responder;
  };
  std::vector<Rule> rules_;
  std::vector<std::pair<size_t, uint32_t>> failures_;
  std::vector<RecordedRequest> requests_;
};

class ScriptedTransport : public platform::PassThrough {
 public:
  explicit ScriptedTransport(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  platform::PassThroughStatus send(const platform::PassThroughRequest& request) override {
    return script_->answer(request);
  }

 private:
  std::shared_ptr<Script> script_;
};

// A handle over a script (no host: waits are not taken).
inline transport::DeviceHandle scripted_handle(const std::shared_ptr<Script>& script,
                                               char letter = 'E') {
  return transport::DeviceHandle(std::make_unique<ScriptedTransport>(script), nullptr, letter);
}

// Responder helpers.
inline Responder answer_bytes(std::vector<uint8_t> bytes) {
  return [bytes = std::move(bytes)](const RecordedRequest&, std::span<uint8_t> data) {
    std::copy_n(bytes.begin(), std::min(bytes.size(), data.size()), data.begin());
    return platform::PassThroughStatus{true, 0};
  };
}
inline Responder answer_failure(uint32_t error) {
  return [error](const RecordedRequest&, std::span<uint8_t>) {
    return platform::PassThroughStatus{false, error};
  };
}

}  // namespace ufdk::testing
