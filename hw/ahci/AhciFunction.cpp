/*
 * Connects an AHCI controller model to its PCI function in both directions. Host accesses to BAR5
 * go down to the controller's registers, while its memory accesses and interrupts come back
 * through callbacks that capture this object. Configuration writes and accepted register accesses
 * first pass on any new reset or change in message count, so the controller never handles an
 * access with stale settings.
 */
#include "hw/ahci/AhciFunction.h"

#include <stdexcept>

#include "hw/jox/JoxTopology.h"

namespace hbxhw::ahci {

AhciFunction::AhciFunction(hbxhw::pci::FunctionSpec spec, AhciConfig config)
    : PciFunction(std::move(spec)), hba_(std::make_unique<AhciHba>(std::move(config))) {
    // The parameter has been moved from by now, so the check reads the base class's copy.
    if (this->spec().bars.size() <= kAbarIndex || this->spec().bars[kAbarIndex].size < AhciHba::kAbarSize) {
        throw std::invalid_argument("AhciFunction: BAR5 must hold the HBA's registers");
    }
    setBarHandler(this);
    hba_->setDma([this](uint64_t physical, size_t bytes) { return dma(physical, bytes); });
    hba_->setMessageSink([this](unsigned vector) { raiseInterrupt(vector); });
    hba_->setIntxSink([this](bool asserted) {
        if (asserted) raiseInterrupt(0);
        else clearIntx();
    });
}

AhciFunction::~AhciFunction() {
    // hba_ outlives this body, so the sinks that would call back into this object are emptied
    // first.
    setBarHandler(nullptr);
    hba_->setMessageSink({});
    hba_->setIntxSink({});
}

std::shared_ptr<AhciFunction> AhciFunction::create(const hbxhw::jox::EndpointOptions& options, AhciConfig config) {
    return std::make_shared<AhciFunction>(hbxhw::jox::endpointSpec(hbxhw::jox::FunctionKind::Ahci, options),
                                          std::move(config));
}

void AhciFunction::configWritten(uint32_t) { followConfiguration(); }

void AhciFunction::followConfiguration() {
    // Compares counts, so several resets since the last look cause one functionReset.
    if (resets() != resetsSeen_) {
        resetsSeen_ = resets();
        hba_->functionReset();
    }
    // MSI-X wins over MSI, and 0 means neither is enabled. MSI holds the count as a power of two:
    // a field of 3 gives 8 messages.
    unsigned messages = 0;
    if (msixEnabled()) messages = spec().msix.tableSize;
    else if (msiEnabled()) messages = 1u << ((read16(kMsiCapability + 2) >> 4) & 7);
    if (messages != messages_) {
        messages_ = messages;
        hba_->setMessages(messages);
    }
}

uint64_t AhciFunction::barRead(unsigned bar, uint64_t offset, unsigned bytes) {
    if (bar != kAbarIndex || offset + bytes > AhciHba::kAbarSize) {
        // All ones in the width read, 0xFFFFFFFF for 4 bytes; 8 bytes are handled apart because
        // shifting a 64-bit value by 64 is undefined.
        return bytes >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * bytes)) - 1;
    }
    followConfiguration();
    return hba_->mmioRead(offset, bytes);
}

void AhciFunction::barWrite(unsigned bar, uint64_t offset, unsigned bytes, uint64_t value) {
    if (bar != kAbarIndex || offset + bytes > AhciHba::kAbarSize) return;
    followConfiguration();
    hba_->mmioWrite(offset, bytes, value);
}

}  // namespace hbxhw::ahci
