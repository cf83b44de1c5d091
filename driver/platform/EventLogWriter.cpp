/*
 * Turns driver text into I/O error-log entries and brings its own printf-style formatter for wide
 * text. Formatted messages run through formatWide() into a stack buffer, while narrow text is
 * widened byte by byte and, when too long, cut into pieces; both end in writeEventLogEntry(). That
 * function alone checks the operating mode, sizes the entry, allocates it, fills it and hands it
 * to the system. The formatter parses one conversion at a time into a Spec and sends each
 * character through a WideSink, which enforces the buffer limit. No state is kept between calls.
 */
#include "platform/EventLogWriter.h"

#include <string.h>

#include "nt/kernel.h"
#include "platform/DriverGlobals.h"

namespace {

// The limit also bounds the read, so a string without a terminator is never scanned past that many
// characters.
ULONG wideLength(const WCHAR* s, ULONG limit) {
    ULONG n = 0;
    while (n < limit && s[n] != 0) ++n;
    return n;
}

// ---------------------------------------------------------------- formatter

class WideSink {
public:
    WideSink(WCHAR* out, ULONG capacity) : out_(out), capacity_(capacity) {}
    // One place stays reserved for the terminator, so a capacity of 4 stores three characters and
    // drops the rest silently; used() counts only what was stored, not what the full text would
    // have needed.
    void put(WCHAR c) {
        if (capacity_ != 0 && used_ + 1 < capacity_) out_[used_++] = c;
    }
    void finish() {
        if (capacity_ != 0) out_[used_] = 0;
    }
    ULONG used() const { return used_; }

private:
    WCHAR* out_;
    ULONG capacity_;
    ULONG used_ = 0;
};

struct Spec {
    bool left = false, zero = false, plus = false, space = false, alternate = false;
    int width = 0;
    // Negative means no precision was given, which differs from an explicit 0.
    int precision = -1;
};

void pad(WideSink& sink, int count, WCHAR c) {
    for (int i = 0; i < count; ++i) sink.put(c);
}

// Digits come out lowest first and are sent in reverse; 24 places suffice because a 64-bit value
// takes at most 22 digits, in octal. Example: %05d of -42 has two digits and a sign, so two zeros
// go in after the sign, giving -0042.
void emitNumber(WideSink& sink, const Spec& spec, ULONG64 magnitude, bool negative, unsigned base, bool upper) {
    char digits[24];
    int n = 0;
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    do {
        digits[n++] = set[magnitude % base];
        magnitude /= base;
    } while (magnitude != 0);
    if (spec.precision == 0 && n == 1 && digits[0] == '0') n = 0;
    int zeros = spec.precision > n ? spec.precision - n : 0;
    char sign = negative ? '-' : (spec.plus ? '+' : (spec.space ? ' ' : 0));
    const char* prefix = (spec.alternate && base == 16) ? (upper ? "0X" : "0x") : (spec.alternate && base == 8 ? "0" : "");
    const int prefixLength = static_cast<int>(strlen(prefix));
    int total = n + zeros + (sign ? 1 : 0) + prefixLength;
    // The 0 flag gives way to left alignment and to an explicit precision; the fill counts as
    // leading zeros so that it lands behind the sign and prefix.
    if (spec.zero && !spec.left && spec.precision < 0 && spec.width > total) {
        zeros += spec.width - total;
        total = spec.width;
    }
    if (!spec.left) pad(sink, spec.width - total, u' ');
    if (sign) sink.put(static_cast<WCHAR>(sign));
    for (int i = 0; i < prefixLength; ++i) sink.put(static_cast<WCHAR>(prefix[i]));
    pad(sink, zeros, u'0');
    while (n > 0) sink.put(static_cast<WCHAR>(digits[--n]));
    if (spec.left) pad(sink, spec.width - total, u' ');
}

WCHAR widenChar(char c) { return static_cast<WCHAR>(static_cast<unsigned char>(c)); }
WCHAR widenChar(WCHAR c) { return c; }

// With a precision the scan stops there, so such a string needs no terminator. A null pointer
// prints (null) in full, whatever the precision.
template <class Char>
void emitString(WideSink& sink, const Spec& spec, const Char* s) {
    static const char kNull[] = "(null)";
    int length = 0;
    if (s == nullptr) {
        length = 6;
    } else {
        while ((spec.precision < 0 || length < spec.precision) && s[length] != 0) ++length;
    }
    if (!spec.left) pad(sink, spec.width - length, u' ');
    for (int i = 0; i < length; ++i) {
        sink.put(s == nullptr ? static_cast<WCHAR>(kNull[i]) : widenChar(s[i]));
    }
    if (spec.left) pad(sink, spec.width - length, u' ');
}

}  // namespace

