/*
 * Acts as a UEFI firmware inside an ordinary process: it fills in a system table with boot
 * services, runtime services and a console, then calls an image's entry point with that table. The
 * service functions are plain callbacks without an object argument, so those that need state reach
 * the one live environment through a global pointer, and a second environment cannot exist beside
 * the first. Handles, open records, pool blocks, pages, events, variables and scripted keys are
 * kept in containers that a test can fill before a run and inspect afterwards. Console output is
 * gathered as runs of text with one attribute, from which the plain text or a tagged transcript is
 * built.
 */
#include "os/uefi/UefiFirmware.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace efisim {

namespace {

// The environment that the static services work on. The constructor sets it and the destructor
// clears it.
UefiFirmware* g_current = nullptr;

// A private protocol that keeps an image handle alive when the image runs
// without any shell interface on it.
constexpr EFI_GUID kImageMarkerGuid = {0x6E1D5C0A, 0x2B7F, 0x4C11, {0x9A, 0x3E, 0x55, 0x01, 0x7B, 0x42, 0xC8, 0x90}};

constexpr UINT32 kEventNotifyWait = 0x00000100;

// The current task priority level is remembered and handed back, but nothing in these services is
// held off by it. It is a global, so it carries over from one environment to the next.
EFI_TPL g_tpl = 4;

EFI_TPL EFIAPI raiseTpl(EFI_TPL tpl)
{
    // The old level is returned because the caller passes it to RestoreTPL later.
    const EFI_TPL old = g_tpl;
    g_tpl = tpl;
    return old;
}

VOID EFIAPI restoreTpl(EFI_TPL tpl)
{
    g_tpl = tpl;
}

EFI_STATUS EFIAPI unsupportedGetMemoryMap(UINTN*, EFI_MEMORY_DESCRIPTOR*, UINTN*, UINTN*, UINT32*)
{
    return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI unsupportedSetTimer(EFI_EVENT, EFI_TIMER_DELAY, UINT64)
{
    return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI unsupportedReinstall(EFI_HANDLE, const EFI_GUID*, VOID*, VOID*)
{
    return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI unsupportedRegisterNotify(const EFI_GUID*, EFI_EVENT, VOID**)
{
    return EFI_UNSUPPORTED;
}

// Unlike its neighbours this answers with "not found", which a caller sees as an ordinary search
// without a match rather than as an absent service.
EFI_STATUS EFIAPI unsupportedLocateDevicePath(const EFI_GUID*, EFI_DEVICE_PATH_PROTOCOL**, EFI_HANDLE*)
{
    return EFI_NOT_FOUND;
}

// The first count handed out is 1. The counter sits outside the environment object, so a new
// environment goes on counting where the last one stopped.
UINT64 g_monotonic = 0;

EFI_STATUS EFIAPI nextMonotonicCount(UINT64* count)
{
    if (count == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    *count = ++g_monotonic;
    return EFI_SUCCESS;
}

// Accepts the request and arms nothing, so an image that sets or disables the watchdog carries on
// as if it had worked.
EFI_STATUS EFIAPI setWatchdogTimer(UINTN, UINT64, UINTN, const CHAR16*)
{
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI calculateCrc32(const VOID* data, UINTN size, UINT32* crc)
{
    if (data == nullptr || crc == nullptr || size == 0) {
        return EFI_INVALID_PARAMETER;
    }
    // This is the common reflected CRC-32: start with all ones, take the low bit first, invert at
    // the end. The nine ASCII characters 123456789 give 0xCBF43926, a quick check after changing
    // the loop.
    UINT32 value = 0xFFFFFFFF;
    const auto* bytes = static_cast<const UINT8*>(data);
    for (UINTN i = 0; i < size; ++i) {
        value ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) {
            // The subtraction turns the low bit into a mask without a branch: a bit of 1 gives
            // 0xFFFFFFFF and applies the polynomial, a bit of 0 gives 0 and leaves just the shift.
            value = (value >> 1) ^ (0xEDB88320u & (0u - (value & 1u)));
        }
    }
    *crc = ~value;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI unsupportedNextVariableName(UINTN*, CHAR16*, EFI_GUID*)
{
    return EFI_UNSUPPORTED;
}

// Counts 16-bit units up to the terminating zero, which is not included. The text must not be
// null.
size_t wideLength(const CHAR16* text)
{
    size_t n = 0;
    while (text[n] != 0) {
        ++n;
    }
    return n;
}

}  // namespace

UefiFirmware::UefiFirmware()
{
    // The check comes before anything is stored, so a failed second construction leaves the first
    // environment in charge.
    if (g_current != nullptr) {
        throw std::logic_error("one UEFI environment at a time");
    }
    g_current = this;

    // The signature is read as bytes from the low end: 0x42 is the B, the next two 0x4f are the
    // two letters O, and so on.
    bootServices_.Hdr.Signature = 0x56524553544f4f42ull;  // "BOOTSERV"
    bootServices_.Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
    bootServices_.RaiseTPL = raiseTpl;
    bootServices_.RestoreTPL = restoreTpl;
    bootServices_.AllocatePages = sAllocatePages;
    bootServices_.FreePages = sFreePages;
    bootServices_.GetMemoryMap = unsupportedGetMemoryMap;
    bootServices_.AllocatePool = sAllocatePool;
    bootServices_.FreePool = sFreePool;
    bootServices_.CreateEvent = sCreateEvent;
    bootServices_.SetTimer = unsupportedSetTimer;
    bootServices_.WaitForEvent = sWaitForEvent;
    bootServices_.SignalEvent = sSignalEvent;
    bootServices_.CloseEvent = sCloseEvent;
    bootServices_.CheckEvent = sCheckEvent;
    bootServices_.InstallProtocolInterface = sInstallProtocolInterface;
    bootServices_.ReinstallProtocolInterface = unsupportedReinstall;
    bootServices_.UninstallProtocolInterface = sUninstallProtocolInterface;
    bootServices_.HandleProtocol = sHandleProtocol;
    bootServices_.RegisterProtocolNotify = unsupportedRegisterNotify;
    bootServices_.LocateHandle = sLocateHandle;
    bootServices_.LocateDevicePath = unsupportedLocateDevicePath;
    bootServices_.InstallConfigurationTable = sInstallConfigurationTable;
    bootServices_.GetNextMonotonicCount = nextMonotonicCount;
    bootServices_.Stall = sStall;
    bootServices_.SetWatchdogTimer = setWatchdogTimer;
    bootServices_.OpenProtocol = sOpenProtocol;
    bootServices_.CloseProtocol = sCloseProtocol;
    bootServices_.OpenProtocolInformation = sOpenProtocolInformation;
    bootServices_.ProtocolsPerHandle = sProtocolsPerHandle;
    bootServices_.LocateHandleBuffer = sLocateHandleBuffer;
    bootServices_.LocateProtocol = sLocateProtocol;
    bootServices_.CalculateCrc32 = calculateCrc32;
    bootServices_.CopyMem = sCopyMem;
    bootServices_.SetMem = sSetMem;

    runtimeServices_.Hdr.Signature = 0x56524553544e5552ull;  // "RUNTSERV"
    runtimeServices_.Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);
    runtimeServices_.GetVariable = sGetVariable;
    runtimeServices_.GetNextVariableName = unsupportedNextVariableName;
    runtimeServices_.SetVariable = sSetVariable;
    // Receives both tables after the entries above are set, so an entry it assigns as well ends up
    // with its value.
    installMoreServices(bootServices_, runtimeServices_);

    conIn_.Reset = sInputReset;
    conIn_.ReadKeyStroke = sReadKeyStroke;
    // The key event belongs to the console and not to an image. The flag makes sCheckEvent look at
    // the key queue instead of a signal, and makes sCloseEvent refuse it, because WaitForKey keeps
    // pointing here.
    events_.push_back(std::make_unique<Event>());
    events_.back()->isKeyWait = true;
    conIn_.WaitForKey = events_.back().get();

    // One mode means that mode number 0 is the valid one, which is what sQueryMode and sSetMode
    // accept.
    outputMode_.MaxMode = 1;
    // Attribute 7 is the one that transcript() writes without tags, so output is plain until an
    // image changes the colour.
    outputMode_.Attribute = 7;
    outputMode_.CursorVisible = 1;
    conOut_.Reset = sOutputReset;
    conOut_.OutputString = sOutputString;
    conOut_.TestString = sTestString;
    conOut_.QueryMode = sQueryMode;
    conOut_.SetMode = sSetMode;
    conOut_.SetAttribute = sSetAttribute;
    conOut_.ClearScreen = sClearScreen;
    conOut_.SetCursorPosition = sSetCursorPosition;
    conOut_.EnableCursor = sEnableCursor;
    conOut_.Mode = &outputMode_;

    systemTable_.Hdr.Signature = 0x5453595320494249ull;  // "IBI SYST"
    // The major version is in the upper half and the minor one, times ten, in the lower: 2 and 70
    // give 0x00020046, which is UEFI 2.7.
    systemTable_.Hdr.Revision = (2u << 16) | 70u;
    systemTable_.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
    // The table holds a bare pointer into vendor_, so that storage has to stay where it is while
    // an image can read the table.
    systemTable_.FirmwareVendor = vendor_.data();
    systemTable_.FirmwareRevision = 0x10000;
    // The console protocols also go into the handle database, so an image can find them by a
    // search as well as through the system table. Both routes lead to the same objects.
    installProtocol(&systemTable_.ConsoleInHandle, kEfiSimpleTextInProtocolGuid, &conIn_);
    installProtocol(&systemTable_.ConsoleOutHandle, kEfiSimpleTextOutProtocolGuid, &conOut_);
    systemTable_.ConIn = &conIn_;
    systemTable_.ConOut = &conOut_;
    // Standard error shares the handle and protocol of standard output, so both land in the same
    // recorded runs in the order they were written.
    systemTable_.StandardErrorHandle = systemTable_.ConsoleOutHandle;
    systemTable_.StdErr = &conOut_;
    systemTable_.RuntimeServices = &runtimeServices_;
    systemTable_.BootServices = &bootServices_;
}

UefiFirmware::~UefiFirmware()
{
    // Whatever an image did not free is released here. The maps are just walked and not changed,
    // since erasing inside the loop would invalidate the iteration.
    for (auto& [buffer, size] : pool_) {
        std::free(buffer);
    }
    for (auto& [address, pages] : pages_) {
        std::free(reinterpret_cast<void*>(address));
    }
    // Clearing the pointer lets another environment be constructed afterwards.
    g_current = nullptr;
}

UefiFirmware& UefiFirmware::current()
{
    // Callers use the returned reference unchecked, since without an environment the process ends
    // here.
    if (g_current == nullptr) {
        std::fprintf(stderr, "UEFI service called without an environment\n");
        std::abort();
    }
    return *g_current;
}

// ---- Handle database ----------------------------------------------------------

UefiFirmware::Handle* UefiFirmware::findHandle(EFI_HANDLE handle) const
{
    // A handle is the address of its database entry. The given value is compared and not
    // dereferenced, so a stale or made-up handle is simply not found. Entries are held by pointer,
    // which keeps their addresses fixed while the list grows.
    for (const auto& h : handles_) {
        if (h.get() == handle) {
            return h.get();
        }
    }
    return nullptr;
}

bool UefiFirmware::handleExists(EFI_HANDLE handle) const
{
    return findHandle(handle) != nullptr;
}

// Gives null both for an unknown handle and for a handle without the protocol; callers that must
// tell the two apart ask handleExists first. The pointer leads into the handle's protocol list and
// should not be kept across an install or uninstall.
UefiFirmware::Protocol* UefiFirmware::findProtocol(EFI_HANDLE handle, const EFI_GUID& guid) const
{
    Handle* h = findHandle(handle);
    if (h == nullptr) {
        return nullptr;
    }
    for (auto& p : h->protocols) {
        if (efiGuidEqual(p.guid, guid)) {
            return &p;
        }
    }
    return nullptr;
}

// A handle exists as long as it carries a protocol. After the erase the pointer passed in is
// dangling, so callers must not touch it again.
void UefiFirmware::dropHandleIfEmpty(Handle* handle)
{
    if (!handle->protocols.empty()) {
        return;
    }
    for (auto it = handles_.begin(); it != handles_.end(); ++it) {
        if (it->get() == handle) {
            handles_.erase(it);
            return;
        }
    }
}

// A null handle value asks for a new handle, which is written back on success. An existing handle
// can carry a given GUID just once, so a second install of the same GUID is refused and the
// database stays as it was.
EFI_STATUS UefiFirmware::installProtocol(EFI_HANDLE* handle, const EFI_GUID& guid, void* interface)
{
    if (handle == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    Handle* h = nullptr;
    if (*handle == nullptr) {
        handles_.push_back(std::make_unique<Handle>());
        h = handles_.back().get();
    } else {
        h = findHandle(*handle);
        if (h == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        for (const auto& p : h->protocols) {
            if (efiGuidEqual(p.guid, guid)) {
                return EFI_INVALID_PARAMETER;
            }
        }
    }
    h->protocols.push_back(Protocol{guid, interface, {}});
    *handle = h;
    return EFI_SUCCESS;
}

EFI_STATUS UefiFirmware::uninstallProtocol(EFI_HANDLE handle, const EFI_GUID& guid, void* interface)
{
    Handle* h = findHandle(handle);
    if (h == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    // Both the GUID and the interface pointer must match. The right GUID with another pointer ends
    // in "not found" and removes nothing.
    for (auto it = h->protocols.begin(); it != h->protocols.end(); ++it) {
        if (!efiGuidEqual(it->guid, guid) || it->interface != interface) {
            continue;
        }
        // An interface someone still holds may not go away under them.
        if (!it->opens.empty()) {
            return EFI_ACCESS_DENIED;
        }
        h->protocols.erase(it);
        // Taking away the last protocol destroys the handle too, so the caller's handle value is
        // no longer valid then.
        dropHandleIfEmpty(h);
        return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
}

// Returns a copy, so the caller can keep it while protocols are opened and closed. An unknown
// handle or protocol gives an empty list.
std::vector<OpenRecord> UefiFirmware::openRecords(EFI_HANDLE handle, const EFI_GUID& guid) const
{
    const Protocol* p = findProtocol(handle, guid);
    return p != nullptr ? p->opens : std::vector<OpenRecord>{};
}

// Handles come out in the order they were created, which sLocateProtocol relies on for its "first"
// match. The GUID is not read for AllHandles and may be null there; for other types it must be
// set.
std::vector<EFI_HANDLE> UefiFirmware::handlesWith(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid) const
{
    std::vector<EFI_HANDLE> found;
    for (const auto& h : handles_) {
        if (type == AllHandles) {
            found.push_back(h.get());
            continue;
        }
        for (const auto& p : h->protocols) {
            if (efiGuidEqual(p.guid, *guid)) {
                found.push_back(h.get());
                break;
            }
        }
    }
    return found;
}

// ---- Pool ----------------------------------------------------------------------

void UefiFirmware::failAllocation(uint64_t nth, bool andAfter)
{
    // The position counts from now on: with 10 allocations made, nth = 1 gives 11, so the very
    // next one fails. Zero turns the failures off. With andAfter set, those following the chosen
    // one fail too.
    failAt_ = nth == 0 ? 0 : allocations_ + nth;
    failAfter_ = andAfter;
}

// Pool and page requests share this counter, and so do the buffers that the services allocate for
// their own results. The call counts as an attempt, so it must be made once for each request.
bool UefiFirmware::allocationFails()
{
    ++allocations_;
    return failAt_ != 0 && (allocations_ == failAt_ || (failAfter_ && allocations_ > failAt_));
}

// The size is rounded up to a multiple of 8 and 8 more are added: 5 bytes become 16, and a request
// for 0 still asks for 8. The map keeps the requested size, not the rounded one.
void* UefiFirmware::poolAllocate(size_t size)
{
    if (allocationFails()) {
        return nullptr;
    }
    // Pool is 8-byte aligned on firmware; a fresh block is not cleared there
    // either, so it is filled with a pattern a reader of stale bytes notices.
    void* buffer = std::aligned_alloc(8, (size + 7) / 8 * 8 + 8);
    std::memset(buffer, 0xAF, size);
    pool_[buffer] = size;
    return buffer;
}

EFI_STATUS UefiFirmware::poolFree(void* buffer)
{
    // The lookup comes before the real free, so a second free of the same block or a foreign
    // pointer is counted and reported instead of reaching the C library.
    auto it = pool_.find(buffer);
    if (it == pool_.end()) {
        ++badFrees_;
        return EFI_INVALID_PARAMETER;
    }
    std::free(buffer);
    pool_.erase(it);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UefiFirmware::sAllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer)
{
    // The memory type is checked against the range and then dropped. A rejected call does not
    // advance the allocation counter.
    if (buffer == nullptr || type >= EfiMaxMemoryType) {
        return EFI_INVALID_PARAMETER;
    }
    *buffer = current().poolAllocate(size);
    return *buffer != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

EFI_STATUS EFIAPI UefiFirmware::sFreePool(VOID* buffer)
{
    return current().poolFree(buffer);
}

EFI_STATUS EFIAPI UefiFirmware::sAllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                                                EFI_PHYSICAL_ADDRESS* memory)
{
    UefiFirmware& fw = current();
    if (memory == nullptr || memoryType >= EfiMaxMemoryType || pages == 0) {
        return EFI_INVALID_PARAMETER;
    }
    // Requests for a given address or an upper limit are turned down before the counter moves, so
    // they do not use up a planned failure.
    if (type != AllocateAnyPages) {
        return EFI_NOT_FOUND;
    }
    if (fw.allocationFails()) {
        return EFI_OUT_OF_RESOURCES;
    }
    // The address equals the pointer, so images can use it directly. Three pages are 12288 bytes,
    // aligned to 4096.
    void* block = std::aligned_alloc(4096, pages * 4096);
    if (block == nullptr) {
        return EFI_OUT_OF_RESOURCES;
    }
    *memory = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(block);
    fw.pages_[*memory] = pages;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UefiFirmware::sFreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages)
{
    UefiFirmware& fw = current();
    auto it = fw.pages_.find(memory);
    // A block has to be given back whole: after allocating 4 pages, freeing 2 of them is counted
    // as a bad free and the block stays allocated.
    if (it == fw.pages_.end() || it->second != pages) {
        ++fw.badFrees_;
        return EFI_NOT_FOUND;
    }
    std::free(reinterpret_cast<void*>(memory));
    fw.pages_.erase(it);
    return EFI_SUCCESS;
}

VOID EFIAPI UefiFirmware::sCopyMem(VOID* to, const VOID* from, UINTN length)
{
    // UEFI allows the two ranges of CopyMem to overlap, which memcpy would not handle.
    std::memmove(to, from, length);
}

VOID EFIAPI UefiFirmware::sSetMem(VOID* buffer, UINTN size, UINT8 value)
{
    // The size comes before the value in the UEFI call, the other way round from memset.
    std::memset(buffer, value, size);
}

EFI_STATUS EFIAPI UefiFirmware::sStall(UINTN microseconds)
{
    // No time passes; the requested delay is just added up, so a test can see how long an image
    // meant to wait.
    current().stalledUs_ += microseconds;
    return EFI_SUCCESS;
}

// ---- Configuration tables ------------------------------------------------------------

EFI_STATUS EFIAPI UefiFirmware::sInstallConfigurationTable(const EFI_GUID* guid, VOID* table)
{
    if (guid == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    UefiFirmware& fw = current();
    auto& tables = fw.configurationTables_;
    auto it = std::find_if(tables.begin(), tables.end(),
                           [&](const EFI_CONFIGURATION_TABLE& t) { return efiGuidEqual(t.VendorGuid, *guid); });
    // A null table means removal. Otherwise an entry with the same GUID gets the new pointer in
    // place, and an unknown GUID is appended, so a GUID appears at most once.
    if (table == nullptr) {
        if (it == tables.end()) {
            return EFI_NOT_FOUND;
        }
        tables.erase(it);
    } else if (it != tables.end()) {
        it->VendorTable = table;
    } else {
        tables.push_back(EFI_CONFIGURATION_TABLE{*guid, table});
    }
    // The system table always shows the current list.
    fw.systemTable_.NumberOfTableEntries = tables.size();
    // Adding an entry may move the list in memory, so the pointer has to be set again after each
    // change and not just the count.
    fw.systemTable_.ConfigurationTable = tables.empty() ? nullptr : tables.data();
    return EFI_SUCCESS;
}

// ---- Events ----------------------------------------------------------------------

EFI_STATUS EFIAPI UefiFirmware::sCreateEvent(UINT32 type, EFI_TPL, EFI_EVENT_NOTIFY notify, VOID*, EFI_EVENT* event)
{
    // A wait-type event without a notify function is refused. The function itself is not stored:
    // signalling sets a flag and calls nothing.
    if (event == nullptr || ((type & kEventNotifyWait) != 0 && notify == nullptr)) {
        return EFI_INVALID_PARAMETER;
    }
    UefiFirmware& fw = current();
    fw.events_.push_back(std::make_unique<Event>());
    *event = fw.events_.back().get();
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UefiFirmware::sSignalEvent(EFI_EVENT event)
{
    for (auto& e : current().events_) {
        if (e.get() == event) {
            // This is a flag and not a counter, so two signals before a check satisfy one check.
            e->signalled = true;
            return EFI_SUCCESS;
        }
    }
    return EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI UefiFirmware::sCloseEvent(EFI_EVENT event)
{
    UefiFirmware& fw = current();
    for (auto it = fw.events_.begin(); it != fw.events_.end(); ++it) {
        // The key event is skipped, so trying to close it ends in "invalid parameter" and the
        // console's WaitForKey stays usable.
        if (it->get() == event && !(*it)->isKeyWait) {
            fw.events_.erase(it);
            return EFI_SUCCESS;
        }
    }
    return EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI UefiFirmware::sCheckEvent(EFI_EVENT event)
{
    UefiFirmware& fw = current();
    for (auto& e : fw.events_) {
        if (e.get() != event) {
            continue;
        }
        // The key event is ready as long as keys are queued and is not used up by checking. Other
        // events are reset by the check, so one signal gives one success.
        const bool ready = e->isKeyWait ? !fw.keys_.empty() : e->signalled;
        if (!e->isKeyWait) {
            e->signalled = false;
        }
        return ready ? EFI_SUCCESS : EFI_NOT_READY;
    }
    return EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI UefiFirmware::sWaitForEvent(UINTN count, EFI_EVENT* events, UINTN* index)
{
    if (count == 0 || events == nullptr || index == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    // Events are tested in order and the first ready one wins. If the second and third of three
    // are signalled, the index is 1 and the third keeps its signal for a later wait.
    for (UINTN i = 0; i < count; ++i) {
        const EFI_STATUS status = sCheckEvent(events[i]);
        if (status == EFI_SUCCESS) {
            *index = i;
            return EFI_SUCCESS;
        }
        // Something other than "not ready" means the event is unknown; the index then tells the
        // caller which one was bad.
        if (status != EFI_NOT_READY) {
            *index = i;
            return status;
        }
    }
    // Nothing here signals an event later (no timers, no typing): firmware
    // would wait for ever, which a test can only report.
    return EFI_NOT_READY;
}

// ---- Protocol services -------------------------------------------------------------

EFI_STATUS EFIAPI UefiFirmware::sInstallProtocolInterface(EFI_HANDLE* handle, const EFI_GUID* guid,
                                                           EFI_INTERFACE_TYPE type, VOID* interface)
{
    if (guid == nullptr || type != EFI_NATIVE_INTERFACE) {
        return EFI_INVALID_PARAMETER;
    }
    return current().installProtocol(handle, *guid, interface);
}

EFI_STATUS EFIAPI UefiFirmware::sUninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID* guid, VOID* interface)
{
    if (guid == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    return current().uninstallProtocol(handle, *guid, interface);
}

EFI_STATUS EFIAPI UefiFirmware::sHandleProtocol(EFI_HANDLE handle, const EFI_GUID* guid, VOID** interface)
{
    if (guid == nullptr || interface == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    UefiFirmware& fw = current();
    if (!fw.handleExists(handle)) {
        return EFI_INVALID_PARAMETER;
    }
    // Unlike sOpenProtocol this leaves no open record, so an interface obtained this way does not
    // stop an uninstall.
    const Protocol* p = fw.findProtocol(handle, *guid);
    *interface = p != nullptr ? p->interface : nullptr;
    return p != nullptr ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI UefiFirmware::sLocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid, VOID*,
                                               UINTN* bufferSize, EFI_HANDLE* buffer)
{
    if (bufferSize == nullptr || (type == ByProtocol && guid == nullptr) || type == ByRegisterNotify ||
        type > ByProtocol) {
        return type == ByRegisterNotify ? EFI_NOT_FOUND : EFI_INVALID_PARAMETER;
    }
    const std::vector<EFI_HANDLE> found = current().handlesWith(type, guid);
    if (found.empty()) {
        return EFI_NOT_FOUND;
    }
    const UINTN need = found.size() * sizeof(EFI_HANDLE);
    // The size is tested before the buffer pointer, so a caller may ask with size 0 and a null
    // buffer. With three handles of 8 bytes it learns that 24 are needed and calls again.
    if (*bufferSize < need) {
        *bufferSize = need;
        return EFI_BUFFER_TOO_SMALL;
    }
    if (buffer == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    std::memcpy(buffer, found.data(), need);
    *bufferSize = need;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UefiFirmware::sLocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid, VOID*,
                                                     UINTN* count, EFI_HANDLE** buffer)
{
    if (count == nullptr || buffer == nullptr || (type == ByProtocol && guid == nullptr) || type > ByProtocol) {
        return EFI_INVALID_PARAMETER;
    }
    *count = 0;
    *buffer = nullptr;
    UefiFirmware& fw = current();
    if (type == ByRegisterNotify) {
        return EFI_NOT_FOUND;
    }
    const std::vector<EFI_HANDLE> found = fw.handlesWith(type, guid);
    if (found.empty()) {
        return EFI_NOT_FOUND;
    }
    // The result is a pool block that the caller owns and frees with FreePool. It counts as an
    // allocation, so a planned failure can strike here.
    auto* out = static_cast<EFI_HANDLE*>(fw.poolAllocate(found.size() * sizeof(EFI_HANDLE)));
    if (out == nullptr) {
        return EFI_OUT_OF_RESOURCES;
    }
    std::memcpy(out, found.data(), found.size() * sizeof(EFI_HANDLE));
    *count = found.size();
    *buffer = out;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UefiFirmware::sLocateProtocol(const EFI_GUID* guid, VOID*, VOID** interface)
{
    if (guid == nullptr || interface == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    UefiFirmware& fw = current();
    // The loop body returns at once: the oldest handle with the protocol supplies the interface,
    // and an empty list falls through to "not found".
    for (EFI_HANDLE h : fw.handlesWith(ByProtocol, guid)) {
        *interface = fw.findProtocol(h, *guid)->interface;
        return EFI_SUCCESS;
    }
    *interface = nullptr;
    return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI UefiFirmware::sOpenProtocol(EFI_HANDLE handle, const EFI_GUID* guid, VOID** interface,
                                               EFI_HANDLE agent, EFI_HANDLE controller, UINT32 attributes)
{
    UefiFirmware& fw = current();
    // A pure test hands out no interface, so that is the one case where the pointer may be null.
    if (guid == nullptr || (interface == nullptr && attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL)) {
        return EFI_INVALID_PARAMETER;
    }
    if (!fw.handleExists(handle)) {
        return EFI_INVALID_PARAMETER;
    }
    const bool byDriver = (attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE)) != 0;
    const bool needsAgent = byDriver || attributes == EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER;
    // The value must be one of these exactly. By-driver (0x10) and exclusive (0x20) may be joined
    // as 0x30, while another mix such as 0x03 is refused.
    switch (attributes) {
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
    case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
    case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
        break;
    default:
        return EFI_INVALID_PARAMETER;
    }
    // Opens by a driver, exclusively or for a child are recorded as a relation between handles, so
    // both agent and controller must exist. For the other kinds they may be null.
    if (needsAgent && (!fw.handleExists(agent) || !fw.handleExists(controller))) {
        return EFI_INVALID_PARAMETER;
    }
    Protocol* p = fw.findProtocol(handle, *guid);
    if (p == nullptr) {
        if (interface != nullptr) {
            *interface = nullptr;
        }
        return EFI_UNSUPPORTED;
    }
    if (attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
        return EFI_SUCCESS;
    }
    // Conflicts are settled before anything is recorded, so a refused open leaves the list as it
    // was.
    for (const OpenRecord& open : p->opens) {
        const bool heldExclusively = (open.attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) != 0;
        const bool heldByDriver = (open.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0;
        if (byDriver && heldByDriver) {
            *interface = open.agent == agent ? p->interface : nullptr;
            // The same agent is told that it has already started and still gets the interface;
            // another agent is refused and gets null.
            return open.agent == agent ? EFI_ALREADY_STARTED : EFI_ACCESS_DENIED;
        }
        if (heldExclusively && open.agent != agent) {
            return EFI_ACCESS_DENIED;
        }
    }
    for (OpenRecord& open : p->opens) {
        // Agent, controller and attributes must all be equal for an open to share a record.
        // Opening twice in the same way gives one record with count 2; a different attribute gives
        // a second record.
        if (open.agent == agent && open.controller == controller && open.attributes == attributes) {
            ++open.count;
            *interface = p->interface;
            return EFI_SUCCESS;
        }
    }
    p->opens.push_back(OpenRecord{agent, controller, attributes, 1});
    *interface = p->interface;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UefiFirmware::sCloseProtocol(EFI_HANDLE handle, const EFI_GUID* guid, EFI_HANDLE agent,
                                                EFI_HANDLE controller)
{
    UefiFirmware& fw = current();
    if (guid == nullptr || !fw.handleExists(handle)) {
        return EFI_INVALID_PARAMETER;
    }
    Protocol* p = fw.findProtocol(handle, *guid);
    if (p == nullptr) {
        return EFI_NOT_FOUND;
    }
    const size_t before = p->opens.size();
    // One close removes all records of this agent and controller, whatever their attributes or
    // counts: a record with count 3 is gone after a single call.
    std::erase_if(p->opens,
                  [&](const OpenRecord& open) { return open.agent == agent && open.controller == controller; });
    return p->opens.size() != before ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI UefiFirmware::sOpenProtocolInformation(EFI_HANDLE handle, const EFI_GUID* guid,
                                                          EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** entries,
                                                          UINTN* count)
{
    UefiFirmware& fw = current();
    if (guid == nullptr || entries == nullptr || count == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    const Protocol* p = fw.findProtocol(handle, *guid);
    if (p == nullptr) {
        return EFI_NOT_FOUND;
    }
    // A protocol that nobody holds open gives count 0 together with a real pool block, so the
    // caller can free the result in either case.
    const size_t n = p->opens.size();
    auto* out = static_cast<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY*>(
        fw.poolAllocate(n * sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY)));
    if (out == nullptr) {
        return EFI_OUT_OF_RESOURCES;
    }
    for (size_t i = 0; i < n; ++i) {
        out[i] = EFI_OPEN_PROTOCOL_INFORMATION_ENTRY{p->opens[i].agent, p->opens[i].controller,
                                                     p->opens[i].attributes, p->opens[i].count};
    }
    *entries = out;
    *count = n;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UefiFirmware::sProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID*** guids, UINTN* count)
{
    UefiFirmware& fw = current();
    Handle* h = fw.findHandle(handle);
    if (h == nullptr || guids == nullptr || count == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    auto** out = static_cast<EFI_GUID**>(fw.poolAllocate(h->protocols.size() * sizeof(EFI_GUID*)));
    if (out == nullptr) {
        return EFI_OUT_OF_RESOURCES;
    }
    for (size_t i = 0; i < h->protocols.size(); ++i) {
        // The array is the caller's to free, but its entries point at the GUIDs inside the handle
        // itself. They should be used before protocols are added to or removed from that handle.
        out[i] = &h->protocols[i].guid;
    }
    *guids = out;
    *count = h->protocols.size();
    return EFI_SUCCESS;
}

// ---- Variables -----------------------------------------------------------------------

std::string UefiFirmware::variableKey(const CHAR16* name, const EFI_GUID& guid)
{
    // The 16 raw GUID bytes come first, then the name as 16-bit units without its terminator, so a
    // two-letter name gives a 20-byte key. The fixed-length front keeps GUID and name from running
    // into each other. Names that differ in case are different variables.
    std::string key(reinterpret_cast<const char*>(&guid), sizeof(guid));
    key.append(reinterpret_cast<const char*>(name), wideLength(name) * sizeof(CHAR16));
    return key;
}

void UefiFirmware::setVariable(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes,
                               const std::vector<uint8_t>& data)
{
    // Stores the value directly for a test, replacing an older one. Empty data or zero attributes
    // are stored here, whereas the same values passed to sSetVariable delete the variable.
    variables_[variableKey(name.c_str(), guid)] = Variable{attributes, data};
}

EFI_STATUS EFIAPI UefiFirmware::sGetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes,
                                              UINTN* size, VOID* data)
{
    if (name == nullptr || guid == nullptr || size == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    UefiFirmware& fw = current();
    auto it = fw.variables_.find(variableKey(name, *guid));
    if (it == fw.variables_.end()) {
        return EFI_NOT_FOUND;
    }
    const UINTN need = it->second.data.size();
    // The size test comes before the test of the data pointer, so a caller can ask for the length
    // with size 0 and no buffer. The attributes are not written in that case.
    if (*size < need) {
        *size = need;
        return EFI_BUFFER_TOO_SMALL;
    }
    if (data == nullptr && need != 0) {
        return EFI_INVALID_PARAMETER;
    }
    // An empty variable can be read with a null buffer, so the copy is left out for it.
    if (need != 0) {
        std::memcpy(data, it->second.data.data(), need);
    }
    *size = need;
    if (attributes != nullptr) {
        *attributes = it->second.attributes;
    }
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UefiFirmware::sSetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes,
                                              UINTN size, const VOID* data)
{
    if (name == nullptr || guid == nullptr || name[0] == 0 || (size != 0 && data == nullptr)) {
        return EFI_INVALID_PARAMETER;
    }
    UefiFirmware& fw = current();
    const std::string key = variableKey(name, *guid);
    // Size 0 or attributes 0 means delete; deleting a variable that does not exist reports "not
    // found".
    if (size == 0 || attributes == 0) {
        return fw.variables_.erase(key) != 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    fw.variables_[key] = Variable{attributes, std::vector<uint8_t>(bytes, bytes + size)};
    return EFI_SUCCESS;
}

// ---- Console -----------------------------------------------------------------------------

void UefiFirmware::typeKeys(const std::string& characters)
{
    for (char c : characters) {
        // Going through unsigned char keeps bytes above 0x7F from being sign-extended: 0xE9
        // becomes 0x00E9 and not 0xFFE9. Characters are passed on as they are, so a line feed does
        // not become a carriage return.
        typeKey(0, static_cast<CHAR16>(static_cast<unsigned char>(c)));
    }
}

void UefiFirmware::typeKey(UINT16 scanCode, CHAR16 character)
{
    keys_.push_back(EFI_INPUT_KEY{scanCode, character});
}

// Sets what sQueryMode reports and what sSetCursorPosition accepts. Text already recorded and the
// cursor position are left alone.
void UefiFirmware::setConsoleSize(UINTN columns, UINTN rows)
{
    columns_ = columns;
    rows_ = rows;
}

// Without uninstall the table pointers become null but the protocol can still be found through its
// handle. With it, the protocol is taken out of the database as well.
void UefiFirmware::removeConsoleOutput(bool uninstall)
{
    systemTable_.ConOut = nullptr;
    systemTable_.StdErr = nullptr;
    if (uninstall) {
        // This needs the handle from the table, so it has to run before the fields are cleared.
        uninstallProtocol(systemTable_.ConsoleOutHandle, kEfiSimpleTextOutProtocolGuid, &conOut_);
        systemTable_.ConsoleOutHandle = nullptr;
        systemTable_.StandardErrorHandle = nullptr;
    }
}

void UefiFirmware::writeText(const CHAR16* text)
{
    std::string utf8;
    for (; *text != 0; ++text) {
        // Units below 0x80 take one byte, those below 0x800 two, the rest three: 0x00E9 becomes C3
        // A9 and 0x2500 becomes E2 94 80.
        const char32_t c = *text;
        if (c < 0x80) {
            utf8 += static_cast<char>(c);
        } else if (c < 0x800) {
            utf8 += static_cast<char>(0xC0 | (c >> 6));
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            utf8 += static_cast<char>(0xE0 | (c >> 12));
            utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    const auto attribute = static_cast<UINT8>(outputMode_.Attribute);
    // Text with an unchanged attribute joins the last run, so the transcript does not depend on
    // how an image splits its output into calls. Empty text does not start a new run.
    if (!runs_.empty() && runs_.back().attribute == attribute) {
        runs_.back().text += utf8;
    } else if (!utf8.empty()) {
        runs_.push_back(ConsoleRun{attribute, utf8});
    }
}

std::string UefiFirmware::consoleText() const
{
    std::string text;
    for (const auto& run : runs_) {
        text += run.text;
    }
    return text;
}

std::string UefiFirmware::transcript() const
{
    std::string text;
    for (const auto& run : runs_) {
        std::string part;
        for (size_t i = 0; i < run.text.size(); ++i) {
            // A carriage return is dropped when a line feed follows it in the same run. A lone one
            // stays, and so does one that ends a run.
            if (run.text[i] == '\r' && i + 1 < run.text.size() && run.text[i + 1] == '\n') {
                continue;
            }
            part += run.text[i];
        }
        if (run.attribute == 7) {
            text += part;
        } else {
            char tag[8];
            // Two hex digits are enough, since sSetAttribute refuses values above 0x7F. Text in
            // attribute 12 is enclosed by an opening and a closing tag named 0C.
            std::snprintf(tag, sizeof(tag), "%02X", run.attribute);
            text += "<" + std::string(tag) + ">" + part + "</" + tag + ">";
        }
    }
    return text;
}

EFI_STATUS EFIAPI UefiFirmware::sInputReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL*, BOOLEAN)
{
    // Scripted keys stand for keys typed after the reset: they stay.
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UefiFirmware::sReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL*, EFI_INPUT_KEY* key)
{
    UefiFirmware& fw = current();
    if (key == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    // The key event looks at this same queue, so reading the last key also makes that event "not
    // ready".
    if (fw.keys_.empty()) {
        return EFI_NOT_READY;
    }
    *key = fw.keys_.front();
    fw.keys_.pop_front();
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UefiFirmware::sOutputReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, BOOLEAN)
{
    // Later text is plain again, while the runs recorded so far are kept.
    current().outputMode_.Attribute = 7;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UefiFirmware::sOutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, const CHAR16* text)
{
    if (text == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    current().writeText(text);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UefiFirmware::sTestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, const CHAR16*)
{
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UefiFirmware::sQueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN mode, UINTN* columns, UINTN* rows)
{
    UefiFirmware& fw = current();
    if (columns == nullptr || rows == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    if (mode != 0) {
        return EFI_UNSUPPORTED;
    }
    *columns = fw.columns_;
    *rows = fw.rows_;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UefiFirmware::sSetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN mode)
{
    return mode == 0 ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI UefiFirmware::sSetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN attribute)
{
    // This range is three background bits above four foreground bits. Text written from now on
    // starts a new run if the value differs from that of the last one.
    if (attribute > 0x7F) {
        return EFI_UNSUPPORTED;
    }
    current().outputMode_.Attribute = static_cast<INT32>(attribute);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UefiFirmware::sClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*)
{
    // Moves the cursor home but keeps the recorded runs, so a test still sees what was written
    // before the screen was cleared.
    UefiFirmware& fw = current();
    fw.outputMode_.CursorColumn = 0;
    fw.outputMode_.CursorRow = 0;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UefiFirmware::sSetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN column, UINTN row)
{
    UefiFirmware& fw = current();
    // Positions count from zero: on a console of 80 columns, 79 is the last one accepted.
    if (column >= fw.columns_ || row >= fw.rows_) {
        return EFI_UNSUPPORTED;
    }
    fw.outputMode_.CursorColumn = static_cast<INT32>(column);
    fw.outputMode_.CursorRow = static_cast<INT32>(row);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UefiFirmware::sEnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, BOOLEAN visible)
{
    current().outputMode_.CursorVisible = visible;
    return EFI_SUCCESS;
}

// ---- Running an image ---------------------------------------------------------------------

EFI_STATUS UefiFirmware::runImage(EFI_IMAGE_ENTRY_POINT entry, const std::vector<std::string>& args, ShellKind shell)
{
    std::vector<std::u16string> wide;
    for (const auto& arg : args) {
        std::u16string w;
        for (char c : arg) {
            w += static_cast<char16_t>(static_cast<unsigned char>(c));
        }
        wide.push_back(w);
    }
    std::vector<CHAR16*> argv;
    // The pointers are collected in a second pass, once the list of strings is complete. Taken
    // while it was still growing, they could be left dangling when the strings move.
    for (auto& w : wide) {
        argv.push_back(w.data());
    }
    // The list ends with a null pointer that the argument count does not include: two arguments
    // give three entries and a count of 2.
    argv.push_back(nullptr);

    // Both shell structures live on this stack frame and point into the strings above, so they are
    // valid while the entry point runs and must be uninstalled before this method returns.
    EFI_SHELL_PARAMETERS_PROTOCOL parameters{argv.data(), args.size(), nullptr, nullptr, nullptr};
    EFI_SHELL_INTERFACE interface{nullptr, nullptr, argv.data(), args.size()};
    // With neither shell kind chosen, the marker protocol is installed, because a handle cannot
    // exist without a protocol on it.
    const EFI_GUID* guid = &kImageMarkerGuid;
    void* installed = this;
    if (shell == ShellKind::Parameters) {
        guid = &kEfiShellParametersProtocolGuid;
        installed = &parameters;
    } else if (shell == ShellKind::Efi11Interface) {
        guid = &kEfiShellInterfaceGuid;
        installed = &interface;
    }
    EFI_HANDLE image = nullptr;
    installProtocol(&image, *guid, installed);
    // The handle is known only after the install. The database holds a pointer to this structure,
    // so the image sees the value filled in here.
    interface.ImageHandle = image;

    const EFI_STATUS status = entry(image, &systemTable_);

    // The image is gone: whatever it left open on its own handle goes with it.
    opensLeftByLastImage_ = 0;
    // The lookup is repeated because the image may have removed the protocol itself. The number of
    // open records is kept for the test to check.
    if (Protocol* p = findProtocol(image, *guid)) {
        opensLeftByLastImage_ = p->opens.size();
        // The records must go first: uninstallProtocol refuses an interface that is still open,
        // and the database would then keep a pointer to a local variable.
        p->opens.clear();
    }
    // If the image put nothing else on its handle, this also removes the handle.
    uninstallProtocol(image, *guid, installed);
    return status;
}

}  // namespace efisim
