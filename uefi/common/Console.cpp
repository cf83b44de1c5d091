/*
 * Turns printf-like formats into bounded 8-bit text, writes that text to the UEFI console in
 * colour, and reads keys back. `consolePrintf` formats into a fixed line and passes it to
 * `printWithAttributes`, which cuts it at colour markers and sends the pieces out as 16-bit
 * strings. The current colour and the console protocol once looked up live in the shared tool
 * context, so a colour set by one call stays in force for the next. Without a console, output is
 * silently dropped, and a question that gets no key counts as no.
 */
#include "Console.h"

#include "Text.h"
#include "ToolContext.h"

namespace uefi {

namespace {

// Appends to a caller's buffer, never past its end, and writes the console's
// line ends.
class BoundedWriter {
public:
    // One place is kept back for the terminator. With size 0 the buffer is not touched at all, and
    // with size 1 the terminator written here is the only one, since `finish` skips an empty
    // writer without capacity.
    BoundedWriter(char* buffer, UINTN size) : buffer_(buffer), capacity_(size == 0 ? 0 : size - 1)
    {
        if (size != 0) {
            buffer_[0] = '\0';
        }
    }

    // A line feed takes two places, because the console needs the carriage return to go back to
    // the first column.
    void put(char c)
    {
        if (c == '\n') {
            putRaw('\r');
        }
        putRaw(c);
    }

    void repeat(char c, UINTN count)
    {
        for (UINTN i = 0; i < count; ++i) {
            put(c);
        }
    }

    // Returns the characters stored, not the number the full text would have needed, so a cut-off
    // text cannot be recognised by a length beyond the buffer.
    UINTN finish()
    {
        if (capacity_ != 0 || length_ != 0) {
            buffer_[length_] = '\0';
        }
        return length_;
    }

private:
    void putRaw(char c)
    {
        if (length_ < capacity_) {
            buffer_[length_++] = c;
        }
    }