ULONG formatWide(WCHAR* out, ULONG capacity, const WCHAR* format, va_list args) {
    WideSink sink(out, capacity);
    for (const WCHAR* p = format; p != nullptr && *p != 0; ++p) {
        if (*p != u'%') {
            sink.put(*p);
            continue;
        }
        ++p;
        if (*p == u'%') {
            sink.put(u'%');
            continue;
        }
        Spec spec;
        for (;; ++p) {
            if (*p == u'-') spec.left = true;
            else if (*p == u'0') spec.zero = true;
            else if (*p == u'+') spec.plus = true;
            else if (*p == u' ') spec.space = true;
            else if (*p == u'#') spec.alternate = true;
            else break;
        }
        if (*p == u'*') {
            spec.width = va_arg(args, int);
            if (spec.width < 0) {
                spec.left = true;
                spec.width = -spec.width;
            }
            ++p;
        } else {
            while (*p >= u'0' && *p <= u'9') spec.width = spec.width * 10 + (*p++ - u'0');
        }
        if (*p == u'.') {
            ++p;
            spec.precision = 0;
            if (*p == u'*') {
                spec.precision = va_arg(args, int);
                ++p;
            } else {
                while (*p >= u'0' && *p <= u'9') spec.precision = spec.precision * 10 + (*p++ - u'0');
            }
        }
        enum { Default, Short, Long, LongLong, Size } size = Default;
        if (*p == u'h') {
            size = Short;
            ++p;
        } else if (*p == u'l') {
            // long has 32 bits on Windows, so for numbers this size reads the same argument as the
            // default; it matters only for strings.
            size = Long;
            ++p;
            if (*p == u'l') {
                size = LongLong;
                ++p;
            }
        } else if (*p == u'w') {
            size = Long;
            ++p;
        } else if (*p == u'z') {
            size = Size;
            ++p;
        } else if (p[0] == u'I' && p[1] == u'6' && p[2] == u'4') {
            size = LongLong;
            p += 3;
        }
        const WCHAR conversion = *p;
        // The format ended inside a conversion: leave the loop here, or its increment would step
        // past the terminator.
        if (conversion == 0) break;
        switch (conversion) {
        case u'd':
        case u'i': {
            LONG64 v = (size == LongLong || size == Size) ? va_arg(args, long long) : va_arg(args, int);
            if (size == Short) v = static_cast<short>(v);
            // The unsigned subtraction yields the magnitude even for the smallest 64-bit value,
            // which has no positive counterpart.
            emitNumber(sink, spec, v < 0 ? ULONG64(0) - ULONG64(v) : ULONG64(v), v < 0, 10, false);
            break;
        }
        case u'u':
        case u'x':
        case u'X':
        case u'o': {
            ULONG64 v = (size == LongLong || size == Size) ? va_arg(args, unsigned long long) : va_arg(args, unsigned int);
            if (size == Short) v = static_cast<USHORT>(v);
            const unsigned base = conversion == u'u' ? 10 : (conversion == u'o' ? 8 : 16);
            emitNumber(sink, spec, v, false, base, conversion == u'X');
            break;
        }
        case u'p': {
            Spec pointer = spec;
            pointer.zero = true;
            pointer.width = 16;
            emitNumber(sink, pointer, reinterpret_cast<ULONG_PTR>(va_arg(args, void*)), false, 16, true);
            break;
        }
        case u'c':
        case u'C': {
            const int v = va_arg(args, int);
            const WCHAR c = (conversion == u'C' || size == Short) ? static_cast<WCHAR>(static_cast<unsigned char>(v))
                                                                  : static_cast<WCHAR>(v);
            if (!spec.left) pad(sink, spec.width - 1, u' ');
            sink.put(c);
            if (spec.left) pad(sink, spec.width - 1, u' ');
            break;
        }
        case u's':
        case u'S': {
            // In a wide format %s is wide and %S narrow; h and l force either.
            const bool narrow = size == Short || (conversion == u'S' && size != Long);
            if (narrow) {
                emitString(sink, spec, va_arg(args, const char*));
            } else {
                emitString(sink, spec, va_arg(args, const WCHAR*));
            }
            break;
        }
        default:
            sink.put(u'%');
            sink.put(conversion);
            break;
        }
    }
    sink.finish();
    return sink.used();
}

