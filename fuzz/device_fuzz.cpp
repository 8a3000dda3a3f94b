// A drive whose every answer comes from the input: the first byte picks the
// export group, the rest answers the commands in the order they are sent.
#include <cstddef>
#include <cstdint>
#include <span>

#include "answer_host.h"
#include "answer_stream.h"
#include "common/byte_order.h"
#include "common/process_state.h"
#include "export_groups.h"

namespace {

using namespace ufdk;

// The error code a failed request reports: the platform's "device not ready".
constexpr uint32_t kFailedRequestError = 21;

class InputSource final : public fuzzing::AnswerSource {
 public:
  explicit InputSource(std::span<const uint8_t> answers) : reader_(answers) {}

  bool open(char) override { return reader_.take_status(); }

  platform::PassThroughStatus command(char, const platform::PassThroughRequest& request) override {
    const bool ok = request.direction() == platform::Direction::FromDevice
                        ? reader_.take_data(request.dataIn)
                        : reader_.take_status();
    return {ok, ok ? 0 : kFailedRequestError};
  }

  std::optional<uint32_t> host_value(char, uint8_t) override {
    std::array<uint8_t, 4> value{};
    if (!reader_.take_data(value)) return std::nullopt;
    return load_le32(value, 0);
  }

 private:
  fuzzing::AnswerReader reader_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzzing::Workspace workspace;
  if (size == 0) return 0;
  FWVersion() = 0;
  UBlockUnit() = 0;
  InputSource source(std::span(data + 1, size - 1));
  fuzzing::AnswerHost host(source);
  fuzzing::HostOverride routed(host);
  const auto group = static_cast<fuzzing::ExportGroup>(data[0] % fuzzing::kExportGroupCount);
  fuzzing::run_export_group(group, workspace);
  return 0;
}
