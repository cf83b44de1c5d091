// HbxJoxInfo: the platform diagnostic run. Each section checks part of what
// the storage stack needs from the firmware before the operating system
// starts and prints test lines with a result; the run ends with the counts.
#pragma once

#include <efi/Efi.h>

#include "common/ToolContext.h"

namespace uefi::info {

// Results of infoMain. Only a run in which every section passed (and the help
// screen) reports success to the shell.
constexpr int kRunPassed = 0;
constexpr int kRunFailed = 1;
constexpr int kControllerMissing = 2;

int infoMain(int argc, char** argv);
const ToolDescription& infoTool();

// The image's entry point, as the shell starts it.
EFI_STATUS EFIAPI infoEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable);

// The controller the run examines (vendor, device).
constexpr UINT16 kControllerVendorId = 0x1E5A;
constexpr UINT16 kControllerDeviceId = 0x4A0B;
// Where the platform places it.
constexpr UINT8 kControllerBus = 0;
constexpr UINT8 kControllerDevice = 14;
constexpr UINT8 kControllerFunction = 0;

// The firmware's variables the run reads.
inline constexpr EFI_GUID kFeatureVariableGuid = {
    0xCA2FC9C8, 0x71E7, 0x4F72, {0xB4, 0x33, 0xC2, 0x84, 0x45, 0x6F, 0xF7, 0x2B}};
inline constexpr EFI_GUID kJoxVariableGuid = {
    0x193DFEFA, 0xA445, 0x4302, {0x99, 0xD8, 0xEF, 0x3A, 0xAD, 0x1A, 0x04, 0xC6}};
inline constexpr EFI_GUID kNonJoxNvmeVariableGuid = {
    0x330122FB, 0x49D5, 0x46D8, {0x88, 0xF7, 0x16, 0xD7, 0xBF, 0x91, 0x89, 0xFF}};
inline constexpr EFI_GUID kVersionTableGuid = {
    0xE4DD92E0, 0xAC7D, 0x11DF, {0x94, 0xE2, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66}};

constexpr UINTN kVersionRecordSize = 38;
// Where the record sits in the "UEFI" table, and so the least length that
// table needs.
constexpr UINTN kVersionRecordOffset = 54;
constexpr UINTN kVersionTableMinLength = kVersionRecordOffset + kVersionRecordSize;
constexpr UINTN kNonJoxTableSize = 804;
constexpr UINTN kNonJoxEntrySize = 25;
constexpr UINTN kNonJoxMaxEntries = 32;

}  // namespace uefi::info
