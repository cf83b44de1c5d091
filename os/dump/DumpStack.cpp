#include "os/dump/DumpStack.h"

#include <cstring>

#include "os/kernel/MachineImpl.h"
#include "os/objects/PerMachine.h"

namespace hbxos {

DumpStack::DumpStack(Machine& machine) : machine_(machine) {}

DumpStack& DumpStack::current() { return perMachine<DumpStack>(); }

bool DumpStack::registerCallback(KBUGCHECK_REASON_CALLBACK_RECORD* record, PKBUGCHECK_REASON_CALLBACK_ROUTINE routine,
                                 KBUGCHECK_CALLBACK_REASON reason, const UCHAR* component) {
    if (record == nullptr || routine == nullptr || refuseRegistrations) return false;
    for (const auto& r : registrations_) {
        if (r.record == record) return false;  // the kernel refuses a record that is registered
    }
    record->CallbackRoutine = routine;
    record->Component = component;
    record->Reason = reason;
    record->State = 1;
    registrations_.push_back({record, reason, component != nullptr ? reinterpret_cast<const char*>(component) : ""});
    return true;
}

bool DumpStack::deregisterCallback(KBUGCHECK_REASON_CALLBACK_RECORD* record) {
    for (auto it = registrations_.begin(); it != registrations_.end(); ++it) {
        if (it->record == record) {
            registrations_.erase(it);
            record->State = 0;
            return true;
        }
    }
    return false;
}

size_t DumpStack::callbackCount(KBUGCHECK_CALLBACK_REASON reason) const {
    size_t n = 0;
    for (const auto& r : registrations_) n += r.reason == reason ? 1 : 0;
    return n;
}

size_t DumpStack::callbackCount(KBUGCHECK_CALLBACK_REASON reason, const std::string& component) const {
    size_t n = 0;
    for (const auto& r : registrations_) n += (r.reason == reason && r.component == component) ? 1 : 0;
    return n;
}

void DumpStack::dumpIo(KBUGCHECK_DUMP_IO_TYPE type, uint64_t offset, void* buffer, uint32_t length) {
    auto copy = registrations_;
    for (const auto& r : copy) {
        if (r.reason != KbCallbackDumpIo) continue;
        KBUGCHECK_DUMP_IO io{};
        io.Offset = offset;
        io.Buffer = buffer;
        io.BufferLength = length;
        io.Type = type;
        r.record->CallbackRoutine(KbCallbackDumpIo, r.record, &io, sizeof(io));
    }
}

std::vector<SecondaryDumpData> DumpStack::collectSecondaryData(uint32_t maximumAllowed) {
    std::vector<SecondaryDumpData> out;
    // The kernel keeps its callbacks newest first and calls them in that order.
    std::vector<Registration> copy(registrations_.rbegin(), registrations_.rend());
    std::vector<uint8_t> buffer(maximumAllowed);
    for (const auto& r : copy) {
        if (r.reason != KbCallbackSecondaryDumpData) continue;
        KBUGCHECK_SECONDARY_DUMP_DATA data{};
        data.InBuffer = buffer.data();
        data.InBufferLength = maximumAllowed;
        data.MaximumAllowed = maximumAllowed;
        // First the size question (no output), then the data.
        r.record->CallbackRoutine(KbCallbackSecondaryDumpData, r.record, &data, sizeof(data));
        KBUGCHECK_SECONDARY_DUMP_DATA second{};
        second.InBuffer = buffer.data();
        second.InBufferLength = maximumAllowed;
        second.MaximumAllowed = maximumAllowed;
        second.OutBuffer = buffer.data();
        second.OutBufferLength = data.OutBufferLength;
        r.record->CallbackRoutine(KbCallbackSecondaryDumpData, r.record, &second, sizeof(second));
        SecondaryDumpData item;
        item.component = r.component;
        item.guid = second.Guid;
        if (second.OutBuffer != nullptr && second.OutBufferLength <= maximumAllowed) {
            const auto* bytes = static_cast<const uint8_t*>(second.OutBuffer);
            item.data.assign(bytes, bytes + second.OutBufferLength);
        }
        out.push_back(std::move(item));
    }
    return out;
}

void DumpStack::writeCrashDump() {
    collectSecondaryData();
    std::vector<uint8_t> page(4096);
    dumpIo(KbDumpIoHeader, 0, page.data(), static_cast<uint32_t>(page.size()));
    dumpIo(KbDumpIoBody, page.size(), page.data(), static_cast<uint32_t>(page.size()));
    dumpIo(KbDumpIoComplete);
}

bool DumpStack::isMarked(const void* address, uint64_t length) const {
    auto begin = reinterpret_cast<uintptr_t>(address);
    for (const auto& r : marked) {
        auto base = reinterpret_cast<uintptr_t>(r.address);
        if (begin >= base && length <= r.length && begin - base <= r.length - length) return true;
    }
    return false;
}

MINIPORT_DUMP_POINTERS DumpStack::askDumpPointers(const std::function<void(SCSI_REQUEST_BLOCK*)>& sendSrb,
                                                  UCHAR* srbStatus, uint32_t transferLength) {
    auto* srb = static_cast<SCSI_REQUEST_BLOCK*>(machine_.allocateBuffer(sizeof(SCSI_REQUEST_BLOCK)));
    auto* pointers = static_cast<MINIPORT_DUMP_POINTERS*>(machine_.allocateBuffer(sizeof(MINIPORT_DUMP_POINTERS)));
    std::memset(srb, 0, sizeof(*srb));
    std::memset(pointers, 0, sizeof(*pointers));
    srb->Length = sizeof(SCSI_REQUEST_BLOCK);
    srb->Function = SRB_FUNCTION_DUMP_POINTERS;
    srb->DataBuffer = transferLength != 0 ? pointers : nullptr;
    srb->DataTransferLength = transferLength;
    sendSrb(srb);
    MINIPORT_DUMP_POINTERS answer = *pointers;
    if (srbStatus != nullptr) *srbStatus = srb->SrbStatus;
    machine_.freeBuffer(pointers);
    machine_.freeBuffer(srb);
    return answer;
}

std::unique_ptr<DumpStack::Instance> DumpStack::startInstance(const std::string& imagePath, uint32_t dumpMode,
                                                              void* dumpData, uint32_t bus, uint32_t slot,
                                                              size_t extensionBytes, std::string* error) {
    auto instance = std::make_unique<Instance>();
    instance->image = DriverImage::load(imagePath, true, error);
    if (instance->image == nullptr) return nullptr;
    instance->entryStatus = instance->image->callEntry(nullptr, nullptr);
    instance->hwDeviceExtension = machine_.createAdapter(extensionBytes);
    auto* config = static_cast<PORT_CONFIGURATION_INFORMATION*>(
        machine_.allocateBuffer(sizeof(PORT_CONFIGURATION_INFORMATION)));
    std::memset(config, 0, sizeof(*config));
    config->Length = sizeof(PORT_CONFIGURATION_INFORMATION);
    config->SystemIoBusNumber = bus;
    config->SlotNumber = slot;
    config->DumpMode = static_cast<UCHAR>(dumpMode);
    config->MiniportDumpData = dumpData;
    instance->portConfig = config;
    return instance;
}

}  // namespace hbxos

