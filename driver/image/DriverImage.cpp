// The loadable image's one export. The loader calls it once per copy of the
// image: with the driver object for the normal instance, with none for the
// crash-dump and hibernation instance. It stacks the layers: the volume port
// over the RAID port layer, the RAID port layer over the remapping bus driver
// (through the transport), and the bus driver over the controller drivers
// linked into the image.
#include "ahci/AhciMiniport.h"
#include "nt/types.h"
#include "nvme/NvmeTemplate.h"
#include "platform/StagedTemplate.h"
#include "raidport/Raidport.h"
#include "remapport/PortTemplates.h"
#include "transport/HostIoRequest.h"
#include "volport/DriverEntry.h"

namespace {

// The bus driver's part of driver entry: its children's templates and its own,
// which the RAID port layer copies and calls through.
NTSTATUS remapPortDriverEntry(void* driverObject, UNICODE_STRING* registryPath, StagedLowerLayer* staged) {
    initializePortTemplates(driverObject, registryPath);
    staged->tmpl = remapPortTemplate;
    staged->osBuildNumber = osBuildNumber();
    return STATUS_SUCCESS;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) NTSTATUS HbxDriverEntry(void* driverObject,
                                                                          UNICODE_STRING* registryPath) {
    // Both controller drivers are linked in: the AHCI child in slot A, NVMe in slot B.
    setChildMiniports(ahciMiniportEntries(), nvmeMiniportEntries());
    raidport::setLowerPortDriverEntry(remapPortDriverEntry);
    // The engine reaches its member disks through the transport's requests.
    raidport::setStartDiskIo(transport::startDiskIo);
    volport::setLowerDriverEntry(raidport::raidportDriverEntry);
    return volport::DriverEntry(driverObject, registryPath);
}
