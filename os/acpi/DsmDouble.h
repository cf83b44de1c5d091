// The platform's _DSM methods as a miniport evaluates them through StorPort
// (StorPortInvokeAcpiMethod): the HBXD interface per unit or on the adapter
// (functions 0-6) and the remapping adapter's own _DSM. Every evaluation is
// recorded decoded, so tests can assert runtime-D3 masks and D0/D3 sends.
// One at a time per process; while none exists StorPort finds no method.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace hbxos {

class DsmDouble {
public:
    enum class Interface { Hbxd, Adapter, Unknown };
    struct Call {
        bool adapter = false;  // evaluated on the adapter (no unit address)
        uint8_t path = 0, target = 0, lun = 0;
        Interface interface = Interface::Unknown;
        uint32_t revision = 0;
        uint32_t function = 0;
        std::vector<uint32_t> arguments;  // the package's integers
    };

    DsmDouble();
    ~DsmDouble();
    DsmDouble(const DsmDouble&) = delete;
    DsmDouble& operator=(const DsmDouble&) = delete;
    static DsmDouble* current();

    // What the platform offers: the HBXD function-0 mask (bit 0: any at all),
    // whether each method exists, and the integer each function returns.
    uint32_t hbxdFunctions = 0x7F;
    bool hbxdPresent = true;
    bool adapterDsmPresent = true;
    std::map<uint32_t, uint64_t> hbxdResults;     // by function; 0 when absent
    std::map<uint32_t, uint64_t> adapterResults;  // by function; 0 when absent
    std::vector<Call> calls;

    // Calls of one interface and function, in order.
    std::vector<Call> callsOf(Interface interface, uint32_t function) const;

    // StorPort's side: false when the method does not exist or the input is
    // malformed; otherwise the output buffer (ACPI_EVAL_OUTPUT_BUFFER) is
    // filled within its length and *returned says how much.
    bool evaluate(bool adapter, uint8_t path, uint8_t target, uint8_t lun, uint32_t method, const uint8_t* input,
                  uint32_t inputLength, uint8_t* output, uint32_t outputLength, uint32_t* returned);
};

}  // namespace hbxos
