// The AHCI 1.3.1 register layout as far as this driver uses it: the generic
// host control block at the start of the ABAR, one 128-byte block per port
// behind it, and the in-memory command header, command table and PRD entry.
#pragma once

#include "nt/types.h"

namespace ahcireg {

// Generic host control.
constexpr ULONG CAP = 0x00;
constexpr ULONG GHC = 0x04;
constexpr ULONG IS = 0x08;
constexpr ULONG PI = 0x0C;
constexpr ULONG VS = 0x10;

constexpr ULONG kCapS64A = 1u << 31;
constexpr ULONG kCapSncq = 1u << 30;
constexpr ULONG kCapSmps = 1u << 28;
constexpr ULONG kCapSsntf = 1u << 29;
constexpr ULONG kCapSxs = 1u << 5;
constexpr ULONG kCapNcsShift = 8;
constexpr ULONG kCapNcsMask = 0x1F;
constexpr ULONG kCapNpMask = 0x1F;

constexpr ULONG kGhcHr = 1u << 0;
constexpr ULONG kGhcIe = 1u << 1;
constexpr ULONG kGhcAe = 1u << 31;

// Per-port registers: ABAR + 0x100 + 0x80 x port.
constexpr ULONG kPortBase = 0x100;
constexpr ULONG kPortStride = 0x80;
constexpr ULONG PxCLB = 0x00;
constexpr ULONG PxCLBU = 0x04;
constexpr ULONG PxFB = 0x08;
constexpr ULONG PxFBU = 0x0C;
constexpr ULONG PxIS = 0x10;
constexpr ULONG PxIE = 0x14;
constexpr ULONG PxCMD = 0x18;
constexpr ULONG PxTFD = 0x20;
constexpr ULONG PxSIG = 0x24;
constexpr ULONG PxSSTS = 0x28;
constexpr ULONG PxSCTL = 0x2C;
constexpr ULONG PxSERR = 0x30;
constexpr ULONG PxSACT = 0x34;
constexpr ULONG PxCI = 0x38;
constexpr ULONG PxSNTF = 0x3C;

// PxCMD.
constexpr ULONG kCmdSt = 1u << 0;
constexpr ULONG kCmdSud = 1u << 1;
constexpr ULONG kCmdPod = 1u << 2;
constexpr ULONG kCmdFre = 1u << 4;
constexpr ULONG kCmdFr = 1u << 14;
constexpr ULONG kCmdCr = 1u << 15;
constexpr ULONG kCmdPma = 1u << 17;
constexpr ULONG kCmdHpcp = 1u << 18;
constexpr ULONG kCmdMpsp = 1u << 19;
constexpr ULONG kCmdCpd = 1u << 20;
constexpr ULONG kCmdEsp = 1u << 21;

// PxIS / PxIE.
constexpr ULONG kIsDhrs = 1u << 0;
constexpr ULONG kIsPss = 1u << 1;
constexpr ULONG kIsDss = 1u << 2;
constexpr ULONG kIsSdbs = 1u << 3;
constexpr ULONG kIsUfs = 1u << 4;
constexpr ULONG kIsDps = 1u << 5;
constexpr ULONG kIsPcs = 1u << 6;
constexpr ULONG kIsDmps = 1u << 7;
constexpr ULONG kIsPrcs = 1u << 22;
constexpr ULONG kIsIpms = 1u << 23;
constexpr ULONG kIsOfs = 1u << 24;
constexpr ULONG kIsInfs = 1u << 26;
constexpr ULONG kIsIfs = 1u << 27;
constexpr ULONG kIsHbds = 1u << 28;
constexpr ULONG kIsHbfs = 1u << 29;
constexpr ULONG kIsTfes = 1u << 30;
constexpr ULONG kIsCpds = 1u << 31;

// PxTFD.
constexpr ULONG kTfdErr = 1u << 0;
constexpr ULONG kTfdDrq = 1u << 3;
constexpr ULONG kTfdBsy = 1u << 7;

constexpr ULONG kSstsDetMask = 0xF;

// Command header (32 bytes) DW0 fields.
constexpr ULONG kHeaderCflMask = 0x1F;
constexpr ULONG kHeaderAtapi = 1u << 5;
constexpr ULONG kHeaderWrite = 1u << 6;
constexpr ULONG kHeaderPrdtlShift = 16;
constexpr ULONG kCommandHeaderBytes = 32;
// Byte offsets inside a command header.
constexpr ULONG kHeaderPrdbc = 4;
constexpr ULONG kHeaderCtba = 8;
constexpr ULONG kHeaderCtbau = 12;

// Command table.
constexpr ULONG kCommandTableBytes = 1024;
constexpr ULONG kTableAtapiCommand = 0x40;
constexpr ULONG kTablePrdt = 0x80;
constexpr ULONG kPrdEntryBytes = 16;
constexpr ULONG kPrdDbcMask = 0x3FFFFF;
// What fits behind the PRDT's offset in one 1024-byte table.
constexpr ULONG kMaxPrdEntries = 53;

// Received-FIS area.
constexpr ULONG kReceivedFisBytes = 256;
constexpr ULONG kReceivedFisSdb = 0x58;
// The Set Device Bits FIS's first dword: the Notification bit and the port-multiplier port.
constexpr ULONG kSdbNotification = 1u << 15;
constexpr ULONG kSdbPmPortShift = 8;
constexpr ULONG kSdbPmPortMask = 0xF;

}  // namespace ahcireg
