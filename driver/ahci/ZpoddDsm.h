// The platform's _DSM for zero-power optical drive bays on AHCI ports
// ({9CD9CDDD-8845-4AFD-8392-31C4EB87CABD}): whether a port's bay can switch
// the drive's power (functions 0 and 6) and the switch itself (2 on, 3 off,
// with the port's address). The bus driver evaluates it for the child and
// rewrites the port address to the child's own. PASSIVE_LEVEL only.
#pragma once

#include "nt/types.h"

namespace zpodd {

constexpr ULONG kQueryInputBytes = 56;
constexpr ULONG kPowerInputBytes = 64;
constexpr ULONG kOutputBytes = 60;
constexpr ULONG kFunctionQuery = 0;
constexpr ULONG kFunctionPowerOn = 2;
constexpr ULONG kFunctionPowerOff = 3;
constexpr ULONG kFunctionPorts = 6;

// Fills a complex _DSM input (the GUID, revision 1, the function, and an empty
// fourth argument or a package of the integers); the bytes used, 0 when the
// buffer is too small.
ULONG buildDsmInput(UCHAR* buffer, ULONG size, ULONG function, const ULONG* integers, ULONG count);

// The mask a query answers has the bit (the answer is 1 to 4 bytes of an integer or a buffer).
bool evaluateZpoddDsm(void* childExtension, ULONG function, ULONG bit);

// The power switch for the port at `acpiAddress` (port << 16 | FFFFh); true when the
// method returned 0.
bool evaluatePowerDsm(void* childExtension, ULONG acpiAddress, bool on);

// The port supports zero power: function 0 lists function 6, and function 6 lists the port.
bool portSupportsZeroPower(void* childExtension, UCHAR port);

}  // namespace zpodd
