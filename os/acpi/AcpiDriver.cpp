/*
 * Plays the ACPI driver at the bottom of a simulated device's stack, answering from a table of
 * path-named devices and methods. Requests reach it as IRPs through dispatch, which finds the
 * binding for the device object and completes the IRP, or as a direct call through
 * evaluateAdapterMethod. Both evaluation routes decode the caller's packed arguments, run the
 * stored method and encode its values back into the same packed form. Bindings, made by attach,
 * tie a miniport's extension to a device object and an ACPI scope, and hold its notification
 * handler. Prepared raw answers take precedence over the table on the IRP route only.
 */
#include "os/acpi/AcpiDriver.h"

#include <algorithm>
#include <cstring>

#include "nt/workitem.h"
#include "os/kernel/MachineImpl.h"
#include "os/objects/PerMachine.h"

namespace hbxos {

namespace {

// Writes the low byte first, so 0x0102 becomes 02 01.
void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

// Appends one argument as a 16-bit type, a 16-bit data length and the data. A package's data is
// its items encoded the same way, one after another, by recursion. An integer takes 4 + 8 = 12
// bytes.
void encodeOne(std::vector<uint8_t>& out, const AcpiObject& o) {
    std::vector<uint8_t> data;
    uint16_t type = 0;
    switch (o.type) {
        case AcpiObject::Type::Integer:
            type = ACPI_METHOD_ARGUMENT_INTEGER;
            data.resize(8);
            std::memcpy(data.data(), &o.integer, 8);
            break;
        case AcpiObject::Type::String:
            type = ACPI_METHOD_ARGUMENT_STRING;
            data.assign(o.text.begin(), o.text.end());
            // The terminating zero counts towards the stored length.
            data.push_back(0);
            break;
        case AcpiObject::Type::Buffer:
            type = ACPI_METHOD_ARGUMENT_BUFFER;
            data = o.bytes;
            break;
        case AcpiObject::Type::Package:
            type = ACPI_METHOD_ARGUMENT_PACKAGE;
            for (const auto& item : o.items) encodeOne(data, item);
            break;
    }
    put16(out, type);
    put16(out, static_cast<uint16_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    // Data shorter than 4 bytes is padded, but the length field keeps the real size. The string
    // "A" is 2 bytes with its zero, so its length says 2 and the entry takes 8 bytes.
    for (size_t n = data.size(); n < 4; ++n) out.push_back(0);
}

// Decodes count arguments from data (bounded).
std::vector<AcpiObject> decode(const uint8_t* data, size_t bytes, size_t count) {
    std::vector<AcpiObject> out;
    size_t at = 0;
    // Ends at whichever comes first, the argument count or the end of the bytes; a tail too short
    // for the 4-byte header is ignored.
    while (out.size() < count && at + 4 <= bytes) {
        uint16_t type;
        uint16_t length;
        std::memcpy(&type, data + at, 2);
        std::memcpy(&length, data + at + 2, 2);
        // An argument whose data runs past the end is dropped, and the ones decoded before it are
        // still returned.
        if (at + 4 + length > bytes) break;
        const uint8_t* p = data + at + 4;
        AcpiObject o;
        switch (type) {
            case ACPI_METHOD_ARGUMENT_INTEGER:
                o.type = AcpiObject::Type::Integer;
                // Copies 8 bytes at most, so a longer declared length cannot write beyond the
                // integer field.
                std::memcpy(&o.integer, p, std::min<size_t>(length, 8));
                break;
            case ACPI_METHOD_ARGUMENT_STRING:
                o.type = AcpiObject::Type::String;
                // The text ends at its first zero byte, or at length when the data holds none.
                o.text.assign(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), length));
                break;
            case ACPI_METHOD_ARGUMENT_BUFFER:
                o.type = AcpiObject::Type::Buffer;
                o.bytes.assign(p, p + length);
                break;
            default:
                o.type = AcpiObject::Type::Package;
                // A package carries no item count, so only its byte length bounds the recursion.
                // Type codes not handled above are read as packages too.
                o.items = decode(p, length, SIZE_MAX);
                break;
        }
        out.push_back(std::move(o));
        // The step is not simply length + 4, because short data is padded. It may carry at past
        // the end when the last entry's padding is absent, which the loop condition handles.
        at += acpiMethodArgumentLength(length);
    }
    return out;
}

}  // namespace

AcpiDriver::AcpiDriver(Machine& machine) : machine_(machine) {}

// The notification callbacks receive only a context pointer, so they reach their driver through
// the current machine's instance.
AcpiDriver& AcpiDriver::current() { return perMachine<AcpiDriver>(); }

