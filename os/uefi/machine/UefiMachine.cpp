#include "UefiMachine.h"

#include <limits>
#include <stdexcept>

namespace efisim {

uint32_t ModelConfig::configRead(uint32_t offset, unsigned bytes)
{
    uint32_t value = 0;
    function_.read(offset, &value, bytes);
    return value;
}

void ModelConfig::configWrite(uint32_t offset, unsigned bytes, uint32_t value)
{
    if (bytes == 4) {
        function_.write32(offset, value);
    } else if (bytes == 2) {
        function_.write16(offset, static_cast<uint16_t>(value));
    } else {
        function_.write8(offset, static_cast<uint8_t>(value));
    }
}

MachinePci::MachinePci(UefiFirmware& firmware, hbxhw::jox::JoxController& jox)
    : firmware_(firmware), jox_(jox), config_(jox.function())
{
    const auto& settings = jox_.config();
    controller_ = std::make_unique<PciFunction>(firmware_, 0, static_cast<uint8_t>(settings.slot), 0,
                                                config_, 4096);
    // The platform firmware placed the BARs; the window answers at BAR0.
    jox_.function().write32(0x10, static_cast<uint32_t>(settings.bar0Address) | 0x4);
    jox_.function().write32(0x14, static_cast<uint32_t>(settings.bar0Address >> 32));
    UefiFirmware::MmioRange window;
    window.base = settings.bar0Address;
    window.size = settings.bar0Size;
    window.read = [this](uint64_t offset, unsigned bytes) { return jox_.barRead(0, offset, bytes); };
    window.write = [this](uint64_t offset, unsigned bytes, uint64_t value) { jox_.barWrite(0, offset, bytes, value); };
    windowKey_ = firmware_.addMmioRange(std::move(window));
}

MachinePci::~MachinePci() { firmware_.removeMmioRange(windowKey_); }

uint32_t MachinePci::windowRead(unsigned bus, unsigned device, unsigned function, uint32_t offset, unsigned bytes)
{
    const uint64_t at = ((uint64_t{bus} * 32 + device) * 8 + function) * 4096 + offset;
    return static_cast<uint32_t>(jox_.barRead(0, at, bytes));
}

void MachinePci::windowWrite(unsigned bus, unsigned device, unsigned function, uint32_t offset, unsigned bytes,
                             uint32_t value)
{
    const uint64_t at = ((uint64_t{bus} * 32 + device) * 8 + function) * 4096 + offset;
    jox_.barWrite(0, at, bytes, value);
}

unsigned MachinePci::numberBelow(unsigned bus, unsigned next, unsigned depth)
{
    // The first domain's window reaches buses 1 to 127.
    constexpr unsigned kLastBus = 127;
    if (depth > 16) {
        return next;
    }
    for (unsigned device = 0; device < 32; ++device) {
        for (unsigned function = 0; function < 8; ++function) {
            if (windowRead(bus, device, function, 0, 2) == 0xFFFF) {
                if (function == 0) {
                    break;
                }
                continue;
            }
            const uint32_t header = windowRead(bus, device, function, 0x0E, 1);
            if ((header & 0x7F) == 1 && next <= kLastBus) {
                const unsigned secondary = next++;
                const uint32_t numbers = windowRead(bus, device, function, 0x18, 4) & 0xFF000000u;
                windowWrite(bus, device, function, 0x18, 4, numbers | bus | secondary << 8 | 0xFFu << 16);
                next = numberBelow(secondary, next, depth + 1);
                windowWrite(bus, device, function, 0x18, 4, numbers | bus | secondary << 8 | (next - 1) << 16);
            }
            if (function == 0 && (header & 0x80) == 0) {
                break;  // a single-function device
            }
        }
    }
    return next;
}

unsigned MachinePci::assignBuses() { return numberBelow(0, 1, 0) - 1; }

bool SectorMedium::read(uint64_t lba, uint64_t count, uint8_t* out)
{
    for (uint64_t done = 0; done < count;) {
        const uint32_t step = static_cast<uint32_t>(std::min<uint64_t>(count - done, 256));
        if (!device_.read(lba + done, step, out + done * blockSize())) {
            return false;
        }
        done += step;
    }
    return true;
}

bool SectorMedium::write(uint64_t lba, uint64_t count, const uint8_t* in)
{
    for (uint64_t done = 0; done < count;) {
        const uint32_t step = static_cast<uint32_t>(std::min<uint64_t>(count - done, 256));
        if (!device_.write(lba + done, step, in + done * blockSize())) {
            return false;
        }
        done += step;
    }
    return true;
}

}  // namespace efisim
