#include "nvme/NvmeRegisters.h"

#include "nvme/NvmePort.h"
#include "platform/TraceLogger.h"
#include "remapport/ChildPort.h"
#include "remapport/ChildSlot.h"

namespace {
constexpr GUID kTraceGuid = {0x6e1f0a21, 0x0d3b, 0x4c55, {0x9a, 0x10, 0x4e, 0x21, 0x7b, 0x90, 0x12, 0x01}};

void fence() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
}  // namespace

NvmeRegisters::NvmeRegisters(NvmePort* port, volatile UCHAR* regs, const UCHAR* pciConfig)
    : registers(regs),
      snapshot{},
      owner(port),
      cap{0, 0},
      vs(0),
      cc(0),
      mode(InterruptMode::LineBased),
      intmsMasking(1),
      queuePairCount(0),
      msixTableOffset(0),
      msixBir(0),
      msixTableSize(0),
      lastFailure(0),
      abortWait(0),
      quiescent(0),
      disableFailed(0),
      pollCount(0),
      readyPolls(0) {
    refreshCapabilities();
    vs = read32(nvmereg::VS);
    cc = read32(nvmereg::CC);
    if (pciConfig == nullptr) return;
    // MSI wins over MSI-X when both are enabled, as the platform programs only one of them.
    const UCHAR* msix = nullptr;
    UCHAR at = pciConfig[0x34];
    for (int guard = 0; at != 0 && at < 0xFF && guard < 48; ++guard) {
        UCHAR id = pciConfig[at];
        USHORT control = static_cast<USHORT>(pciConfig[at + 2] | pciConfig[at + 3] << 8);
        if (id == 0x05 && (control & 1)) {
            mode = InterruptMode::MultiMessage;
            intmsMasking = 0;
            return;
        }
        if (id == 0x11 && (control & 0x8000) && msix == nullptr) msix = &pciConfig[at];
        at = pciConfig[at + 1];
    }
    if (msix != nullptr) {
        USHORT control = static_cast<USHORT>(msix[2] | msix[3] << 8);
        ULONG table = static_cast<ULONG>(msix[4] | msix[5] << 8 | msix[6] << 16 | static_cast<ULONG>(msix[7]) << 24);
        mode = InterruptMode::MsiX;
        intmsMasking = 0;
        msixTableOffset = table & ~7u;
        msixBir = table & 7u;
        msixTableSize = static_cast<USHORT>((control & 0x7FF) + 1);
    }
}

ULONG NvmeRegisters::read32(ULONG offset) const {
    return READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(registers + offset));
}

void NvmeRegisters::write32(ULONG offset, ULONG value) {
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(registers + offset), value);
    fence();
}

void NvmeRegisters::refreshCapabilities() {
    cap[0] = read32(nvmereg::CAP);
    cap[1] = read32(nvmereg::CAP + 4);
}

ULONG NvmeRegisters::disableController(bool wait) {
    pollCount = 0;
    ULONG csts = read32(nvmereg::CSTS);
    if (csts == 0xFFFFFFFF) {
        lastFailure = 0x201;
        disableFailed = 1;
        return DeviceGone;
    }
    cc &= ~(nvmereg::CC_EN | nvmereg::CC_SHN_MASK);
    // A controller still on its way to ready (EN set, RDY not yet) would get there and use
    // its queues: EN is cleared whenever the register holds it.
    if ((csts & nvmereg::CSTS_RDY) == 0 && (read32(nvmereg::CC) & nvmereg::CC_EN) == 0) {
        quiescent = 1;
        disableFailed = 0;
        return Disabled;
    }
    write32(nvmereg::CC, cc);
    abortWait = 0;
    // The controller says how long it may take (CAP.TO); one that says nothing gets the
    // default wait.
    ULONG budget = readyTimeout() != 0 ? readyTimeout() * 500'000u : nvmereg::kWaitBudgetMicroseconds;
    if (!wait) budget = 0;
    for (; (csts & nvmereg::CSTS_RDY) != 0; budget -= nvmereg::kPollMicroseconds) {
        if (abortWait || budget < nvmereg::kPollMicroseconds) {
            lastFailure = 0x203;
            disableFailed = 1;
            traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 1,
                      "NvmeRegisters::disableController: RDY still 1 after %u polls", pollCount);
            return DisableTimeout;
        }
        StorPortStallExecution(nvmereg::kPollMicroseconds);
        ++pollCount;
        csts = read32(nvmereg::CSTS);
        if (csts == 0xFFFFFFFF) {
            // Gone while it was being disabled: nothing tells whether it ever stopped.
            lastFailure = 0x202;
            disableFailed = 1;
            traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 3, "NvmeRegisters::disableController: gone after %u polls",
                      pollCount);
            return DeviceGone;
        }
    }
    cc = read32(nvmereg::CC);
    quiescent = 1;
    disableFailed = 0;
    return Disabled;
}