std::vector<uint8_t> AcpiDriver::encode(const std::vector<AcpiObject>& values) {
    std::vector<uint8_t> out;
    for (const auto& v : values) encodeOne(out, v);
    return out;
}

void AcpiDriver::addDevice(const std::string& path) {
    // An existing node is left as it is, including a method it may already have.
    if (find(path) == nullptr) nodes_.push_back({path, true, {}});
}

// Replaces the method of an existing path, which keeps its position and its device flag; otherwise
// a new node is appended.
void AcpiDriver::addMethod(const std::string& path, AcpiMethod method) {
    for (auto& n : nodes_) {
        if (n.path == path) {
            n.method = std::move(method);
            return;
        }
    }
    nodes_.push_back({path, false, std::move(method)});
}

void AcpiDriver::addMethod(const std::string& path, AcpiObject constant) {
    // The constant is copied into the closure, which ignores its arguments and reports status 0.
    addMethod(path, [constant](const std::vector<AcpiObject>&) { return AcpiResult{0, {constant}}; });
}

bool AcpiDriver::exists(const std::string& path) const { return find(path) != nullptr; }

// Empties the namespace and the prepared answers. Bindings, held IRPs and the evaluation records
// stay.
void AcpiDriver::clear() {
    nodes_.clear();
    rawEnumeration.clear();
    rawResults.clear();
}

// Matches the full path exactly. The pointer leads into nodes_, so it must not be kept across
// addDevice, addMethod or clear.
const AcpiDriver::Node* AcpiDriver::find(const std::string& path) const {
    for (const auto& n : nodes_) {
        if (n.path == path) return &n;
    }
    return nullptr;
}

void AcpiDriver::attach(void* hwDeviceExtension, const std::string& scope) {
    PVOID adapter = nullptr;
    PVOID physical = nullptr;
    PVOID lower = nullptr;
    if (StorPortGetDeviceObjects(hwDeviceExtension, &adapter, &physical, &lower) != STOR_STATUS_SUCCESS) return;
    // Keeps one binding per extension. Attaching again discards the old binding with its
    // notification handler, whereas a failed lookup above leaves it untouched.
    detach(hwDeviceExtension);
    // Allocated separately so that its address stays the same when bindings_ grows; queryInterface
    // hands that address out as the interface context.
    auto b = std::make_unique<Binding>();
    b->extension = hwDeviceExtension;
    b->device = static_cast<DEVICE_OBJECT*>(lower);
    b->scope = scope;
    bindings_.push_back(std::move(b));
}

// Destroys the binding, and with it the context given out by queryInterface. The register and
// unregister callbacks only compare that pointer with live bindings before using it.
void AcpiDriver::detach(void* hwDeviceExtension) {
    bindings_.erase(std::remove_if(bindings_.begin(), bindings_.end(),
                                   [&](const auto& b) { return b->extension == hwDeviceExtension; }),
                    bindings_.end());
}

AcpiDriver::Binding* AcpiDriver::bindingOf(DEVICE_OBJECT* device) {
    for (auto& b : bindings_) {
        if (b->device == device) return b.get();
    }
    return nullptr;
}

bool AcpiDriver::owns(DEVICE_OBJECT* device) const {
    for (const auto& b : bindings_) {
        if (b->device == device) return true;
    }
    return false;
}

// Calls the handlers directly, before returning, for bindings whose scope is exactly this one. A
// handler must not attach or detach, since the loop is walking bindings_.
void AcpiDriver::notify(const std::string& scope, uint32_t code) {
    for (auto& b : bindings_) {
        if (b->scope == scope && b->handler != nullptr) b->handler(b->handlerContext, code);
    }
}

// Returns a copy, empty both for an unknown path and for a device without a method.
AcpiMethod AcpiDriver::methodAt(const std::string& path) const {
    const Node* node = find(path);
    return node != nullptr ? node->method : AcpiMethod{};
}

size_t AcpiDriver::notificationRegistrations() const {
    size_t n = 0;
    for (const auto& b : bindings_) n += b->handler != nullptr ? 1 : 0;
    return n;
}

