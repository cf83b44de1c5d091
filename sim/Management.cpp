/*
 * Talks to the loaded driver's management interface: it lays requests out as bytes, sends them
 * through a ManagementClient and turns the replies into volumes, disks, arrays and controller
 * data. Objects are read whole as AttributeRecords, which find a field by adding up the sizes in
 * one layout table, and readConfiguration walks object indexes until one is absent. Changes go the
 * other way: clear the result code, write the parameters, write the request number, wait until the
 * driver is idle, then read the result code. ManagementFailure reports an exchange that went
 * wrong, ManagementRefusal a result code other than zero. The topology and phy readers at the end
 * bypass the client and send their own buffers on the adapter.
 */
#include "sim/Management.h"

#include <algorithm>
#include <cstring>

#include "sim/ScsiText.h"

namespace hbxsim {

namespace {

// Writes little-endian, lowest byte first: 0x12345678 becomes 78 56 34 12. The caller must have
// sized the buffer to hold at + 4 bytes, as nothing is checked or grown here.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// Assembles bytes, so the pointer need not be aligned. Each byte is widened to unsigned 32 bits
// before its shift; as a plain int, a top byte of 0x80 or more would be shifted into the sign bit.
uint32_t get32(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// A text field of a reply: up to its first zero byte, never past the field.
std::string fieldText(const uint8_t* p, size_t size) {
    // The length is compared before the byte is read, so a field without a zero byte yields its
    // full size and nothing past it is touched.
    size_t n = 0;
    while (n < size && p[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(p), n);
}

// Starts a zero-filled buffer of header plus payload, with the layout of the platform's
// SRB_IO_CONTROL. The parameter type admits just arrays of nine characters, so eight signature
// bytes exist to be copied, and the ninth is left out. The last word counts the payload without
// the header.
std::vector<uint8_t> header(const char (&signature)[9], uint32_t code, uint32_t payload, uint32_t timeout) {
    std::vector<uint8_t> b(rdp::kHeaderBytes + payload, 0);
    put32(b, 0, rdp::kHeaderBytes);
    std::memcpy(b.data() + 4, signature, 8);
    put32(b, 12, timeout);
    put32(b, 16, code);
    put32(b, 20, 0);
    put32(b, 24, payload);
    return b;
}

// The field sizes of each object type hbxsim reads, in id order from the type's first id
// (32 x type + 1). A get of all fields lays the values out in this order.
struct TypeLayout {
    // The object type also fixes its field ids: type 2 starts at 65, type 3 at 97.
    uint32_t type;
    // The position in this list stands for the field id, and offsets are sums of the entries
    // before it. A wrong, missing or extra size therefore shifts the fields that follow it in the
    // record.
    std::vector<uint32_t> sizes;
};

// Appends the run of four-byte fields that ends many layouts. For the configuration manager, 7
// sizes and 15 fours make the 22 ids 33 to 54.
std::vector<uint32_t> repeat(std::vector<uint32_t> head, size_t fours) {
    head.insert(head.end(), fours, 4);
    return head;
}

// Built once on first use and handed out by reference, so the pointers that layoutOf returns into
// it stay valid for the rest of the run.
const std::vector<TypeLayout>& layouts() {
    static const std::vector<TypeLayout> table = {
        {attr::kConfigManager, repeat({4, 4, 4, 4, 4, 128, 16}, 15)},                       // 33..54
        {attr::kVolume, repeat({4, 16, 4, 4, 4, 4, 4, 4, 32}, 14)},                         // 65..87
        {attr::kDisk, [] {                                                                   // 97..127
             std::vector<uint32_t> s = {4, 16, 4, 4, 16, 4, 4, 4, 4, 4, 4, 4, 16, 16, 16, 8};
             s.insert(s.end(), 11, 4);  // 113..123
             s.insert(s.end(), {8, 4, 4, 4});
             return s;
         }()},
        {attr::kCreation, {4, 16, 4, 4, 4, 4, 4, 4}},                                        // 129..136
        {attr::kArray, repeat({}, 12)},                                                      // 161..172
        {attr::kErrorLog, {4, 8, 1, 1, 2, 4, 4}},                                            // 385..391
        {attr::kVolumeState, repeat({4, 16, 4, 4, 64}, 19)},                                 // 417..440
        {attr::kMap, repeat({}, 11)},                                                        // 481..491
        {attr::kMapMember, {4, 16, 16, 4, 4, 4, 4}},                                         // 513..519
    };
    return table;
}

// A null result means the type cannot be read as a record. Such types are still reachable field by
// field through ManagementClient::get, as type 10 is for a volume's sector count.
const TypeLayout* layoutOf(uint32_t type) {
    for (const auto& l : layouts()) {
        if (l.type == type) return &l;
    }
    return nullptr;
}

// The configuration manager's fields hbxsim uses.
constexpr uint32_t kResultCode = 37;
// A text of 128 bytes, the sixth entry of the configuration manager's layout; resultText asks for
// exactly that many.
constexpr uint32_t kResultText = 38;
constexpr uint32_t kRequestArray = 44;
constexpr uint32_t kRequest = 42;
// This count and the next one must both read zero before waitIdle lets a caller go on.
constexpr uint32_t kActionsInProgress = 46;
constexpr uint32_t kDiskActionsPending = 47;
// Written to kRequestArray when the caller names no existing array, that is, when its array index
// is negative.
constexpr uint32_t kNewArray = 0xFFFFFFFF;
// Objects hbxsim walks, at most: a reply that claims more is not believed.
constexpr uint32_t kMaxObjects = 256;
// Caps the entry count a volume's state record reports, and with it the number of requests sent
// for its log.
constexpr uint32_t kMaxErrorLogEntries = 16;

}  // namespace

// ---------------------------------------------------------------- byte layouts

std::vector<uint8_t> encodeAttributeRequest(const AttributeRequest& r, uint32_t timeoutSeconds) {
    // The payload is made of the attribute words between the header and kData, followed by the
    // data itself. A get also sends data: zero bytes that reserve the room for the answer, since
    // request and reply share one buffer.
    const auto length = static_cast<uint32_t>(r.data.size());
    std::vector<uint8_t> b = header(rdp::kSignature, rdp::kRawAttribute, rdp::kData - rdp::kHeaderBytes + length,
                                    timeoutSeconds);
    put32(b, rdp::kObjectType, r.objectType);
    put32(b, rdp::kObjectIndex, r.selector.index);
    for (size_t i = 0; i < 3; ++i) put32(b, rdp::kSelector1 + 4 * i, r.selector.sub[i]);
    put32(b, rdp::kMustBeZero, 0);
    put32(b, rdp::kSelector4, r.selector.word4);
    put32(b, rdp::kFieldId, r.fieldId);
    put32(b, rdp::kDirection, r.set ? rdp::kSet : rdp::kGet);
    put32(b, rdp::kDataOffset, rdp::kDataOffsetValue);
    put32(b, rdp::kDataLength, length);
    put32(b, rdp::kStatus, 0);
    std::copy(r.data.begin(), r.data.end(), b.begin() + rdp::kData);
    return b;
}

// Takes the reply apart without throwing: a malformed one comes back with wellFormed unset and the
// reason in problem. The parameter sent is the number of data bytes in the request, the upper
// limit for what the reply may claim.
AttributeReply decodeAttributeReply(const uint8_t* reply, size_t bytes, uint32_t sent) {
    AttributeReply out;
    // Has to come first: the words read below lie in front of kData, and bytes - kData further
    // down would wrap round for a shorter reply.
    if (reply == nullptr || bytes < rdp::kData) {
        out.problem = "the reply holds " + std::to_string(bytes) + " bytes, fewer than the request's words";
        return out;
    }
    const uint32_t length = get32(reply + rdp::kDataLength);
    // The claimed length is held against the request and then against the bytes that arrived. A
    // claim of 8 for a request of 4 fails here; a claim of 4 with 2 bytes present fails in the
    // next test.
    if (length > sent) {
        out.problem = "the reply claims " + std::to_string(length) + " data bytes for a request of " +
                      std::to_string(sent);
        return out;
    }
    if (length > bytes - rdp::kData) {
        out.problem = "the reply claims " + std::to_string(length) + " data bytes and holds " +
                      std::to_string(bytes - rdp::kData);
        return out;
    }
    // Well formed speaks of the shape alone. The engine may still have refused the request, which
    // the status tells.
    out.wellFormed = true;
    out.status = get32(reply + rdp::kStatus);
    out.data.assign(reply + rdp::kData, reply + rdp::kData + length);
    return out;
}

// Words for messages; the decisions are made on the numbers. ManagementClient::record treats 3 and
// 4 as an absent object and other nonzero values as failures.
std::string attributeStatusText(uint32_t status) {
    switch (status) {
        case 0: return "done";
        case 3: return "no such object";
        case 4: return "the object has no such part, or the field is not served";
        case 5: return "the engine is not ready";
        case 6: return "no such field, or the value does not fit";
        case 7: return "access refused";
        case 10: return "the platform does not allow the setting";
        case 11: return "value out of range";
        default: return "status " + std::to_string(status);
    }
}

std::vector<uint8_t> encodeCsmiRequest(uint32_t code, uint32_t timeoutSeconds) {
    // Spelled out to nine characters to match the parameter of header, which copies the first
    // eight.
    static constexpr char kAll[9] = {'C', 'S', 'M', 'I', 'A', 'L', 'L', '\0', '\0'};
    static constexpr char kArray[9] = {'C', 'S', 'M', 'I', 'A', 'R', 'Y', '\0', '\0'};
    uint32_t payload = 0;
    switch (code) {
        case csmi::kDriverInfo: payload = csmi::kDriverInfoBytes; break;
        case csmi::kControllerConfig: payload = csmi::kControllerConfigBytes; break;
        case csmi::kControllerStatus: payload = csmi::kControllerStatusBytes; break;
        // Codes without a case of their own get the controller configuration's payload size.
        default: payload = csmi::kControllerConfigBytes; break;
    }
    // The code also selects the signature: values up to kControllerStatus travel under CSMIALL,
    // higher ones under CSMIARY.
    return header(code <= csmi::kControllerStatus ? kAll : kArray, code, payload, timeoutSeconds);
}

std::optional<CsmiDriverInfo> decodeCsmiDriverInfo(const uint8_t* reply, size_t bytes) {
    constexpr size_t kAt = rdp::kHeaderBytes;
    // 174 is the end of the last field read below: two texts of 81 bytes and six 16-bit numbers,
    // 162 + 12. A shorter reply is refused whole, so no field can be half read.
    if (reply == nullptr || bytes < kAt + 174) return std::nullopt;
    const uint8_t* p = reply + kAt;
    CsmiDriverInfo info;
    info.name = fieldText(p, 81);
    info.description = fieldText(p + 81, 81);
    info.major = get16(p + 162);
    info.minor = get16(p + 164);
    info.build = get16(p + 166);
    info.release = get16(p + 168);
    info.csmiMajor = get16(p + 170);
    info.csmiMinor = get16(p + 172);
    return info;
}

std::optional<CsmiControllerConfig> decodeCsmiControllerConfig(const uint8_t* reply, size_t bytes) {
    constexpr size_t kAt = rdp::kHeaderBytes;
    // The furthest field read is the last of the four numbers starting at 164, which ends at 172.
    if (reply == nullptr || bytes < kAt + 172) return std::nullopt;
    const uint8_t* p = reply + kAt;
    CsmiControllerConfig c;
    c.baseIoAddress = get32(p);
    // Two 32-bit halves, low one first; the high half is widened before the shift so that its bits
    // are not lost.
    c.baseMemoryAddress = uint64_t{get32(p + 4)} | uint64_t{get32(p + 8)} << 32;
    c.boardId = get32(p + 12);
    c.slotNumber = get16(p + 16);
    c.controllerClass = p[18];
    c.ioBusType = p[19];
    c.bus = p[20];  // the bus address is a 32-byte union; its PCI form takes the first three
    c.device = p[21];
    c.function = p[22];
    c.serialNumber = fieldText(p + 52, 81);
    // Four versions of four 16-bit parts each, starting at 134, 142, 156 and 164. The flags word
    // sits between the second and the third group, at 152.
    for (size_t i = 0; i < 4; ++i) {
        c.revision[i] = get16(p + 134 + 2 * i);
        c.biosRevision[i] = get16(p + 142 + 2 * i);
        c.rromRevision[i] = get16(p + 156 + 2 * i);
        c.rromBiosRevision[i] = get16(p + 164 + 2 * i);
    }
    c.controllerFlags = get32(p + 152);
    return c;
}

// ---------------------------------------------------------------- records

AttributeRecord::AttributeRecord(uint32_t objectType, std::vector<uint8_t> bytes)
    : type_(objectType), bytes_(std::move(bytes)) {}

// Gives the number of bytes to ask for when reading all fields of a type: for a volume 76 in the
// listed sizes plus 14 fours, 132 together. An unknown type gives 0.
uint32_t AttributeRecord::recordBytes(uint32_t objectType) {
    const TypeLayout* l = layoutOf(objectType);
    if (l == nullptr) return 0;
    uint32_t sum = 0;
    for (uint32_t s : l->sizes) sum += s;
    return sum;
}

// Looks up one size by id: field 73 of type 2 is entry 73 - 65 = 8, which is 32 bytes. Zero stands
// for an unknown type or an id outside its range.
uint32_t AttributeRecord::fieldSize(uint32_t objectType, uint32_t fieldId) {
    const TypeLayout* l = layoutOf(objectType);
    const uint32_t first = 32 * objectType + 1;
    if (l == nullptr || fieldId < first || fieldId - first >= l->sizes.size()) return 0;
    return l->sizes[fieldId - first];
}

// Finds a field by adding the sizes in front of it: field 68 of a volume lies after 4, 16 and 4
// bytes, at offset 24. The pointer leads into this record's own bytes and lasts no longer than
// they do. On failure the result is null and the size is 0.
const uint8_t* AttributeRecord::field(uint32_t fieldId, uint32_t* size) const {
    const TypeLayout* l = layoutOf(type_);
    const uint32_t first = 32 * type_ + 1;
    *size = 0;
    // The lower bound is tested before the subtraction, which is unsigned and would otherwise turn
    // a too small id into a huge index.
    if (l == nullptr || fieldId < first || fieldId - first >= l->sizes.size()) return nullptr;
    uint32_t offset = 0;
    for (uint32_t id = first; id < fieldId; ++id) offset += l->sizes[id - first];
    const uint32_t s = l->sizes[fieldId - first];
    // A record built from fewer bytes than its layout describes has no such field, and the
    // accessors then return zero or empty values.
    if (offset + s > bytes_.size()) return nullptr;
    *size = s;
    return bytes_.data() + offset;
}

// Takes up to four bytes, so one-byte and two-byte fields, as in the error log, widen with zeros.
// A missing field also gives 0 and cannot be told apart from a stored zero.
uint32_t AttributeRecord::u32(uint32_t fieldId) const {
    uint32_t size = 0;
    const uint8_t* p = field(fieldId, &size);
    uint32_t v = 0;
    for (uint32_t i = 0; p != nullptr && i < size && i < 4; ++i) v |= uint32_t{p[i]} << (8 * i);
    return v;
}

// Same rule with up to eight bytes; a four-byte field read this way leaves the upper half zero.
uint64_t AttributeRecord::u64(uint32_t fieldId) const {
    uint32_t size = 0;
    const uint8_t* p = field(fieldId, &size);
    uint64_t v = 0;
    for (uint32_t i = 0; p != nullptr && i < size && i < 8; ++i) v |= uint64_t{p[i]} << (8 * i);
    return v;
}

std::string AttributeRecord::text(uint32_t fieldId) const {
    uint32_t size = 0;
    const uint8_t* p = field(fieldId, &size);
    return p != nullptr ? fieldText(p, size) : std::string();
}

std::vector<uint8_t> AttributeRecord::bytes(uint32_t fieldId) const {
    uint32_t size = 0;
    const uint8_t* p = field(fieldId, &size);
    return p != nullptr ? std::vector<uint8_t>(p, p + size) : std::vector<uint8_t>();
}

// Names travel in a fixed field of 16 bytes: shorter ones are padded with zeros, longer ones cut
// after 16. A name of exactly 16 has no terminator, which fieldText allows for when reading it
// back.
std::vector<uint8_t> nameField(const std::string& name) {
    std::vector<uint8_t> field(16, 0);
    std::memcpy(field.data(), name.data(), std::min<size_t>(name.size(), field.size()));
    return field;
}

// ---------------------------------------------------------------- the client

ManagementClient::ManagementClient(Transport transport, Pause pause)
    : transport_(std::move(transport)), pause_(std::move(pause)) {}

// The two functions keep a pointer to the adapter, so the adapter must outlive the client. Request
// and reply share the vector's storage, hence equal input and output lengths. The pause advances
// the simulated machine between the polls of waitIdle.
ManagementClient ManagementClient::onAdapter(hbxos::StorPortAdapter& adapter) {
    hbxos::StorPortAdapter* a = &adapter;
    return ManagementClient(
        [a](std::vector<uint8_t>& buffer) {
            hbxos::MiniportIoControlRequest r;
            r.buffer = buffer.data();
            r.inputLength = static_cast<uint32_t>(buffer.size());
            r.outputLength = static_cast<uint32_t>(buffer.size());
            return hbxos::sendMiniportIoControl(*a, r);
        },
        [a] { a->machine().advance(100'000); });
}

// The one gate to the driver for the client's requests. It throws when the request did not
// complete or the driver refused it, and otherwise returns the reply cut to the bytes that came
// back. The request counter rises before sending, so failed attempts are counted too.
std::vector<uint8_t> ManagementClient::exchange(std::vector<uint8_t> buffer, const char* what, bool engineMayRefuse) {
    requests++;
    const hbxos::MiniportIoControlResult r = transport_(buffer);
    if (!r.completed()) {
        throw ManagementFailure(std::string("the driver did not answer the ") + what + " request (" +
                                hbxos::outcomeName(r.outcome) + ")");
    }
    // SRB_STATUS strips the flag bits that may be set beside the status; without it a success
    // carrying a flag would compare as an error. The message further down prints the unstripped
    // value.
    const UCHAR status = SRB_STATUS(r.srbStatus);
    // The engine's refusal of a raw attribute request comes back as an SRB error with the
    // engine's status in the reply; anything else is the driver refusing the request itself.
    if (status != SRB_STATUS_SUCCESS && !(engineMayRefuse && status == SRB_STATUS_ERROR)) {
        throw ManagementFailure(std::string("the driver refused the ") + what + " request (SRB status " +
                                srbStatusName(r.srbStatus) + ", return code " + std::to_string(r.returnCode) + ")");
    }
    // From here on the vector's size is the length of the reply, and the decoders measure their
    // bounds against it instead of the size that was requested.
    buffer.resize(r.bytesReturned);
    return buffer;
}

// A refusal by the engine is not an exception here: it comes back in the result's status for the
// caller to judge. Sizes above kMaxData are lowered to it, so the data may be shorter than was
// asked for.
ManagementClient::Result ManagementClient::get(uint32_t objectType, const AttributeSelector& selector,
                                               uint32_t fieldId, uint32_t bytes) {
    AttributeRequest request{objectType, selector, fieldId, false, std::vector<uint8_t>(std::min(bytes, rdp::kMaxData))};
    const auto sent = static_cast<uint32_t>(request.data.size());
    const std::vector<uint8_t> reply = exchange(encodeAttributeRequest(request), "management attribute", true);
    AttributeReply decoded = decodeAttributeReply(reply.data(), reply.size(), sent);
    if (!decoded.wellFormed) throw ManagementFailure("the driver's attribute reply is malformed: " + decoded.problem);
    return {decoded.status, std::move(decoded.data)};
}

// Returns the engine's status with no data. As with get, the caller has to look at the status,
// since a refused value does not throw.
ManagementClient::Result ManagementClient::set(uint32_t objectType, const AttributeSelector& selector,
                                               uint32_t fieldId, std::vector<uint8_t> value) {
    AttributeRequest request{objectType, selector, fieldId, true, std::move(value)};
    const auto sent = static_cast<uint32_t>(request.data.size());
    const std::vector<uint8_t> reply = exchange(encodeAttributeRequest(request), "management attribute", true);
    AttributeReply decoded = decodeAttributeReply(reply.data(), reply.size(), sent);
    if (!decoded.wellFormed) throw ManagementFailure("the driver's attribute reply is malformed: " + decoded.problem);
    return {decoded.status, {}};
}

// Reads an object in one request. No such object or part gives an empty optional, which is how the
// walks over volumes, disks, arrays, members and log entries find their end. Other refusals throw,
// so an engine that is not ready is not mistaken for an empty list.
std::optional<AttributeRecord> ManagementClient::record(uint32_t objectType, const AttributeSelector& selector) {
    const uint32_t bytes = AttributeRecord::recordBytes(objectType);
    Result r = get(objectType, selector, rdp::kAllFields, bytes);
    if (r.status == 3 || r.status == 4) return std::nullopt;
    if (!r.ok()) {
        throw ManagementFailure("reading object type " + std::to_string(objectType) + " index " +
                                std::to_string(selector.index) + ": " + attributeStatusText(r.status));
    }
    // A reply shorter than the layout is filled up with zeros, so fields the driver did not send
    // read as 0 or as empty text.
    r.data.resize(bytes, 0);
    return AttributeRecord(objectType, std::move(r.data));
}

// For values the caller cannot do without: a refusal or fewer than four bytes throws. Code that
// can live without a value calls get and keeps its default.
uint32_t ManagementClient::getU32(uint32_t objectType, const AttributeSelector& selector, uint32_t fieldId) {
    Result r = get(objectType, selector, fieldId, 4);
    if (!r.ok() || r.data.size() < 4) {
        throw ManagementFailure("reading field " + std::to_string(fieldId) + ": " + attributeStatusText(r.status));
    }
    return get32(r.data.data());
}

void ManagementClient::setU32(uint32_t objectType, const AttributeSelector& selector, uint32_t fieldId,
                              uint32_t value) {
    std::vector<uint8_t> bytes(4);
    put32(bytes, 0, value);
    Result r = set(objectType, selector, fieldId, std::move(bytes));
    if (!r.ok()) {
        throw ManagementFailure("setting field " + std::to_string(fieldId) + ": " + attributeStatusText(r.status));
    }
}

// The CSMI requests pass false for engineMayRefuse, because an SRB error on them carries no engine
// status to look at and counts as a refusal by the driver.
CsmiDriverInfo ManagementClient::driverInfo() {
    const std::vector<uint8_t> reply = exchange(encodeCsmiRequest(csmi::kDriverInfo), "CSMI driver information", false);
    auto info = decodeCsmiDriverInfo(reply.data(), reply.size());
    if (!info) throw ManagementFailure("the driver's CSMI driver information is too short");
    return *info;
}

CsmiControllerConfig ManagementClient::controllerConfig() {
    const std::vector<uint8_t> reply =
        exchange(encodeCsmiRequest(csmi::kControllerConfig), "CSMI controller configuration", false);
    auto config = decodeCsmiControllerConfig(reply.data(), reply.size());
    if (!config) throw ManagementFailure("the driver's CSMI controller configuration is too short");
    return *config;
}

uint32_t ManagementClient::resultCode() { return getU32(attr::kConfigManager, {}, kResultCode); }

std::string ManagementClient::resultText() {
    Result r = get(attr::kConfigManager, {}, kResultText, 128);
    if (!r.ok()) throw ManagementFailure("reading the result text: " + attributeStatusText(r.status));
    return fieldText(r.data.data(), r.data.size());
}

// Turns a nonzero result code into a ManagementRefusal. The text is fetched just in that case,
// with a request of its own, so no new operation may start between the two reads.
void ManagementClient::checkResult() {
    const uint32_t code = resultCode();
    if (code != 0) throw ManagementRefusal(code, resultText());
}

// Polls until both counters are zero in the same round. With idlePolls at 3 there are three
// pauses, and the fourth round that still finds work throws. The callback hears the counts before
// each pause, with rounds numbered from 1.
void ManagementClient::waitIdle() {
    for (unsigned poll = 0;; ++poll) {
        const uint32_t actions = getU32(attr::kConfigManager, {}, kActionsInProgress);
        const uint32_t pending = getU32(attr::kConfigManager, {}, kDiskActionsPending);
        if (actions == 0 && pending == 0) return;
        if (poll >= idlePolls) {
            throw ManagementFailure("the driver still reports " + std::to_string(actions) + " action" +
                                    (actions == 1 ? "" : "s") + " in progress and " + std::to_string(pending) +
                                    " disk action" + (pending == 1 ? "" : "s") + " pending");
        }
        if (onWait) onWait(actions, pending, poll + 1);
        pause_();
    }
}

// The common frame of a configuration request, and its order matters. The old result code is
// cleared first, or a leftover refusal would be taken for this one's. The parameters must be in
// place before the request number is written, and the result means something only once the driver
// is idle. If prepare throws, the request number is not written.
void ManagementClient::configure(uint32_t type, const std::function<void()>& prepare) {
    setU32(attr::kConfigManager, {}, kResultCode, 0);
    if (prepare) prepare();
    setU32(attr::kConfigManager, {}, kRequest, type);
    waitIdle();
    checkResult();
}

// ---------------------------------------------------------------- what hbxsim reads

const ManagedVolume* ManagedConfiguration::volume(const std::string& name) const {
    // The first volume of that name wins, and an unknown name gives null. The pointer leads into
    // this configuration's own list, so it ends with the list or with a change to it.
    for (const auto& v : volumes) {
        if (v.name == name) return &v;
    }
    return nullptr;
}

namespace {

// The migration fields of a volume state record (type 13). A progress past the whole is not
// believed beyond the whole.
ManagedMigration migrationOf(const AttributeRecord& state) {
    ManagedMigration m;
    m.migrating = state.u32(423) != 0;
    m.type = state.u32(424);
    // Capping keeps a progress computed from this value from exceeding the whole.
    m.progress = std::min(state.u32(425), kProgressDone);
    m.verifyErrors = state.u32(436);
    m.badBlocks = state.u32(437);
    m.patrolState = state.u32(439);
    return m;
}

// Builds a volume from its summary record and then adds what further requests yield. Each addition
// is optional: where the engine reports no state, cache, size or map, the defaults stay and the
// volume is still returned.
ManagedVolume readVolume(ManagementClient& client, uint32_t index, const AttributeRecord& summary) {
    ManagedVolume v;
    v.index = index;
    v.name = summary.text(66);
    v.level = summary.u32(68);
    v.sizeMiB = summary.u32(70);
    v.stripKiB = summary.u32(71);
    v.memberCount = summary.u32(72);
    v.progress = summary.text(73);
    v.raidState = summary.u32(74);
    v.migrating = summary.u32(76) != 0;
    v.arrayIndex = summary.u32(79);
    v.stateCode = summary.u32(80);
    v.configFlags = summary.u32(82);
    const AttributeSelector volume{index, {}, 0};
    uint32_t logEntries = 0;
    if (auto state = client.record(attr::kVolumeState, volume)) {
        // One word carries the address, a byte each for path, target and unit: 0x00010203 means
        // path 1, target 2, unit 3.
        const uint32_t address = state->u32(419);
        v.path = address >> 16 & 0xFF;
        v.target = address >> 8 & 0xFF;
        v.lun = address & 0xFF;
        // The state record's progress text takes precedence, but an empty one must not wipe out
        // the text from the summary.
        if (!state->text(421).empty()) v.progress = state->text(421);
        logEntries = std::min(state->u32(428), kMaxErrorLogEntries);
        v.cachePolicy = state->u32(431);
        v.migration = migrationOf(*state);
    }
    // Asked for as a single field; a refusal or a short answer leaves the member at its default
    // instead of failing the whole reading.
    if (auto dirty = client.get(attr::kVolumeCache, volume, attr::kCacheDirtySegments, 4);
        dirty.ok() && dirty.data.size() >= 4) {
        v.cacheDirtySegments = get32(dirty.data.data());
    }
    if (auto size = client.get(10, volume, 323, 8); size.ok() && size.data.size() >= 8) {
        v.sectors = uint64_t{get32(size.data.data())} | uint64_t{get32(size.data.data() + 4)} << 32;
    }
    // The first map of the top volume record: its members in member order.
    // A spanning map lists its spans (the sub-volume records after the top
    // one): their members are the volume's, span by span.
    if (auto map = client.record(attr::kMap, volume)) {
        // Field 484 has two meanings: in a spanning map it counts the spans, in other maps the
        // members.
        const bool spanning = map->u32(483) >= 10;
        const uint32_t records = spanning ? std::min(map->u32(484), 6u) : 1;
        // A spanning map with 2 spans visits records 1 and 2 and skips the top one; a plain map
        // visits record 0 alone. The limits of 6 spans and 16 members bound the requests whatever
        // the reply claims.
        for (uint32_t r = spanning ? 1 : 0; r < (spanning ? records + 1 : 1); ++r) {
            // Record 0 was fetched above and is used again, which saves a request.
            auto recordMap = r == 0 ? map : client.record(attr::kMap, AttributeSelector{index, {r, 0, 0}, 0});
            if (!recordMap) break;
            const uint32_t members = std::min(recordMap->u32(484), 16u);
            // Overwritten for each span, so the value kept is that of the last map read.
            v.memberSectors = uint64_t{recordMap->u32(487)} | uint64_t{recordMap->u32(491)} << 32;
            for (uint32_t m = 0; m < members; ++m) {
                // The selector holds the map's record first and the member's position last. The
                // first absent member ends this map's list.
                auto member = client.record(attr::kMapMember, AttributeSelector{index, {r, 0, m}, 0});
                if (!member) break;
                v.members.push_back({member->text(514), member->text(515), member->u32(516), member->u32(517),
                                     member->u32(518), member->u32(519)});
            }
        }
    }
    for (uint32_t e = 0; e < logEntries; ++e) {
        auto entry = client.record(attr::kErrorLog, AttributeSelector{index, {e, 0, 0}, 0});
        if (!entry) break;
        // This field packs two values: 0x00012305 splits into 0x05 from the low byte and 0x123
        // from the rest.
        const uint32_t fourth = entry->u32(390);
        v.errorLog.push_back({entry->u64(386), entry->u32(387), entry->u32(388), entry->u32(389), fourth & 0xFF,
                              fourth >> 8});
    }
    return v;
}

}  // namespace

// Takes a snapshot through many separate requests; later changes on the driver's side do not show
// in it. Indexes count up from 0 and the first absent one ends each list, so objects are expected
// without gaps. Exceptions from the client pass through, and then no partial configuration is
// returned.
ManagedConfiguration readConfiguration(ManagementClient& client) {
    ManagedConfiguration config;
    for (uint32_t i = 0; i < kMaxObjects; ++i) {
        auto summary = client.record(attr::kVolume, AttributeSelector{i, {}, 0});
        if (!summary) break;
        config.volumes.push_back(readVolume(client, i, *summary));
    }
    for (uint32_t i = 0; i < kMaxObjects; ++i) {
        auto disk = client.record(attr::kDisk, AttributeSelector{i, {}, 0});
        if (!disk) break;
        ManagedDisk d;
        d.index = i;
        d.serial = disk->text(98);
        d.role = disk->text(101);
        d.flags = disk->u32(103);
        d.path = disk->u32(104);
        d.target = disk->u32(105);
        d.lun = disk->u32(106);
        // The sector count is split over two fields far apart in the record, the low half in 99
        // and the high half in 126.
        d.sectors = uint64_t{disk->u32(99)} | uint64_t{disk->u32(126)} << 32;
        // Read as signed, so that all bits set becomes -1.
        d.arrayIndex = static_cast<int32_t>(disk->u32(116));
        d.stateCode = disk->u32(117);
        config.disks.push_back(d);
    }
    for (uint32_t i = 0; i < kMaxObjects; ++i) {
        auto array = client.record(attr::kArray, AttributeSelector{i, {}, 0});
        if (!array) break;
        config.arrays.push_back({i, array->u32(163), array->u32(164), array->u32(165), array->u32(167)});
    }
    // The cache's configuration answers even without a cache (no device, nothing accelerated).
    const AttributeSelector engineWide{0, {}, 0};
    // The device and the accelerated entry are signed like the array index above, the mode is not.
    // Each is read separately, so one refused field leaves just its own default.
    if (auto device = client.get(attr::kNvCacheConfig, engineWide, 614, 4); device.ok() && device.data.size() >= 4) {
        config.nvCacheDevice = static_cast<int32_t>(get32(device.data.data()));
    }
    if (auto cached = client.get(attr::kNvCacheConfig, engineWide, 615, 4); cached.ok() && cached.data.size() >= 4) {
        config.nvCacheAccelerated = static_cast<int32_t>(get32(cached.data.data()));
    }
    if (auto mode = client.get(attr::kNvCacheConfig, engineWide, 612, 4); mode.ok() && mode.data.size() >= 4) {
        config.nvCacheMode = get32(mode.data.data());
    }
    return config;
}

// ---------------------------------------------------------------- configuration requests

void createVolume(ManagementClient& client, const ManagedConfiguration& config, const ManagedCreate& request) {
    // Creates a volume in up to four steps: inspect the request, claim the disks that need it,
    // inspect again if any was claimed, then create. A refusal or failure at one step throws and
    // the later ones do not run.
    auto isMember = [&](uint32_t index) {
        return std::find(request.diskIndexes.begin(), request.diskIndexes.end(), index) != request.diskIndexes.end();
    };
    // Mirrored levels are sent as level 1 with 2 in field 135, so level 10 goes out as 1 and 2.
    // Other levels go out unchanged with 1 there: level 5 as 5 and 1.
    const bool mirrored = request.level == 1 || request.level == 10;
    auto inspect = [&] {
        client.configure(request::kInspectCreation, [&] {
            for (const ManagedDisk& disk : config.disks) {
                // Writes a 0 for the disks left out as well as a 1 for the members, so that a
                // selection made by an earlier request does not linger.
                client.setU32(attr::kDisk, AttributeSelector{disk.index, {}, 0}, 102, isMember(disk.index) ? 1 : 0);
            }
            const ManagementClient::Result named = client.set(attr::kCreation, {}, 130, nameField(request.name));
            if (!named.ok()) throw ManagementFailure("setting the volume name: " + attributeStatusText(named.status));
            // A name the engine refuses leaves its result code; the refusal comes from there.
            client.checkResult();
            client.setU32(attr::kCreation, {}, 131, static_cast<uint32_t>(request.sizeMiB));
            client.setU32(attr::kCreation, {}, 132, request.stripKiB);
            client.setU32(attr::kCreation, {}, 133, mirrored ? 1 : request.level);
            client.setU32(attr::kCreation, {}, 135, mirrored ? 2 : 1);
            client.setU32(attr::kCreation, {}, 136, request.flags);
            client.setU32(attr::kConfigManager, {}, kRequestArray,
                          request.arrayIndex >= 0 ? static_cast<uint32_t>(request.arrayIndex) : kNewArray);
        });
    };
    // The request is inspected before any disk changes its role, so that a refused one leaves
    // the disks as they were.
    inspect();
    // Remembers whether a claim ran. Each claim is a configuration request of its own, which
    // clears the result code and writes another request number, so the first inspection is then no
    // longer the latest request.
    bool claimed = false;
    for (const ManagedDisk& disk : config.disks) {
        // Claims apply when a new array is made, and just to members that are passed through and
        // not yet claimed. Adding a volume to an existing array changes no disk's role.
        if (request.arrayIndex < 0 && isMember(disk.index) && (disk.flags & diskFlag::kPassThrough) != 0 &&
            (disk.flags & diskFlag::kClaimed) == 0) {
            runDiskAction(client, disk, diskAction::kClaim);
            claimed = true;
        }
    }
    // The creation takes the inspection just before it (its result code 0).
    if (claimed) inspect();
    // Written directly and not through configure, which would reset the result code between
    // inspection and creation. It is already 0 here, because an inspection that ended otherwise
    // has thrown.
    client.setU32(attr::kConfigManager, {}, kRequest, request::kCreate);
    client.waitIdle();
    client.checkResult();
}

// Works in two requests: the first names the volume, the disks that join and the target shape, the
// second starts the move. When the preparation is refused, configure throws and the start is not
// sent.
void migrateVolume(ManagementClient& client, const ManagedConfiguration& config, const ManagedVolume& volume,
                   const ManagedMigrate& request) {
    auto joins = [&](uint32_t index) {
        return std::find(request.addDiskIndexes.begin(), request.addDiskIndexes.end(), index) !=
               request.addDiskIndexes.end();
    };
    const bool mirrored = request.level == 1 || request.level == 10;
    client.configure(request::kPrepareMigration, [&] {
        for (const ManagedDisk& disk : config.disks) {
            // The existing members are not marked, just the disks to be added; the rest are set to
            // 0 to clear earlier marks.
            client.setU32(attr::kDisk, AttributeSelector{disk.index, {}, 0}, 102, joins(disk.index) ? 1 : 0);
        }
        const ManagementClient::Result named = client.set(attr::kCreation, {}, 130, nameField(volume.name));
        if (!named.ok()) throw ManagementFailure("naming the volume: " + attributeStatusText(named.status));
        client.setU32(attr::kCreation, {}, 131, request.sizeMiB);
        client.setU32(attr::kCreation, {}, 132, request.stripKiB);
        // A spanned level is asked for as its spans' level over its spans.
        const bool spanned = request.level == 50;
        // Field 133 takes the level and field 135 a count: level 50 with 2 spans goes out as 5 and
        // 2, level 10 as 1 and 2, level 0 as 0 and 1.
        client.setU32(attr::kCreation, {}, 133, mirrored ? 1 : spanned ? 5 : request.level);
        client.setU32(attr::kCreation, {}, 135, mirrored ? 2 : spanned ? request.spans : 1);
    });
    // An empty prepare, as the parameters are already in place from the first request.
    client.configure(request::kStartMigration, nullptr);
}

// The action is first noted on the volume, and the volume actions request then carries it out. The
// volume is addressed by index, so it should come from a configuration read after the last change.
void deleteVolume(ManagementClient& client, const ManagedVolume& volume) {
    client.configure(request::kVolumeActions, [&] {
        client.setU32(attr::kVolume, AttributeSelector{volume.index, {}, 0}, 77, volumeAction::kDelete);
    });
}

// The name is written straight to the volume's state and no request number follows. Without
// configure, the function has to clear the result code, wait and check the result itself.
void renameVolume(ManagementClient& client, const ManagedVolume& volume, const std::string& name) {
    client.setU32(attr::kConfigManager, {}, kResultCode, 0);
    const ManagementClient::Result r = client.set(attr::kVolumeState, AttributeSelector{volume.index, {}, 0}, 418,
                                                  nameField(name));
    // A missing object is reported as a refusal with a code and a text, the form in which
    // checkResult reports the driver's own refusals, so callers handle both alike.
    if (r.status == 3) throw ManagementRefusal(18, "Volume not found");
    if (!r.ok()) throw ManagementFailure("renaming the volume: " + attributeStatusText(r.status));
    client.waitIdle();
    client.checkResult();
}

void runVolumeAction(ManagementClient& client, const ManagedVolume& volume, uint32_t action, uint32_t parameter) {
    client.configure(request::kVolumeActions, [&] {
        const AttributeSelector selector{volume.index, {}, 0};
        // The parameter belongs to the state record and the action to the summary object. Both are
        // written before the request number that configure sends last.
        client.setU32(attr::kVolumeState, selector, 434, parameter);
        client.setU32(attr::kVolume, selector, 77, action);
    });
}

// Reads just the state record, which makes it far cheaper than a full configuration when a
// progress is followed. An empty result means the volume is no longer there.
std::optional<ManagedMigration> readMigration(ManagementClient& client, uint32_t volumeIndex) {
    auto state = client.record(attr::kVolumeState, AttributeSelector{volumeIndex, {}, 0});
    if (!state) return std::nullopt;
    return migrationOf(*state);
}

// The type is the index into the names: 1 gives "Rebuild", and 6, past the end, gives "type 6".
std::string migrationTypeName(uint32_t type) {
    static const char* const kNames[] = {"Initialize", "Rebuild", "Verify", "Migration", "StateChange", "VerifyAndFix"};
    return type < std::size(kNames) ? kNames[type] : "type " + std::to_string(type);
}

// Waits for the action to end and throws on a refusal, so on a normal return the disk has been
// dealt with; createVolume relies on that before its second inspection. The disk passed in is not
// updated.
void runDiskAction(ManagementClient& client, const ManagedDisk& disk, uint32_t action) {
    client.configure(request::kDiskActions, [&] {
        client.setU32(attr::kDisk, AttributeSelector{disk.index, {}, 0}, 107, action);
    });
}

}  // namespace hbxsim

// ---------------------------------------------------------------- controllers and phys

namespace hbxsim {
namespace {

// Offsets are 64-bit, so sums of 32-bit values taken from a reply do not wrap before the bounds
// test. Outside the reply the value is 0, which the decoders read as a count of none. Copying the
// bytes avoids an unaligned read.
uint32_t replyU32(const std::vector<uint8_t>& b, uint64_t at) {
    if (at + 4 > b.size()) return 0;
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// A text field of the reply up to its first NUL, never beyond the reply.
std::string replyText(const std::vector<uint8_t>& b, uint64_t at, uint32_t bytes) {
    // Trailing spaces are removed as well, since such fields may be padded with them: "DISK    "
    // becomes "DISK".
    std::string s;
    for (uint64_t i = at; i < at + bytes && i < b.size() && b[i] != 0; ++i) s += static_cast<char>(b[i]);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Sends one request with an empty payload and returns the reply cut to its real length. The size
// passed in includes the 28 header bytes and must not be below them, as the payload length is the
// difference. The signature must offer eight readable bytes, which is why one caller writes out a
// zero after its seven letters.
std::vector<uint8_t> sendOnAdapter(hbxos::StorPortAdapter& adapter, const char* signature, uint32_t code,
                                   uint32_t bytes, ULONG srbFlags, const char* what) {
    std::vector<uint8_t> buffer(bytes, 0);
    const uint32_t header = 28, length = bytes - header, timeout = 30;
    std::memcpy(buffer.data(), &header, 4);
    std::memcpy(buffer.data() + 4, signature, 8);
    std::memcpy(buffer.data() + 12, &timeout, 4);
    std::memcpy(buffer.data() + 16, &code, 4);
    std::memcpy(buffer.data() + 24, &length, 4);
    // The layers above the controllers answer these for a unit they expose:
    // the first unit found stands for the adapter.
    if (adapter.units().empty()) throw ManagementFailure(std::string("no unit to send the ") + what + " request to");
    // Unlike the client's transport, this fills in a unit address and extra SRB flags, which is
    // why these requests do not go through ManagementClient.
    hbxos::MiniportIoControlRequest r;
    r.address = adapter.units().front().address;
    r.buffer = buffer.data();
    r.inputLength = bytes;
    r.outputLength = bytes;
    r.extraSrbFlags = srbFlags;
    const hbxos::MiniportIoControlResult result = hbxos::sendMiniportIoControl(adapter, r);
    if (!result.succeeded()) {
        throw ManagementFailure(std::string("the driver did not answer the ") + what + " request (" +
                                (result.completed() ? "SRB status " + srbStatusName(result.srbStatus)
                                                    : std::string(hbxos::outcomeName(result.outcome))) +
                                ")");
    }
    buffer.resize(result.bytesReturned);
    return buffer;
}

}  // namespace

// Reads a table of controller headers, each pointing to its own record and device list. Damaged or
// short replies do not throw: decoding stops at the first entry that does not fit, and what was
// decoded before it is returned.
std::vector<TopologyController> decodeTopology(const std::vector<uint8_t>& reply) {
    constexpr uint64_t kReport = 28, kHeaders = kReport + 16, kHeaderBytes = 40, kRecordBytes = 128,
                       kDeviceBytes = 136;
    std::vector<TopologyController> out;
    const uint32_t count = replyU32(reply, kReport + 8);
    for (uint32_t k = 0; k < count && k < 16; ++k) {
        // Headers of 40 bytes follow one another from offset 44, so the second starts at 84.
        const uint64_t header = kHeaders + kHeaderBytes * k;
        if (header + kHeaderBytes > reply.size()) break;
        // Offsets in a header count from that header and not from the start of the reply, here as
        // for the device list below.
        const uint64_t record = header + replyU32(reply, header + 12);
        if (record + kRecordBytes > reply.size()) break;
        TopologyController c;
        c.id = replyU32(reply, header);
        c.state = replyU32(reply, record + 4);
        c.kind = replyU32(reply, record + 8);
        c.version = replyU32(reply, record + 12);
        c.vendorId = replyText(reply, record + 16, 8);
        c.deviceId = replyText(reply, record + 24, 40);
        c.revision = replyText(reply, record + 64, 16);
        // The device list has its own offset and count in the header. At most 8 entries of 136
        // bytes are read, and one that would pass the end of the reply ends this controller's list
        // without dropping the controller.
        const uint64_t devices = header + replyU32(reply, header + 24);
        const uint32_t deviceCount = replyU32(reply, header + 16);
        for (uint32_t d = 0; d < deviceCount && d < 8; ++d) {
            const uint64_t e = devices + kDeviceBytes * d;
            if (e + kDeviceBytes > reply.size()) break;
            TopologyDevice device;
            device.id = replyU32(reply, e);
            device.kind = replyU32(reply, e + 4);
            device.state = replyU32(reply, e + 8);
            device.vendor = replyText(reply, e + 24, 8);
            device.model = replyText(reply, e + 32, 40);
            device.firmware = replyText(reply, e + 72, 16);
            // A 64-bit count of KiB from two words, low one first.
            device.capacityKiB = uint64_t(replyU32(reply, e + 88)) | uint64_t(replyU32(reply, e + 92)) << 32;
            c.devices.push_back(device);
        }
        out.push_back(std::move(c));
    }
    return out;
}

// The first payload byte is the number of entries; they start four bytes into the payload and take
// 64 bytes each, so the second lies at 28 + 4 + 64 = 96. The limit of 32 and the size test keep a
// count that is too large from leading past the reply.
std::vector<PhyEntry> decodePhyInfo(const std::vector<uint8_t>& reply) {
    constexpr uint64_t kInfo = 28, kEntryBytes = 64;
    std::vector<PhyEntry> out;
    // Covers a reply that ends with its header, where even the count byte is absent.
    if (kInfo >= reply.size()) return out;
    const uint32_t count = reply[kInfo];
    for (uint32_t n = 0; n < count && n < 32; ++n) {
        const uint64_t e = kInfo + 4 + kEntryBytes * n;
        if (e + kEntryBytes > reply.size()) break;
        PhyEntry p;
        p.phy = reply[e + 20];
        p.port = reply[e + 28];
        p.negotiatedRate = reply[e + 29];
        p.maximumRate = reply[e + 31];
        // Any nonzero value at this position counts as a device being attached.
        p.attached = reply[e + 36] != 0;
        p.child = reply[e + 50];
        out.push_back(p);
    }
    return out;
}

std::vector<TopologyController> readTopology(hbxos::StorPortAdapter& adapter) {
    return decodeTopology(sendOnAdapter(adapter, "TOPOLOGY", 0, topology::kRequestBytes, 1, "topology"));
}

std::vector<PhyEntry> readPhyInfo(hbxos::StorPortAdapter& adapter) {
    return decodePhyInfo(
        sendOnAdapter(adapter, "CSMISAS\0", 20, topology::kPhyInfoRequestBytes, 0, "CSMI phy information"));
}

}  // namespace hbxsim