    char* buffer_;
    UINTN capacity_;
    UINTN length_ = 0;
};

struct FieldShape {
    bool leftJustify = false;
    bool zeroFill = false;
    UINT32 width = 0;
    UINT32 precision = 0;
    bool hasPrecision = false;
};

// Digits are produced lowest first and written out backwards. For -7 with "%05d" the field is 5
// and the length 2, so three zeros follow the sign: -0007.
void writeNumber(BoundedWriter& out, const FieldShape& shape, UINT32 magnitude, bool negative, UINT32 base)
{
    static const char kDigits[] = "0123456789ABCDEF";
    // Enough for the bases used here: a 32-bit value has at most 10 decimal or 8 hexadecimal
    // digits.
    char digits[12];
    UINT32 count = 0;
    // Runs at least once, so zero prints as "0" and not as nothing.
    do {
        digits[count++] = kDigits[magnitude % base];
        magnitude /= base;
    } while (magnitude != 0);

    // The larger of the two sets the field. Precision brings zeros only when it exceeds the width:
    // 7 prints as 0007 with "%2.4d", but with four leading spaces with "%5.3d".
    const UINT32 field = shape.precision > shape.width ? shape.precision : shape.width;
    const UINT32 length = count + (negative ? 1 : 0);
    const UINTN pad = field > length ? field - length : 0;
    const bool zeros = !shape.leftJustify && (shape.zeroFill || shape.precision > shape.width);

    if (!shape.leftJustify && !zeros) {
        out.repeat(' ', pad);
    }
    if (negative) {
        out.put('-');
    }
    if (zeros) {
        // The sign leads the zeros, so a filled negative number still reads as one.
        out.repeat('0', pad);
    }
    while (count != 0) {
        out.put(digits[--count]);
    }
    if (shape.leftJustify) {
        out.repeat(' ', pad);
    }
}

// Padding goes after the text whether or not '-' was given. "%5.2s" with "abc" yields "ab" and
// three spaces.
void writeText(BoundedWriter& out, const FieldShape& shape, const char* text)
{
    if (text == nullptr) {
        text = "<null string>";
    }
    UINT32 taken = 0;
    for (; text[taken] != '\0' && (!shape.hasPrecision || taken < shape.precision); ++taken) {
        out.put(text[taken]);
    }
    if (shape.width > taken) {
        out.repeat(' ', shape.width - taken);
    }
}

UINT32 readDecimal(const char*& p)
{
    UINT32 value = 0;
    while (*p >= '0' && *p <= '9') {
        // Digits past this limit are consumed but not added, which keeps the value from
        // overflowing: "1234567" reads as 123456.
        if (value < 100000) {
            value = value * 10 + static_cast<UINT32>(*p - '0');
        }
        ++p;
    }
    return value;
}

EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* consoleOutput()
{
    ToolContext& ctx = toolContext();
    if (ctx.systemTable != nullptr && ctx.systemTable->ConOut != nullptr) {
        return ctx.systemTable->ConOut;
    }
    // The lookup is tried once, and a failure is remembered as a null `conOut`. The flag is set
    // only when boot services are there, so an earlier call without them does not use up the
    // attempt.
    if (!ctx.conOutLookedUp && ctx.bootServices != nullptr) {
        ctx.conOutLookedUp = true;
        void* found = nullptr;
        if (!efiIsError(ctx.bootServices->LocateProtocol(&kEfiSimpleTextOutProtocolGuid, nullptr, &found))) {
            ctx.conOut = static_cast<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*>(found);
        }
    }
    return ctx.conOut;
}

void writePart(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* conOut, UINT8 attribute, const char* text, UINTN length)
{
    // Longer text goes out in chunks of up to 127 characters plus terminator: 300 characters
    // become 127, 127 and 46.
    CHAR16 wide[128];
    UINTN done = 0;
    while (done < length) {
        UINTN n = 0;
        for (; n < 127 && done + n < length; ++n) {
            // The cast keeps a byte above 0x7F from being sign-extended: 0xE9 must become 0x00E9,
            // not 0xFFE9.
            wide[n] = static_cast<UINT8>(text[done + n]);
        }
        wide[n] = 0;
        conOut->SetAttribute(conOut, attribute);
        conOut->OutputString(conOut, wide);
        // Put back after every chunk, so that later output from elsewhere does not inherit this
        // colour.
        conOut->SetAttribute(conOut, 7);
        done += n;
    }
}

}  // namespace

UINTN formatStringV(char* buffer, UINTN size, const char* format, va_list args)
{
    BoundedWriter out(buffer, size);
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p != '%') {
            out.put(*p);
            continue;
        }
        ++p;
        FieldShape shape;
        for (;; ++p) {
            if (*p == '-') {
                shape.leftJustify = true;
            } else if (*p == '0') {
                shape.zeroFill = true;
            } else {
                break;
            }
        }
        shape.width = readDecimal(p);
        if (*p == '.') {
            ++p;
            shape.hasPrecision = true;
            shape.precision = readDecimal(p);
        }
        // Length letters are skipped without effect: "%lu" still takes a 32-bit argument.
        while (*p == 'l') {
            ++p;
        }
        switch (*p) {
        case 'd': {
            const INT32 value = va_arg(args, INT32);
            // Subtracting as unsigned also handles the lowest INT32, whose magnitude 2147483648
            // does not fit in the signed type.
            const UINT32 magnitude = value < 0 ? 0u - static_cast<UINT32>(value) : static_cast<UINT32>(value);
            writeNumber(out, shape, magnitude, value < 0, 10);
            break;
        }
        case 'u':
            writeNumber(out, shape, va_arg(args, UINT32), false, 10);
            break;
        case 'X':
            // "%8X" of 0x1F prints 0000001F, while "%8x" pads with spaces. Both use capital
            // digits.
            shape.zeroFill = true;
            [[fallthrough]];
        case 'x':
            writeNumber(out, shape, va_arg(args, UINT32), false, 16);
            break;
        case 's':
            writeText(out, shape, va_arg(args, const char*));
            break;
        case 'c':
            out.put(static_cast<char>(va_arg(args, int)));
            break;
        case '%':
            out.put('%');
            break;
        case 'r': {
            const EFI_STATUS status = va_arg(args, EFI_STATUS);
            const char* name = statusName(status);
            if (name != nullptr) {
                writeText(out, shape, name);
            } else {
                writeNumber(out, FieldShape{}, static_cast<UINT32>(status), false, 16);
            }
            break;
        }
        case 'R':
            writeText(out, shape, raidLevelName(va_arg(args, UINT32)));
            break;
        // A format ending in a lone '%' arrives here as well. Returning keeps the loop from
        // stepping past the terminator.
        default:
            // An unknown conversion ends the text: what follows would be read
            // against the wrong arguments.
            return out.finish();
        }
    }
    return out.finish();
}

UINTN formatString(char* buffer, UINTN size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const UINTN length = formatStringV(buffer, size, format, args);
    va_end(args);
    return length;
}

// Text that does not fit in the line buffer is cut off at its end.
void consolePrintf(const char* format, ...)
{
    char line[kConsoleLineSize];
    va_list args;
    va_start(args, format);
    formatStringV(line, sizeof(line), format, args);
    va_end(args);
    printWithAttributes(line);
}

