#include "json_output.h"

#include <iostream>

namespace ufdk::tool {

void print_json(const Json& value) {
  std::cout << value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) << "\n"
            << std::flush;
}

std::string letter_text(char letter) {
  return std::string(1, letter);
}

}  // namespace ufdk::tool
