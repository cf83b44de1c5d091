// The boot and runtime services the firmware tables carry besides the ones
// UefiFirmware.cpp implements: installing several interfaces at once and the
// time of day.
#include <ctime>

#include "UefiFirmware.h"

namespace efisim {

namespace {

struct Pair {
    const EFI_GUID* guid;
    void* interface;
};

// The (GUID, interface) pairs up to the null GUID; false when the list does
// not end within a sane count.
bool readPairs(__builtin_ms_va_list& args, std::vector<Pair>& pairs)
{
    // Ends at the null GUID and never reads an interface after it. At most 64 GUIDs are read, so
    // 63 pairs plus the terminator is the longest list accepted.
    for (int i = 0; i < 64; ++i) {
        auto* guid = __builtin_va_arg(args, const EFI_GUID*);
        if (guid == nullptr) {
            return true;
        }
        pairs.push_back(Pair{guid, __builtin_va_arg(args, void*)});
    }
    return false;
}

EFI_STATUS EFIAPI installMultiple(EFI_HANDLE* handle, ...)
{
    if (handle == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    std::vector<Pair> pairs;
    __builtin_ms_va_list args;
    // EFIAPI functions take their variable arguments in the Microsoft x64 convention, so the ms_
    // forms are needed even where the host compiler's own va_list has another layout.
    __builtin_ms_va_start(args, handle);
    const bool ended = readPairs(args, pairs);
    __builtin_ms_va_end(args);
    if (!ended) {
        return EFI_INVALID_PARAMETER;
    }
    UefiFirmware& fw = UefiFirmware::current();
    const bool newHandle = *handle == nullptr;
    // Work goes through a copy so the caller's handle is untouched on failure. When it starts
    // null, the first install puts the new handle here and the later pairs join it.
    EFI_HANDLE target = *handle;
    for (size_t i = 0; i < pairs.size(); ++i) {
        const EFI_STATUS status = fw.installProtocol(&target, *pairs[i].guid, pairs[i].interface);
        if (status != EFI_SUCCESS) {
            // All or nothing: what went on before the failure comes off again.
            for (size_t j = i; j-- > 0;) {
                fw.uninstallProtocol(target, *pairs[j].guid, pairs[j].interface);
            }
            return status;
        }
    }
    if (newHandle) {
        *handle = target;
    }
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI uninstallMultiple(EFI_HANDLE handle, ...)
{
    std::vector<Pair> pairs;
    __builtin_ms_va_list args;
    __builtin_ms_va_start(args, handle);
    const bool ended = readPairs(args, pairs);
    __builtin_ms_va_end(args);
    if (!ended) {
        return EFI_INVALID_PARAMETER;
    }
    UefiFirmware& fw = UefiFirmware::current();
    // Any failure is reported as EFI_INVALID_PARAMETER, whatever status the single uninstall gave.
    // The pairs already removed are put back last first: a failure at i = 2 reinstalls 1, then 0.
    for (size_t i = 0; i < pairs.size(); ++i) {
        if (fw.uninstallProtocol(handle, *pairs[i].guid, pairs[i].interface) != EFI_SUCCESS) {
            for (size_t j = i; j-- > 0;) {
                EFI_HANDLE again = handle;
                fw.installProtocol(&again, *pairs[j].guid, pairs[j].interface);
            }
            return EFI_INVALID_PARAMETER;
        }
    }
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI getTime(EfiTime* time, VOID* capabilities)
{
    if (time == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    (void)capabilities;
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    // tm counts years from 1900 and months from 0, hence the offsets below: tm_year 124 and tm_mon
    // 0 become January 2024.
    gmtime_r(&now, &utc);
    *time = EfiTime{static_cast<UINT16>(utc.tm_year + 1900), static_cast<UINT8>(utc.tm_mon + 1),
                    static_cast<UINT8>(utc.tm_mday), static_cast<UINT8>(utc.tm_hour),
                    static_cast<UINT8>(utc.tm_min), static_cast<UINT8>(utc.tm_sec), 0, 0, 0x7FF, 0, 0};
    return EFI_SUCCESS;
}

}  // namespace

void installMoreServices(EFI_BOOT_SERVICES& boot, EFI_RUNTIME_SERVICES& runtime)
{
    boot.InstallMultipleProtocolInterfaces = reinterpret_cast<EFI_FN>(&installMultiple);
    boot.UninstallMultipleProtocolInterfaces = reinterpret_cast<EFI_FN>(&uninstallMultiple);
    // The static_cast makes the compiler check getTime against EfiGetTime before the
    // reinterpret_cast drops the signature.
    runtime.GetTime = reinterpret_cast<EFI_FN>(static_cast<EfiGetTime>(&getTime));
}

// ---- Memory-mapped devices ------------------------------------------------------------

size_t UefiFirmware::addMmioRange(MmioRange range)
{
    // Keys only count up, so a removed range's key is not handed out again, and lookups, which
    // walk the map in key order, try the oldest range first.
    const size_t key = nextMmioKey_++;
    mmio_.emplace(key, std::move(range));
    return key;
}

void UefiFirmware::removeMmioRange(size_t key) { mmio_.erase(key); }

namespace {

template <typename Range>
bool holds(const Range& range, uint64_t address, unsigned bytes)
{
    // Compares offsets instead of computing end addresses, which could wrap near the top of the
    // address space. With base 0x1000 and size 0x10, 4 bytes at 0x100C fit (0x10 - 0xC = 4) but 8
    // do not.
    return address >= range.base && address - range.base < range.size && range.size - (address - range.base) >= bytes;
}

}  // namespace

// An unclaimed read still fills *value with ones of the access width, 0xFFFF for 2 bytes. Eight
// bytes are handled apart because shifting a 64-bit value by 64 is undefined.
bool UefiFirmware::mmioRead(uint64_t address, unsigned bytes, uint64_t* value) const
{
    for (const auto& [key, range] : mmio_) {
        if (holds(range, address, bytes) && range.read) {
            *value = range.read(address - range.base, bytes);
            return true;
        }
    }
    *value = bytes >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * bytes)) - 1;
    return false;
}

bool UefiFirmware::mmioWrite(uint64_t address, unsigned bytes, uint64_t value)
{
    for (auto& [key, range] : mmio_) {
        // A range without a write callback is passed over, so a later overlapping range can still
        // take the access.
        if (holds(range, address, bytes) && range.write) {
            range.write(address - range.base, bytes, value);
            return true;
        }
    }
    return false;
}

}  // namespace efisim
