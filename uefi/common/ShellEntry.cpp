#include "ShellEntry.h"

#include "Console.h"
#include "Options.h"
#include "Text.h"

namespace uefi {

ToolContext& toolContext()
{
    static ToolContext context;
    return context;
}

void* poolAllocate(UINTN size)
{
    EFI_BOOT_SERVICES* bs = toolContext().bootServices;
    void* buffer = nullptr;
    if (bs == nullptr || efiIsError(bs->AllocatePool(EfiBootServicesData, size, &buffer))) {
        return nullptr;
    }
    return buffer;
}

void poolFree(void* buffer)
{
    EFI_BOOT_SERVICES* bs = toolContext().bootServices;
    if (buffer != nullptr && bs != nullptr) {
        bs->FreePool(buffer);
    }
}

// The vector a tool sees is followed by a second, private one holding the
// allocations: the option parser may point an entry of the first into the
// middle of its text ("/C:name"), and what is freed must be what was allocated.
void freeArguments(UINTN argc, char** argv)
{
    if (argv == nullptr) {
        return;
    }
    char** owners = argv + argc + 1;
    for (UINTN i = 0; i < argc; ++i) {
        poolFree(owners[i]);
    }
    poolFree(argv);
}

char** convertArguments(UINTN argc, CHAR16** argv)
{
    const UINTN vectorBytes = 2 * (argc + 1) * sizeof(char*);
    auto** copies = static_cast<char**>(poolAllocate(vectorBytes));
    if (copies == nullptr) {
        return nullptr;
    }
    fillBytes(copies, 0, vectorBytes);
    char** owners = copies + argc + 1;
    for (UINTN i = 0; i < argc; ++i) {
        const CHAR16* wide = argv[i] != nullptr ? argv[i] : u"";
        UINTN length = 0;
        while (wide[length] != 0) {
            ++length;
        }
        owners[i] = static_cast<char*>(poolAllocate(length + 1));
        if (owners[i] == nullptr) {
            freeArguments(argc, copies);
            return nullptr;
        }
        for (UINTN j = 0; j < length; ++j) {
            owners[i][j] = static_cast<char>(wide[j] & 0xFF);
        }
        owners[i][length] = '\0';
        copies[i] = owners[i];
    }
    return copies;
}

namespace {

// The arguments from whichever shell interface the image handle carries; the
// protocol opened is returned so that it can be closed again.
EFI_STATUS openShellArguments(EFI_HANDLE image, const EFI_GUID** opened, UINTN* argc, CHAR16*** argv)
{
    EFI_BOOT_SERVICES* bs = toolContext().bootServices;
    void* found = nullptr;
    EFI_STATUS status = bs->OpenProtocol(image, &kEfiShellInterfaceGuid, &found, image, nullptr,
                                         EFI_OPEN_PROTOCOL_GET_PROTOCOL);
    if (!efiIsError(status) && found != nullptr) {
        auto* shell = static_cast<EFI_SHELL_INTERFACE*>(found);
        *opened = &kEfiShellInterfaceGuid;
        *argc = shell->Argc;
        *argv = shell->Argv;
        return EFI_SUCCESS;
    }
    status = bs->OpenProtocol(image, &kEfiShellParametersProtocolGuid, &found, image, nullptr,
                              EFI_OPEN_PROTOCOL_GET_PROTOCOL);
    if (!efiIsError(status) && found != nullptr) {
        auto* parameters = static_cast<EFI_SHELL_PARAMETERS_PROTOCOL*>(found);
        *opened = &kEfiShellParametersProtocolGuid;
        *argc = parameters->Argc;
        *argv = parameters->Argv;
        return EFI_SUCCESS;
    }
    return efiIsError(status) ? status : EFI_NOT_FOUND;
}

}  // namespace

EFI_STATUS shellEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable, const ToolDescription& tool)
{
    ToolContext& ctx = toolContext();
    ctx = ToolContext{};
    ctx.imageHandle = imageHandle;
    ctx.systemTable = systemTable;
    ctx.bootServices = systemTable->BootServices;
    ctx.runtimeServices = systemTable->RuntimeServices;
    ctx.tool = &tool;

    const EFI_GUID* opened = nullptr;
    UINTN wideCount = 0;
    CHAR16** wideArgs = nullptr;
    const EFI_STATUS status = openShellArguments(imageHandle, &opened, &wideCount, &wideArgs);
    if (efiIsError(status)) {
        consolePrintf("ERROR: Failed to open Shell Interface AND Shell Parameters protocol (%r);exiting...\n",
                      status);
        return status;
    }
    // The vector's count is the shell's, but a tool counts in an int; a
    // count without a vector is no arguments at all.
    const UINTN count = wideArgs == nullptr ? 0 : (wideCount > 0x7FFF ? 0x7FFF : wideCount);
    char** args = convertArguments(count, wideArgs);
    if (args == nullptr) {
        ctx.bootServices->CloseProtocol(imageHandle, opened, imageHandle, nullptr);
        return EFI_OUT_OF_RESOURCES;
    }
    ctx.argc = static_cast<int>(count);
    ctx.argv = args;
    const int result = tool.main(static_cast<int>(count), args);
    freeArguments(count, args);
    ctx.argv = nullptr;
    ctx.argc = 0;
    ctx.bootServices->CloseProtocol(imageHandle, opened, imageHandle, nullptr);
    return result == 0 ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

}  // namespace uefi
