// The cache device volume as the engine sees it: a disk of its own, on which
// the non-volatile cache keeps its frames and metadata.
#pragma once

class Disk;
class RaidDev;
class RaidQob;

// Presents the volume to the engine as a disk (vendor "TavixNvm", transfers
// of up to 2 MiB, 512-byte blocks); the Disk, or null when the disk table
// has no room.
Disk* cfgAddNvCacheDisk(RaidQob* engine, RaidDev* volume);
