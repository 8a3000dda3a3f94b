// The serial counter and its pattern: numbers are handed out once, however
// many takers there are at a time.
#include "provision/serial_state.h"

#include <algorithm>
#include <thread>

#include "tool.h"
#include "tool/tool_session.h"

namespace ufdk::tool::provision {
namespace {

using tooltest::read_file;
using tooltest::write_file;

class SerialState : public tooltest::ToolSession {};

TEST_F(SerialState, CreatedAtTheStartThenContinued) {
  const auto state = path("serial.state");
  EXPECT_EQ(peek_serial_state(state, 7), 7u);
  EXPECT_FALSE(std::filesystem::exists(state)) << "peeking creates nothing";
  // Returns the first number of the range and stores the one after it: three from 7 are 7, 8 and
  // 9, which leaves 10.
  EXPECT_EQ(take_serial_numbers(state, 7, 3), 7u);
  EXPECT_EQ(read_file(state), "10\n");
  EXPECT_EQ(take_serial_numbers(state, 1, 2), 10u) << "the state wins over the recipe's start";
  EXPECT_EQ(read_file(state), "12\n");
  // No temporary file may stay beside the state once a take is done.
  EXPECT_FALSE(std::filesystem::exists(path("serial.state.tmp")));
}

TEST_F(SerialState, ConcurrentTakersNeverShareANumber) {
  const auto state = path("serial.state");
  constexpr int kTakers = 8, kRounds = 10;
  // Sized before the threads start and never resized; each thread appends to its own entry, so the
  // test needs no lock.
  std::vector<std::vector<uint64_t>> taken(kTakers);
  std::vector<std::thread> takers;
  for (int t = 0; t < kTakers; ++t)
    takers.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        // Takes 1, 2 or 3 numbers in turn, so ranges of different lengths meet.
        const uint64_t count = 1 + static_cast<uint64_t>((t + r) % 3);
        const uint64_t first = take_serial_numbers(state, 1, count);
        for (uint64_t n = first; n < first + count; ++n) taken[static_cast<size_t>(t)].push_back(n);
      }
    });
  // The lists may be read only after every thread has ended.
  for (auto& t : takers) t.join();
  std::vector<uint64_t> all;
  for (const auto& numbers : taken) all.insert(all.end(), numbers.begin(), numbers.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a number handed out twice";
  EXPECT_EQ(all.front(), 1u);
  // With no duplicates and 1 as the first, a last number equal to the count means there are no
  // gaps either.
  EXPECT_EQ(all.back(), all.size());
  EXPECT_EQ(read_file(state), std::to_string(all.size() + 1) + "\n");
}

TEST_F(SerialState, AStateWithoutANumberIsRefused) {
  // The last text is a number, but larger than 64 bits can hold.
  for (const char* text : {"", "nine\n", "-3\n", "12abc\n", "99999999999999999999\n"}) {
    SCOPED_TRACE(text);
    write_file(path("serial.state"), text);
    EXPECT_THROW(take_serial_numbers(path("serial.state"), 1, 1), ToolError);
    EXPECT_EQ(read_file(path("serial.state")), text) << "left as it was";
  }
  // 2^32 fits the 64-bit counter but not a 32-bit number, so it is refused although it parses.
  write_file(path("serial.state"), "4294967296\n");
  EXPECT_THROW(take_serial_numbers(path("serial.state"), 1, 1), ToolError) << "run out";
}

TEST(SerialPattern, NumbersInTheirPlace) {
  // A width is a minimum: 1234567 under %06u keeps its seven digits. Without the 0 the padding is
  // blanks, and %% gives a single percent sign.
  const struct {
    const char* pattern;
    uint64_t number;
    const char* serial;
  } cases[] = {
      {"SN%06u", 1, "SN000001"},       {"SN%06u", 1234567, "SN1234567"}, {"%u", 42, "42"},
      {"A%%B-%4u-Z", 7, "A%B-   7-Z"}, {"LOT7-%03d", 9, "LOT7-009"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_serial_pattern(c.pattern).format(c.number), c.serial) << c.pattern;
  // In turn: no number, a wrong conversion, two numbers, %n, a conversion cut short, a flag that
  // is not accepted, and a control character.
  for (const char* bad : {"SN", "SN%s", "%u%u", "%n", "SN%06", "SN%-6u", "S\tN%u"})
    EXPECT_THROW(parse_serial_pattern(bad), ToolError) << bad;
}

}  // namespace
}  // namespace ufdk::tool::provision
