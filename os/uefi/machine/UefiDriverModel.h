// What a firmware storage driver puts on the handles it manages besides its
// own protocol: the driver-model interfaces on its driver handle (binding,
// names, the EFI version it was built for, its image's device path, its
// configuration access), and ATA pass-through on the controller it drives.
#pragma once

#include <efi/Efi.h>

#include <map>
#include <string>
#include <vector>

#include "os/uefi/UefiFirmware.h"

namespace efisim {

class DriverModel {
public:
    // Installs the interfaces on `handle` (a new handle when null).
    DriverModel(UefiFirmware& firmware, EFI_HANDLE handle, std::u16string driverName, uint32_t version);
    ~DriverModel();
    DriverModel(const DriverModel&) = delete;
    DriverModel& operator=(const DriverModel&) = delete;

    EFI_HANDLE handle() const { return handle_; }
    // The name GetControllerName gives `child` of `controller`.
    void nameChild(EFI_HANDLE controller, EFI_HANDLE child, std::u16string name);

    // The version the driver says it follows: UEFI 2.70.
    static constexpr uint32_t kFirmwareRevision = (2u << 16) | 70u;

private:
    struct Names {
        EFI_COMPONENT_NAME2_PROTOCOL protocol;
        DriverModel* owner;
    };
    struct SupportedVersion {
        UINT32 Length;
        UINT32 FirmwareVersion;
    };
    struct ConfigAccess {
        EFI_STATUS(EFIAPI* ExtractConfig)(ConfigAccess*, const CHAR16*, CHAR16**, CHAR16**);
        EFI_STATUS(EFIAPI* RouteConfig)(ConfigAccess*, const CHAR16*, CHAR16**);
        EFI_STATUS(EFIAPI* Callback)(ConfigAccess*, UINTN, UINT16, UINT8, VOID*, VOID*);
    };
    static EFI_STATUS EFIAPI sDriverName(EFI_COMPONENT_NAME2_PROTOCOL*, const CHAR8*, CHAR16**);
    static EFI_STATUS EFIAPI sControllerName(EFI_COMPONENT_NAME2_PROTOCOL*, EFI_HANDLE, EFI_HANDLE, const CHAR8*,
                                             CHAR16**);
    static EFI_STATUS EFIAPI sExtract(ConfigAccess*, const CHAR16*, CHAR16**, CHAR16**);
    static EFI_STATUS EFIAPI sRoute(ConfigAccess*, const CHAR16*, CHAR16**);
    static EFI_STATUS EFIAPI sCallback(ConfigAccess*, UINTN, UINT16, UINT8, VOID*, VOID*);

