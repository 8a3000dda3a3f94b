// The view's pages, style and scripts, built into the tool (no CDN, works
// offline); the files live in view/assets/.
#pragma once

#include <span>
#include <string_view>

namespace ufdk::tool::view {

struct Asset {
  std::string_view path;         // "/station.js"
  std::string_view contentType;  // "text/javascript; charset=utf-8"
  std::string_view body;
};

std::span<const Asset> assets();
// The asset at path; an empty body when there is none.
Asset asset(std::string_view path);

}  // namespace ufdk::tool::view
