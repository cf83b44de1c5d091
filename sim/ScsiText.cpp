#include "sim/ScsiText.h"

#include <cctype>
#include <cstdio>

namespace hbxsim {

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool separator(char c) { return c == ' ' || c == '\t' || c == ',' || c == ':'; }

std::string quoted(std::string_view text) {
    std::string s;
    for (char c : text) {
        if (std::isprint(static_cast<unsigned char>(c))) {
            s += c;
        } else {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", static_cast<unsigned char>(c));
            s += b;
        }
    }
    return "'" + s + "'";
}

}  // namespace

std::vector<uint8_t> parseCdb(std::string_view text) {
    std::vector<std::string> tokens;
    std::string current;
    for (char c : text) {
        if (separator(c)) {
            if (!current.empty()) tokens.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) tokens.push_back(current);
    if (tokens.empty()) throw UsageError("--cdb: no bytes given (for example --cdb \"12 00 00 00 24 00\")");

    std::vector<uint8_t> cdb;
    auto take = [&](const std::string& digits) {
        for (size_t i = 0; i + 1 < digits.size(); i += 2) {
            cdb.push_back(static_cast<uint8_t>(hexDigit(digits[i]) << 4 | hexDigit(digits[i + 1])));
        }
    };
    for (const std::string& token : tokens) {
        std::string digits = token;
        if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits = digits.substr(2);
        bool hex = !digits.empty();
        for (char c : digits) hex = hex && hexDigit(c) >= 0;
        if (!hex) throw UsageError("--cdb: " + quoted(token) + " is not a hex byte");
        if (tokens.size() > 1 && digits.size() > 2) {
            throw UsageError("--cdb: " + quoted(token) + " is more than one byte; separate the bytes or write them as one run");
        }
        if (digits.size() % 2 == 1) {
            if (tokens.size() > 1) digits = "0" + digits;
            else throw UsageError("--cdb: " + quoted(token) + " has an odd number of hex digits");
        }
        if (digits.size() > 32) throw UsageError("--cdb: more than 16 bytes");
        take(digits);
    }
    if (cdb.size() < 6 || cdb.size() > 16) {
        throw UsageError("--cdb: " + std::to_string(cdb.size()) + " byte" + (cdb.size() == 1 ? "" : "s") +
                         "; a CDB has 6 to 16");
    }
    // The operation code's group fixes the length of most commands.
    static const int kGroupLength[8] = {6, 10, 10, 0, 16, 12, 0, 0};
    const int group = cdb[0] >> 5;
    if (kGroupLength[group] != 0 && static_cast<int>(cdb.size()) != kGroupLength[group]) {
        char code[8];
        std::snprintf(code, sizeof code, "%02x", cdb[0]);
        throw UsageError("--cdb: operation code " + std::string(code) + " takes a " + std::to_string(kGroupLength[group]) +
                         "-byte CDB, " + std::to_string(cdb.size()) + " bytes given");
    }
    return cdb;
}

namespace {

struct OpcodeEntry {
    uint8_t code;
    const char* name;
    DataDirection direction;
};

// The operation codes hbxsim knows, with the direction of their data. One
// table: the refusal before sending and the names in messages come from it.
constexpr OpcodeEntry kOpcodes[] = {
    {0x00, "TEST UNIT READY", DataDirection::None},
    {0x01, "REZERO UNIT", DataDirection::None},
    {0x03, "REQUEST SENSE", DataDirection::In},
    {0x04, "FORMAT UNIT", DataDirection::OutOrNone},
    {0x08, "READ(6)", DataDirection::In},
    {0x0A, "WRITE(6)", DataDirection::Out},
    {0x0B, "SEEK(6)", DataDirection::None},
    {0x12, "INQUIRY", DataDirection::In},
    {0x15, "MODE SELECT(6)", DataDirection::Out},
    {0x1A, "MODE SENSE(6)", DataDirection::In},
    {0x1B, "START STOP UNIT", DataDirection::None},
    {0x1C, "RECEIVE DIAGNOSTIC RESULTS", DataDirection::In},
    {0x1D, "SEND DIAGNOSTIC", DataDirection::OutOrNone},
    {0x1E, "PREVENT ALLOW MEDIUM REMOVAL", DataDirection::None},
    {0x25, "READ CAPACITY(10)", DataDirection::In},
    {0x28, "READ(10)", DataDirection::In},
    {0x2A, "WRITE(10)", DataDirection::Out},
    {0x2B, "SEEK(10)", DataDirection::None},
    {0x2E, "WRITE AND VERIFY(10)", DataDirection::Out},
    {0x2F, "VERIFY(10)", DataDirection::OutOrNone},
    {0x34, "PRE-FETCH(10)", DataDirection::None},
    {0x35, "SYNCHRONIZE CACHE(10)", DataDirection::None},
    {0x37, "READ DEFECT DATA(10)", DataDirection::In},
    {0x3B, "WRITE BUFFER", DataDirection::Out},
    {0x3C, "READ BUFFER", DataDirection::In},
    {0x3E, "READ LONG(10)", DataDirection::In},
    {0x3F, "WRITE LONG(10)", DataDirection::OutOrNone},
    {0x41, "WRITE SAME(10)", DataDirection::OutOrNone},
    {0x42, "UNMAP", DataDirection::Out},
    {0x48, "SANITIZE", DataDirection::OutOrNone},
    {0x4C, "LOG SELECT", DataDirection::OutOrNone},
    {0x4D, "LOG SENSE", DataDirection::In},
    {0x55, "MODE SELECT(10)", DataDirection::Out},
    {0x5A, "MODE SENSE(10)", DataDirection::In},
    {0x5E, "PERSISTENT RESERVE IN", DataDirection::In},
    {0x5F, "PERSISTENT RESERVE OUT", DataDirection::Out},
    {0x88, "READ(16)", DataDirection::In},
    {0x89, "COMPARE AND WRITE", DataDirection::Out},
    {0x8A, "WRITE(16)", DataDirection::Out},
    {0x8E, "WRITE AND VERIFY(16)", DataDirection::Out},
    {0x8F, "VERIFY(16)", DataDirection::OutOrNone},
    {0x90, "PRE-FETCH(16)", DataDirection::None},
    {0x91, "SYNCHRONIZE CACHE(16)", DataDirection::None},
    {0x93, "WRITE SAME(16)", DataDirection::OutOrNone},
    {0x9E, "SERVICE ACTION IN(16)", DataDirection::In},
    {0x9F, "SERVICE ACTION OUT(16)", DataDirection::OutOrNone},
    {0xA0, "REPORT LUNS", DataDirection::In},
    {0xA2, "SECURITY PROTOCOL IN", DataDirection::In},
    {0xA3, "MAINTENANCE IN", DataDirection::In},
    {0xA4, "MAINTENANCE OUT", DataDirection::Out},
    {0xA8, "READ(12)", DataDirection::In},
    {0xAA, "WRITE(12)", DataDirection::Out},
    {0xAE, "WRITE AND VERIFY(12)", DataDirection::Out},
    {0xAF, "VERIFY(12)", DataDirection::OutOrNone},
    {0xB5, "SECURITY PROTOCOL OUT", DataDirection::Out},
    {0xB7, "READ DEFECT DATA(12)", DataDirection::In},
};

}  // namespace

CommandInfo commandInfo(const std::vector<uint8_t>& cdb) {
    if (cdb.empty()) return {"no command", DataDirection::Unknown};
    for (const OpcodeEntry& e : kOpcodes) {
        if (e.code == cdb[0]) return {e.name, e.direction};
    }
    char code[24];
    std::snprintf(code, sizeof code, "operation code %02x", cdb[0]);
    return {code, DataDirection::Unknown};
}

std::string directionMismatch(const std::vector<uint8_t>& cdb, bool dataIn, bool dataOut) {
    const CommandInfo info = commandInfo(cdb);
    const std::string& name = info.name;
    switch (info.direction) {
        case DataDirection::None:
            if (dataIn || dataOut) {
                return name + " moves no data; send it without " + (dataIn ? "--data-in" : "--data-out");
            }
            return "";
        case DataDirection::In:
            if (dataOut) return name + " returns data (--data-in N); it sends none, so --data-out does not go with it";
            return "";
        case DataDirection::Out:
        case DataDirection::OutOrNone:
            if (dataIn) return name + " sends data (--data-out FILE); it returns none, so --data-in does not go with it";
            return "";
        case DataDirection::Unknown:
            return "";
    }
    return "";
}

std::string hexBytes(const std::vector<uint8_t>& bytes) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(b, sizeof b, "%02x", bytes[i]);
        if (i) s += ' ';
        s += b;
    }
    return s;
}