BOOLEAN KeRegisterBugCheckReasonCallback(KBUGCHECK_REASON_CALLBACK_RECORD* callbackRecord,
                                         PKBUGCHECK_REASON_CALLBACK_ROUTINE callbackRoutine,
                                         KBUGCHECK_CALLBACK_REASON reason, const UCHAR* component) {
    return hbxos::DumpStack::current().registerCallback(callbackRecord, callbackRoutine, reason, component) ? 1 : 0;
}

BOOLEAN KeDeregisterBugCheckReasonCallback(KBUGCHECK_REASON_CALLBACK_RECORD* callbackRecord) {
    return hbxos::DumpStack::current().deregisterCallback(callbackRecord) ? 1 : 0;
}

ULONG StorPortMarkDumpMemory(PVOID hwDeviceExtension, PVOID address, ULONG_PTR length, ULONG flags) {
    auto& dump = hbxos::DumpStack::current();
    if (address == nullptr || length == 0) return STOR_STATUS_INVALID_PARAMETER;
    if (dump.markStatus != STOR_STATUS_SUCCESS) return dump.markStatus;
    dump.marked.push_back({hwDeviceExtension, address, length, flags});
    return STOR_STATUS_SUCCESS;
}

ULONG StorPortQueryDumpPolicy(PVOID, ULONG, UCHAR* answer) {
    if (answer == nullptr) return STOR_STATUS_INVALID_PARAMETER;
    *answer = hbxos::DumpStack::current().dumpPolicyAnswer;
    return STOR_STATUS_SUCCESS;
}