void writeEventLogEntry(ULONG messageId, const WCHAR* const* begin, const WCHAR* const* end) {
    if (operatingMode() != OperatingMode::Normal) return;
    // Each string costs two bytes per character plus a terminator: AB and C give 52 + 6 + 4 = 62.
    // Strings behind a null pointer are counted but not copied, so the total may exceed the use
    // but never fall short.
    ULONG total = kEventLogSizeBase;
    for (const WCHAR* const* s = begin; s != nullptr && s < end; ++s) {
        if (*s != nullptr) total += 2 * wideLength(*s, kEventLogMaxStringChars) + 2;
    }
    // An entry that would be too large is dropped whole; the test must precede the cast to UCHAR,
    // which would otherwise wrap the size.
    if (total > ERROR_LOG_MAXIMUM_SIZE) return;
    auto* entry = static_cast<IO_ERROR_LOG_PACKET*>(IoAllocateErrorLogEntry(getDriverGlobals()->driverObject,
                                                                             static_cast<UCHAR>(total)));
    if (entry == nullptr) return;
    // The whole entry: the tail past the strings must not carry stale bytes.
    memset(entry, 0, total);
    entry->ErrorCode = static_cast<NTSTATUS>(messageId);
    entry->StringOffset = kEventLogHeaderBytes;
    auto* out = reinterpret_cast<WCHAR*>(reinterpret_cast<UCHAR*>(entry) + kEventLogHeaderBytes);
    USHORT copied = 0;
    for (const WCHAR* const* s = begin; s != nullptr && s < end && *s != nullptr; ++s) {
        const ULONG chars = wideLength(*s, kEventLogMaxStringChars);
        memcpy(out, *s, chars * sizeof(WCHAR));
        out[chars] = 0;
        out += chars + 1;
        ++copied;
    }
    // Only the strings really in the entry are announced.
    entry->NumberOfStrings = copied;
    // The I/O manager owns the entry from here on and frees it.
    IoWriteErrorLogEntry(entry);
}

void writeEventLogAnsi(ULONG messageId, const char* text) {
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) return;
    WCHAR converted[kEventLogAnsiMaxChars + 1];
    const WCHAR* strings[1] = {nullptr};
    size_t length = 0;
    if (text != nullptr) {
        length = strlen(text);
        if (length <= kEventLogAnsiMaxChars) {
            for (size_t i = 0; i < length; ++i) converted[i] = static_cast<WCHAR>(static_cast<unsigned char>(text[i]));
            converted[length] = 0;
            strings[0] = converted;
        }
    }
    // A null text, or one above kEventLogAnsiMaxChars, has no string by now and still goes out as
    // an entry with the message identifier alone.
    if (strings[0] == nullptr || length <= kEventLogEntryMaxChars) {
        writeEventLogEntry(messageId, strings, strings + 1);
        return;
    }
    // An entry holds fewer characters than a text may have: a longer text goes out as
    // consecutive entries of the same message, each cut after a word where one ends in its
    // second half, so that no notice is lost to the entry's size.
    size_t at = 0;
    while (at < length) {
        size_t end = length - at <= kEventLogEntryMaxChars ? length : at + kEventLogEntryMaxChars;
        size_t next = end;
        if (end < length) {
            // The search starts at the character after a full piece, so a space there is a valid
            // cut. It stops at the half-way point, which keeps every cut piece longer than half an
            // entry and guarantees progress.
            for (size_t i = end; i > at + kEventLogEntryMaxChars / 2; --i) {
                if (converted[i] == u' ') {
                    end = i;
                    next = i + 1;
                    break;
                }
            }
        }
        const WCHAR saved = converted[end];
        // The piece is terminated in place. The character is put back because a piece cut inside a
        // word leaves it as the first of the next one.
        converted[end] = 0;
        strings[0] = converted + at;
        writeEventLogEntry(messageId, strings, strings + 1);
        converted[end] = saved;
        at = next;
    }
}

void writeEventLogFormatted(ULONG messageId, const WCHAR* format, ...) {
    WCHAR text[kEventLogFormattedChars];
    va_list args;
    va_start(args, format);
    // Text beyond 119 characters is cut off here.
    formatWide(text, kEventLogFormattedChars, format, args);
    va_end(args);
    const WCHAR* strings[1] = {text};
    writeEventLogEntry(messageId, strings, strings + 1);
}