std::string hexLines(const std::vector<uint8_t>& bytes) {
    std::string s;
    for (size_t i = 0; i < bytes.size(); i += 16) {
        std::vector<uint8_t> line(bytes.begin() + static_cast<long>(i),
                                  bytes.begin() + static_cast<long>(std::min(bytes.size(), i + 16)));
        s += hexBytes(line) + "\n";
    }
    return s;
}

std::string scsiStatusName(uint8_t status) {
    switch (status) {
        case 0x00: return "GOOD";
        case 0x02: return "CHECK CONDITION";
        case 0x04: return "CONDITION MET";
        case 0x08: return "BUSY";
        case 0x18: return "RESERVATION CONFLICT";
        case 0x28: return "TASK SET FULL";
        case 0x30: return "ACA ACTIVE";
        case 0x40: return "TASK ABORTED";
    }
    char b[24];
    std::snprintf(b, sizeof b, "status 0x%02x", status);
    return b;
}

std::string srbStatusName(uint8_t srbStatus) {
    switch (srbStatus & 0x3F) {
        case 0x00: return "PENDING";
        case 0x01: return "SUCCESS";
        case 0x02: return "ABORTED";
        case 0x03: return "ABORT_FAILED";
        case 0x04: return "ERROR";
        case 0x05: return "BUSY";
        case 0x06: return "INVALID_REQUEST";
        case 0x07: return "INVALID_PATH_ID";
        case 0x08: return "NO_DEVICE";
        case 0x09: return "TIMEOUT";
        case 0x0A: return "SELECTION_TIMEOUT";
        case 0x0B: return "COMMAND_TIMEOUT";
        case 0x0E: return "BUS_RESET";
        case 0x12: return "DATA_OVERRUN";
        case 0x14: return "INVALID_LUN";
        case 0x15: return "INVALID_TARGET_ID";
        case 0x22: return "BAD_FUNCTION";
    }
    char b[24];
    std::snprintf(b, sizeof b, "0x%02x", srbStatus & 0x3F);
    return b;
}

