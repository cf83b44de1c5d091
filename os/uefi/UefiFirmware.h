// A stand-in UEFI environment for running the tools on the host: system
// table, console with scripted keys and a transcript, boot services over a
// real handle database, runtime variables and the shell's argument
// interfaces. Written from the UEFI standard; behaviour follows what the
// standard promises a caller, so that a tool that works here works on
// firmware.
//
// One environment exists per process at a time (the services are plain
// functions, as on firmware, and reach it through a process-wide pointer).
#pragma once

#include <efi/Efi.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace efisim {

struct OpenRecord {
    EFI_HANDLE agent;
    EFI_HANDLE controller;
    UINT32 attributes;
    UINT32 count;
};

// What was written to the console, in runs of one attribute.
struct ConsoleRun {
    UINT8 attribute;
    std::string text;
};

enum class ShellKind { Parameters, Efi11Interface, None };

// The time of day GetTime writes; a caller calls GetTime as
// EFI_STATUS (EFIAPI*)(EfiTime*, VOID*), the type it is defined with.
struct EfiTime {
    UINT16 Year;
    UINT8 Month, Day, Hour, Minute, Second, Pad1;
    UINT32 Nanosecond;
    INT16 TimeZone;
    UINT8 Daylight, Pad2;
};
static_assert(sizeof(EfiTime) == 16);
using EfiGetTime = EFI_STATUS(EFIAPI*)(EfiTime* time, VOID* capabilities);

// Fills the service slots implemented in UefiMoreServices.cpp.
void installMoreServices(EFI_BOOT_SERVICES& boot, EFI_RUNTIME_SERVICES& runtime);

class UefiFirmware {
public:
    UefiFirmware();
    ~UefiFirmware();
    UefiFirmware(const UefiFirmware&) = delete;
    UefiFirmware& operator=(const UefiFirmware&) = delete;

    EFI_SYSTEM_TABLE* systemTable() { return &systemTable_; }
    EFI_BOOT_SERVICES* bootServices() { return &bootServices_; }

    // ---- Handle database -------------------------------------------------
    // Installs on *handle, or on a new handle when *handle is null.
    EFI_STATUS installProtocol(EFI_HANDLE* handle, const EFI_GUID& guid, void* interface);
    EFI_STATUS uninstallProtocol(EFI_HANDLE handle, const EFI_GUID& guid, void* interface);
    std::vector<OpenRecord> openRecords(EFI_HANDLE handle, const EFI_GUID& guid) const;
    bool handleExists(EFI_HANDLE handle) const;

    // ---- Running a tool ----------------------------------------------------
    // Starts `entry` on a fresh image handle whose shell interface carries
    // `args` (the tool's file name first). After the tool returns, the image's
    // handle is taken down again.
    EFI_STATUS runImage(EFI_IMAGE_ENTRY_POINT entry, const std::vector<std::string>& args,
                        ShellKind shell = ShellKind::Parameters);

    // ---- Console -------------------------------------------------------------
    void typeKeys(const std::string& characters);
    void typeKey(UINT16 scanCode, CHAR16 character);
    size_t keysLeft() const { return keys_.size(); }
    const std::vector<ConsoleRun>& consoleRuns() const { return runs_; }
    // The text as written, "\r" included.
    std::string consoleText() const;
    // The text with "\r\n" as "\n" and runs of another attribute than 7 as
    // "<XX>text</XX>" (XX the attribute in hexadecimal): what golden
    // transcripts compare.
    std::string transcript() const;
    void clearConsole() { runs_.clear(); }
    UINT32 consoleAttribute() const { return static_cast<UINT32>(outputMode_.Attribute); }
    // The size QueryMode reports for mode 0 (80 x 25 unless changed).
    void setConsoleSize(UINTN columns, UINTN rows);
    // Takes the console output protocol out of the system table; with
    // `uninstall` the protocol leaves the handle database too.
    void removeConsoleOutput(bool uninstall);

