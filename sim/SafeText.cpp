#include "sim/SafeText.h"

#include <algorithm>
#include <cstdio>

namespace hbxsim {

std::string safeText(const std::string& raw, bool keepNewlines) {
    std::string out;
    out.reserve(raw.size());
    for (unsigned char c : raw) {
        if ((c >= 0x20 && c < 0x7F) || (keepNewlines && c == '\n')) {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    return out;
}

namespace {

// Every string of the document, keys included, as safeText writes it: a
// section that forgot to is still safe.
nlohmann::ordered_json safeDocument(const nlohmann::ordered_json& document) {
    if (document.is_string()) return safeText(document.get_ref<const std::string&>());
    if (document.is_array()) {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const auto& item : document) out.push_back(safeDocument(item));
        return out;
    }
    if (document.is_object()) {
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        for (const auto& [key, value] : document.items()) out[safeText(key)] = safeDocument(value);
        return out;
    }
    return document;
}

}  // namespace

std::string jsonText(const nlohmann::ordered_json& document) {
    return safeDocument(document).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Left-aligned columns, two spaces apart.
std::string table(const std::vector<std::vector<std::string>>& rows, const std::string& indent) {
    std::vector<size_t> widths;
    for (const auto& row : rows) {
        if (widths.size() < row.size()) widths.resize(row.size());
        for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
    }
    std::string out;
    for (const auto& row : rows) {
        std::string line = indent;
        for (size_t c = 0; c < row.size(); ++c) {
            line += row[c];
            if (c + 1 < row.size()) line += std::string(widths[c] - row[c].size() + 2, ' ');
        }
        out += line + "\n";
    }
    return out;
}

}  // namespace hbxsim
