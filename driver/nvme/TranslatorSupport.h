// Small pieces every part of the SCSI translation uses: big-endian fields of
// CDBs and parameter data, and the ways a request is answered.
#pragma once

#include <string.h>

#include "nt/scsi.h"
#include "nt/srb.h"
#include "nvme/Translator.h"
#include "platform/ManagementRequests.h"

namespace xlat {

inline USHORT be16(const UCHAR* p) { return static_cast<USHORT>(p[0] << 8 | p[1]); }
inline ULONG be24(const UCHAR* p) { return static_cast<ULONG>(p[0]) << 16 | static_cast<ULONG>(p[1]) << 8 | p[2]; }
inline ULONG be32(const UCHAR* p) {
    return static_cast<ULONG>(p[0]) << 24 | static_cast<ULONG>(p[1]) << 16 | static_cast<ULONG>(p[2]) << 8 | p[3];
}
inline ULONG64 be64(const UCHAR* p) { return static_cast<ULONG64>(be32(p)) << 32 | be32(p + 4); }
inline void putBe16(UCHAR* p, ULONG v) {
    p[0] = static_cast<UCHAR>(v >> 8);
    p[1] = static_cast<UCHAR>(v);
}
inline void putBe32(UCHAR* p, ULONG v) {
    putBe16(p, v >> 16);
    putBe16(p + 2, v);
}
inline void putBe64(UCHAR* p, ULONG64 v) {
    putBe32(p, static_cast<ULONG>(v >> 32));
    putBe32(p + 4, static_cast<ULONG>(v));
}

constexpr UCHAR kIllegalRequest = SCSI_SENSE_ILLEGAL_REQUEST;
constexpr UCHAR kInvalidOpcode = 0x20;
constexpr UCHAR kLbaOutOfRange = 0x21;
constexpr UCHAR kInvalidFieldInCdb = 0x24;
constexpr UCHAR kInvalidFieldInParameters = 0x26;
constexpr UCHAR kParameterListLength = 0x1A;

inline UCHAR* dataOf(SCSI_REQUEST_BLOCK* srb) { return static_cast<UCHAR*>(srb->DataBuffer); }
inline bool hasData(const SCSI_REQUEST_BLOCK* srb) { return srb->DataBuffer != nullptr && srb->DataTransferLength != 0; }

// The SRB status keeps the autosense-valid bit the sense routine left.
inline void setStatus(SCSI_REQUEST_BLOCK* srb, UCHAR status) {
    srb->SrbStatus = static_cast<UCHAR>((srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID) | status);
}

// Answered at once, GOOD, with this many bytes of data.
inline TranslationResult good(SCSI_REQUEST_BLOCK* srb, ULONG bytes) {
    srb->ScsiStatus = SCSISTAT_GOOD;
    srb->DataTransferLength = bytes;
    setStatus(srb, SRB_STATUS_SUCCESS);
    return TranslationComplete;
}

// Refused with CHECK CONDITION and sense data; no data moves.
inline TranslationResult refuse(SCSI_REQUEST_BLOCK* srb, UCHAR key, UCHAR asc, UCHAR ascq, UCHAR status,
                                TranslationResult result = TranslationInvalid) {
    setScsiSenseData(srb, SCSISTAT_CHECK_CONDITION, key, asc, ascq);
    setStatus(srb, status);
    srb->DataTransferLength = 0;
    return result;
}
inline TranslationResult illegal(SCSI_REQUEST_BLOCK* srb, UCHAR asc, TranslationResult result = TranslationInvalid) {
    return refuse(srb, kIllegalRequest, asc, 0, SRB_STATUS_INVALID_REQUEST, result);
}

// Refused by SRB status alone.
inline TranslationResult reject(SCSI_REQUEST_BLOCK* srb, UCHAR status, TranslationResult result = TranslationInvalid) {
    setStatus(srb, status);
    srb->DataTransferLength = 0;
    return result;
}

inline ULONG minimum(ULONG64 a, ULONG64 b) { return static_cast<ULONG>(a < b ? a : b); }

}  // namespace xlat
