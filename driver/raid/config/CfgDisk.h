// The configuration's view of one disk: which array it belongs to, the disk
// action pending or running on it, and the metadata manager through which a
// spare's or an unconfigured disk's own metadata is stored. Every runtime
// Disk the configuration knows has one; they live in the configuration
// manager's pool and its in-use list is kept sorted by SCSI address.
#pragma once

#include "nt/types.h"
#include "raid/config/ConfigResult.h"
#include "raid/engine/QobEvent.h"

class RaidQob;
class Disk;
class CfgArray;
class DiskMpbMgr;

constexpr ULONG kCfgSerialChars = 16;
constexpr ULONG kCfgDiskTypeNameBytes = 17;

// Disk type codes (management).
namespace CfgDiskType {
constexpr ULONG ArrayMember = 0;
constexpr ULONG None = 1;
constexpr ULONG Passthru = 2;
constexpr ULONG OfflineArray = 3;
constexpr ULONG Spare = 4;
constexpr ULONG Unknown = 5;
}  // namespace CfgDiskType

// User event raised when a disk's state word changes.
constexpr ULONG64 kCfgDiskChangedEvent = 0x800;
// User event raised when a disk's position among its array's entries changes.
constexpr ULONG64 kCfgDiskIndexEvent = 0x400;

class CfgDisk {
public:
    CfgDisk();
    CfgDisk(const CfgDisk&) = delete;
    CfgDisk& operator=(const CfgDisk&) = delete;

    // Binds the configuration disk to its Disk. An array link that points
    // at an array no longer active is dropped (and the Disk is no longer
    // configured).
    void init(const char* serial, Disk* disk);
    // Links the disk to its array (null: unlinks it). False, and nothing
    // changes, when the disk is a member of another array or the array has
    // no room for it.
    bool setArray(CfgArray* array);
    // Change the Disk's state word; user event 0x800 tells management.
    void setDiskFlags(ULONG bits);
    void clearDiskFlags(ULONG bits);
    ULONG getTypeCode() const;
    // Copies the type's text into a field of kCfgDiskTypeNameBytes.
    void getTypeName(char* out) const;
    void clearActions();
    ULONG diskFlags() const;

    // ---- disk actions
    // Whether the disk may take the action now: 0, or the refusal.
    ConfigResult checkDiskAction(ULONG code) const;

    // ---- state, in the model's order
    CfgDisk* next;
    CfgDisk* prev;
    char serial[kCfgSerialChars + 1];
    RaidQob* engine;
    CfgArray* array;
    Disk* disk;
    ULONG addressKey;  // the in-use list is sorted by it
    ULONG pendingAction;
    ULONG actionParameter;
    ULONG deferredAction;  // queued while another disk action runs
    UCHAR selected;        // used by a pending creation or expansion
    UCHAR runningAction;
    UCHAR knownBad;        // its failure was taken into the configuration
    UCHAR taken;           // chosen as a rebuild or replacement target
    UCHAR failNotifyInProgress;
    QobEvent failNotifyEvent;
    DiskMpbMgr* mpbMgr;    // 512-byte image of its own metadata
    ConfigResult actionResult;
    // The port layer's completion of a disk action (it keeps a pointer to it
    // until it posts it).
    QobEvent actionEvent;
    // Position in its array's disk entries when the array's image was last
    // built (or read); -1 before it has one. A change raises kCfgDiskIndexEvent.
    LONG index;
    // Two words the management side keeps with the disk (disk fields 114 and
    // 122); nothing in the engine reads them.
    ULONG wordP;
    ULONG wordQ;
};
