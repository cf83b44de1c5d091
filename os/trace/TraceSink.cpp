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

bool TraceSink::contains(const std::string& fragment) const {
    for (const auto& l : lines_) {
        if (l.text.find(fragment) != std::string::npos) return true;
    }
    return false;
}

void TraceSink::add(TraceLine line) {
    if (echo) std::fprintf(stderr, "trace[%u] %s\n", line.level, line.text.c_str());
    lines_.push_back(std::move(line));
}

}  // namespace hbxos

NTSTATUS WmiTraceMessageVa(ULONG64, ULONG messageFlags, const GUID* messageGuid, USHORT messageNumber,
                           va_list messageArgs) {
    hbxos::TraceLine line;
    line.level = static_cast<uint8_t>(messageFlags & 0xFF);
    if (messageGuid != nullptr) line.messageGuid = *messageGuid;
    line.messageNumber = messageNumber;
    auto* data = va_arg(messageArgs, PVOID);
    if (data != nullptr) {
        size_t length = va_arg(messageArgs, size_t);
        const char* text = static_cast<const char*>(data);
        line.text.assign(text, strnlen(text, length));
    }
    if (hbxos::Machine::current() != nullptr) hbxos::TraceSink::current().add(std::move(line));
    return STATUS_SUCCESS;
}

NTSTATUS WmiTraceMessage(ULONG64 loggerHandle, ULONG messageFlags, const GUID* messageGuid, USHORT messageNumber,
                         ...) {
    va_list args;
    va_start(args, messageNumber);
    NTSTATUS status = WmiTraceMessageVa(loggerHandle, messageFlags, messageGuid, messageNumber, args);
    va_end(args);
    return status;
}
