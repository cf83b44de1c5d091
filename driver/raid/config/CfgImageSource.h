// The array metadata manager's view of a CfgArray: the records the image
// builder takes, filled from the configuration model and the runtime volumes,
// and the members, volumes and logs the store path walks.
#pragma once

#include "nt/types.h"
#include "raid/metadata/MpbArraySource.h"

class CfgArray;
class CfgRaidDev;
class CfgRaidVol;
class CfgRaidMap;
class RaidDev;
class RaidQob;
struct CfgImageRecords;

class CfgImageSource : public MpbArraySource {
public:
    explicit CfgImageSource(CfgArray* owner) : array(owner) {}

    const char* arrayName() override;
    void refresh() override;
    ULONG imageSize() override;
    MpbBuildResult build(UCHAR* buffer, ULONG capacity, MpbLineage* lineage, ULONG tick) override;
    Disk* diskOfSerial(const UCHAR* serial) override;
    MpbMgr* takeLeavingDisk(Disk** disk) override;
    Disk* firstMember() override;
    ULONG memberCount() override;
    Disk* member(ULONG index) override;
    bool singleDiskAsleep() override;
    void storeCompleted(const UCHAR* image) override;
    bool mayPowerDownDisks() override;
    void memberStopDone(Disk* disk, bool stopped) override;
    void membersStopped() override;
    void membersStayUp() override;
    void memberWriteFailed(Disk* disk) override;
    ArrayErrorLog* errorLog() override;
    ULONG volumeLogs(ErrorLog** logs, ULONG max) override;
    ULONG64 reservedAreaBase() override;
    bool loadErrorLog() override;
    void resetErrorLogs() override;
    bool hasVolumes() override;
    MpbIntervalFindings intervalTick(bool checkpointDue) override;

    // Fills the builder's records from the model; false when the array
    // holds more than the format carries.
    bool fillRecords(CfgImageRecords* records);

    CfgArray* array;
    ULONG leavingCursor;  // the in-use disk list position of takeLeavingDisk
};