std::string senseKeyName(uint8_t key) {
    static const char* const kNames[16] = {"NO SENSE",        "RECOVERED ERROR", "NOT READY",      "MEDIUM ERROR",
                                           "HARDWARE ERROR",  "ILLEGAL REQUEST", "UNIT ATTENTION", "DATA PROTECT",
                                           "BLANK CHECK",     "VENDOR SPECIFIC", "COPY ABORTED",   "ABORTED COMMAND",
                                           "key 0x0c",        "VOLUME OVERFLOW", "MISCOMPARE",     "COMPLETED"};
    return kNames[key & 0x0F];
}

SenseSummary summarizeSense(const std::vector<uint8_t>& sense) {
    SenseSummary s;
    if (sense.empty()) return s;
    const uint8_t code = sense[0] & 0x7F;
    if ((code == 0x70 || code == 0x71) && sense.size() >= 3) {
        s.valid = true;
        s.key = sense[2] & 0x0F;
        if (sense.size() >= 13) s.asc = sense[12];
        if (sense.size() >= 14) s.ascq = sense[13];
    } else if ((code == 0x72 || code == 0x73) && sense.size() >= 4) {
        s.valid = true;
        s.key = sense[1] & 0x0F;
        s.asc = sense[2];
        s.ascq = sense[3];
    }
    return s;
}

}  // namespace hbxsim
