// Telling a person why a device node cannot be opened.
#pragma once

#include <filesystem>
#include <string>

namespace ufdk::platform {

// Empty when the node opens for reading and writing; otherwise the reason,
// and for missing rights the group whose members may open it.
std::string device_node_access_problem(const std::filesystem::path& node);

}  // namespace ufdk::platform
