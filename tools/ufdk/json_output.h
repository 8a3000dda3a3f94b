// --json output: one value per run, printed by a JSON library so that every
// string is valid UTF-8 (bytes that are not are replaced) and every verb
// spells its fields alike. Everything past ASCII is written \uXXXX, so that
// no control character a drive's text holds (DEL and C1 included, which
// JSON allows raw) reaches a terminal.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace ufdk::tool {

using Json = nlohmann::ordered_json;

// The value on standard output, one line ending in a newline.
void print_json(const Json& value);

// A drive letter as the JSON fields carry it: "E".
std::string letter_text(char letter);

}  // namespace ufdk::tool