    UefiFirmware& firmware_;
    EFI_HANDLE handle_;
    std::u16string driverName_;
    EFI_DRIVER_BINDING_PROTOCOL binding_{};
    Names names_{};   // the ISO 639-2 languages
    Names names2_{};  // the RFC 4646 languages
    SupportedVersion supported_{sizeof(SupportedVersion), kFirmwareRevision};
    std::vector<uint8_t> imagePath_;
    ConfigAccess access_{};
    std::map<std::pair<EFI_HANDLE, EFI_HANDLE>, std::u16string> children_;
};

// ATA pass-through as the UEFI specification lays it out.
struct EFI_ATA_PASS_THRU_MODE {
    UINT32 Attributes;
    UINT32 IoAlign;
};
struct EFI_ATA_PASS_THRU_PROTOCOL {
    EFI_ATA_PASS_THRU_MODE* Mode;
    EFI_STATUS(EFIAPI* PassThru)(EFI_ATA_PASS_THRU_PROTOCOL*, UINT16, UINT16, VOID*, EFI_EVENT);
    EFI_STATUS(EFIAPI* GetNextPort)(EFI_ATA_PASS_THRU_PROTOCOL*, UINT16*);
    EFI_STATUS(EFIAPI* GetNextDevice)(EFI_ATA_PASS_THRU_PROTOCOL*, UINT16, UINT16*);
    EFI_STATUS(EFIAPI* BuildDevicePath)(EFI_ATA_PASS_THRU_PROTOCOL*, UINT16, UINT16, EFI_DEVICE_PATH_PROTOCOL**);
    EFI_STATUS(EFIAPI* GetDevice)(EFI_ATA_PASS_THRU_PROTOCOL*, EFI_DEVICE_PATH_PROTOCOL*, UINT16*, UINT16*);
    EFI_STATUS(EFIAPI* ResetPort)(EFI_ATA_PASS_THRU_PROTOCOL*, UINT16);
    EFI_STATUS(EFIAPI* ResetDevice)(EFI_ATA_PASS_THRU_PROTOCOL*, UINT16, UINT16);
};

// What PassThru carries: the command as the task-file registers take it,
// the registers as the device left them, and the data buffers.
struct EFI_ATA_COMMAND_BLOCK {
    UINT8 Reserved1[2];
    UINT8 AtaCommand;
    UINT8 AtaFeatures;
    UINT8 AtaSectorNumber;
    UINT8 AtaCylinderLow;
    UINT8 AtaCylinderHigh;
    UINT8 AtaDeviceHead;
    UINT8 AtaSectorNumberExp;
    UINT8 AtaCylinderLowExp;
    UINT8 AtaCylinderHighExp;
    UINT8 AtaFeaturesExp;
    UINT8 AtaSectorCount;
    UINT8 AtaSectorCountExp;
    UINT8 Reserved2[6];
};
struct EFI_ATA_STATUS_BLOCK {
    UINT8 Reserved1[2];
    UINT8 AtaStatus;
    UINT8 AtaError;
    UINT8 AtaSectorNumber;
    UINT8 AtaCylinderLow;
    UINT8 AtaCylinderHigh;
    UINT8 AtaDeviceHead;
    UINT8 AtaSectorNumberExp;
    UINT8 AtaCylinderLowExp;
    UINT8 AtaCylinderHighExp;
    UINT8 Reserved2;
    UINT8 AtaSectorCount;
    UINT8 AtaSectorCountExp;
    UINT8 Reserved3[6];
};
struct EFI_ATA_PASS_THRU_COMMAND_PACKET {
    EFI_ATA_STATUS_BLOCK* Asb;
    EFI_ATA_COMMAND_BLOCK* Acb;
    UINT64 Timeout;  // 100 ns units, 0 waits as long as it takes
    VOID* InDataBuffer;
    VOID* OutDataBuffer;
    UINT32 InTransferLength;   // bytes; on return, bytes moved
    UINT32 OutTransferLength;  // bytes; on return, bytes moved
    UINT8 Protocol;
    UINT8 Length;
};
static_assert(sizeof(EFI_ATA_COMMAND_BLOCK) == 20 && sizeof(EFI_ATA_STATUS_BLOCK) == 20);

// The transfer protocols a packet names.
namespace ataproto {
inline constexpr UINT8 kHardwareReset = 0x00;
inline constexpr UINT8 kSoftwareReset = 0x01;
inline constexpr UINT8 kNonData = 0x02;
inline constexpr UINT8 kPioDataIn = 0x04;
inline constexpr UINT8 kPioDataOut = 0x05;
inline constexpr UINT8 kDma = 0x06;
inline constexpr UINT8 kDmaQueued = 0x07;
inline constexpr UINT8 kDeviceDiagnostic = 0x08;
inline constexpr UINT8 kDeviceReset = 0x09;
inline constexpr UINT8 kUdmaDataIn = 0x0A;
inline constexpr UINT8 kUdmaDataOut = 0x0B;
inline constexpr UINT8 kFpdma = 0x0C;
inline constexpr UINT8 kReturnResponse = 0xFF;
}  // namespace ataproto

// What an ATA pass-through hands its commands to: one device per port.
class AtaCommandTarget {
public:
    enum class Direction { None, In, Out };
    enum class Outcome {
        Done,         // the device ended the command without error
        DeviceError,  // the device ended it with ERR or DF; the registers tell why
        Failed,       // the link or the HBA failed, or the command never ended
        TimedOut,
    };
    virtual ~AtaCommandTarget() = default;
    // The largest transfer one command may carry.
    virtual uint32_t maxTransfer() const = 0;
    // Runs one command on `port`. `data` holds `*length` bytes in
    // `direction`; `*length` comes back as the bytes moved. `status` gets the
    // registers the device answered with.
    virtual Outcome execute(uint16_t port, const EFI_ATA_COMMAND_BLOCK& command, Direction direction, bool dma,
                            void* data, uint32_t* length, uint64_t timeout100ns, EFI_ATA_STATUS_BLOCK* status) = 0;
    // COMRESET on the port, the device found again; false when it did not come back.
    virtual bool resetPort(uint16_t port) = 0;
};

// The controller's SATA ports with a device, each directly attached (no port
// multiplier). Without a target, commands are not carried: PassThru and the
// resets answer EFI_UNSUPPORTED, which the specification allows a driver that
// cannot do them.
class AtaPorts {
public:
    AtaPorts(UefiFirmware& firmware, EFI_HANDLE controller, std::vector<uint16_t> ports,
             AtaCommandTarget* target = nullptr, uint32_t ioAlign = 2);
    ~AtaPorts();
    AtaPorts(const AtaPorts&) = delete;
    AtaPorts& operator=(const AtaPorts&) = delete;
    EFI_ATA_PASS_THRU_PROTOCOL* protocol() { return &protocol_.ata; }