bool NvmeRegisters::enableAndWaitReady() {
    cc |= nvmereg::CC_EN;
    readyPolls = 0;
    quiescent = 0;
    disableFailed = 0;
    if (read32(nvmereg::CSTS) & nvmereg::CSTS_RDY) return true;
    write32(nvmereg::CC, cc);
    abortWait = 0;
    for (ULONG budget = nvmereg::kWaitBudgetMicroseconds; budget >= nvmereg::kPollMicroseconds;
         budget -= nvmereg::kPollMicroseconds) {
        if (abortWait) break;
        StorPortStallExecution(nvmereg::kPollMicroseconds);
        ++readyPolls;
        ULONG csts = read32(nvmereg::CSTS);
        if (csts == 0xFFFFFFFF) break;
        if (csts & nvmereg::CSTS_RDY) return true;
    }
    lastFailure = 0x301;
    traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 2, "NvmeRegisters::enable: RDY not set after %u polls", readyPolls);
    return false;
}

ULONG NvmeRegisters::setAdminQueue(ULONG addressOffset, ULONG64 physical, ULONG entries, bool submission) {
    if (cc & nvmereg::CC_EN) {
        lastFailure = 0x105;
        return ControllerEnabled;
    }
    if (entries < 2 || entries > 4096) {
        lastFailure = 0x104;
        return EntryCountOutOfRange;
    }
    ULONG low = static_cast<ULONG>(physical), high = static_cast<ULONG>(physical >> 32);
    write32(addressOffset, low);
    if (read32(addressOffset) != low) {
        lastFailure = 0x101;
        return ReadBackMismatch;
    }
    write32(addressOffset + 4, high);
    if (read32(addressOffset + 4) != high) {
        lastFailure = 0x102;
        return ReadBackMismatch;
    }
    ULONG aqa = read32(nvmereg::AQA);
    if (submission) aqa = (aqa & ~0xFFFu) | (entries - 1);
    else aqa = (aqa & ~(0xFFFu << 16)) | ((entries - 1) << 16);
    write32(nvmereg::AQA, aqa);
    return Programmed;
}

ULONG NvmeRegisters::setAdminCompletionQueue(ULONG64 physical, ULONG entries) {
    return setAdminQueue(nvmereg::ACQ, physical, entries, false);
}

ULONG NvmeRegisters::setAdminSubmissionQueue(ULONG64 physical, ULONG entries) {
    return setAdminQueue(nvmereg::ASQ, physical, entries, true);
}

USHORT NvmeRegisters::usableMessageCount() const {
    ChildSlot* slot = owner->childSlot();
    if (slot == nullptr) return 0;
    // Only an MSI-X table gives the child messages of its own; the bus driver keeps its
    // message 0, so the child's messages are its 1..n and the slot says how many it got.
    ULONG limit = msixTableSize;
    if (slot->messageCount < limit) limit = slot->messageCount;
    // Of those, only the ones the bus driver wired to a message StorPort granted ever arrive:
    // a completion queue on any other would be served by the watchdog alone.
    ULONG wired = ChildPortMessageCount(owner);
    if (wired < limit) limit = wired;
    return static_cast<USHORT>(limit);
}
