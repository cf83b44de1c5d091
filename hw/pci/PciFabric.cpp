/*
 * Keeps the tree of buses and functions and finds the one function that answers a request.
 * Configuration accesses go through route, which follows the bridges' bus numbers; memory accesses
 * go through decoder, which follows BARs and bridge windows and remembers its answers. Those
 * answers hold only while the decode epoch shared by the functions stands still, so a change to
 * topology or decoding has to go through decodingChanged.
 */
#include "hw/pci/PciFabric.h"

#include <algorithm>
#include <stdexcept>

namespace hbxhw::pci {

// The root bus has no bridge, so functions on it have no upstream bridge or link. A bridge's
// secondary bus gets its fabric pointer only when the bridge is added.
PciFabric::PciFabric(uint8_t rootBusNumber)
    : rootBusNumber_(rootBusNumber), root_(std::make_unique<PciBusNode>(this, nullptr)) {}

PciFabric::~PciFabric() = default;

PciFunction& PciFabric::add(PciBusNode& bus, unsigned device, unsigned function, std::shared_ptr<PciFunction> fn) {
    if (device > 31 || function > 7 || !fn) throw std::invalid_argument("PciFabric: bad device/function");
    if (bus.belowPort() && device != 0) throw std::invalid_argument("PciFabric: only device 0 below a port");
    for (const auto& f : bus.functions_)
        if (f->device_ == device && f->function_ == function) throw std::invalid_argument("PciFabric: slot taken");
    // The checks above come first, so a throw leaves the tree untouched. From here on, remembered
    // decoder answers, misses included, are stale.
    PciFunction::decodingChanged();
    fn->bus_ = &bus;
    fn->device_ = device;
    fn->function_ = function;
    if (fn->secondary_) fn->secondary_->fabric_ = this;
    bus.functions_.push_back(fn);
    // Several functions in one device: the header type's multi-function bit of function 0.
    unsigned count = 0;
    // The count includes the function just placed, so function 0 gets the bit even when it is
    // added last.
    for (const auto& f : bus.functions_) count += f->device_ == device;
    if (count > 1)
        for (const auto& f : bus.functions_)
            if (f->device_ == device && f->function_ == 0) f->space_[0x0E] |= 0x80;
    // A function below a port brings its link up at the best rate both ends support.
    if (LinkState* l = fn->upstreamLink(); l && device == 0 && function == 0) {
        PciFunction* port = fn->upstreamBridge();
        l->speed = std::min(fn->spec_.pcie.maxLinkSpeed, port->spec_.pcie.maxLinkSpeed);
        l->width = std::min(fn->spec_.pcie.maxLinkWidth, port->spec_.pcie.maxLinkWidth);
        l->stalled = false;
        // A negative time means that no training is running.
        l->trainingUntil = -1;
    }
    return *fn;
}

PciFunction& PciFabric::add(PciBusNode& bus, unsigned device, unsigned function, FunctionSpec spec) {
    return add(bus, device, function, std::make_shared<PciFunction>(std::move(spec)));
}

PciFunction* PciFabric::routeBelow(const PciBusNode& node, uint8_t bus, unsigned device, unsigned function) const {
    for (const auto& f : node.functions_) {
        if (!f->isBridge() || !f->present()) continue;
        uint8_t secondary = f->secondaryBus(), subordinate = f->subordinateBus();
        // Secondary bus 0 marks a bridge software has not numbered yet. With a bridge covering
        // buses 1 to 3, a request for bus 3 passes it and is matched again against the bridges on
        // bus 1.
        if (secondary == 0 || bus < secondary || bus > subordinate) continue;
        if (bus == secondary) return f->secondary_->find(device, function);
        return routeBelow(*f->secondary_, bus, device, function);
    }
    return nullptr;
}

PciFunction* PciFabric::route(uint8_t bus, unsigned device, unsigned function) const {
    if (device > 31 || function > 7) return nullptr;
    if (bus == rootBusNumber_) return root_->find(device, function);
    return routeBelow(*root_, bus, device, function);
}

uint32_t PciFabric::configRead(uint8_t bus, unsigned device, unsigned function, uint32_t offset,
                               unsigned bytes) const {
    PciFunction* f = route(bus, device, function);
    // One byte gives 0xFF, two give 0xFFFF; four is a separate case because shifting a 32-bit
    // value by 32 is undefined.
    uint32_t ones = bytes >= 4 ? 0xFFFFFFFFu : (1u << (8 * bytes)) - 1;
    if (!f || offset + bytes > PciFunction::kConfigBytes) return ones;
    if (bytes == 1) return f->read8(offset);
    if (bytes == 2) return f->read16(offset);
    return f->read32(offset);
}

void PciFabric::configWrite(uint8_t bus, unsigned device, unsigned function, uint32_t offset, unsigned bytes,
                            uint32_t value) {
    PciFunction* f = route(bus, device, function);
    if (!f || offset + bytes > PciFunction::kConfigBytes) return;
    if (bytes == 1) f->write8(offset, static_cast<uint8_t>(value));
    else if (bytes == 2) f->write16(offset, static_cast<uint16_t>(value));
    else f->write32(offset, value);
}

PciFunction* PciFabric::decodeBelow(const PciBusNode& node, uint64_t address) const {
    for (const auto& f : node.functions_) {
        // A bridge's own BARs are tried before its windows.
        if (f->decodes(address)) return f.get();
        if (f->isBridge() && f->memoryDecodeEnabled() && f->windowContains(address)) {
            if (PciFunction* hit = decodeBelow(*f->secondary_, address)) return hit;
            return nullptr;  // the bridge claimed it; nothing below answers
        }
    }
    return nullptr;
}

PciFunction* PciFabric::decoder(uint64_t address) const {
    // A driver rings the same few registers again and again: the walk's answer for an exact
    // address is kept until anything that could change it changes.
    const uint64_t epoch = PciFunction::decodeEpoch();
    // One changed epoch empties the whole table, since the entry does not record which function it
    // depended on.
    if (epoch != decodeEpoch_) {
        decodeCache_.fill(DecodeHit{});
        decodeEpoch_ = epoch;
    }
    // Devices' BARs start on large boundaries, so the low bits alone would put the same
    // register of every device in one slot: the address is mixed first.
    DecodeHit& hit = decodeCache_[((address >> 2) * 0x9E3779B97F4A7C15ull >> 58) % decodeCache_.size()];
    // The full address is compared, so a collision only replaces an entry. A null function is a
    // remembered miss.
    if (hit.valid && hit.address == address) return hit.function;
    PciFunction* f = decodeBelow(*root_, address);
    hit = DecodeHit{true, address, f};
    return f;
}

uint64_t PciFabric::mmioRead(uint64_t address, unsigned bytes) {
    if (PciFunction* f = decoder(address)) return f->mmioRead(address, bytes);
    ++unsupported_;
    return bytes >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * bytes)) - 1;
}

bool PciFabric::mmioWrite(uint64_t address, unsigned bytes, uint64_t value) {
    if (PciFunction* f = decoder(address)) {
        f->mmioWrite(address, bytes, value);
        return true;
    }
    ++unsupported_;
    return false;
}

// A parent is visited before what lies below it, whether or not it is present or has bus numbers.
// The walk iterates the live lists, so the callback must not add functions.
void PciFabric::forEach(const std::function<void(PciFunction&)>& fn) const {
    std::function<void(const PciBusNode&)> walk = [&](const PciBusNode& node) {
        for (const auto& f : node.functions_) {
            fn(*f);
            if (f->secondary_) walk(*f->secondary_);
        }
    };
    walk(*root_);
}

}  // namespace hbxhw::pci