    static constexpr uint32_t kPhysical = 0x1;  // EFI_ATA_PASS_THRU_ATTRIBUTES_PHYSICAL
    static constexpr uint32_t kLogical = 0x2;   // EFI_ATA_PASS_THRU_ATTRIBUTES_LOGICAL
    static constexpr uint16_t kNoMultiplier = 0xFFFF;

private:
    struct Instance {
        EFI_ATA_PASS_THRU_PROTOCOL ata;
        AtaPorts* owner;
    };
    static AtaPorts& of(EFI_ATA_PASS_THRU_PROTOCOL* This) { return *reinterpret_cast<Instance*>(This)->owner; }
    static EFI_STATUS EFIAPI sPassThru(EFI_ATA_PASS_THRU_PROTOCOL*, UINT16, UINT16, VOID*, EFI_EVENT);
    static EFI_STATUS EFIAPI sNextPort(EFI_ATA_PASS_THRU_PROTOCOL*, UINT16*);
    static EFI_STATUS EFIAPI sNextDevice(EFI_ATA_PASS_THRU_PROTOCOL*, UINT16, UINT16*);
    static EFI_STATUS EFIAPI sBuildPath(EFI_ATA_PASS_THRU_PROTOCOL*, UINT16, UINT16, EFI_DEVICE_PATH_PROTOCOL**);
    static EFI_STATUS EFIAPI sGetDevice(EFI_ATA_PASS_THRU_PROTOCOL*, EFI_DEVICE_PATH_PROTOCOL*, UINT16*, UINT16*);
    static EFI_STATUS EFIAPI sResetPort(EFI_ATA_PASS_THRU_PROTOCOL*, UINT16);
    static EFI_STATUS EFIAPI sResetDevice(EFI_ATA_PASS_THRU_PROTOCOL*, UINT16, UINT16);
    bool hasPort(uint16_t port) const;
    EFI_STATUS passThru(uint16_t port, uint16_t multiplierPort, EFI_ATA_PASS_THRU_COMMAND_PACKET& packet);

    UefiFirmware& firmware_;
    EFI_HANDLE controller_;
    std::vector<uint16_t> ports_;
    AtaCommandTarget* target_;
    EFI_ATA_PASS_THRU_MODE mode_{kPhysical, 2};
    Instance protocol_{};
};

}  // namespace efisim
