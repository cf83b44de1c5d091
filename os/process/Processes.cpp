/*
 * Keeps the registered process-notify routines and the running process ids, and calls the routines
 * one after another, in order of registration, before start or end returns. A start hands them a
 * filled PS_CREATE_NOTIFY_INFO and an end hands them null, which is how a routine tells the two
 * apart. A separate table keyed by SRB address answers request-information queries in the layout
 * version the caller asks for. Both objects come from perMachine, so their contents go away with
 * the machine.
 */
#include "os/process/Processes.h"

#include <algorithm>
#include <cstring>

#include "os/kernel/MachineImpl.h"
#include "os/objects/PerMachine.h"

namespace hbxos {

namespace {
// The kernel allows this many routines at once.
constexpr size_t kMaxRoutines = 64;
}  // namespace

Processes::Processes(Machine&) {}

Processes& Processes::current() { return perMachine<Processes>(); }

NTSTATUS Processes::setRoutine(PCREATE_PROCESS_NOTIFY_ROUTINE_EX routine, bool remove) {
    machineImpl().requireIrqlAtMost(PASSIVE_LEVEL, "PsSetCreateProcessNotifyRoutineEx");
    if (routine == nullptr) return STATUS_INVALID_PARAMETER;
    auto it = std::find(routines_.begin(), routines_.end(), routine);
    if (remove) {
        if (it == routines_.end()) return STATUS_INVALID_PARAMETER;
        routines_.erase(it);
        return STATUS_SUCCESS;
    }
    // A second registration of the same routine is refused, so no routine hears twice of one
    // event.
    if (it != routines_.end() || routines_.size() >= kMaxRoutines) return STATUS_INVALID_PARAMETER;
    routines_.push_back(routine);
    return STATUS_SUCCESS;
}

uint64_t Processes::start(const std::u16string& imagePath, uint64_t parentId) {
    const uint64_t id = nextId_;
    nextId_ += 4;  // process ids are multiples of four
    running_[id] = imagePath;
    // The buffer, the string and the info are locals: what the routines get is valid only during
    // the call.
    std::u16string name = imagePath;
    UNICODE_STRING image{};
    image.Buffer = name.data();
    // Length counts bytes in 16 bits: 0x7FFF characters make 65534 bytes, and a longer path is cut
    // there.
    image.Length = static_cast<USHORT>(std::min<size_t>(name.size(), 0x7FFF) * sizeof(WCHAR));
    image.MaximumLength = image.Length;
    PS_CREATE_NOTIFY_INFO info{};
    info.Size = sizeof info;
    info.Flags = imagePath.empty() ? 0 : PS_CREATE_FILE_OPEN_NAME_AVAILABLE;
    info.ParentProcessId = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(parentId));
    info.ImageFileName = imagePath.empty() ? nullptr : &image;
    // A routine may take itself off while it runs: call a copy.
    const auto routines = routines_;
    for (auto routine : routines) {
        // The PEPROCESS is just the id in pointer form; there is no object behind it to
        // dereference.
        routine(reinterpret_cast<PEPROCESS>(static_cast<uintptr_t>(id)),
                reinterpret_cast<HANDLE>(static_cast<uintptr_t>(id)), &info);
    }
    return id;
}

bool Processes::end(uint64_t processId) {
    // Erased before the routines run, so running() is already false inside them.
    if (running_.erase(processId) == 0) return false;
    const auto routines = routines_;
    for (auto routine : routines) {
        routine(reinterpret_cast<PEPROCESS>(static_cast<uintptr_t>(processId)),
                reinterpret_cast<HANDLE>(static_cast<uintptr_t>(processId)), nullptr);
    }
    return true;
}

RequestInfoTable& RequestInfoTable::current() { return perMachine<RequestInfoTable>(); }

ULONG RequestInfoTable::answer(const SCSI_REQUEST_BLOCK* srb, STOR_REQUEST_INFO* out) const {
    machineImpl().requireIrqlAtMost(DISPATCH_LEVEL, "StorPortGetRequestInfo");
    if (out == nullptr || srb == nullptr) return STOR_STATUS_INVALID_PARAMETER;
    if (out->Version != STOR_REQUEST_INFO_VER_1 && out->Version != STOR_REQUEST_INFO_VER_2) {
        return STOR_STATUS_UNSUPPORTED_VERSION;
    }
    // Version 1 ends before ProcessId, so its callers need no room for the later fields.
    const size_t bytes = out->Version == STOR_REQUEST_INFO_VER_2 ? sizeof(STOR_REQUEST_INFO)
                                                                 : offsetof(STOR_REQUEST_INFO, ProcessId);
    if (out->Size < bytes) return STOR_STATUS_BUFFER_TOO_SMALL;
    auto it = infos_.find(srb);
    if (it == infos_.end()) return STOR_STATUS_INVALID_PARAMETER;
    // The copy overwrites the caller's Version and Size, so both are kept and put back.
    const USHORT version = out->Version;
    const USHORT size = out->Size;
    std::memcpy(out, &it->second, bytes);
    out->Version = version;
    out->Size = size;
    return STOR_STATUS_SUCCESS;
}

}  // namespace hbxos

NTSTATUS PsSetCreateProcessNotifyRoutineEx(PCREATE_PROCESS_NOTIFY_ROUTINE_EX routine, BOOLEAN remove) {
    return hbxos::Processes::current().setRoutine(routine, remove != 0);
}
