// The I/O manager's packets as far as the stand-in's drivers below an adapter
// need them: allocation, passing down and completion with completion routines.
#include <cstring>
#include <set>

#include "nt/irp.h"
#include "os/acpi/AcpiDriver.h"
#include "os/kernel/MachineImpl.h"

namespace {

std::set<IRP*>& liveIrps() {
    static std::set<IRP*> irps;
    return irps;
}

}  // namespace

IRP* IoAllocateIrp(char stackSize, BOOLEAN) {
    if (stackSize < 1) return nullptr;
    auto* irp = new IRP{};
    irp->StackCount = stackSize;
    irp->CurrentLocation = static_cast<char>(stackSize + 1);
    irp->Stack = new IO_STACK_LOCATION[static_cast<size_t>(stackSize)]{};
    liveIrps().insert(irp);
    return irp;
}

void IoFreeIrp(IRP* irp) {
    if (liveIrps().erase(irp) == 0) {
        hbxos::machineImpl().fail("irp", "IoFreeIrp of a packet that is not allocated");
    }
    delete[] irp->Stack;
    delete irp;
}

NTSTATUS IoCallDriver(DEVICE_OBJECT* deviceObject, IRP* irp) {
    if (irp->CurrentLocation <= 1) {
        hbxos::machineImpl().fail("irp", "IoCallDriver with no stack location left");
    }
    --irp->CurrentLocation;
    IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
    stack->DeviceObject = deviceObject;
    auto& acpi = hbxos::AcpiDriver::current();
    if (acpi.owns(deviceObject)) return acpi.dispatch(deviceObject, irp);
    // No driver below: the request is not supported.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    IoCompleteRequest(irp, 0);
    return STATUS_NOT_SUPPORTED;
}

void IoCompleteRequest(IRP* irp, char) {
    for (;;) {
        IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
        PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
        PVOID context = stack->Context;
        UCHAR control = stack->Control;
        ++irp->CurrentLocation;
        bool last = irp->CurrentLocation > irp->StackCount;
        DEVICE_OBJECT* upper = last ? nullptr : IoGetCurrentIrpStackLocation(irp)->DeviceObject;
        NTSTATUS status = irp->IoStatus.Status;
        bool invoke = routine != nullptr && ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS) != 0) ||
                                             (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR) != 0) ||
                                             (irp->Cancel && (control & SL_INVOKE_ON_CANCEL) != 0));
        if (invoke && routine(upper, irp, context) == STATUS_MORE_PROCESSING_REQUIRED) {
            return;  // the packet may be gone
        }
        if (last) {
            // Nobody kept the packet: it goes back to the pool.
            IoFreeIrp(irp);
            return;
        }
    }
}
