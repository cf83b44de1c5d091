// The system event log: every error-log entry a driver writes, decoded, with
// the text the event viewer would show (the driver's message table, %1 = the
// driver's name, %2... = the entry's insertion strings).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "nt/eventlog.h"
#include "os/guard/GuardedBuffer.h"
#include "os/kernel/Machine.h"

namespace hbxos {

struct EventLogEntry {
    uint32_t code = 0;                 // the message identifier (ErrorCode)
    std::string severity;              // "informational", "warning", "error", "success"
    uint16_t numberOfStrings = 0;      // as the entry states it
    std::vector<std::string> strings;  // decoded insertion strings (UTF-8)
    std::string text;                  // message text with the insertions
    void* ioObject = nullptr;
    uint32_t size = 0;                 // allocated entry size
    std::vector<uint8_t> raw;          // the entry's bytes as written
    std::string problem;               // why the entry is malformed; empty when it is sound
    int64_t time = 0;                  // virtual time written
};

class EventLog {
public:
    explicit EventLog(Machine& machine);
    static EventLog& current();

    const std::vector<EventLogEntry>& entries() const { return entries_; }
    void clear() { entries_.clear(); }
    // Entries allocated but neither written nor freed.
    size_t outstanding() const { return allocated_.size(); }

    // The driver's message table, as the event viewer reads it from the image.
    static const char* messageTemplate(uint32_t code);
    static std::string severityOf(uint32_t code);
    const std::string& sourceName() const { return source_; }

    void* allocate(void* ioObject, uint32_t size);
    void write(void* entry);
    void free(void* entry);

private:
    struct Allocated {
        std::unique_ptr<GuardedBuffer> buffer;
        void* ioObject;
        uint32_t size;
    };
    Machine& machine_;
    std::string source_ = "hbxvol";
    std::map<void*, Allocated> allocated_;
    std::vector<EventLogEntry> entries_;
};

}  // namespace hbxos
