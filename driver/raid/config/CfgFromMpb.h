// Turns the raid-device entries of a metadata image into live objects: the
// volume's configuration records (CfgRaidDev, CfgRaidVol, CfgRaidMap), the
// configuration disks of its members - placeholder disks for members that
// are missing - its array, the engine's RaidDev and its RAID target. The same
// code updates a volume the engine already has. It decides whether a volume
// may come up at all and whether the operating system sees it.
//
// Runs on the engine worker inside the configuration reader's steps, on an
// image the reader has had checked by MpbParser: every count, level, strip
// and member index used here was validated before.
#pragma once

#include "nt/types.h"

class RaidCfgMgr;
class ReadCfgMgr;
class CfgArray;
class CfgDisk;
class CfgRaidDev;
class CfgRaidVol;
class CfgRaidMap;
class RaidDev;
class RaidQob;

class CfgFromMpb {
public:
    // The volume of one raid-device entry of the reader's image, or null
    // when the volume is not created (traced with the reason).
    static CfgRaidDev* createCfgRaidDev(RaidCfgMgr* manager, UCHAR* entry, ReadCfgMgr* reader);

    // The entry's device part, vol parts, maps and sub-volumes into the
    // volume's records. The array link is left empty.
    static void copyFromMpb(CfgRaidDev* volume, UCHAR* entry, ReadCfgMgr* reader);
    // One vol part (and its maps) into a volume record; returns the bytes
    // the vol part and its maps take in the image.
    static ULONG copyVol(CfgRaidVol* record, CfgRaidDev* owner, const UCHAR* volPart, ReadCfgMgr* reader,
                         bool migrating);
    // One map; levels below 10 resolve their members through the reader.
    static void copyMapFromMpb(CfgRaidMap* map, const UCHAR* source, ReadCfgMgr* reader);

    // The configuration disk of a 48-byte disk record (new, or the one of its
    // serial), bound to its Disk (a placeholder Disk for a missing member).
    static CfgDisk* createCfgDisk(RaidCfgMgr* manager, const UCHAR* record);
    static void copyDisk(CfgDisk* cfgDisk, const UCHAR* record);

    // The volume's array: its RaidDev's, a member's, or a new one.
    static void attachArray(CfgRaidDev* volume);
    static CfgArray* findVolumeMapArray(CfgRaidDev* volume);

    // Whether the volume is cached while its cache is unusable (it is then
    // hidden); adjusts the cache mode to its disabled form.
    static bool volIsNvCachedAndDisabled(RaidCfgMgr* manager, CfgRaidDev* volume, RaidDev* raidDev, bool existing);

    // ---- what the reader's steps need of the model
    static CfgArray* findArrayOfFamily(RaidCfgMgr* manager, ULONG family);
    // Marks a volume for retirement; false when it is marked already.
    static bool markForRemoval(ReadCfgMgr* reader, CfgRaidDev* volume);
    static bool removalMarked(const ReadCfgMgr* reader, const CfgRaidDev* volume);
    static void clearRemovalMark(ReadCfgMgr* reader, const CfgRaidDev* volume);
    // A volume with a member that is only not powered is kept.
    static void keepNotPoweredVolumes(ReadCfgMgr* reader);
    // Retires the marked volumes; returns how many are under way.
    static LONG deleteMarkedVolumes(ReadCfgMgr* reader);
    static bool holdsAccelerated(const CfgArray* array);
    // The bad-block log behind the image's entries into the array's members.
    static void loadBbmLog(ReadCfgMgr* reader, CfgArray* array);
    // Creates (or re-creates) the volume's target in the port layer and
    // counts it as a pending step of the read.
    static void createTarget(ReadCfgMgr* reader, CfgRaidDev* volume, bool hidden);

    // ---- what a volume creation shares with the reader
    // A new RaidDev for the volume in the engine's first free slot (or the
    // existing one of its name, which takes the record again); null when
    // there is no slot or no memory.
    static RaidDev* createRaidDev(RaidQob* engine, CfgRaidDev* volume);
    // ---- a re-read under a busy volume
    // A re-read that changed the layout of a volume with requests on its
    // objects leaves the volume on its old record and keeps the new one aside
    // (RaidDev::rebuildOwed). Once nothing runs on the volume it is built
    // from the kept record, which is then stored; true when nothing is owed
    // any more, false when the volume is still busy.
    static bool rebuildOwedVolume(RaidDev* raidDev);
    // The same as a worker event (argument: the RaidDev).
    static void rebuildOwedEvent(void* raidDev, ULONG_PTR);

    // A volume built but never exposed nor started goes again: its extent,
    // its RaidDev, its record and, when it was the last, its array.
    static void discardUnexposedVolume(RaidCfgMgr* manager, CfgRaidDev* volume);
};
