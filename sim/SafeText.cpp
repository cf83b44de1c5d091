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

std::string jsonText(const nlohmann::ordered_json& document) {
    return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace hbxsim
