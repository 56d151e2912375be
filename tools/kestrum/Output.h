// Text the host prints: every string is made valid UTF-8 (bad bytes become U+FFFD) and control
// characters are escaped, so a file name can neither break a table row nor a JSON document.
#pragma once

#include <string>
#include <string_view>

namespace kestrum {

// The bytes with each invalid UTF-8 sequence replaced by U+FFFD; a valid string is moved, not
// copied.
std::string valid_utf8(std::string_view bytes);
std::string valid_utf8(std::string &&bytes);
bool is_valid_utf8(std::string_view bytes);
// A table cell: valid UTF-8, C0 controls, DEL and backslash as \xNN or \\.
std::string table_cell(std::string_view bytes);
// A JSON string literal, quotes included.
std::string json_string(std::string_view bytes);

}  // namespace kestrum
