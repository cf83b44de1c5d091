// INQUIRY for an NVMe namespace: standard data and the vital product data
// pages, answered from the Identify Controller copy and the namespace record
// without a command to the drive. The identifiers built here are what the
// layers above tell drives apart by, so their formats never change.
#include <string.h>

#include "nvme/NvmePort.h"
#include "nvme/TranslatorSupport.h"

using namespace xlat;

namespace {

const char kHex[] = "0123456789ABCDEF";

// Two upper-case hexadecimal digits per byte.
char* putHexBytes(char* out, const UCHAR* bytes, ULONG count) {
    for (ULONG i = 0; i < count; ++i) {
        *out++ = kHex[bytes[i] >> 4];
        *out++ = kHex[bytes[i] & 0xF];
    }
    return out;
}

char* putHexValue(char* out, ULONG value, ULONG digits) {
    for (ULONG i = 0; i < digits; ++i) *out++ = kHex[(value >> (4 * (digits - 1 - i))) & 0xF];
    return out;
}

// A fixed-width text field of the identify data: exactly its width, a NUL read as a blank,
// so that every identifier built from it has the length its format promises.
char* putField(char* out, const UCHAR* field, ULONG width) {
    for (ULONG i = 0; i < width; ++i) *out++ = field[i] != 0 ? static_cast<char>(field[i]) : ' ';
    return out;
}

bool allZero(const UCHAR* p, ULONG n) {
    for (ULONG i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

// The controller's IEEE OUI, most significant byte first (identify bytes 75, 74, 73).
void ouiBytes(const UCHAR* identify, UCHAR out[3]) {
    out[0] = identify[75];
    out[1] = identify[74];
    out[2] = identify[73];
}

bool euiCarriesOui(const UCHAR* eui64, const UCHAR oui[3]) {
    return !allZero(eui64, 8) && eui64[0] == oui[0] && eui64[1] == oui[1] && eui64[2] == oui[2];
}

// Writes bits most significant first into a byte array.
class BitWriter {
public:
    explicit BitWriter(UCHAR* out) : out_(out), bit_(0) {}
    void put(ULONG64 value, ULONG bits) {
        for (ULONG i = bits; i-- > 0;) {
            if ((value >> i) & 1) out_[bit_ / 8] |= static_cast<UCHAR>(0x80 >> (bit_ % 8));
            ++bit_;
        }
    }
    void putBytes(const UCHAR* bytes, ULONG count) {
        for (ULONG i = 0; i < count; ++i) put(bytes[i], 8);
    }

private:
    UCHAR* out_;
    ULONG bit_;
};

constexpr ULONG kStandardInquiryBytes = 36;

// The first `allocation` bytes of a reply (the caller checked that the buffer holds them);
// with clearAllocation the rest of the allocation is zeroed.
TranslationResult replyTruncated(SCSI_REQUEST_BLOCK* srb, ULONG allocation, const UCHAR* reply, ULONG size,
                                 bool clearAllocation = false) {
    UCHAR* d = dataOf(srb);
    const ULONG n = minimum(allocation, size);
    if (clearAllocation) memset(d, 0, allocation);
    memcpy(d, reply, n);
    return good(srb, n);
}
constexpr ULONG kLargestDeviceIdentificationPage = 132;

}  // namespace

void buildNamespaceSerialText(const UCHAR* oui, const UCHAR* nguid, const UCHAR* eui64, const UCHAR* serial,
                              ULONG nsid, NamespaceSerialText* out) {
    const UCHAR ouiMsbFirst[3] = {oui[2], oui[1], oui[0]};
    char* p = out->text;
    if (!allZero(nguid, 16)) {
        for (ULONG i = 0; i < 16; i += 2) {
            if (i != 0) *p++ = '_';
            p = putHexBytes(p, nguid + i, 2);
        }
        *p++ = '.';
    } else if (euiCarriesOui(eui64, ouiMsbFirst)) {
        for (ULONG i = 0; i < 8; i += 2) {
            if (i != 0) *p++ = '_';
            p = putHexBytes(p, eui64 + i, 2);
        }
        *p++ = '.';
    } else {
        p = putField(p, serial, 20);
        *p++ = '_';
        p = putHexValue(p, nsid, 8);
        *p++ = '.';
    }
    out->length = static_cast<UCHAR>(p - out->text);
}

TranslationResult Translator::translateInquiry(SCSI_REQUEST_BLOCK* srb, const NvmeNamespace* ns) {
    if (!hasData(srb)) return reject(srb, SRB_STATUS_ERROR);
    const UCHAR* cdb = srb->Cdb;
    if ((cdb[1] & 1) == 0) {
        if (cdb[2] != 0) return illegal(srb, kInvalidFieldInCdb);
        return translateStandardInquiry(srb, ns);
    }
    // The allocation length of every INQUIRY form is CDB bytes 3-4.
    const ULONG allocation = be16(cdb + 3);
    if (allocation == 0) return good(srb, 0);
    if (allocation > srb->DataTransferLength) return reject(srb, SRB_STATUS_INVALID_REQUEST);
    const UCHAR* id = identifyData;
    switch (cdb[2]) {
        case 0x00: {
            static const UCHAR kPage[] = {0x00, 0x00, 0x00, 0x06, 0x00, 0x80, 0x83, 0xB0, 0xB1, 0xB2};
            return replyTruncated(srb, allocation, kPage, sizeof kPage, true);
        }
        case 0x80: {
            NamespaceSerialText serial;
            buildNamespaceSerialText(id + 73, ns->nguid, ns->eui64, id + 4, ns->nsid, &serial);
            UCHAR page[4 + sizeof serial.text];
            memset(page, 0, 4);
            page[1] = 0x80;
            page[3] = serial.length;
            memcpy(page + 4, serial.text, serial.length);
            return replyTruncated(srb, allocation, page, serial.length + 4u, true);
        }
        case 0x83: return translateDeviceIdentification(srb, ns, allocation);
        case 0xB0:
        case 0xB1: {
            UCHAR page[64];
            memset(page, 0, sizeof page);
            page[1] = cdb[2];
            page[3] = 0x3C;
            if (cdb[2] == 0xB0) {
                putBe32(page + 8, ns->blockSize != 0 ? ns->maxTransfer / ns->blockSize : 0);
                // Zero unmap limits say that UNMAP is not served, as the provisioning page's
                // LBPU does on a drive without Dataset Management.
                if (supportsDatasetManagement()) {
                    putBe32(page + 20, 0xFFFFFFFF);
                    putBe32(page + 24, 256);
                }
            } else {
                putBe16(page + 4, 0x0001);  // non-rotating medium
            }
            return replyTruncated(srb, allocation, page, sizeof page);
        }
        case 0xB2: {
            UCHAR page[8];
            memset(page, 0, sizeof page);
            page[1] = 0xB2;
            page[3] = 4;
            page[6] = provisioningType(ns);
            if (supportsDatasetManagement()) page[5] = 0x80;  // LBPU: UNMAP is served
            return replyTruncated(srb, allocation, page, sizeof page);
        }
        default: return illegal(srb, kInvalidFieldInCdb);
    }
}

TranslationResult Translator::translateStandardInquiry(SCSI_REQUEST_BLOCK* srb, const NvmeNamespace* ns) {
    const ULONG allocation = be16(srb->Cdb + 3);
    if (allocation == 0) return good(srb, 0);
    if (allocation > srb->DataTransferLength) return reject(srb, SRB_STATUS_INVALID_REQUEST);
    // An allocation length below the 36 bytes truncates the data; it is no error.
    UCHAR d[kStandardInquiryBytes];
    const UCHAR* id = identifyData;
    memset(d, 0, sizeof d);
    d[0] = 0x00;
    d[2] = 0x06;
    d[3] = 0x12;
    d[4] = 31;
    d[5] = ns->protectionType != 0 ? 1 : 0;
    d[7] = 0x02;
    memcpy(d + 8, "NVMe    ", 8);
    memcpy(d + 16, id + 24, 16);
    // The revision is the last four meaningful characters of FR, as far as byte 7 reaches.
    const UCHAR* fr = id + 64;
    LONG last = -1;
    for (LONG i = 7; i >= 3; --i) {
        if (fr[i] > 0x20) {
            last = i;
            break;
        }
    }
    memcpy(d + 32, last >= 0 ? fr + last - 3 : fr, 4);
    return replyTruncated(srb, allocation, d, sizeof d, true);
}

TranslationResult Translator::translateDeviceIdentification(SCSI_REQUEST_BLOCK* srb, const NvmeNamespace* ns,
                                                            ULONG allocation) {
    const UCHAR* id = identifyData;
    const UCHAR* serial = id + 4;
    UCHAR oui[3];
    ouiBytes(id, oui);
    const ULONG ouiValue = static_cast<ULONG>(oui[0]) << 16 | static_cast<ULONG>(oui[1]) << 8 | oui[2];

    UCHAR page[kLargestDeviceIdentificationPage];
    memset(page, 0, sizeof page);
    page[1] = 0x83;
    UCHAR* p = page + 4;

    // Designator 1: NAA 6, binary, 16 bytes.
    p[0] = 0x01;
    p[1] = 0x03;
    p[3] = 0x10;
    BitWriter naa(p + 4);
    naa.put(6, 4);
    // Designator 2: SCSI name string, UTF-8.
    UCHAR* name = p + 20;
    name[0] = 0x03;
    name[1] = 0x08;
    char* text = reinterpret_cast<char*>(name + 4);
    char* end;
    if (euiCarriesOui(ns->eui64, oui)) {
        naa.put(ouiValue, 24);
        naa.putBytes(ns->eui64, 8);
        memcpy(text, "eui.", 4);
        end = putHexBytes(text + 4, ns->eui64, 8);
    } else if (!allZero(ns->nguid, 16)) {
        const UCHAR* g = ns->nguid;
        naa.putBytes(g + 8, 3);
        naa.put(g[11] & 0xF, 4);
        naa.putBytes(g + 12, 4);
        naa.putBytes(g, 8);
        memcpy(text, "eui.", 4);
        end = putHexBytes(text + 4, g, 16);
    } else {
        const USHORT vid = static_cast<USHORT>(id[0] | id[1] << 8);
        naa.put(ouiValue, 24);
        naa.put(vid, 16);
        naa.putBytes(serial, 6);
        naa.put(serial[6] >> 4, 4);
        naa.put(ns->nsid, 32);
        // Four digits of each identifier keep the text at its 68 characters: a namespace
        // identifier above 0xFFFF is still told apart by the NAA designator, which holds all of it.
        end = putHexValue(text, vid, 4);
        end = putField(end, id + 24, 40);
        end = putHexValue(end, ns->nsid & 0xFFFF, 4);
        end = putField(end, serial, 20);
    }
    const ULONG nameLength = static_cast<ULONG>(end - text);
    name[3] = static_cast<UCHAR>(nameLength);
    // Designator 3: vendor specific, binary, the driver's tag and the controller serial number.
    UCHAR* vendor = name + 4 + nameLength;
    vendor[0] = 0x01;
    vendor[3] = 0x20;
    memcpy(vendor + 4, "TavixHBXNVMe", 12);
    memcpy(vendor + 16, serial, 20);
    const ULONG size = static_cast<ULONG>(vendor + 36 - page);

    // The page length is the whole page's, whatever the allocation length cut off: an
    // initiator that asked for too little learns from it how much to ask for.
    putBe16(page + 2, size - 4);
    return replyTruncated(srb, allocation, page, size);
}
