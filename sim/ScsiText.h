// SCSI commands as a user types them and replies as hbxsim prints them: CDB
// text ("12 01 83 00 60 00") to bytes, data as the hex sg3_utils' --inhex
// reads, and the names of SCSI and SRB statuses and sense keys.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace hbxsim {

// Text the user typed that cannot stand for what it should.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Hex bytes separated by spaces, commas or colons ("12 01 83 00 60 00", "0x12,0x01,...") or
// one run of hex digits ("120183006000"). A CDB is 6 to 16 bytes, and when its operation code's
// group fixes the length (6, 10, 12 or 16 bytes) it has that length. Throws UsageError.
std::vector<uint8_t> parseCdb(std::string_view text);

// Which way a command's data moves, by its operation code as SPC and SBC define it.
enum class DataDirection {
    None,       // no data (TEST UNIT READY, SYNCHRONIZE CACHE, ...)
    In,         // from the disk (READ, INQUIRY, ...)
    Out,        // to the disk (WRITE, MODE SELECT, ...)
    OutOrNone,  // a CDB bit says whether data goes out (VERIFY's BYTCHK, WRITE SAME's NDOB, ...)
    Unknown,    // vendor-specific and variable-length commands, ATA pass-through: as the user says
};
struct CommandInfo {
    std::string name;  // "WRITE(10)", or "operation code c7" for one hbxsim does not know
    DataDirection direction = DataDirection::Unknown;
};
CommandInfo commandInfo(const std::vector<uint8_t>& cdb);
// Why the data the user gives (--data-in, --data-out or neither) cannot go with the CDB: a
// command that reads given data to send, one that sends given a buffer to fill, one that
// moves no data given either. Empty when they agree.
std::string directionMismatch(const std::vector<uint8_t>& cdb, bool dataIn, bool dataOut);

// Sixteen bytes to a line, "xx xx ...": what sg3_utils reads with --inhex.
std::string hexLines(const std::vector<uint8_t>& bytes);
// One line of bytes, "xx xx ...".
std::string hexBytes(const std::vector<uint8_t>& bytes);

std::string scsiStatusName(uint8_t status);  // "GOOD", "CHECK CONDITION", ...
std::string srbStatusName(uint8_t srbStatus);  // without the autosense and frozen bits
std::string senseKeyName(uint8_t key);

struct SenseSummary {
    bool valid = false;  // fixed or descriptor format, long enough for the key
    uint8_t key = 0, asc = 0, ascq = 0;
};
// Reads only within the bytes given.
SenseSummary summarizeSense(const std::vector<uint8_t>& sense);

}  // namespace hbxsim
