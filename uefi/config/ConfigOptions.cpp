/*
 * Defines the command-line options of the tool and the image entry point that starts it.
 * configEntry asks configToolDescription for the description, which first restores the working
 * option table from constant rows, and then hands it to shellEntry together with the image handle
 * and system table. The description ties configMain to that table, so the rows parsed and the rows
 * queried later are the same storage.
 */
#include "ConfigTool.h"
#include "common/Options.h"
#include "common/ShellEntry.h"
#include "common/Text.h"

namespace uefi {

namespace {

// The arguments are in a different order from the fields: the parameter count comes before the
// help text here but after it in OptionEntry. The last two fields start as 0 and null in every
// row.
constexpr OptionEntry named(const char* name, const char* usage, UINT16 parameters, const char* help)
{
    return OptionEntry{name, usage, help, parameters, 0, nullptr};
}

// Fills the rows after the named options, with no parameters and the same 0 and null at the end.
// The 22 named rows and 31 of these must fit in kConfigOptionCount, since an initialiser longer
// than the array does not compile. A new named row may therefore call for a larger count or one
// filler fewer.
constexpr OptionEntry kPositional{"", "", "", 0, 0, nullptr};

// The rows as the image is loaded. The parser writes into the table, so each
// run works on a fresh copy of these.
constexpr OptionEntry kPristineOptions[kConfigOptionCount] = {
    named("?", "[/?]", 0, "Displays Help Screen.  Other options ignored."),
    named("Y", "[/Y]", 0, "Suppress any user input. Used with options /C, /D, & /X."),
    named("Q", "[/Q]", 0,
          "Quiet mode / No output. Should not be used with status commands.\n\nCOMMANDS - Only one at a time."),
    named("C", "[/C:vol_name]", 1,
          "Create a volume with the specified name.\n/S, /DS, /SS, & /L can be specified along with /C."),
    named("SS", "[/SS:strip_size]", 1, "Specify strip size in KB.  Only valid with /C."),
    named("L", "[/L:raid_level]", 1, "Specify RAID Level (0, 1, 10, or 5).  Only valid with /C."),
    named("S", "[/S:vol_size]", 1,
          "Specify volume size in GB or percentage if a '%' is appended.\nPercentage must be between 1-100.  Only "
          "valid with /C."),
    named("DS", "[/DS:disk_id]", 1,
          "Selects the disks to be used in the creation of volume.\nList should be delimited by spaces."),
    named("D", "[/D:vol_name]", 1, "Delete Volume with specified name."),
    named("X", "[/X]", 0,
          "Remove all metadata from all disks. Use with /DS to delete\nmetadata from selected disks."),
    named("I", "[/I]", 0, "Display All Drive/Volume/Array Information.  /P can be specified."),
    named("P", "[/P]", 0, "Pause display between sections. Only valid with /I or /ST."),
    named("U", "[/U]", 0, "Do not delete the partition table. Only valid with /C on RAID 1 volumes."),
    named("ST", "[/ST]", 0, "Display Volume/RAID/Disk Status."),
    named("SP", "[/SP]", 0, "Marks the selected drive(s) as spare(s). Use with /DS"),
    named("V", "[/V]", 0, "Display version information"),
    named("EM", "[/EM]", 0, "Enable only master disk for recovery volume"),
    named("ER", "[/ER]", 0,
          "Enable only recovery disk for recovery volume\n/EM and /ER actions will result in change from Continuous "
          "Update mode\nto On-Request."),
    named("CONCAT", "[/CONCAT:device_id_of_fast_drive device_id_of_slow_drive migration_start_in_LBA]", 3,
          "Concatenates drives into Nuvell Volume in postfix mode with\nspecified migrations start in blocks.\n "
          "device_id_of_fast_drive - DeviceId of fast drive\n device_id_of_slow_drive - DeviceId of slow drive\n "
          "migration_start_in_LBA - migration start in LBA\n"),
    named("DECONCAT", "[/DECONCAT:deconcat_mode]", 1,
          "Disables the Nuvell Volume Acceleration.\n deconcat_mode - \"safe\" (preserve user data) or \"unsafe\" "
          "(don't preserve user data)\n"),
    named("RA", "[/RA]", 0, "Removes the Disk/Volume Acceleration."),
    named("SD", "[/SD]", 0, "Synchronizes the data from the cache device to the Accelerated Disk/Volume."),
    kPositional, kPositional, kPositional, kPositional, kPositional, kPositional, kPositional, kPositional,
    kPositional, kPositional, kPositional, kPositional, kPositional, kPositional, kPositional, kPositional,
    kPositional, kPositional, kPositional, kPositional, kPositional, kPositional, kPositional, kPositional,
    kPositional, kPositional, kPositional, kPositional, kPositional, kPositional, kPositional,
};

// Not const, because parsing changes it. Until configToolDescription has run it holds only the
// zeros of static storage, not usable rows.
OptionEntry g_options[kConfigOptionCount];

// Stores the address of the working table, not a copy, so refreshing the rows in place is enough
// and the description itself can stay constant.
const ToolDescription kConfigTool{configMain, g_options, kConfigOptionCount,
                                  "Tavix(R) HBX HbxJoxConfig.efi Version: 21.1.0.5003", kConfigFileName};

}  // namespace

const ToolDescription& configToolDescription()
{
    // sizeof gives the size of the whole table because g_options is an array here; through a
    // pointer it would give only the pointer's size. Both arrays have kConfigOptionCount rows, so
    // the copy overwrites everything an earlier run left.
    copyBytes(g_options, kPristineOptions, sizeof(g_options));
    return kConfigTool;
}

EFI_STATUS EFIAPI configEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable)
{
    // The argument is evaluated before shellEntry begins, so the table is fresh by the time the
    // command line is parsed.
    return shellEntry(imageHandle, systemTable, configToolDescription());
}

}  // namespace uefi
