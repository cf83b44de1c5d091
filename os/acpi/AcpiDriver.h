// The ACPI driver below a storage adapter: a namespace of devices and methods
// per machine (controller objects, ports and children placed by _ADR, the
// platform's _DSM with the HBXD interface, _DSD device properties, volume
// objects), child enumeration with its size probe, method evaluation with
// integer, string, buffer and package results, device notifications, and a
// switch that leaves requests pending for ever.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "nt/acpi.h"
#include "os/kernel/Machine.h"

namespace hbxos {

struct AcpiObject {
    enum class Type { Integer, String, Buffer, Package };
    Type type = Type::Integer;
    uint64_t integer = 0;
    std::string text;
    std::vector<uint8_t> bytes;
    std::vector<AcpiObject> items;

    static AcpiObject makeInteger(uint64_t v) { AcpiObject o; o.type = Type::Integer; o.integer = v; return o; }
    static AcpiObject makeString(std::string s) { AcpiObject o; o.type = Type::String; o.text = std::move(s); return o; }
    static AcpiObject makeBuffer(std::vector<uint8_t> b) { AcpiObject o; o.type = Type::Buffer; o.bytes = std::move(b); return o; }
    static AcpiObject makePackage(std::vector<AcpiObject> i) { AcpiObject o; o.type = Type::Package; o.items = std::move(i); return o; }
};

// A method's answer: its values (usually one), or a failure status.
struct AcpiResult {
    int32_t status = 0;
    std::vector<AcpiObject> values;
};

using AcpiMethod = std::function<AcpiResult(const std::vector<AcpiObject>& arguments)>;

class AcpiDriver {
public:
    explicit AcpiDriver(Machine& machine);
    static AcpiDriver& current();

    // ---- the namespace (full paths such as "\_SB.PC00.SAT0.PRT0")
    void addDevice(const std::string& path);
    void addMethod(const std::string& path, AcpiMethod method);
    void addMethod(const std::string& path, AcpiObject constant);
    bool exists(const std::string& path) const;
    // The method at the path (empty when there is none), for a stand-in that extends it.
    AcpiMethod methodAt(const std::string& path) const;
    void clear();
    // Raw enumeration answer override (tests of malformed answers): when set for a scope, the
    // driver returns these bytes as the full answer.
    std::map<std::string, std::vector<uint8_t>> rawEnumeration;
    // Raw method answer override by full method path.
    std::map<std::string, std::vector<uint8_t>> rawResults;

    // ---- adapters: the ACPI device below the adapter and its scope
    void attach(void* hwDeviceExtension, const std::string& scope);
    void detach(void* hwDeviceExtension);
    // Device notifications to the handler registered through the standard interface.
    void notify(const std::string& scope, uint32_t code);
    size_t notificationRegistrations() const;

    // ---- request control
    bool neverComplete = false;  // leave every request pending
    size_t pendingRequests() const { return pending_.size(); }
    // Completes the held requests with the status (as a late answer would).
    void completePending(int32_t status);
    uint64_t evaluations() const { return evaluations_; }
    std::vector<std::string> evaluatedPaths;

    // StorPort's evaluation of a method of the adapter's own object (StorPortInvokeAcpiMethod
    // without a unit): the input is a complex input buffer naming the method, the output an
    // ACPI_EVAL_OUTPUT_BUFFER within outputLength. False when the adapter has no object, the
    // method does not exist or fails, or the input is malformed.
    bool evaluateAdapterMethod(void* hwDeviceExtension, uint32_t method, const uint8_t* input, uint32_t inputLength,
                               uint8_t* output, uint32_t outputLength, uint32_t* returned);

    // The stand-in's side of IoCallDriver for the devices it owns.
    bool owns(DEVICE_OBJECT* device) const;
    NTSTATUS dispatch(DEVICE_OBJECT* device, IRP* irp);

    // Encodes values as an ACPI output argument list (for tests).
    static std::vector<uint8_t> encode(const std::vector<AcpiObject>& values);

private:
    struct Node {
        std::string path;
        bool device = false;
        AcpiMethod method;
    };
    struct Binding {
        void* extension = nullptr;
        DEVICE_OBJECT* device = nullptr;
        std::string scope;
        PDEVICE_NOTIFY_CALLBACK2 handler = nullptr;
        PVOID handlerContext = nullptr;
    };
    const Node* find(const std::string& path) const;
    Binding* bindingOf(DEVICE_OBJECT* device);
    NTSTATUS evaluate(Binding& binding, IRP* irp, IO_STACK_LOCATION* stack);
    NTSTATUS enumerate(Binding& binding, IRP* irp, IO_STACK_LOCATION* stack);
    NTSTATUS queryInterface(Binding& binding, IRP* irp, IO_STACK_LOCATION* stack);

    static NTSTATUS registerNotifications(PVOID context, PDEVICE_NOTIFY_CALLBACK2 handler, PVOID notificationContext);
    static void unregisterNotifications(PVOID context);
    static void interfaceNoop(PVOID) {}

    Machine& machine_;
    std::vector<Node> nodes_;
    std::vector<std::unique_ptr<Binding>> bindings_;
    std::vector<IRP*> pending_;
    uint64_t evaluations_ = 0;
};

}  // namespace hbxos