// The context is the binding's address from queryInterface. It is looked up among the current
// machine's bindings, so a context from another machine or a detached binding gives
// STATUS_INVALID_PARAMETER.
NTSTATUS AcpiDriver::registerNotifications(PVOID context, PDEVICE_NOTIFY_CALLBACK2 handler, PVOID notificationContext) {
    auto& driver = current();
    for (auto& b : driver.bindings_) {
        if (b.get() == context) {
            if (b->handler != nullptr) return STATUS_ACCESS_DENIED;  // one registration per device
            b->handler = handler;
            b->handlerContext = notificationContext;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_INVALID_PARAMETER;
}

// Unregistering a known binding that has no handler fails the machine; an unknown context is
// ignored.
void AcpiDriver::unregisterNotifications(PVOID context) {
    auto& driver = current();
    for (auto& b : driver.bindings_) {
        if (b.get() == context) {
            if (b->handler == nullptr) {
                machineImpl().fail("acpi", "UnregisterForDeviceNotifications without a registration");
            }
            b->handler = nullptr;
            b->handlerContext = nullptr;
        }
    }
}

void AcpiDriver::completePending(int32_t status) {
    // The list is taken over before completing anything, because a completion routine may send a
    // new request that dispatch adds to pending_ while this loop runs.
    auto held = std::move(pending_);
    pending_.clear();
    for (IRP* irp : held) {
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, 0);
    }
}

NTSTATUS AcpiDriver::dispatch(DEVICE_OBJECT* device, IRP* irp) {
    IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
    Binding* binding = bindingOf(device);
    if (binding == nullptr) {
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        IoCompleteRequest(irp, 0);
        return STATUS_NOT_SUPPORTED;
    }
    // Holds every request to a bound device, interface queries included, until completePending.
    // The IRP is marked pending before STATUS_PENDING is returned, as the I/O rules require.
    if (neverComplete) {
        IoMarkIrpPending(irp);
        pending_.push_back(irp);
        return STATUS_PENDING;
    }
    NTSTATUS status = STATUS_NOT_SUPPORTED;
    if (stack->MajorFunction == IRP_MJ_PNP && stack->MinorFunction == IRP_MN_QUERY_INTERFACE) {
        status = queryInterface(*binding, irp, stack);
    } else if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL &&
               stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_ACPI_EVAL_METHOD_EX) {
        status = evaluate(*binding, irp, stack);
    } else if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL &&
               stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_ACPI_ENUM_CHILDREN) {
        status = enumerate(*binding, irp, stack);
    } else {
        // Requests not handled here complete with the status they arrived with, which is how a PnP
        // IRP shows that no driver acted on it.
        status = irp->IoStatus.Status;
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, 0);
    // Returns the local copy, since the IRP may no longer exist once it has been completed.
    return status;
}

NTSTATUS AcpiDriver::queryInterface(Binding& binding, IRP* irp, IO_STACK_LOCATION* stack) {
    const auto& q = stack->Parameters.QueryInterface;
    if (q.InterfaceType == nullptr || !IsEqualGUID(*q.InterfaceType, GUID_ACPI_INTERFACE_STANDARD2)) {
        // An unknown interface keeps the IRP's incoming status, so dispatch completes it
        // unchanged.
        return irp->IoStatus.Status;
    }
    if (q.Size < sizeof(ACPI_INTERFACE_STANDARD2) || q.Interface == nullptr) return STATUS_INVALID_PARAMETER;
    auto* i = reinterpret_cast<ACPI_INTERFACE_STANDARD2*>(q.Interface);
    std::memset(i, 0, sizeof(*i));
    i->Size = sizeof(ACPI_INTERFACE_STANDARD2);
    i->Version = ACPI_INTERFACE_STANDARD2_VERSION;
    // This pointer is valid until the binding is detached or attached again.
    i->Context = &binding;
    i->InterfaceReference = interfaceNoop;
    i->InterfaceDereference = interfaceNoop;
    i->RegisterForDeviceNotifications = registerNotifications;
    i->UnregisterForDeviceNotifications = unregisterNotifications;
    return STATUS_SUCCESS;
}

