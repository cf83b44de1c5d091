#include "sim/SafeText.h"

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

}  // namespace hbxsim
