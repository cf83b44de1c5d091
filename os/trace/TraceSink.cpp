#include "os/trace/TraceSink.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nt/wpp.h"
#include "os/objects/PerMachine.h"

namespace hbxos {

TraceSink::TraceSink(Machine&) : echo(std::getenv("HBX_TRACE") != nullptr) {}

TraceSink& TraceSink::current() { return perMachine<TraceSink>(); }

const std::vector<TraceLine>& TraceSink::lines() const {
    // Until the ring goes round its slots are in order already.
    if (written_ <= capacity_) return ring_;
    if (orderedAt_ != written_) {
        const size_t oldest = static_cast<size_t>(written_ % capacity_);
        ordered_.clear();
        ordered_.reserve(capacity_);
        ordered_.insert(ordered_.end(), ring_.begin() + static_cast<std::ptrdiff_t>(oldest), ring_.end());
        ordered_.insert(ordered_.end(), ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(oldest));
        orderedAt_ = written_;
    }
    return ordered_;
}

void TraceSink::clear() {
    ring_.clear();
    ordered_.clear();
    written_ = 0;
    orderedAt_ = UINT64_MAX;
}

void TraceSink::setCapacity(size_t lines) {
    capacity_ = lines == 0 ? 1 : lines;
    clear();
    ring_.shrink_to_fit();
}

bool TraceSink::contains(const std::string& fragment) const {
    for (const auto& l : ring_) {
        if (l.text.find(fragment) != std::string::npos) return true;
    }
    return false;
}

void TraceSink::add(uint8_t level, const GUID& messageGuid, uint16_t messageNumber, const char* text, size_t length) {
    if (echo) std::fprintf(stderr, "trace[%u] %.*s\n", level, static_cast<int>(length), text);
    TraceLine* slot = nullptr;
    if (ring_.size() < capacity_) {
        slot = &ring_.emplace_back();
    } else {
        slot = &ring_[static_cast<size_t>(written_ % capacity_)];
    }
    slot->level = level;
    slot->messageGuid = messageGuid;
    slot->messageNumber = messageNumber;
    slot->text.assign(text, length);  // the slot's storage is reused once the ring went round
    ++written_;
}

void TraceSink::add(TraceLine line) {
    add(line.level, line.messageGuid, line.messageNumber, line.text.data(), line.text.size());
}

}  // namespace hbxos

NTSTATUS WmiTraceMessageVa(ULONG64, ULONG messageFlags, const GUID* messageGuid, USHORT messageNumber,
                           va_list messageArgs) {
    const GUID guid = messageGuid != nullptr ? *messageGuid : GUID{};
    const char* text = "";
    size_t length = 0;
    auto* data = va_arg(messageArgs, PVOID);
    if (data != nullptr) {
        const size_t limit = va_arg(messageArgs, size_t);
        text = static_cast<const char*>(data);
        length = strnlen(text, limit);
    }
    if (hbxos::Machine::current() != nullptr) {
        hbxos::TraceSink::current().add(static_cast<uint8_t>(messageFlags & 0xFF), guid, messageNumber, text, length);
    }
    return STATUS_SUCCESS;
}

// The routine's form is the platform's: a 16-bit message number is the last
// named argument. The language leaves va_start after an argument that is
// promoted undefined; on this ABI va_start only needs where the variable
// arguments begin (after the named ones, whatever their type), which both
// compilers give, and clang alone warns.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif
NTSTATUS WmiTraceMessage(ULONG64 loggerHandle, ULONG messageFlags, const GUID* messageGuid, USHORT messageNumber,
                         ...) {
    va_list args;
    va_start(args, messageNumber);
    NTSTATUS status = WmiTraceMessageVa(loggerHandle, messageFlags, messageGuid, messageNumber, args);
    va_end(args);
    return status;
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
