// The platform information protocol the board firmware installs, one instance
// per platform component: a name and the component's identifiers. Only the
// fields the tools read are declared.
#pragma once

#include "Efi.h"

struct PLATFORM_INFO_PROTOCOL;
// The component's name, an ASCII text owned by the protocol.
typedef const CHAR8*(EFIAPI* PLATFORM_INFO_GET_NAME)(PLATFORM_INFO_PROTOCOL* This);

struct PLATFORM_INFO_PROTOCOL {
    PLATFORM_INFO_GET_NAME GetName;
    UINT64 Reserved[2];
    UINT16 DeviceId;
};
static_assert(offsetof(PLATFORM_INFO_PROTOCOL, DeviceId) == 24);

inline constexpr EFI_GUID kPlatformInfoProtocolGuid = {
    0xAED8A0A1, 0xFDE6, 0x4CF2, {0xA3, 0x85, 0x08, 0xF1, 0x25, 0xF2, 0x40, 0x37}};
