// Text that reaches a terminal or a JSON document from outside (volume names
// read from disks, names the user typed) can hold any byte. What hbxsim
// prints is printable ASCII: every other byte is written as \xNN, so no
// control sequence reaches the terminal and no JSON writer meets a string
// that is not UTF-8.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace hbxsim {

std::string safeText(const std::string& raw, bool keepNewlines = false);
// A JSON document as text, every string in it (keys too) written as safeText
// writes it; so no string is ever other than printable ASCII.
std::string jsonText(const nlohmann::ordered_json& document);
// Left-aligned columns, two spaces apart, each line begun with indent.
std::string table(const std::vector<std::vector<std::string>>& rows, const std::string& indent);

}  // namespace hbxsim