    // ---- Pool, pages and time ---------------------------------------------------
    // The nth allocation from now on (1 = the next) fails, and with `andAfter`
    // every one after it.
    void failAllocation(uint64_t nth, bool andAfter = false);
    size_t poolBlocksInUse() const { return pool_.size(); }
    size_t badFrees() const { return badFrees_; }
    // Opens the last image left on its own handle when it returned.
    size_t opensLeftByLastImage() const { return opensLeftByLastImage_; }
    uint64_t stalledMicroseconds() const { return stalledUs_; }

    // ---- Memory-mapped devices ----------------------------------------------------
    // What a memory access at a physical address reaches: a device's register
    // range. Accesses nothing claims read all ones and are dropped, as on a
    // bus where no device answers.
    struct MmioRange {
        uint64_t base;
        uint64_t size;
        std::function<uint64_t(uint64_t offset, unsigned bytes)> read;
        std::function<void(uint64_t offset, unsigned bytes, uint64_t value)> write;
    };
    // Returns a key for removeMmioRange.
    size_t addMmioRange(MmioRange range);
    void removeMmioRange(size_t key);
    // False when no range holds the whole access.
    bool mmioRead(uint64_t address, unsigned bytes, uint64_t* value) const;
    bool mmioWrite(uint64_t address, unsigned bytes, uint64_t value);

    // ---- Variables -------------------------------------------------------------
    void setVariable(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes,
                     const std::vector<uint8_t>& data);

    static UefiFirmware& current();

private:
    struct Protocol {
        EFI_GUID guid;
        void* interface;
        std::vector<OpenRecord> opens;
    };
    struct Handle {
        std::vector<Protocol> protocols;
    };
    struct Event {
        bool signalled = false;
        bool isKeyWait = false;
    };
    struct Variable {
        UINT32 attributes;
        std::vector<uint8_t> data;
    };

    Handle* findHandle(EFI_HANDLE handle) const;
    Protocol* findProtocol(EFI_HANDLE handle, const EFI_GUID& guid) const;
    void dropHandleIfEmpty(Handle* handle);
    std::vector<EFI_HANDLE> handlesWith(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid) const;
    bool allocationFails();
    void* poolAllocate(size_t size);
    EFI_STATUS poolFree(void* buffer);
    void writeText(const CHAR16* text);
    static std::string variableKey(const CHAR16* name, const EFI_GUID& guid);