void printWithAttributes(const char* text)
{
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* conOut = consoleOutput();
    if (conOut == nullptr) {
        return;
    }
    ToolContext& ctx = toolContext();
    const char* part = text;
    const char* p = text;
    for (;; ++p) {
        if (*p != '\0' && *p != kColourMarker) {
            continue;
        }
        if (p != part) {
            writePart(conOut, ctx.attribute, part, static_cast<UINTN>(p - part));
        }
        // A marker as the last character has no colour byte after it and is ignored.
        if (*p == '\0' || p[1] == '\0') {
            return;
        }
        const auto colour = static_cast<UINT8>(p[1]);
        // A colour byte 0xE0 to 0xEF changes only the foreground: 0xE4 turns 0x1F into 0x14. Other
        // values replace the whole attribute.
        ctx.attribute = (colour & 0xF0) == 0xE0 ? static_cast<UINT8>((ctx.attribute & 0xF0) | (colour & 0x0F))
                                                 : colour;
        ++p;
        part = p + 1;
    }
}

// Returns null for a code outside the tables, and for the error bit with code 0, so callers need a
// fallback such as the hexadecimal one for "%r".
const char* statusName(EFI_STATUS status)
{
    static const char* const kWarnings[] = {
        "EFI_SUCCESS", "EFI_WARN_UNKNOWN_GLYPH", "EFI_WARN_DELETE_FAILURE", "EFI_WARN_WRITE_FAILURE",
        "EFI_WARN_BUFFER_TOO_SMALL"};
    static const char* const kErrors[] = {
        nullptr,
        "EFI_LOAD_ERROR",
        "EFI_INVALID_PARAMETER",
        "EFI_UNSUPPORTED",
        "EFI_BAD_BUFFER_SIZE",
        "EFI_BUFFER_TOO_SMALL",
        "EFI_NOT_READY",
        "EFI_DEVICE_ERROR",
        "EFI_WRITE_PROTECTED",
        "EFI_OUT_OF_RESOURCES",
        "EFI_VOLUME_CORRUPTED",
        "EFI_VOLUME_FULL",
        "EFI_NO_MEDIA",
        "EFI_MEDIA_CHANGED",
        "EFI_NOT_FOUND",
        "EFI_ACCESS_DENIED",
        "EFI_NO_RESPONSE",
        "EFI_NO_MAPPING",
        "EFI_TIMEOUT",
        "EFI_NOT_STARTED",
        "EFI_ALREADY_STARTED",
        "EFI_ABORTED",
        "EFI_ICMP_ERROR",
        "EFI_TFTP_ERROR",
        "EFI_PROTOCOL_ERROR"};
    if (efiIsError(status)) {
        const EFI_STATUS code = status & ~kEfiErrorBit;
        return code < sizeof(kErrors) / sizeof(kErrors[0]) ? kErrors[code] : nullptr;
    }
    return status < sizeof(kWarnings) / sizeof(kWarnings[0]) ? kWarnings[status] : nullptr;
}

// Expects exactly one bit: a combination such as 3 gets the invalid name.
const char* raidLevelName(UINT32 levelMask)
{
    switch (levelMask) {
    case 1: return "Raid0";
    case 2: return "Raid1";
    case 4: return "Raid5";
    case 8: return "Raid10";
    case 16: return "RaidYVN";
    case 32: return "RaidSDR0";
    default: return "RaidInvalidLevel";
    }
}

// Blocks until a key arrives. The scan code is in the upper 16 bits and the character in the
// lower, so 'Y' gives 0x59. 0 means that no key could be read.
UINT32 waitForKey()
{
    ToolContext& ctx = toolContext();
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL* conIn = ctx.systemTable != nullptr ? ctx.systemTable->ConIn : nullptr;
    if (conIn == nullptr || ctx.bootServices == nullptr) {
        return 0;
    }
    UINTN index = 0;
    if (efiIsError(ctx.bootServices->WaitForEvent(1, &conIn->WaitForKey, &index))) {
        return 0;
    }
    EFI_INPUT_KEY key{};
    if (efiIsError(conIn->ReadKeyStroke(conIn, &key))) {
        return 0;
    }
    return (static_cast<UINT32>(key.ScanCode) << 16) | key.UnicodeChar;
}

// Keys other than Y, N and Escape are ignored and the wait goes on.
bool askYesNo()
{
    for (;;) {
        const UINT32 key = waitForKey();
        const UINT32 ch = key & 0xFFFF;
        // A console that can no longer deliver keys answers no: waiting on
        // would never end, and no change may be made unconfirmed.
        const bool no = key == 0 || ch == 'N' || ch == 'n' || (key >> 16) == kEfiScanEscape;
        const bool yes = ch == 'Y' || ch == 'y';
        if (yes || no) {
            consolePrintf("\n");
            return yes;
        }
    }
}

}  // namespace uefi
