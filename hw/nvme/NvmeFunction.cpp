/*
 * Connects an NVMe controller model to a PCI function: BAR accesses go down to the controller, and
 * the vectors it raises come back through raiseInterrupt. Resets and interrupt mode are noticed by
 * comparing remembered values, on configuration writes and, for resets, also before each BAR
 * access that is forwarded.
 */
#include "hw/nvme/NvmeFunction.h"

#include <stdexcept>

namespace hbxhw::nvme {

NvmeFunction::NvmeFunction(hbxhw::pci::FunctionSpec spec, NvmeConfig config)
    : PciFunction(std::move(spec)), controller_(std::make_unique<NvmeController>(std::move(config))) {
    if (this->spec().bars.empty() || this->spec().bars[0].size < NvmeController::kBar0Size) {
        throw std::invalid_argument("NvmeFunction: BAR0 must hold the controller's registers");
    }
    setBarHandler(this);
    controller_->setInterruptMode(mode_, vectors_);
    controller_->setInterruptSink([this](unsigned vector) { raiseInterrupt(vector); });
}

NvmeFunction::~NvmeFunction() {
    setBarHandler(nullptr);
    controller_->setInterruptSink({});
}

void NvmeFunction::configWritten(uint32_t) {
    followResets();
    followInterruptMode();
}

void NvmeFunction::followResets() {
    // Several resets since the last look lead to a single controllerReset.
    if (resets() == resetsSeen_) return;
    resetsSeen_ = resets();
    controller_->controllerReset();
    followInterruptMode();
}

void NvmeFunction::followInterruptMode() {
    InterruptMode mode = InterruptMode::Intx;
    unsigned vectors = 1;
    if (msixEnabled()) {
        mode = InterruptMode::MsiX;
        vectors = spec().msix.tableSize;
    } else if (msiEnabled()) {
        mode = InterruptMode::Msi;
        // The multiple message enable field is a power of two: control 0x0035 gives field 3, so 8
        // vectors.
        vectors = 1u << ((read16(kMsiCapability + 2) >> 4) & 7);
    }
    if (mode == mode_ && vectors == vectors_) return;
    mode_ = mode;
    vectors_ = vectors;
    controller_->setInterruptMode(mode, vectors);
}

uint64_t NvmeFunction::barRead(unsigned bar, uint64_t offset, unsigned bytes) {
    if (bar != 0 || offset + bytes > NvmeController::kBar0Size) {
        return bytes >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * bytes)) - 1;
    }
    // A function level reset returns from writeDword before configWritten runs, so it is caught
    // here.
    followResets();
    return controller_->mmioRead(offset, bytes);
}

void NvmeFunction::barWrite(unsigned bar, uint64_t offset, unsigned bytes, uint64_t value) {
    if (bar != 0 || offset + bytes > NvmeController::kBar0Size) return;
    followResets();
    controller_->mmioWrite(offset, bytes, value);
}

}  // namespace hbxhw::nvme