// Input and output share the system buffer, so the name and arguments are taken out before any
// answer is written. Paths that return before writing leave Information at 0.
NTSTATUS AcpiDriver::evaluate(Binding&, IRP* irp, IO_STACK_LOCATION* stack) {
    machine_.impl().requireIrqlAtMost(DISPATCH_LEVEL, "IOCTL_ACPI_EVAL_METHOD_EX");
    const auto& p = stack->Parameters.DeviceIoControl;
    auto* buffer = static_cast<uint8_t*>(irp->SystemBuffer);
    irp->IoStatus.Information = 0;
    if (p.InputBufferLength < sizeof(ACPI_EVAL_INPUT_BUFFER_EX) || buffer == nullptr) return STATUS_INVALID_PARAMETER;
    uint32_t signature;
    std::memcpy(&signature, buffer, 4);
    // One byte more than the field, so a name that fills it is still terminated.
    char name[ACPI_METHOD_NAME_BYTES + 1] = {};
    std::memcpy(name, buffer + 4, ACPI_METHOD_NAME_BYTES);
    std::string path(name);
    std::vector<AcpiObject> arguments;
    if (signature == ACPI_EVAL_INPUT_BUFFER_COMPLEX_SIGNATURE_EX) {
        // The complex form has the signature at 0, the name at 4, the argument size at 260, the
        // count at 264 and the arguments from 268.
        if (p.InputBufferLength < 268) return STATUS_INVALID_PARAMETER;
        uint32_t size;
        uint32_t count;
        std::memcpy(&size, buffer + 260, 4);
        std::memcpy(&count, buffer + 264, 4);
        size_t available = p.InputBufferLength - 268;
        // The stated size is limited to what was really passed: with 300 input bytes and a size of
        // 100, only 32 bytes are decoded.
        arguments = decode(buffer + 268, std::min<size_t>(size, available), count);
    } else if (signature != ACPI_EVAL_INPUT_BUFFER_SIGNATURE_EX) {
        return STATUS_INVALID_PARAMETER;
    }
    // Recorded before the lookup, so attempts on missing methods count as well.
    ++evaluations_;
    evaluatedPaths.push_back(path);

    std::vector<uint8_t> body;
    uint32_t count = 0;
    // A prepared answer hides a method at the same path and needs no node. It is cut to the output
    // length and still reported as success, without the size handling used for computed results.
    auto raw = rawResults.find(path);
    if (raw != rawResults.end()) {
        // A prepared answer, header included.
        const auto& bytes = raw->second;
        size_t n = std::min<size_t>(bytes.size(), p.OutputBufferLength);
        std::memcpy(buffer, bytes.data(), n);
        irp->IoStatus.Information = n;
        return STATUS_SUCCESS;
    }
    const Node* node = find(path);
    if (node == nullptr || !node->method) return STATUS_OBJECT_NAME_NOT_FOUND;
    AcpiResult result = node->method(arguments);
    if (result.status != 0) return result.status;
    // A package result comes back as its elements, one argument each.
    if (result.values.size() == 1 && result.values[0].type == AcpiObject::Type::Package) {
        // The items are copied out first because they live inside the vector being replaced. Only
        // the outer package is opened: a package of two integers gives a count of 2, and nested
        // packages stay packages.
        std::vector<AcpiObject> items = result.values[0].items;
        result.values = std::move(items);
    }
    body = encode(result.values);
    count = static_cast<uint32_t>(result.values.size());
    uint32_t needed = ACPI_EVAL_OUTPUT_HEADER + static_cast<uint32_t>(body.size());
    uint32_t header[3] = {ACPI_EVAL_OUTPUT_BUFFER_SIGNATURE, needed, count};
    // When only the header fits, it carries the needed length and a count of 0, so the caller can
    // retry with a larger buffer. The retry runs the method again.
    if (p.OutputBufferLength < needed) {
        if (p.OutputBufferLength < ACPI_EVAL_OUTPUT_HEADER) return STATUS_BUFFER_TOO_SMALL;
        header[2] = 0;
        std::memcpy(buffer, header, sizeof(header));
        irp->IoStatus.Information = sizeof(header);
        return STATUS_BUFFER_OVERFLOW;
    }
    std::memcpy(buffer, header, sizeof(header));
    // A method that returns nothing has an empty body, whose data() may be null.
    if (!body.empty()) std::memcpy(buffer + sizeof(header), body.data(), body.size());
    irp->IoStatus.Information = needed;
    return STATUS_SUCCESS;
}

