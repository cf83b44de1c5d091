// The length of a drive's serial number as the driver keeps it: the last 16
// printable characters of the drive's serial field. One definition for the
// platform's text routines and the engine's disks alike.
#pragma once

#include "nt/types.h"

constexpr ULONG kDiskSerialChars = 16;
