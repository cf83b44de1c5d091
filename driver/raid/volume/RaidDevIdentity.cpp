// The identity a volume shows the host: fixed once the engine has built (or
// re-bound) the volume, so that every target made for it later - at start,
// after a move, after a creation - names the volume the same way.
#include <cstring>

#include "raid/config/CfgRaidDev.h"
#include "raid/config/attributes/Attributes.h"
#include "raid/engine/Disk.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidVol.h"

namespace {

constexpr char kEngineVendor[] = "Tavix          ";
constexpr char kEngineRevision[] = "1.0.00";
constexpr ULONG kLogicalSectorBytes = 512;
// The volume's serial is its name without the name field's last character.
constexpr ULONG kNameSerialChars = kRaidDevNameChars - 1;
// The management field whose text becomes the model: the volume's kind
// ("Raid 1 Volume") or, for a single-disk volume, its disk's text.
constexpr ULONG kModelField = 291;
constexpr ULONG kModelFieldBytes = 16;

static_assert(sizeof(Disk::texts[0]) == kRaidDevVendorBytes && sizeof(Disk::texts[2]) == kRaidDevProductBytes);
static_assert(sizeof(Disk::rawSerial) == kRaidDevSerialBytes + 1);

// A disk's texts, each the Disk keeps it: vendor, the model's first 16
// bytes, product and revision.
constexpr ULONG kDiskVendorText = 0;
constexpr ULONG kDiskProductText = 2;
constexpr ULONG kDiskRevisionText = 3;

}  // namespace

const Disk* RaidDev::singleDiskMember() const {
    const RaidMap* map = volume != nullptr ? volume->lowMap : nullptr;
    if (map == nullptr || map->memberCount != 1 || map->level != 0 || config == nullptr ||
        (config->flags & CfgRaidDevFlag::NvCacheVolume) != 0) {
        return nullptr;
    }
    return map->members[0].disk;
}

void RaidDev::fixIdentity() {
    RaidDevAttributes fixed{};
    const Disk* member = singleDiskMember();
    if (member != nullptr) {
        putFieldText(fixed.serial, kRaidDevSerialBytes, member->rawSerial, kRaidDevSerialBytes);
        putFieldText(fixed.vendor, kRaidDevVendorBytes, member->texts[kDiskVendorText], kRaidDevVendorBytes);
        putFieldText(fixed.product, kRaidDevProductBytes, member->texts[kDiskProductText], kRaidDevProductBytes);
        putFieldText(fixed.revision, kRaidDevRevisionBytes, member->texts[kDiskRevisionText], kRaidDevRevisionBytes);
    } else {
        putFieldText(fixed.serial, kRaidDevSerialBytes, name, kNameSerialChars);
        putFieldText(fixed.vendor, kRaidDevVendorBytes, kEngineVendor, kRaidDevVendorBytes);
        putFieldText(fixed.product, kRaidDevProductBytes, name, kRaidDevNameChars);
        putFieldText(fixed.revision, kRaidDevRevisionBytes, kEngineRevision, kRaidDevRevisionBytes);
    }
    char model[kModelFieldBytes] = {};
    if (config != nullptr) {
        getField(kModelField, model);
    }
    putFieldText(fixed.model, kRaidDevModelBytes, model, kModelFieldBytes);

    // Sizes and the member words the host is told of: the map's, which look
    // only at members that are present (detected and claimed).
    const RaidMap* map = volume != nullptr ? volume->lowMap : nullptr;
    fixed.logicalBlockSize = kLogicalSectorBytes;
    fixed.physicalBlockSize = map != nullptr ? map->getMaxPhysSectorSize() : kLogicalSectorBytes;
    fixed.alignmentWord = map != nullptr ? map->getAlignmentWord() : 0;
    fixed.rotationRate = map != nullptr ? map->getRotationRate() : 0;
    fixed.securityWord1 = map != nullptr ? map->getCommonMemberAttrA() : 0;
    fixed.securityWord2 = map != nullptr ? map->getCommonMemberAttrB() : 0;
    attributes = fixed;
}
