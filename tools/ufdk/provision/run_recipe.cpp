#include "run_recipe.h"

#include <openssl/evp.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "../tool.h"
#include "ufdk/ufdk.h"

namespace ufdk::tool::provision {
namespace {

using nlohmann::json;

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0F];
  }
  return hex;
}

}  // namespace

RunRecipe load_recipe(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UsageError("cannot read the recipe " + path.string());
  std::ostringstream bytes;
  bytes << in.rdbuf();
  RunRecipe r;
  r.path = path;
  r.text = bytes.str();
  r.folder = path.has_parent_path() ? path.parent_path().string() : ".";
  r.sha256 = sha256_hex(r.text);
  const auto fail = [&](const std::string& why) -> void {
    throw UsageError("recipe " + path.string() + ": " + why);
  };
  char message[1024] = {};
  if (UFDK_CheckRecipe(r.text.c_str(), r.folder.c_str(), 0, message, sizeof message) != 1)
    fail(message);
  // Sound: what is read below is there and of its type.
  const json root = json::parse(r.text);
  const json& luns = root.at("luns");
  for (size_t i = 0; i < luns.size(); ++i)
    if (luns[i].value("private_sectors", 0u) != 0) r.privateLuns.push_back(i);
  if (!root.contains("serial")) return r;
  const json& serial = root.at("serial");
  SerialRecipe s;
  try {
    s.text = serial.at("pattern").get<std::string>();
    s.pattern = parse_serial_pattern(s.text);
  } catch (const ToolError& e) {
    fail(std::string("serial.pattern: ") + e.what());
  }
  s.start = serial.value("start", uint64_t{1});
  if (s.pattern.format(s.start).size() > kSerialLength)
    fail("serial.pattern: makes serial numbers longer than 24 characters");
  if (serial.contains("state")) {
    s.state = std::filesystem::u8path(serial.at("state").get<std::string>());
    if (s.state.is_relative()) s.state = std::filesystem::path(r.folder) / s.state;
  }
  r.serial = std::move(s);
  return r;
}

}  // namespace ufdk::tool::provision