// Evaluates a method without an IRP, for the binding of this extension. Failures return false with
// *returned at 0.
bool AcpiDriver::evaluateAdapterMethod(void* hwDeviceExtension, uint32_t method, const uint8_t* input,
                                       uint32_t inputLength, uint8_t* output, uint32_t outputLength,
                                       uint32_t* returned) {
    if (returned != nullptr) *returned = 0;
    const Binding* binding = nullptr;
    for (const auto& b : bindings_) {
        if (b->extension == hwDeviceExtension) binding = b.get();
    }
    if (binding == nullptr) return false;
    std::string name;
    for (int i = 0; i < 4; ++i) {
        // The name is packed low byte first and zero bytes are skipped: 0x4D53445F gives _DSM,
        // which is then appended to the binding's scope after a dot.
        const char c = static_cast<char>(method >> (8 * i));
        if (c != 0) name.push_back(c);
    }
    std::vector<AcpiObject> arguments;
    if (input != nullptr && inputLength != 0) {
        uint32_t header[4] = {};
        if (inputLength < sizeof header) return false;
        std::memcpy(header, input, sizeof header);
        // The 16-byte header holds signature, method, argument size and count. The method in it
        // must equal the one passed in.
        if (header[0] != ACPI_EVAL_INPUT_BUFFER_COMPLEX_SIGNATURE || header[1] != method) return false;
        arguments = decode(input + sizeof header, std::min<size_t>(header[2], inputLength - sizeof header), header[3]);
    }
    const std::string path = binding->scope + "." + name;
    ++evaluations_;
    evaluatedPaths.push_back(path);
    const Node* node = find(path);
    if (node == nullptr || !node->method) return false;
    AcpiResult result = node->method(arguments);
    if (result.status != 0) return false;
    if (result.values.size() == 1 && result.values[0].type == AcpiObject::Type::Package) {
        std::vector<AcpiObject> items = result.values[0].items;
        result.values = std::move(items);
    }
    const std::vector<uint8_t> body = encode(result.values);
    const uint32_t needed = ACPI_EVAL_OUTPUT_HEADER + static_cast<uint32_t>(body.size());
    // With no output buffer the method has still run and the call succeeds; a buffer that is too
    // short gives false and is left unwritten.
    if (output == nullptr || outputLength < needed) return output == nullptr;
    const uint32_t header[3] = {ACPI_EVAL_OUTPUT_BUFFER_SIGNATURE, needed, static_cast<uint32_t>(result.values.size())};
    std::memcpy(output, header, sizeof header);
    if (!body.empty()) std::memcpy(output + sizeof header, body.data(), body.size());
    if (returned != nullptr) *returned = needed;
    return true;
}

NTSTATUS AcpiDriver::enumerate(Binding& binding, IRP* irp, IO_STACK_LOCATION* stack) {
    const auto& p = stack->Parameters.DeviceIoControl;
    auto* buffer = static_cast<uint8_t*>(irp->SystemBuffer);
    irp->IoStatus.Information = 0;
    if (p.InputBufferLength < sizeof(ACPI_ENUM_CHILDREN_INPUT_BUFFER) || buffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    uint32_t signature;
    std::memcpy(&signature, buffer, 4);
    if (signature != ACPI_ENUM_CHILDREN_INPUT_BUFFER_SIGNATURE) return STATUS_INVALID_PARAMETER;

    std::vector<uint8_t> answer;
    // Prepared answers are keyed by scope and go through the same size check as built ones.
    auto raw = rawEnumeration.find(binding.scope);
    if (raw != rawEnumeration.end()) {
        answer = raw->second;
    } else {
        std::vector<std::string> names;
        for (const auto& n : nodes_) {
            // Takes the scope itself and everything below it, at any depth. The added dot keeps a
            // sibling out: scope A.B matches A.B.C but not A.BC.
            if (n.path == binding.scope || n.path.rfind(binding.scope + ".", 0) == 0) names.push_back(n.path);
        }
        uint32_t header[2] = {ACPI_ENUM_CHILDREN_OUTPUT_BUFFER_SIGNATURE, static_cast<uint32_t>(names.size())};
        answer.resize(8);
        std::memcpy(answer.data(), header, 8);
        for (const auto& name : names) {
            uint32_t flags = 0;
            // Each record is flags, name length with the terminating zero, then the name from
            // offset 8. Growing the answer with zeros clears whatever follows the name.
            uint32_t length = static_cast<uint32_t>(name.size() + 1);
            size_t at = answer.size();
            answer.resize(at + acpiEnumChildLength(length), 0);
            std::memcpy(answer.data() + at, &flags, 4);
            std::memcpy(answer.data() + at + 4, &length, 4);
            std::memcpy(answer.data() + at + 8, name.c_str(), length);
        }
    }
    if (p.OutputBufferLength < answer.size()) {
        if (p.OutputBufferLength < ACPI_ENUM_CHILDREN_OUTPUT_HEADER) return STATUS_BUFFER_TOO_SMALL;
        // On overflow the second word holds the bytes needed instead of the number of children: a
        // 60-byte answer with 16 bytes of room puts 60 there.
        uint32_t header[2] = {ACPI_ENUM_CHILDREN_OUTPUT_BUFFER_SIGNATURE, static_cast<uint32_t>(answer.size())};
        std::memcpy(buffer, header, 8);
        irp->IoStatus.Information = 8;
        return STATUS_BUFFER_OVERFLOW;
    }
    std::memcpy(buffer, answer.data(), answer.size());
    irp->IoStatus.Information = answer.size();
    return STATUS_SUCCESS;
}

}  // namespace hbxos