    // Services, as the firmware tables point at them.
    static EFI_STATUS EFIAPI sAllocatePool(EFI_MEMORY_TYPE, UINTN, VOID**);
    static EFI_STATUS EFIAPI sFreePool(VOID*);
    static EFI_STATUS EFIAPI sAllocatePages(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, EFI_PHYSICAL_ADDRESS*);
    static EFI_STATUS EFIAPI sFreePages(EFI_PHYSICAL_ADDRESS, UINTN);
    static EFI_STATUS EFIAPI sCreateEvent(UINT32, EFI_TPL, EFI_EVENT_NOTIFY, VOID*, EFI_EVENT*);
    static EFI_STATUS EFIAPI sWaitForEvent(UINTN, EFI_EVENT*, UINTN*);
    static EFI_STATUS EFIAPI sSignalEvent(EFI_EVENT);
    static EFI_STATUS EFIAPI sCloseEvent(EFI_EVENT);
    static EFI_STATUS EFIAPI sCheckEvent(EFI_EVENT);
    static EFI_STATUS EFIAPI sInstallProtocolInterface(EFI_HANDLE*, const EFI_GUID*, EFI_INTERFACE_TYPE, VOID*);
    static EFI_STATUS EFIAPI sUninstallProtocolInterface(EFI_HANDLE, const EFI_GUID*, VOID*);
    static EFI_STATUS EFIAPI sHandleProtocol(EFI_HANDLE, const EFI_GUID*, VOID**);
    static EFI_STATUS EFIAPI sLocateHandle(EFI_LOCATE_SEARCH_TYPE, const EFI_GUID*, VOID*, UINTN*, EFI_HANDLE*);
    static EFI_STATUS EFIAPI sStall(UINTN);
    static EFI_STATUS EFIAPI sInstallConfigurationTable(const EFI_GUID*, VOID*);
    static EFI_STATUS EFIAPI sOpenProtocol(EFI_HANDLE, const EFI_GUID*, VOID**, EFI_HANDLE, EFI_HANDLE, UINT32);
    static EFI_STATUS EFIAPI sCloseProtocol(EFI_HANDLE, const EFI_GUID*, EFI_HANDLE, EFI_HANDLE);
    static EFI_STATUS EFIAPI sOpenProtocolInformation(EFI_HANDLE, const EFI_GUID*,
                                                      EFI_OPEN_PROTOCOL_INFORMATION_ENTRY**, UINTN*);
    static EFI_STATUS EFIAPI sProtocolsPerHandle(EFI_HANDLE, EFI_GUID***, UINTN*);
    static EFI_STATUS EFIAPI sLocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE, const EFI_GUID*, VOID*, UINTN*,
                                                 EFI_HANDLE**);
    static EFI_STATUS EFIAPI sLocateProtocol(const EFI_GUID*, VOID*, VOID**);
    static VOID EFIAPI sCopyMem(VOID*, const VOID*, UINTN);
    static VOID EFIAPI sSetMem(VOID*, UINTN, UINT8);
    static EFI_STATUS EFIAPI sGetVariable(const CHAR16*, const EFI_GUID*, UINT32*, UINTN*, VOID*);
    static EFI_STATUS EFIAPI sSetVariable(const CHAR16*, const EFI_GUID*, UINT32, UINTN, const VOID*);
    static EFI_STATUS EFIAPI sInputReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL*, BOOLEAN);
    static EFI_STATUS EFIAPI sReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL*, EFI_INPUT_KEY*);
    static EFI_STATUS EFIAPI sOutputReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, BOOLEAN);
    static EFI_STATUS EFIAPI sOutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, const CHAR16*);
    static EFI_STATUS EFIAPI sTestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, const CHAR16*);
    static EFI_STATUS EFIAPI sQueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN, UINTN*, UINTN*);
    static EFI_STATUS EFIAPI sSetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN);
    static EFI_STATUS EFIAPI sSetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN);
    static EFI_STATUS EFIAPI sClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*);
    static EFI_STATUS EFIAPI sSetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN, UINTN);
    static EFI_STATUS EFIAPI sEnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, BOOLEAN);

    EFI_SYSTEM_TABLE systemTable_{};
    EFI_BOOT_SERVICES bootServices_{};
    EFI_RUNTIME_SERVICES runtimeServices_{};
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL conIn_{};
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL conOut_{};
    SIMPLE_TEXT_OUTPUT_MODE outputMode_{};
    std::u16string vendor_ = u"hbxvol stand-in";

    std::vector<EFI_CONFIGURATION_TABLE> configurationTables_;
    std::vector<std::unique_ptr<Handle>> handles_;  // in creation order: the order searches answer in
    std::vector<std::unique_ptr<Event>> events_;
    std::map<void*, size_t> pool_;
    std::map<EFI_PHYSICAL_ADDRESS, UINTN> pages_;
    std::map<std::string, Variable> variables_;
    std::map<size_t, MmioRange> mmio_;
    size_t nextMmioKey_ = 1;
    std::deque<EFI_INPUT_KEY> keys_;
    std::vector<ConsoleRun> runs_;
    UINTN columns_ = 80;
    UINTN rows_ = 25;
    uint64_t allocations_ = 0;
    uint64_t failAt_ = 0;
    bool failAfter_ = false;
    size_t badFrees_ = 0;
    size_t opensLeftByLastImage_ = 0;
    uint64_t stalledUs_ = 0;
};

}  // namespace efisim
