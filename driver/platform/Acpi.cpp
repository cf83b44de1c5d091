/*
 * Talks to the ACPI driver below a storage adapter to find the platform's methods and run them.
 * The constructor looks up the device objects and fetches the notification interface.
 * enumerateChildren then fills the controller, port, volume and child records, whose paths and
 * presence bits the evaluate calls need. Evaluations pass through evaluatePath, sendIoctl and
 * callAndWait, and the answer is copied out of a reference-counted AcpiRequest. On top of that sit
 * the HBXD call, the StorageD3Enable lookup in _DSD and the forwarding of device notifications to
 * listeners.
 */
#include "platform/Acpi.h"

#include <string.h>

#include "nt/workitem.h"

#include "platform/DriverGlobals.h"
#include "platform/TraceLogger.h"

namespace Wcdl {

// E03E3431-E510-4FA2-ABC0-2D7E901245FE in the byte order of an ACPI buffer.
const UCHAR kHbxdUuid[16] = {0x31, 0x34, 0x3E, 0xE0, 0x10, 0xE5, 0xA2, 0x4F,
                             0xAB, 0xC0, 0x2D, 0x7E, 0x90, 0x12, 0x45, 0xFE};

namespace {

constexpr GUID kTraceGuid = {0x7e3b9d10, 0x26f8, 0x4c3a, {0x9b, 0x44, 0x08, 0xd1, 0x5e, 0x7c, 0x32, 0x05}};
constexpr LONG64 kRequestTimeout100ns = 10LL * 10000000;
constexpr NTSTATUS STATUS_IO_TIMEOUT = static_cast<NTSTATUS>(0xC00000B5);
// Sizes the ACPI driver asks for are outside input: a larger answer is refused.
constexpr ULONG kLargestAnswerBytes = 64 * 1024;
constexpr ULONG kVectorTag = makePoolTag("vect");
// The ACPI driver is the only driver below the adapter: it takes one stack location.
constexpr char kIrpStackSize = 2;

// The index is the method number and also picks the bit in the table below. The bits do not follow
// the index: _SDD is entry 3 but has bit 0x002, so presence has to be tested through the table.
const char* const kChildMethodNames[] = {"_GTF", "_ADR", "_DSM", "_SDD", "_ON", "_OFF", "_EJ0", "_DSD", "VHBX"};
constexpr ULONG kChildMethodBits[] = {0x001, 0x004, 0x008, 0x002, 0x010, 0x020, 0x040, 0x080, 0x100};
// Here the bit is 1 << index, so the order is part of the presence format: HBXD, entry 6, is 0x40.
const char* const kControllerMethodNames[] = {"SLT1", "SLT2", "SLT3", "SLT4", "GLTS", "_DSM", "HBXD", "_DSD"};

// One request to the ACPI driver. The waiter and the completion each hold a reference: a
// request that outlives its wait completes into this record, never into the caller's memory.
struct AcpiRequest {
    KEVENT event;
    NTSTATUS status;
    ULONG_PTR information;
    volatile LONG references;
    PoolOwner* owner;
    IRP* irp;
    ULONG dataBytes;
    // Carries both input and answer and runs past its declared size; allocateRequest adds the
    // room. It is aligned to 8 because queryInterface has a structure with pointers written into
    // it.
    alignas(8) UCHAR data[1];
};

// Both references are counted from the start, before the IRP exists. If the IRP is not sent, no
// completion will drop the second one, so the record must then go straight to freePool and not
// through releaseRequest.
AcpiRequest* allocateRequest(PoolOwner* owner, ULONG dataBytes) {
    ULONG bytes = static_cast<ULONG>(offsetof(AcpiRequest, data)) + (dataBytes > 0 ? dataBytes : 1);
    auto* request = static_cast<AcpiRequest*>(allocatePool(owner, bytes, kAcpiPoolTag));
    if (request == nullptr) {
        return nullptr;
    }
    memset(request, 0, bytes);
    // A notification event stays signalled, so a completion that runs before the wait starts is
    // not lost.
    KeInitializeEvent(&request->event, NotificationEvent, FALSE_B);
    request->status = STATUS_NOT_SUPPORTED;
    request->references = 2;
    request->owner = owner;
    request->dataBytes = dataBytes;
    return request;
}

void releaseRequest(AcpiRequest* request) {
    if (InterlockedDecrement(&request->references) == 0) {
        freePool(request->owner, request);
    }
}

// Copies the result out first, since the IRP is freed here. The event is set before the reference
// is dropped, because the drop may free the record that holds the event.
NTSTATUS acpiIrpCompletion(DEVICE_OBJECT*, IRP* irp, PVOID context) {
    auto* request = static_cast<AcpiRequest*>(context);
    request->status = irp->IoStatus.Status;
    request->information = irp->IoStatus.Information;
    IoFreeIrp(irp);
    KeSetEvent(&request->event, 0, FALSE_B);
    releaseRequest(request);
    // Tells the I/O manager to leave the IRP alone; it has already been freed.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the prepared packet and waits at most the limit. Returns the request's status, or the
// wait's failure; the waiter's reference is dropped in every case.
NTSTATUS callAndWait(DEVICE_OBJECT* device, AcpiRequest* request, bool* completed) {
    *completed = false;
    // An answer other than STATUS_PENDING means that the completion routine has run and the status
    // is final. The waiter's reference is still held on return, so the caller must call
    // releaseRequest after it has read the data.
    NTSTATUS status = IoCallDriver(device, request->irp);
    if (status == STATUS_PENDING) {
        LARGE_INTEGER timeout;
        timeout.QuadPart = -kRequestTimeout100ns;
        NTSTATUS wait = KeWaitForSingleObject(&request->event, Executive, KernelMode, FALSE_B, &timeout);
        if (wait != STATUS_SUCCESS) {
            traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 1, "Wcdl::ACPI::sendIoctl: no answer, wait status 0x%08X",
                      static_cast<ULONG>(wait));
            // STATUS_TIMEOUT counts as success for NT_SUCCESS, so it is turned into an error code
            // here.
            return wait == STATUS_TIMEOUT ? STATUS_IO_TIMEOUT : wait;
        }
    }
    *completed = true;
    return request->status;
}

// The path must have kAcpiPathBytes bytes, and length counts characters without the terminator.
// Text that does not fit is cut, the result is still terminated, and false tells the caller that
// the path is incomplete.
bool appendText(char* path, ULONG* length, const char* text) {
    for (ULONG i = 0; text[i] != '\0'; ++i) {
        if (*length >= kAcpiPathBytes - 1) {
            path[*length] = '\0';
            return false;
        }
        path[(*length)++] = text[i];
    }
    path[*length] = '\0';
    return true;
}

bool appendDecimal(char* path, ULONG* length, ULONG value) {
    char digits[12];
    ULONG n = 0;
    // Digits come out lowest first and are reversed below: 305 yields 5, 0, 3. The loop runs once
    // even for 0, which gives "0". A 32-bit value has at most ten digits, so 12 bytes are enough.
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    char text[12];
    for (ULONG i = 0; i < n; ++i) {
        text[i] = digits[n - 1 - i];
    }
    text[n] = '\0';
    return appendText(path, length, text);
}

void setRecordPath(AcpiObjectRecord* record, const char* path, ULONG length) {
    memcpy(record->path, path, length);
    record->path[length] = '\0';
    record->pathLength = length;
}

// Accepts just the forms that carry a path as the method name, because evaluatePath writes the
// path there.
bool isInputSignature(ULONG signature) {
    return signature == ACPI_EVAL_INPUT_BUFFER_SIGNATURE_EX ||
           signature == ACPI_EVAL_INPUT_BUFFER_SIMPLE_INTEGER_SIGNATURE_EX ||
           signature == ACPI_EVAL_INPUT_BUFFER_SIMPLE_STRING_SIGNATURE_EX ||
           signature == ACPI_EVAL_INPUT_BUFFER_COMPLEX_SIGNATURE_EX;
}

// The output's header, checked against what the driver returned.
bool outputHeader(const UCHAR* output, ULONG outputSize, ULONG* count) {
    if (outputSize < ACPI_EVAL_OUTPUT_HEADER) {
        return false;
    }
    ULONG signature;
    memcpy(&signature, output, 4);
    // The answer starts with signature, length and argument count, four bytes apiece. The count is
    // stored even when the signature is wrong, so use it only after a true result.
    memcpy(count, output + 8, 4);
    return signature == ACPI_EVAL_OUTPUT_BUFFER_SIGNATURE;
}

// The first argument of an output as an integer.
bool firstInteger(const UCHAR* output, ULONG outputSize, ULONG64* value) {
    ULONG count = 0;
    if (!outputHeader(output, outputSize, &count) || count < 1 ||
        outputSize < ACPI_EVAL_OUTPUT_HEADER + ACPI_METHOD_ARGUMENT_HEADER) {
        return false;
    }
    const UCHAR* argument = output + ACPI_EVAL_OUTPUT_HEADER;
    USHORT type;
    USHORT length;
    memcpy(&type, argument, 2);
    memcpy(&length, argument + 2, 2);
    // The subtraction cannot wrap, because the test above ensured that both headers fit. Integers
    // of 1 to 8 bytes are taken; a 4-byte one fills the low half of the zeroed value.
    if (type != ACPI_METHOD_ARGUMENT_INTEGER || length == 0 || length > 8 ||
        length > outputSize - ACPI_EVAL_OUTPUT_HEADER - ACPI_METHOD_ARGUMENT_HEADER) {
        return false;
    }
    *value = 0;
    memcpy(value, argument + ACPI_METHOD_ARGUMENT_HEADER, length);
    return true;
}

// The next component of a path after the prefix and its dot: writes it (at most 4 characters
// plus terminator) and returns the characters consumed, 0 when there is none.
ULONG nextComponent(const char* path, ULONG offset, char (&component)[5]) {
    // For \_SB.PCI0.SAT0._ADR and offset 9 this writes SAT0 and returns 5, so that offset 14 is
    // the next dot. A component that is empty or longer than four characters also returns 0.
    if (path[offset] != '.') {
        return 0;
    }
    ULONG n = 0;
    while (path[offset + 1 + n] != '\0' && path[offset + 1 + n] != '.') {
        if (n >= 4) {
            return 0;
        }
        component[n] = path[offset + 1 + n];
        ++n;
    }
    component[n] = '\0';
    return n == 0 ? 0 : n + 1;
}

}  // namespace

// ---------------------------------------------------------------- value lists

void AcpiValueList::init(PoolOwner* poolOwner) {
    items = nullptr;
    count = 0;
    capacity = 0;
    owner = poolOwner;
}

// Grows 4, 8, 16 and so on. The returned pointer is valid until the next add, which may move the
// array. On a failed allocation the list stays as it was.
AcpiValue* AcpiValueList::add() {
    if (count == capacity) {
        ULONG grown = capacity == 0 ? 4 : capacity * 2;
        auto* bigger = static_cast<AcpiValue*>(allocatePool(owner, grown * sizeof(AcpiValue), kVectorTag));
        if (bigger == nullptr) {
            return nullptr;
        }
        memset(bigger, 0, grown * sizeof(AcpiValue));
        if (items != nullptr) {
            memcpy(bigger, items, count * sizeof(AcpiValue));
            freePool(owner, items);
        }
        items = bigger;
        capacity = grown;
    }
    AcpiValue* value = &items[count++];
    memset(value, 0, sizeof(*value));
    return value;
}

// A package's items are reached through a temporary list built from its fields, and the recursion
// frees them before the array that refers to them. parseArgument limits the nesting and with it
// the depth here.
void AcpiValueList::destroy() {
    for (ULONG i = 0; i < count; ++i) {
        if (items[i].type == AcpiValue::kPackage) {
            AcpiValueList nested{items[i].value.list.items, items[i].value.list.count, items[i].value.list.capacity,
                                 items[i].value.list.owner};
            nested.destroy();
        }
    }
    if (items != nullptr) {
        freePool(owner, items);
    }
    items = nullptr;
    count = capacity = 0;
}

// Binary search: relies on the ascending, unique keys that set keeps.
bool StorageD3Result::find(ULONG key, ULONG* value) const {
    ULONG low = 0;
    ULONG high = count;
    while (low < high) {
        ULONG mid = (low + high) / 2;
        if (pairs[mid].key == key) {
            *value = pairs[mid].value;
            return true;
        }
        if (pairs[mid].key < key) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    return false;
}

// Finds the place by a linear scan. A known key is overwritten; a new one is inserted in order:
// into keys 1, 3, 7 a 5 goes to index 2 and one pair moves up. False means that growing failed and
// the list is unchanged.
bool StorageD3Result::set(ULONG key, ULONG value) {
    ULONG at = 0;
    while (at < count && pairs[at].key < key) {
        ++at;
    }
    if (at < count && pairs[at].key == key) {
        pairs[at].value = value;
        return true;
    }
    if (count == capacity) {
        ULONG grown = capacity == 0 ? 4 : capacity * 2;
        auto* bigger = static_cast<StorageD3Pair*>(allocatePool(owner, grown * sizeof(StorageD3Pair), kVectorTag));
        if (bigger == nullptr) {
            return false;
        }
        if (pairs != nullptr) {
            memcpy(bigger, pairs, count * sizeof(StorageD3Pair));
            freePool(owner, pairs);
        }
        pairs = bigger;
        capacity = grown;
    }
    memmove(pairs + at + 1, pairs + at, (count - at) * sizeof(StorageD3Pair));
    pairs[at] = {key, value};
    ++count;
    return true;
}

void StorageD3Result::free() {
    if (pairs != nullptr) {
        freePool(owner, pairs);
    }
    pairs = nullptr;
    count = capacity = 0;
}

// ---------------------------------------------------------------- object

ACPI::ACPI(void* extension, PoolOwner* poolOwner) {
    // Must come first. Zero means none in the code below: no device, no interface, an empty list,
    // and a free port or volume slot where pathLength is 0.
    memset(static_cast<void*>(this), 0, sizeof(*this));
    owner = poolOwner;
    hwDeviceExtension = extension;
    children.owner = poolOwner;
    PVOID adapter = nullptr;
    PVOID physical = nullptr;
    PVOID lower = nullptr;
    if (StorPortGetDeviceObjects(extension, &adapter, &physical, &lower) == STOR_STATUS_SUCCESS) {
        adapterDevice = static_cast<DEVICE_OBJECT*>(adapter);
        lowerDevice = static_cast<DEVICE_OBJECT*>(lower);
    }
    // queryInterface waits for an IRP, which is not allowed above APC_LEVEL. Its result is not
    // needed here: a failure leaves interfaceValid at 0 and registerNotifications then returns
    // false.
    if (KeGetCurrentIrql() <= APC_LEVEL && lowerDevice != nullptr) {
        queryInterface();
    }
}

ACPI::~ACPI() {
    // The ACPI driver holds this object as the context of notifyHandler, so the registration is
    // ended before the object's memory goes.
    if (KeGetCurrentIrql() <= APC_LEVEL && notificationsRegistered != 0 &&
        acpiInterface.RegisterForDeviceNotifications != nullptr &&
        acpiInterface.UnregisterForDeviceNotifications != nullptr) {
        acpiInterface.UnregisterForDeviceNotifications(acpiInterface.Context);
        notificationsRegistered = 0;
    }
    if (!isCrashdumpMode() && children.entries != nullptr) {
        freePool(children.owner, children.entries);
        children.entries = nullptr;
    }
    children.count = children.capacity = 0;
}

NTSTATUS ACPI::queryInterface() {
    AcpiRequest* request = allocateRequest(owner, sizeof(ACPI_INTERFACE_STANDARD2));
    if (request == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    request->irp = IoAllocateIrp(kIrpStackSize, FALSE_B);
    if (request->irp == nullptr) {
        freePool(owner, request);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // A PnP request must start with this status: drivers that do not handle it leave the status
    // alone, and the sender can then see that nobody answered.
    request->irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(request->irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_QUERY_INTERFACE;
    next->Parameters.QueryInterface.InterfaceType = &GUID_ACPI_INTERFACE_STANDARD2;
    next->Parameters.QueryInterface.Size = sizeof(ACPI_INTERFACE_STANDARD2);
    next->Parameters.QueryInterface.Version = ACPI_INTERFACE_STANDARD2_VERSION;
    // The answer is written into the request's own data, not into acpiInterface, so that a
    // completion after the timeout cannot overwrite the member. It is copied over only when the
    // request completed with success.
    next->Parameters.QueryInterface.Interface = reinterpret_cast<INTERFACE*>(request->data);
    // The three flags make the routine run on success, error and cancellation. Otherwise the IRP
    // would not be freed and the waiter would not be woken.
    IoSetCompletionRoutine(request->irp, acpiIrpCompletion, request, TRUE_B, TRUE_B, TRUE_B);
    bool completed = false;
    NTSTATUS status = callAndWait(lowerDevice, request, &completed);
    if (completed && NT_SUCCESS(status)) {
        memcpy(&acpiInterface, request->data, sizeof(acpiInterface));
        interfaceValid = 1;
    }
    releaseRequest(request);
    return status;
}

NTSTATUS ACPI::sendIoctl(ULONG code, const void* input, ULONG inputSize, void* output, ULONG outputSize,
                         ULONG* returned) {
    *returned = 0;
    if (KeGetCurrentIrql() > APC_LEVEL) {
        return STATUS_UNSUCCESSFUL;
    }
    if (lowerDevice == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Input and answer share one system buffer, so it must hold the larger: HBXD sends 316 bytes
    // and takes 60, which makes this 316.
    ULONG bytes = inputSize > outputSize ? inputSize : outputSize;
    AcpiRequest* request = allocateRequest(owner, bytes);
    if (request == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    request->irp = IoAllocateIrp(kIrpStackSize, FALSE_B);
    if (request->irp == nullptr) {
        freePool(owner, request);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (input != nullptr && inputSize > 0) {
        memcpy(request->data, input, inputSize);
    }
    request->irp->SystemBuffer = request->data;
    request->irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(request->irp);
    next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = code;
    next->Parameters.DeviceIoControl.InputBufferLength = inputSize;
    next->Parameters.DeviceIoControl.OutputBufferLength = outputSize;
    IoSetCompletionRoutine(request->irp, acpiIrpCompletion, request, TRUE_B, TRUE_B, TRUE_B);
    bool completed = false;
    NTSTATUS status = callAndWait(lowerDevice, request, &completed);
    // Data is copied even when the status is an error: enumerateChildren and evaluateDsd read the
    // needed size from an answer that overflowed. After a failed wait nothing is copied, because
    // the request is still in flight.
    if (completed) {
        ULONG_PTR information = request->information;
        ULONG copy = information < outputSize ? static_cast<ULONG>(information) : outputSize;
        if (output != nullptr && copy > 0) {
            memcpy(output, request->data, copy);
        }
        *returned = copy;
    }
    releaseRequest(request);
    return status;
}

// Without input, a buffer for a call with no arguments is built here. With input, the caller's
// buffer is changed: its method name is overwritten with the path, so the caller must leave that
// field to this method.
NTSTATUS ACPI::evaluatePath(const char* path, void* input, ULONG inputSize, void* output, ULONG outputSize) {
    ACPI_EVAL_INPUT_BUFFER_EX simple;
    if (input == nullptr) {
        memset(&simple, 0, sizeof(simple));
        simple.Signature = ACPI_EVAL_INPUT_BUFFER_SIGNATURE_EX;
        input = &simple;
        inputSize = sizeof(simple);
    } else {
        ULONG signature = 0;
        if (inputSize < sizeof(ACPI_EVAL_INPUT_BUFFER_EX)) {
            return STATUS_INVALID_PARAMETER;
        }
        memcpy(&signature, input, 4);
        if (!isInputSignature(signature)) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    char* name = static_cast<ACPI_EVAL_INPUT_BUFFER_EX*>(input)->MethodName;
    memset(name, 0, ACPI_METHOD_NAME_BYTES);
    size_t length = strlen(path);
    memcpy(name, path, length < ACPI_METHOD_NAME_BYTES - 1 ? length : ACPI_METHOD_NAME_BYTES - 1);
    ULONG returned = 0;
    return sendIoctl(IOCTL_ACPI_EVAL_METHOD_EX, input, inputSize, output, outputSize, &returned);
}

NTSTATUS ACPI::evaluatePortMethod(UCHAR port, const char* method, void* input, ULONG inputSize, void* output,
                                  ULONG outputSize, bool volume) {
    char path[kAcpiPathBytes];
    ULONG length = 0;
    path[0] = '\0';
    // Controller and volume calls start from the controller's path. With layoutFlag set, volume 3
    // becomes the controller's path plus .VOL3; without it, the method is looked up on the
    // controller itself.
    if (port == kControllerPort || volume) {
        appendText(path, &length, controller.path);
        if (volume && layoutFlag != 0) {
            appendText(path, &length, ".VOL");
            appendDecimal(path, &length, port);
        }
    } else {
        // On a remapping controller placeChild files children by address and leaves ports empty,
        // so a port number leads nowhere.
        if (isRemappingController != 0 || port >= kAcpiPorts) {
            return STATUS_INVALID_PARAMETER;
        }
        const AcpiObjectRecord& record = ports[port];
        // Power methods belong to a device below the port's own, whose path parseChildren stored
        // as secondPath.
        bool power = strcmp(method, "_ON") == 0 || strcmp(method, "_OFF") == 0;
        appendText(path, &length, power ? record.secondPath : record.path);
    }
    appendText(path, &length, ".");
    appendText(path, &length, method);
    return evaluatePath(path, input, inputSize, output, outputSize);
}

NTSTATUS ACPI::evaluateChildMethod(const AcpiObjectRecord* child, ULONG methodIndex, void* input, ULONG inputSize,
                                   void* output, ULONG outputSize) {
    if (child == nullptr || methodIndex > kMethodVhbx || !childHasMethod(child, methodIndex)) {
        return STATUS_NOT_IMPLEMENTED;
    }
    char path[kAcpiPathBytes];
    ULONG length = 0;
    path[0] = '\0';
    // A path that does not fit is refused, since a cut path could name another object.
    if (!appendText(path, &length, child->path) || !appendText(path, &length, ".") ||
        !appendText(path, &length, kChildMethodNames[methodIndex])) {
        return STATUS_UNSUCCESSFUL;
    }
    return evaluatePath(path, input, inputSize, output, outputSize);
}

NTSTATUS ACPI::evaluateControllerDsd(void* output, ULONG outputSize) {
    if (!controllerHasMethod(kControllerDsd)) {
        return STATUS_NOT_IMPLEMENTED;
    }
    char path[kAcpiPathBytes];
    ULONG length = 0;
    path[0] = '\0';
    if (!appendText(path, &length, controller.path) || !appendText(path, &length, "._DSD")) {
        return STATUS_UNSUCCESSFUL;
    }
    return evaluatePath(path, nullptr, 0, output, outputSize);
}

bool ACPI::childHasMethod(const AcpiObjectRecord* record, ULONG index) {
    return index <= kMethodVhbx && (record->presence & kChildMethodBits[index]) != 0;
}

bool ACPI::controllerHasMethod(ULONG index) const { return index < 8 && (controller.presence & (1u << index)) != 0; }

// ---------------------------------------------------------------- enumeration

void ACPI::enumerateChildren() {
    ACPI_ENUM_CHILDREN_INPUT_BUFFER input = {};
    input.Signature = ACPI_ENUM_CHILDREN_INPUT_BUFFER_SIGNATURE;
    // Methods and power devices lie below the children, so one level is not enough for
    // parseChildren.
    input.Flags = ENUM_CHILDREN_MULTILEVEL;
    ACPI_ENUM_CHILDREN_OUTPUT_BUFFER probe = {};
    ULONG returned = 0;
    NTSTATUS status = sendIoctl(IOCTL_ACPI_ENUM_CHILDREN, &input, sizeof(input), &probe, sizeof(probe), &returned);
    if ((!NT_SUCCESS(status) && status != STATUS_BUFFER_OVERFLOW) || returned < ACPI_ENUM_CHILDREN_OUTPUT_HEADER ||
        probe.Signature != ACPI_ENUM_CHILDREN_OUTPUT_BUFFER_SIGNATURE || probe.NumberOfChildren == 0) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 2, "Wcdl::ACPI::enumerateChildren: no children, status 0x%08X",
                  static_cast<ULONG>(status));
        return;
    }
    // In the probe's answer this field is taken as the bytes needed for the full list, not as a
    // number of children.
    ULONG size = probe.NumberOfChildren;
    if (size < ACPI_ENUM_CHILDREN_OUTPUT_HEADER || size > kLargestAnswerBytes) {
        traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 3, "Wcdl::ACPI::enumerateChildren: implausible size %u", size);
        return;
    }
    auto* buffer = static_cast<UCHAR*>(allocatePool(owner, size, kAcpiPoolTag));
    if (buffer == nullptr) {
        return;
    }
    memset(buffer, 0, size);
    status = sendIoctl(IOCTL_ACPI_ENUM_CHILDREN, &input, sizeof(input), buffer, size, &returned);
    ULONG signature = 0;
    ULONG count = 0;
    if (returned >= ACPI_ENUM_CHILDREN_OUTPUT_HEADER) {
        memcpy(&signature, buffer, 4);
        memcpy(&count, buffer + 4, 4);
    }
    if (NT_SUCCESS(status) && signature == ACPI_ENUM_CHILDREN_OUTPUT_BUFFER_SIGNATURE && count >= 1) {
        parseChildren(buffer, returned);
    }
    freePool(owner, buffer);
}

// The first entry is the controller; later ones are sorted by their path below it: a controller
// method, a child device, a child's method, or the power method of a device under the child. Child
// records are gathered in scratch and placed after the loop, because a child's bits and second
// path may come from later entries.
void ACPI::parseChildren(const UCHAR* buffer, ULONG bytes) {
    ULONG count;
    memcpy(&count, buffer + 4, 4);
    constexpr ULONG kMaxChildren = 32;
    AcpiObjectRecord* found[kMaxChildren];
    ULONG foundCount = 0;
    auto* scratch = static_cast<AcpiObjectRecord*>(
        allocatePool(owner, kMaxChildren * sizeof(AcpiObjectRecord), kAcpiPoolTag));
    if (scratch == nullptr) {
        return;
    }
    memset(scratch, 0, kMaxChildren * sizeof(AcpiObjectRecord));

    ULONG offset = ACPI_ENUM_CHILDREN_OUTPUT_HEADER;
    for (ULONG i = 0; i < count; ++i) {
        // offset stays at or below bytes, so this subtraction cannot wrap.
        if (bytes - offset < ACPI_ENUM_CHILD_HEADER) {
            break;
        }
        ULONG nameLength;
        memcpy(&nameLength, buffer + offset + 4, 4);
        // Every length the driver reports is checked against its answer and our path fields.
        if (nameLength == 0 || nameLength > bytes - offset - ACPI_ENUM_CHILD_HEADER) {
            break;
        }
        const char* name = reinterpret_cast<const char*>(buffer + offset + ACPI_ENUM_CHILD_HEADER);
        ULONG textLength = static_cast<ULONG>(strnlen(name, nameLength));
        ULONG next = acpiEnumChildLength(nameLength);
        // Moves on before the tests below, so that a skipped entry cannot stall the loop. The last
        // entry may end without its padding; offset then stops at bytes.
        offset = next > bytes - offset ? bytes : offset + next;
        if (textLength >= kAcpiPathBytes) {
            continue;
        }
        char path[kAcpiPathBytes];
        memcpy(path, name, textLength);
        path[textLength] = '\0';
        if (i == 0) {
            setRecordPath(&controller, path, textLength);
            continue;
        }
        ULONG base = controller.pathLength;
        // A matching prefix is not enough: a path that goes on without a dot belongs to a
        // different object and is turned away by nextComponent, which wants a dot at base.
        if (textLength <= base || memcmp(path, controller.path, base) != 0) {
            continue;
        }
        char component[5];
        ULONG used = nextComponent(path, base, component);
        if (used == 0) {
            continue;
        }
        bool controllerMethod = false;
        for (ULONG m = 0; m < 8; ++m) {
            if (strcmp(component, kControllerMethodNames[m]) == 0) {
                if (path[base + used] == '\0') {
                    controller.presence |= 1u << m;
                }
                controllerMethod = true;
                break;
            }
        }
        if (controllerMethod) {
            continue;
        }
        // A child device: find or start its record.
        ULONG childEnd = base + used;
        AcpiObjectRecord* child = nullptr;
        // Entries for one child are joined by its path, so a method listed before its device
        // starts the record just as well.
        for (ULONG c = 0; c < foundCount; ++c) {
            if (found[c]->pathLength == childEnd && memcmp(found[c]->path, path, childEnd) == 0) {
                child = found[c];
                break;
            }
        }
        if (child == nullptr) {
            if (foundCount == kMaxChildren) {
                continue;
            }
            child = &scratch[foundCount];
            found[foundCount++] = child;
            setRecordPath(child, path, childEnd);
        }
        char method[5];
        ULONG methodUsed = nextComponent(path, childEnd, method);
        if (methodUsed == 0) {
            continue;
        }
        if (path[childEnd + methodUsed] == '\0') {
            for (ULONG m = 0; m <= kMethodVhbx; ++m) {
                // _ON and _OFF count one level deeper, on a device under the child.
                if (m != kMethodOn && m != kMethodOff && strcmp(method, kChildMethodNames[m]) == 0) {
                    child->presence |= kChildMethodBits[m];
                }
            }
            continue;
        }
        // A device under the child: its power methods, and its path as the child's second path.
        ULONG deviceEnd = childEnd + methodUsed;
        char last[5];
        ULONG lastUsed = nextComponent(path, deviceEnd, last);
        if (lastUsed == 0 || path[deviceEnd + lastUsed] != '\0') {
            continue;
        }
        ULONG bit = strcmp(last, "_ON") == 0 ? kChildMethodBits[kMethodOn]
                    : strcmp(last, "_OFF") == 0 ? kChildMethodBits[kMethodOff]
                                                : 0;
        // A path such as \_SB.PCI0.PRT0.PWR0._ON sets the _ON bit and makes \_SB.PCI0.PRT0.PWR0
        // the second path. If several devices have power methods, the last one listed wins.
        if (bit != 0) {
            child->presence |= bit;
            memcpy(child->secondPath, path, deviceEnd);
            child->secondPath[deviceEnd] = '\0';
            child->secondPathLength = deviceEnd;
        }
    }
    for (ULONG c = 0; c < foundCount; ++c) {
        // A child without _ADR cannot be matched to a port, volume or address and is left out.
        // placeChild copies the record, so scratch can be freed afterwards.
        if (childHasMethod(found[c], kMethodAdr)) {
            placeChild(found[c]);
        }
    }
    freePool(owner, scratch);
}

void ACPI::placeChild(const AcpiObjectRecord* child) {
    char path[kAcpiPathBytes];
    ULONG length = 0;
    path[0] = '\0';
    if (!appendText(path, &length, child->path) || !appendText(path, &length, "._ADR")) {
        return;
    }
    UCHAR output[24] = {};
    NTSTATUS status = evaluatePath(path, nullptr, 0, output, sizeof(output));
    ULONG64 value = 0;
    if (!NT_SUCCESS(status) || !firstInteger(output, sizeof(output), &value)) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 4, "Wcdl::ACPI::placeChild: no _ADR for %s", child->path);
        return;
    }
    auto address = static_cast<ULONG>(value);
    if (isRemappingController != 0) {
        insertChild(address, child);
        return;
    }
    AcpiObjectRecord* target = nullptr;
    // The upper half selects the slot: 0x0002FFFF is port 2. An upper half that is not a valid
    // port is tried as a volume, with 8 in bits 20 to 23 and the number in bits 16 to 19, so
    // 0x0081FFFF can be volume 1.
    if ((address & 0xFFFF) == 0xFFFF) {
        ULONG upper = address >> 16;
        if (upper < kAcpiPorts) {
            target = &ports[upper];
        } else if (((address >> 20) & 0xF) == 8 && ((address >> 16) & 0xF) < kAcpiVolumes) {
            target = &volumes[(address >> 16) & 0xF];
        }
    }
    if (target == nullptr) {
        return;
    }
    // The first child with an address keeps it. pathLength 0 marks a free slot.
    if (target->pathLength != 0) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 5, "Wcdl::ACPI::placeChild: %s repeats _ADR 0x%08X", child->path,
                  address);
        return;
    }
    memcpy(target, child, sizeof(*target));
}

// Keeps the entries in ascending order without duplicates, as findChild needs. When the search
// ends, low is the insert position: among 0x10, 0x20, 0x30 the address 0x25 ends at index 2. False
// means a duplicate or a failed allocation; the entries are unchanged in both cases.
bool ACPI::insertChild(ULONG address, const AcpiObjectRecord* child) {
    ULONG low = 0;
    ULONG high = children.count;
    while (low < high) {
        ULONG mid = (low + high) / 2;
        if (children.entries[mid].address == address) {
            return false;
        }
        if (children.entries[mid].address < address) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    if (children.count == children.capacity) {
        ULONG grown = children.capacity == 0 ? 4 : children.capacity * 2;
        auto* bigger =
            static_cast<AcpiChildEntry*>(allocatePool(children.owner, grown * sizeof(AcpiChildEntry), kAcpiPoolTag));
        if (bigger == nullptr) {
            return false;
        }
        if (children.entries != nullptr) {
            memcpy(bigger, children.entries, children.count * sizeof(AcpiChildEntry));
            freePool(children.owner, children.entries);
        }
        children.entries = bigger;
        children.capacity = grown;
    }
    memmove(children.entries + low + 1, children.entries + low, (children.count - low) * sizeof(AcpiChildEntry));
    children.entries[low].address = address;
    memcpy(&children.entries[low].record, child, sizeof(AcpiObjectRecord));
    ++children.count;
    return true;
}

// The pointer leads into the entries array, so it is good until the next insertChild, which may
// move or shift the records.
const AcpiObjectRecord* ACPI::findChild(ULONG address) const {
    ULONG low = 0;
    ULONG high = children.count;
    while (low < high) {
        ULONG mid = (low + high) / 2;
        if (children.entries[mid].address == address) {
            return &children.entries[mid].record;
        }
        if (children.entries[mid].address < address) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------- HBXD and _DSD

bool ACPI::HBXD(UCHAR port, ULONG argument, ULONG function) {
    if (layoutFlag != 0 && !controllerHasMethod(kControllerHbxd)) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 6, "Wcdl::ACPI::HBXD: the platform has no HBXD interface");
        return false;
    }
    // The 268 bytes before the arguments are signature 4, method name 256, size 4 and count 4. The
    // arguments take 48: 20 for the UUID, 8 for each of the two integers and 12 for the package.
    // If an argument changes, this constant must follow.
    constexpr ULONG kInputBytes = 316;
    constexpr ULONG kOutputBytes = 60;
    auto* input = static_cast<UCHAR*>(allocatePool(owner, kInputBytes, kAcpiPoolTag));
    auto* output = static_cast<UCHAR*>(allocatePool(owner, kOutputBytes, kAcpiPoolTag));
    bool result = false;
    if (input != nullptr && output != nullptr) {
        memset(input, 0, kInputBytes);
        memset(output, 0, kOutputBytes);
        ULONG signature = ACPI_EVAL_INPUT_BUFFER_COMPLEX_SIGNATURE_EX;
        ULONG size = kInputBytes - 268;
        ULONG argumentCount = 4;
        memcpy(input, &signature, 4);
        memcpy(input + 260, &size, 4);
        memcpy(input + 264, &argumentCount, 4);
        UCHAR* at = input + 268;
        // Writes type, length and data, then moves to the next argument's place. It does not check
        // the end of input; kInputBytes must cover what is put.
        auto put = [&at](USHORT type, USHORT length, const void* data) {
            memcpy(at, &type, 2);
            memcpy(at + 2, &length, 2);
            memcpy(at + 4, data, length);
            at += acpiMethodArgumentLength(length);
        };
        ULONG revision = 1;
        put(ACPI_METHOD_ARGUMENT_BUFFER, 16, kHbxdUuid);
        put(ACPI_METHOD_ARGUMENT_INTEGER, 4, &revision);
        put(ACPI_METHOD_ARGUMENT_INTEGER, 4, &function);
        UCHAR package[8];
        USHORT type = ACPI_METHOD_ARGUMENT_INTEGER;
        USHORT length = 4;
        memcpy(package, &type, 2);
        memcpy(package + 2, &length, 2);
        memcpy(package + 4, &argument, 4);
        put(ACPI_METHOD_ARGUMENT_PACKAGE, sizeof(package), package);
        NTSTATUS status = evaluatePortMethod(port, "_DSM", input, kInputBytes, output, kOutputBytes, false);
        ULONG64 value = 1;
        result = NT_SUCCESS(status) && firstInteger(output, kOutputBytes, &value) && value == 0;
    }
    if (input != nullptr) freePool(owner, input);
    if (output != nullptr) freePool(owner, output);
    return result;
}

// Returns the bytes used by one argument, padding included, or 0 on failure. After a failure value
// owns no memory, so the caller can just drop it.
ULONG ACPI::parseArgument(const UCHAR* data, ULONG remaining, AcpiValue* value, PoolOwner* poolOwner,
                          ULONG depth) {
    if (remaining < ACPI_METHOD_ARGUMENT_HEADER) {
        return 0;
    }
    USHORT type;
    USHORT length;
    memcpy(&type, data, 2);
    memcpy(&length, data + 2, 2);
    ULONG occupied = acpiMethodArgumentLength(length);
    if (occupied > remaining) {
        // The last argument of an answer may stop right after its data.
        if (ACPI_METHOD_ARGUMENT_HEADER + static_cast<ULONG>(length) > remaining) {
            return 0;
        }
        occupied = remaining;
    }
    const UCHAR* payload = data + ACPI_METHOD_ARGUMENT_HEADER;
    memset(value, 0, sizeof(*value));
    switch (type) {
        case ACPI_METHOD_ARGUMENT_INTEGER:
            value->type = AcpiValue::kInteger;
            memcpy(&value->value.integer, payload, length < 8 ? length : 8);
            value->length = length < 8 ? length : 8;
            break;
        case ACPI_METHOD_ARGUMENT_STRING:
        case ACPI_METHOD_ARGUMENT_BUFFER: {
            value->type = type == ACPI_METHOD_ARGUMENT_STRING ? AcpiValue::kString : AcpiValue::kBuffer;
            // Longer data is cut, and a cut string may have no terminator, so readers must go by
            // length.
            ULONG copy = length < kAcpiValueBytes ? length : kAcpiValueBytes;
            memcpy(value->value.bytes, payload, copy);
            value->length = copy;
            break;
        }
        case ACPI_METHOD_ARGUMENT_PACKAGE:
        case ACPI_METHOD_ARGUMENT_PACKAGE_EX: {
            // The nesting comes from the platform's answer and each level recurses on the kernel
            // stack, so the depth is bounded.
            if (depth >= kAcpiMaxPackageDepth) {
                return 0;
            }
            AcpiValueList list;
            list.init(poolOwner);
            ULONG offset = 0;
            while (offset < length) {
                AcpiValue* item = list.add();
                if (item == nullptr) {
                    list.destroy();
                    return 0;
                }
                ULONG used = parseArgument(payload + offset, length - offset, item, poolOwner, depth + 1);
                if (used == 0) {
                    --list.count;
                    list.destroy();
                    return 0;
                }
                offset += used;
            }
            value->type = AcpiValue::kPackage;
            // Ownership passes to value, so list is not destroyed here. The destroy of the list
            // that holds value frees the items.
            value->value.list.items = list.items;
            value->value.list.count = list.count;
            value->value.list.capacity = list.capacity;
            value->value.list.owner = list.owner;
            value->length = length;
            break;
        }
        default:
            // An unknown type is not an error: its length is known, so the parse goes on behind
            // it.
            value->type = AcpiValue::kUnknown;
            break;
    }
    return occupied;
}

// Tries 256 bytes, then once more with the size the ACPI driver asked for. A null child means the
// controller. On success the caller owns the buffer and must free it to owner.
NTSTATUS ACPI::evaluateDsd(const AcpiObjectRecord* child, UCHAR** output, ULONG* outputSize) {
    ULONG size = 256;
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto* buffer = static_cast<UCHAR*>(allocatePool(owner, size, kAcpiPoolTag));
        if (buffer == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        memset(buffer, 0, size);
        NTSTATUS status = child == nullptr ? evaluateControllerDsd(buffer, size)
                                           : evaluateChildMethod(child, kMethodDsd, nullptr, 0, buffer, size);
        if (NT_SUCCESS(status)) {
            *output = buffer;
            *outputSize = size;
            return status;
        }
        ULONG needed = 0;
        // On overflow the length field holds the size needed. The buffer was zeroed, so with no
        // answer needed is 0 and the size test ends the attempts.
        memcpy(&needed, buffer + 4, 4);
        freePool(owner, buffer);
        if ((status != STATUS_BUFFER_TOO_SMALL && status != STATUS_BUFFER_OVERFLOW) || attempt == 1 ||
            needed <= size || needed > kLargestAnswerBytes) {
            return status;
        }
        size = needed;
    }
    return STATUS_UNSUCCESSFUL;
}

// Address 0 asks the controller, another address a child known to findChild. flag stays 0 unless a
// 16-byte UUID and one more value came back; a pair is added only if the property was found.
void ACPI::queryStorageD3Enable(StorageD3Result* result, ULONG address) {
    // The old content is overwritten without being freed, so a result that already holds pairs
    // must be freed before it is passed in.
    memset(result, 0, sizeof(*result));
    result->owner = owner;
    const AcpiObjectRecord* child = nullptr;
    if (address != 0) {
        child = findChild(address);
        if (child == nullptr) {
            traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 7, "Wcdl::ACPI::queryStorageD3Enable: no child 0x%08X",
                      address);
            return;
        }
    }
    UCHAR* output = nullptr;
    ULONG size = 0;
    if (!NT_SUCCESS(evaluateDsd(child, &output, &size))) {
        return;
    }
    ULONG count = 0;
    ULONG length = 0;
    memcpy(&length, output + 4, 4);
    if (outputHeader(output, size, &count)) {
        // The answer is bounded by both the buffer and what the driver says it wrote.
        ULONG limit = length < size ? length : size;
        AcpiValueList values;
        values.init(owner);
        ULONG offset = ACPI_EVAL_OUTPUT_HEADER;
        for (ULONG i = 0; i < count && offset < limit; ++i) {
            AcpiValue* value = values.add();
            if (value == nullptr) {
                break;
            }
            ULONG used = parseArgument(output + offset, limit - offset, value, owner, 0);
            if (used == 0) {
                --values.count;
                break;
            }
            offset += used;
        }
        // The expected answer is a UUID followed by a package of name and value pairs, so exactly
        // two values are accepted. The UUID is handed on in the result, not compared here.
        if (values.count == 2 && values.items[0].type == AcpiValue::kBuffer && values.items[0].length == 16) {
            memcpy(result->uuid, values.items[0].value.bytes, 16);
            result->flag = 1;
            const AcpiValue& properties = values.items[1];
            if (properties.type == AcpiValue::kPackage) {
                for (ULONG i = 0; i < properties.value.list.count; ++i) {
                    const AcpiValue& pair = properties.value.list.items[i];
                    if (pair.type != AcpiValue::kPackage || pair.value.list.count != 2) {
                        continue;
                    }
                    const AcpiValue& key = pair.value.list.items[0];
                    const AcpiValue& val = pair.value.list.items[1];
                    // The name must end after 15 characters, so longer names with this beginning
                    // do not match. strnlen is bounded by the stored length because a cut string
                    // may have no terminator.
                    if (key.type == AcpiValue::kString && val.type == AcpiValue::kInteger &&
                        strnlen(reinterpret_cast<const char*>(key.value.bytes), key.length) == 15 &&
                        memcmp(key.value.bytes, "StorageD3Enable", 15) == 0) {
                        // The value is filed under key 0, and a repeated property overwrites the
                        // earlier one.
                        result->set(0, static_cast<ULONG>(val.value.integer));
                    }
                }
            }
        }
        values.destroy();
    }
    freePool(owner, output);
}

// ---------------------------------------------------------------- notifications

bool ACPI::registerNotifications(AcpiNotifyListener* const* newListeners, ULONG count) {
    // Listeners are stored before the registration, because notifications may arrive as soon as it
    // succeeds. A later call just replaces the listeners. Entries past kAcpiListeners are ignored
    // and unused slots become null.
    for (ULONG i = 0; i < kAcpiListeners; ++i) {
        listeners[i] = i < count ? newListeners[i] : nullptr;
    }
    if (notificationsRegistered != 0) {
        return true;
    }
    if (interfaceValid == 0 || acpiInterface.RegisterForDeviceNotifications == nullptr) {
        return false;
    }
    if (!NT_SUCCESS(acpiInterface.RegisterForDeviceNotifications(acpiInterface.Context, notifyHandler, this))) {
        return false;
    }
    notificationsRegistered = 1;
    return true;
}

// Runs with the object that registerNotifications passed as context and hands the code to the
// listeners in slot order.
void ACPI::notifyHandler(PVOID context, ULONG notifyCode) {
    auto* acpi = static_cast<ACPI*>(context);
    if (acpi == nullptr) {
        return;
    }
    for (AcpiNotifyListener* listener : acpi->listeners) {
        if (listener != nullptr) {
            listener->acpiNotify(notifyCode);
        }
    }
}

}  // namespace Wcdl
