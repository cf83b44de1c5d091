/*
 * Locates the block address and transfer length inside a SCSI command block and reads or
 * overwrites them in place. formOf maps the opcode to a layout, and each accessor switches on that
 * layout, so a getter and its setter must use the same offsets and widths. The multi-byte fields
 * are big-endian and go through getBe and putBe.
 */
#include "platform/CdbFields.h"

#include "nt/scsi.h"

namespace {

// WriteLong16 has the address of Sixteen but a 2-byte length at byte 12, where Sixteen has 4 bytes
// at byte 10.
enum class Form { None, Six, Ten, Twelve, Sixteen, WriteLong16 };

Form formOf(UCHAR opcode) {
    switch (opcode) {
    case 0x08:
    case 0x0A:
        return Form::Six;
    case 0x28:
    case 0x2A:
    case 0x2F:
    case 0x35:
    case 0x3F:
        return Form::Ten;
    case 0xA8:
    case 0xAA:
    case 0xAF:
        return Form::Twelve;
    case 0x88:
    case 0x8A:
    case 0x8F:
    case 0x91:
        return Form::Sixteen;
    case 0x9F:
        return Form::WriteLong16;
    default:
        return Form::None;
    }
}

ULONG64 getBe(const UCHAR* p, int bytes) {
    ULONG64 v = 0;
    for (int i = 0; i < bytes; ++i) {
        v = v << 8 | p[i];
    }
    return v;
}

// Fills from the last byte backwards, and bits beyond the width are lost: 0x12345 in 2 bytes is
// stored as 23 45.
void putBe(UCHAR* p, ULONG64 v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        p[i] = static_cast<UCHAR>(v);
        v >>= 8;
    }
}

}  // namespace

ULONG64 getCdbLogicalBlockAddress(const SCSI_REQUEST_BLOCK* srb) {
    const UCHAR* cdb = srb->Cdb;
    switch (formOf(cdb[0])) {
    case Form::Six:
        // A 21-bit address whose top five bits are in byte 1: bytes 21 02 03 give 0x010203, the
        // mask dropping the upper three bits.
        return static_cast<ULONG64>(cdb[1] & 0x1F) << 16 | getBe(cdb + 2, 2);
    case Form::Ten:
    case Form::Twelve:
        return getBe(cdb + 2, 4);
    case Form::Sixteen:
    case Form::WriteLong16:
        return getBe(cdb + 2, 8);
    case Form::None:
        break;
    }
    return ~0ull;
}

ULONG getCdbTransferLength(const SCSI_REQUEST_BLOCK* srb) {
    const UCHAR* cdb = srb->Cdb;
    switch (formOf(cdb[0])) {
    case Form::Six:
        return cdb[4] == 0 ? 256 : cdb[4];
    case Form::Ten:
        return static_cast<ULONG>(getBe(cdb + 7, 2));
    case Form::Twelve:
        return static_cast<ULONG>(getBe(cdb + 6, 4));
    case Form::Sixteen:
        return static_cast<ULONG>(getBe(cdb + 10, 4));
    case Form::WriteLong16:
        return static_cast<ULONG>(getBe(cdb + 12, 2));
    case Form::None:
        break;
    }
    return 0;
}

void setCdbLogicalBlockAddress(SCSI_REQUEST_BLOCK* srb, ULONG64 lba) {
    UCHAR* cdb = srb->Cdb;
    switch (formOf(cdb[0])) {
    case Form::Six:
        // The upper three bits of byte 1 are not part of the address and are kept.
        cdb[1] = static_cast<UCHAR>((cdb[1] & 0xE0) | ((lba >> 16) & 0x1F));
        putBe(cdb + 2, lba, 2);
        break;
    case Form::Ten:
    case Form::Twelve:
        putBe(cdb + 2, lba, 4);
        break;
    case Form::Sixteen:
    case Form::WriteLong16:
        putBe(cdb + 2, lba, 8);
        break;
    case Form::None:
        break;
    }
}

void setCdbTransferLength(SCSI_REQUEST_BLOCK* srb, ULONG length) {
    UCHAR* cdb = srb->Cdb;
    switch (formOf(cdb[0])) {
    case Form::Six:
        // A length of 256 is stored as 0, which getCdbTransferLength reads back as 256.
        cdb[4] = static_cast<UCHAR>(length);
        break;
    case Form::Ten:
        putBe(cdb + 7, length, 2);
        break;
    case Form::Twelve:
        putBe(cdb + 6, length, 4);
        break;
    case Form::Sixteen:
        putBe(cdb + 10, length, 4);
        break;
    case Form::WriteLong16:
        putBe(cdb + 12, length, 2);
        break;
    case Form::None:
        break;
    }
}

bool isAdapterRemovalRequest(const SCSI_REQUEST_BLOCK* srb) {
    if (srb == nullptr || srb->Function != SRB_FUNCTION_PNP) {
        return false;
    }
    // The function code must be checked before this cast, as only a PnP request has these fields.
    const auto* pnp = reinterpret_cast<const SCSI_PNP_REQUEST_BLOCK*>(srb);
    if ((pnp->SrbPnPFlags & SRB_PNP_FLAGS_ADAPTER_REQUEST) == 0) {
        return false;
    }
    return pnp->PnPAction == StorRemoveDevice || pnp->PnPAction == StorStopDevice ||
           pnp->PnPAction == StorSurpriseRemoval;
}

void noOperation(...) {}
