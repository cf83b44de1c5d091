#include "os/eventlog/EventLog.h"

#include <cstring>

#include "os/kernel/MachineImpl.h"
#include "os/objects/PerMachine.h"
#include "os/registry/Utf16.h"

namespace hbxos {

namespace {

struct Message {
    uint32_t code;
    const char* text;
};

// The message table compiled into the driver image (facility 7).
const Message kMessages[] = {
    {0x40070001, "Informational log: %2\r\n"},
    {0xC0070002, "Error log: %2\r\n"},
    {0x40071001, "Started Patrol on RAID Volume %2\r\n"},
    {0x40071002, "Stopped Patrol on RAID Volume %2\r\n"},
    {0x80071003, "Tavix\xC2\xAE HBXe Read Patrol detected error on RAID Volume %2 at LBA %3 on Member Disk %4 at PBA %5\r\n"},
    {0x40071004, "Tavix\xC2\xAE HBXe Read Patrol detected and recovered bad blocks on the RAID volume %2. \r\n"},
    {0xC0071005, "Tavix\xC2\xAE HBXe Read Patrol detected and failed to recover bad blocks on the RAID volume %2. \r\n"},
    {0xC0071006, "Error log: Smart event occured on disk :%2  \r\n"},
    {0x40071007, "Bad Block Management currently found %2 bad blocks and a max capacity for %3 bad blocks on array %4.\r\n"},
    {0x40071008, "%2.\r\n"},
    {0x80071009, "%2.\r\n"},
    {0xC007100A, "%2.\r\n"},
};

std::string expand(const char* tmpl, const std::string& source, const std::vector<std::string>& strings) {
    std::string out;
    for (const char* p = tmpl; *p != '\0'; ++p) {
        if (*p == '%' && p[1] >= '1' && p[1] <= '9') {
            unsigned n = static_cast<unsigned>(p[1] - '0');
            ++p;
            if (n == 1) {
                out += source;
            } else if (n - 2 < strings.size()) {
                out += strings[n - 2];
            } else {
                out += '%';
                out += static_cast<char>('0' + n);
            }
        } else {
            out += *p;
        }
    }
    return out;
}

}  // namespace

EventLog::EventLog(Machine& machine) : machine_(machine) {}

EventLog& EventLog::current() { return perMachine<EventLog>(); }

const char* EventLog::messageTemplate(uint32_t code) {
    for (const Message& m : kMessages) {
        if (m.code == code) return m.text;
    }
    return nullptr;
}

std::string EventLog::severityOf(uint32_t code) {
    switch (code >> 30) {
    case 0:
        return "success";
    case 1:
        return "informational";
    case 2:
        return "warning";
    default:
        return "error";
    }
}

void* EventLog::allocate(void* ioObject, uint32_t size) {
    if (size < sizeof(IO_ERROR_LOG_PACKET) || size > ERROR_LOG_MAXIMUM_SIZE) return nullptr;
    // The entry ends at a guard page: a driver writing past the size it asked for faults.
    auto buffer = std::make_unique<GuardedBuffer>(size);
    std::memset(buffer->data(), 0xCD, buffer->size());  // not zeroed, as the kernel's
    void* p = buffer->data();
    allocated_[p] = Allocated{std::move(buffer), ioObject, size};
    return p;
}

void EventLog::write(void* entry) {
    auto it = allocated_.find(entry);
    if (it == allocated_.end()) {
        machineImpl().fail("eventlog", "IoWriteErrorLogEntry of an entry that was not allocated (or written twice)");
    }
    EventLogEntry e;
    e.size = it->second.size;
    e.ioObject = it->second.ioObject;
    const uint8_t* bytes = it->second.buffer->data();
    e.raw.assign(bytes, bytes + e.size);
    e.time = machine_.now();

    IO_ERROR_LOG_PACKET packet;
    std::memcpy(&packet, bytes, sizeof(packet));
    e.code = static_cast<uint32_t>(packet.ErrorCode);
    e.severity = severityOf(e.code);
    e.numberOfStrings = packet.NumberOfStrings;

    size_t offset = packet.StringOffset;
    for (unsigned i = 0; i < packet.NumberOfStrings; ++i) {
        if (offset % 2 != 0 || offset >= e.size) {
            e.problem = "string " + std::to_string(i + 1) + " of " + std::to_string(packet.NumberOfStrings) +
                        " lies outside the entry";
            break;
        }
        std::u16string s;
        bool terminated = false;
        for (; offset + 1 < e.size; offset += 2) {
            char16_t c = static_cast<char16_t>(bytes[offset] | (bytes[offset + 1] << 8));
            if (c == 0) {
                terminated = true;
                offset += 2;
                break;
            }
            s += c;
        }
        if (!terminated) {
            e.problem = "string " + std::to_string(i + 1) + " is not terminated inside the entry";
            break;
        }
        e.strings.push_back(toUtf8(reinterpret_cast<const WCHAR*>(s.data()), s.size()));
    }
    const char* tmpl = messageTemplate(e.code);
    e.text = tmpl != nullptr ? expand(tmpl, source_, e.strings) : "";
    if (tmpl == nullptr && e.problem.empty()) e.problem = "no message for the code";
    allocated_.erase(it);
    entries_.push_back(std::move(e));
}

void EventLog::free(void* entry) { allocated_.erase(entry); }

}  // namespace hbxos

PVOID IoAllocateErrorLogEntry(PVOID ioObject, UCHAR entrySize) {
    hbxos::machineImpl().requireIrqlAtMost(DISPATCH_LEVEL, "IoAllocateErrorLogEntry");
    if (ioObject == nullptr) return nullptr;
    return hbxos::EventLog::current().allocate(ioObject, entrySize);
}

void IoWriteErrorLogEntry(PVOID entry) {
    hbxos::machineImpl().requireIrqlAtMost(DISPATCH_LEVEL, "IoWriteErrorLogEntry");
    hbxos::EventLog::current().write(entry);
}

void IoFreeErrorLogEntry(PVOID entry) {
    hbxos::machineImpl().requireIrqlAtMost(DISPATCH_LEVEL, "IoFreeErrorLogEntry");
    hbxos::EventLog::current().free(entry);
}
