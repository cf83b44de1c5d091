/*
 * Checks the engine's scatter-gather list operations against simple models. A test describes a
 * byte stream as a vector of address and length pairs, turns it into a list with SglBuilder, runs
 * one RaidQob operation and reads the resulting list back through SrcSglPtr. Results are compared
 * as merged fragments, or as whole arenas of bytes, so the way a list is encoded does not matter.
 * Random tests use fixed seeds and cover the valid range; the small tests pin the limits of output
 * areas, offsets and masks. Conditional checks are off until a test turns them on.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "engine_data/EngineChecks.h"
#include "raid/engine/Sgl.h"

namespace {

using edata::EngineChecksTest;
using edata::traced;

using Fragment = std::pair<ULONG64, ULONG>;  // address, length
using Fragments = std::vector<Fragment>;

ULONG64 addressOf(const void* p) { return static_cast<ULONG64>(reinterpret_cast<uintptr_t>(p)); }

// Page-aligned memory the lists point into.
class PageArena {
public:
    // aligned_alloc wants a size that is a multiple of the alignment, so pass whole pages. The
    // arena owns the block and is handed round by reference.
    explicit PageArena(size_t bytes) : size_(bytes), memory_(static_cast<UCHAR*>(std::aligned_alloc(4096, bytes))) {}
    ~PageArena() { std::free(memory_); }
    UCHAR* data() { return memory_; }
    size_t size() const { return size_; }
    ULONG64 base() const { return addressOf(memory_); }
    // Fresh bytes everywhere, cheaply: a seeded linear congruential sequence.
    void fill(std::mt19937_64& random) {
        // One draw seeds the whole fill, so a fill moves the shared generator by a single step
        // whatever the arena size.
        uint64_t x = random();
        // Works in 8-byte words; a size that is not a multiple of 8 would leave its tail unfilled.
        for (size_t i = 0; i + 8 <= size_; i += 8) {
            x = x * 6364136223846793005ull + 1442695040888963407ull;
            // The low bits of such a sequence repeat quickly, so higher bits are mixed into them.
            const uint64_t word = x ^ (x >> 29);
            std::memcpy(memory_ + i, &word, 8);
        }
    }

private:
    size_t size_;
    UCHAR* memory_;
};

// Adjacent fragments joined: the form in which two descriptions of the same
// bytes can be compared.
Fragments merged(const Fragments& in) {
    Fragments out;
    for (const Fragment& f : in) {
        // Empty fragments carry no bytes and would otherwise make equal streams compare as
        // different.
        if (f.second == 0) {
            continue;
        }
        // Joins only neighbours in stream order: {0x1000, 0x1000} then {0x2000, 0x200} becomes
        // {0x1000, 0x1200}. The same two in reverse order stay apart, since they describe another
        // stream.
        if (!out.empty() && out.back().first + out.back().second == f.first) {
            out.back().second += f.second;
        } else {
            out.push_back(f);
        }
    }
    return out;
}

// Reads a list back through the engine's own cursor. Each round calls advance() before looking at
// the fragment, and a fragmentLeft of zero after it means the end. Consuming the whole fragment is
// what lets the next advance() move on.
Fragments walk(const SglEntry* sgl) {
    Fragments result;
    SrcSglPtr cursor(sgl);
    for (;;) {
        cursor.advance();
        if (cursor.fragmentLeft == 0) {
            break;
        }
        result.emplace_back(cursor.address, cursor.fragmentLeft);
        cursor.consume(cursor.fragmentLeft);
    }
    return result;
}

// Bytes [skip, skip + count) of a fragment stream.
Fragments cut(const Fragments& in, ULONG64 skip, ULONG64 count) {
    Fragments out;
    for (const Fragment& f : in) {
        if (count == 0) {
            break;
        }
        // Drops fragments that lie wholly before the range. With {a, 100}, {b, 6000}, skip 300 and
        // count 512, the first goes, skip falls to 200, and the result is {b + 200, 512}.
        if (skip >= f.second) {
            skip -= f.second;
            continue;
        }
        const ULONG64 take = std::min<ULONG64>(f.second - skip, count);
        out.emplace_back(f.first + skip, static_cast<ULONG>(take));
        count -= take;
        // Only the first fragment taken starts part way in. If the stream ends before count is
        // used up, the result is simply shorter.
        skip = 0;
    }
    return out;
}

ULONG64 total(const Fragments& in) {
    ULONG64 sum = 0;
    for (const Fragment& f : in) {
        sum += f.second;
    }
    return sum;
}

// Non-overlapping fragments of an arena in a mix of the shapes host buffers
// take: whole pages (page lists), pieces inside a page, pieces across pages.
Fragments randomFragments(std::mt19937_64& random, PageArena& arena, size_t maxFragments) {
    Fragments out;
    size_t pos = random() % 64;
    const size_t end = arena.size();
    while (out.size() < maxFragments) {
        const unsigned kind = random() % 4;
        size_t length = 0;
        if (kind == 0) {  // whole pages, one fragment each
            // Rounds up to a page start: 4097 becomes 8192, while 4096 stays.
            pos = (pos + 4095) & ~size_t{4095};
            length = 4096;
        } else if (kind == 1) {  // inside one page
            // At pos 5000 the page has 3192 bytes left, so the piece ends at the page end at the
            // latest.
            const size_t room = 4096 - pos % 4096;
            length = 1 + random() % room;
        } else if (kind == 2) {  // across pages
            // Longer than a page, so it crosses at least one page boundary wherever it starts.
            length = 4097 + random() % 12000;
        } else {  // small gap, then a short piece
            pos += random() % 600;
            length = 1 + random() % 700;
        }
        // The list can end up shorter than maxFragments. With the arena sizes used here the first
        // fragment fits, so the result is not empty, which the bad block test relies on when it
        // calls front().
        if (pos + length > end) {
            break;
        }
        out.emplace_back(arena.base() + pos, static_cast<ULONG>(length));
        pos += length;
        // Without this gap the next fragment may start right where the last one ended, which gives
        // the builder adjacent input.
        if (random() % 3 == 0) {
            pos += random() % 5000;
        }
    }
    // Shuffling after placement keeps the fragments disjoint but makes stream order differ from
    // address order.
    if (random() % 2 == 0) {
        std::shuffle(out.begin(), out.end(), random);
    }
    return out;
}

// Storage for one list and its length in words. The bytes are read as SglEntry, hence the
// alignment. build() hands the builder only the start of the area, so callers must keep their
// lists small enough to fit.
struct BuiltSgl {
    alignas(16) UCHAR area[8224];
    ULONG words = 0;
    const SglEntry* sgl() const { return reinterpret_cast<const SglEntry*>(area); }
};

// Returns void because ASSERT macros need it. A failed append leaves this function only, not the
// calling test, and words keeps its earlier value.
void build(BuiltSgl& out, const Fragments& in) {
    SglBuilder builder;
    builder.reset(out.area);
    for (const Fragment& f : in) {
        ASSERT_FALSE(builder.append(f.first, f.second));
    }
    out.words = SglBuilder::wordsFrom(out.area, builder.finish());
}

// The flat model of a list: byte i of the stream lives at this arena offset.
std::vector<size_t> offsets(const Fragments& in, ULONG64 base) {
    // One entry per byte, so fragment borders vanish: pieces at base + 10 of length 2 and base +
    // 50 of length 1 give 10, 11, 50. The base must be that of the arena the fragments came from.
    std::vector<size_t> result;
    result.reserve(total(in));
    for (const Fragment& f : in) {
        for (ULONG i = 0; i < f.second; ++i) {
            result.push_back(static_cast<size_t>(f.first - base) + i);
        }
    }
    return result;
}

class SglCopyTest : public EngineChecksTest {};

// Random lists over two arenas: every copy operation must do to the arena
// exactly what the same operation on the flat byte streams does, and touch
// nothing else.
TEST_F(SglCopyTest, RandomCopiesMatchFlatBuffers) {
    // The fixed seed makes each run repeat the same rounds. An added or removed draw changes
    // everything drawn after it.
    std::mt19937_64 random(0x5C1A7E5Dull);
    PageArena sourceArena(256 * 1024);
    PageArena destinationArena(256 * 1024);
    auto source = std::make_unique<BuiltSgl>();
    auto destination = std::make_unique<BuiltSgl>();

    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        const Fragments sourceFragments = randomFragments(random, sourceArena, 1 + random() % 40);
        const Fragments destinationFragments = randomFragments(random, destinationArena, 1 + random() % 40);
        build(*source, sourceFragments);
        build(*destination, destinationFragments);
        // Proves the list itself before it is used, so a later mismatch points at the copy
        // operation.
        ASSERT_EQ(merged(walk(source->sgl())), merged(sourceFragments));

        ULONG words = 0;
        ASSERT_EQ(RaidQob::getSglInfo(source->sgl(), &words, nullptr), total(sourceFragments));
        ASSERT_EQ(words, source->words);

        const std::vector<size_t> from = offsets(sourceFragments, sourceArena.base());
        const std::vector<size_t> to = offsets(destinationFragments, destinationArena.base());
        sourceArena.fill(random);
        destinationArena.fill(random);
        // Snapshot taken after the fill and before the operation. The model edits only the bytes
        // that should change, and the final compare spans the whole arena, so a stray write
        // outside the fragments shows too.
        std::vector<UCHAR> expected(destinationArena.data(), destinationArena.data() + destinationArena.size());

        const unsigned operation = random() % 3;
        if (operation == 0) {
            // The added one lets the offset land exactly at the end of the stream, where there is
            // nothing to copy.
            const ULONG sourceOffset = static_cast<ULONG>(random() % (from.size() + 1));
            const ULONG destinationOffset = static_cast<ULONG>(random() % (to.size() + 1));
            const ULONG count = static_cast<ULONG>(random() % (std::max(from.size(), to.size()) + 1));
            // Count may exceed what either stream has left, and the copy must stop at the nearer
            // end. With 1000 source bytes, offset 900 and count 300, at most 100 bytes move.
            for (ULONG i = 0; i < count && sourceOffset + i < from.size() && destinationOffset + i < to.size(); ++i) {
                expected[to[destinationOffset + i]] = sourceArena.data()[from[sourceOffset + i]];
            }
            RaidQob::copySglRange(source->sgl(), sourceOffset, destination->sgl(), destinationOffset, count);
        } else if (operation == 1) {
            // A whole-list copy ends with the shorter of the two streams.
            for (size_t i = 0; i < from.size() && i < to.size(); ++i) {
                expected[to[i]] = sourceArena.data()[from[i]];
            }
            RaidQob::copySgl(source->sgl(), destination->sgl());
        } else {
            for (size_t offset : to) {
                expected[offset] = 0;
            }
            RaidQob::zeroSgl(destination->sgl());
        }
        ASSERT_EQ(0, std::memcmp(expected.data(), destinationArena.data(), expected.size())) << "operation " << operation;
    }
    EXPECT_FALSE(aborted());
}

TEST_F(SglCopyTest, RandomFragmentsDescribeTheRequestedRange) {
    std::mt19937_64 random(0xF4A6ull);
    PageArena arena(512 * 1024);
    auto source = std::make_unique<BuiltSgl>();
    auto piece = std::make_unique<BuiltSgl>();
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        const Fragments fragments = randomFragments(random, arena, 1 + random() % 40);
        build(*source, fragments);
        const ULONG64 sum = total(fragments);
        const ULONG skip = static_cast<ULONG>(random() % (sum + 1));
        // Skip and count stay inside the list: of 100 bytes with skip 40, count is at most 60.
        // Ranges past the end have their own test.
        const ULONG count = static_cast<ULONG>(random() % (sum - skip + 1));

        const ULONG words = RaidQob::copySglFragment(source->sgl(), piece->area, sizeof(piece->area), skip, count);
        // Zero words is the failure result, so even an empty range must produce a list.
        ASSERT_GT(words, 0u);
        ULONG infoWords = 0;
        EXPECT_EQ(RaidQob::getSglInfo(piece->sgl(), &infoWords, nullptr), count);
        EXPECT_EQ(infoWords, words);
        EXPECT_EQ(merged(walk(piece->sgl())), merged(cut(fragments, skip, count)));
    }
    EXPECT_FALSE(aborted());
}

// --- copySglFragment edges ---------------------------------------------------

struct GuardedArea {
    // Tests pass 64 as the area size; the 256 bytes behind it keep the fill pattern and reveal
    // writes past the limit.
    alignas(16) UCHAR bytes[64 + 256];
    GuardedArea() { std::memset(bytes, 0xCC, sizeof(bytes)); }
    bool guardIntact(size_t from) const {
        for (size_t i = from; i < sizeof(bytes); ++i) {
            if (bytes[i] != 0xCC) {
                return false;
            }
        }
        return true;
    }
};

// Crossing, non-contiguous fragments: one 16-byte element each.
std::unique_ptr<BuiltSgl> scatteredSource(PageArena& arena, int elements) {
    auto source = std::make_unique<BuiltSgl>();
    Fragments fragments;
    for (int i = 0; i < elements; ++i) {
        // Each fragment starts 0x100 into a page and is 5000 bytes long, so it crosses a page
        // boundary. The 0x3000 step leaves 7288 bytes between neighbours, so none can be joined.
        fragments.emplace_back(arena.base() + 0x100 + static_cast<ULONG64>(i) * 0x3000, 5000);
    }
    build(*source, fragments);
    return source;
}

TEST_F(SglCopyTest, FragmentStopsWhenTheAreaIsFull) {
    PageArena arena(256 * 1024);
    auto source = scatteredSource(arena, 10);
    GuardedArea area;
    // Ten fragments need 160 bytes of elements, but 64 bytes hold four. The call must return 0 and
    // abort.
    EXPECT_EQ(RaidQob::copySglFragment(source->sgl(), area.bytes, 64, 0, 10 * 5000), 0u);
    EXPECT_TRUE(aborted());
    EXPECT_TRUE(traced("RaidQob::copySglFragment: SGL area of 64 bytes full"));
    EXPECT_TRUE(area.guardIntact(64));
}

TEST_F(SglCopyTest, FragmentThatExactlyFillsTheAreaSucceeds) {
    PageArena arena(256 * 1024);
    auto source = scatteredSource(arena, 10);
    GuardedArea area;
    // Four elements of 16 bytes fill the 64 bytes, which is 16 words.
    EXPECT_EQ(RaidQob::copySglFragment(source->sgl(), area.bytes, 64, 0, 4 * 5000), 16u);
    EXPECT_FALSE(aborted());
    EXPECT_TRUE(area.guardIntact(64));
    // The end mark sits on the fourth element itself, so the list needs no extra room for a
    // terminator.
    EXPECT_TRUE(reinterpret_cast<const SglEntry*>(area.bytes)[3].isLast());
}

TEST_F(SglCopyTest, FragmentBeyondTheSourceIsCheckedOnlyWhenAsked) {
    PageArena arena(64 * 1024);
    auto source = std::make_unique<BuiltSgl>();
    build(*source, {{arena.base(), 4096}});
    auto piece = std::make_unique<BuiltSgl>();

    // Skip past the end: an empty list.
    EXPECT_EQ(RaidQob::copySglFragment(source->sgl(), piece->area, sizeof(piece->area), 5000, 100), 4u);
    EXPECT_EQ(RaidQob::getSglInfo(piece->sgl(), nullptr, nullptr), 0u);
    EXPECT_FALSE(aborted());
    // Count past the end: what there is.
    EXPECT_EQ(RaidQob::copySglFragment(source->sgl(), piece->area, sizeof(piece->area), 4000, 500), 4u);
    // The range starts at 4000 of 4096 bytes, so 96 of the 500 requested remain.
    EXPECT_EQ(RaidQob::getSglInfo(piece->sgl(), nullptr, nullptr), 96u);
    EXPECT_FALSE(aborted());

    // The same two calls now trace and abort, so they have to follow the last check that nothing
    // was aborted.
    setConditionalChecks(true);
    RaidQob::copySglFragment(source->sgl(), piece->area, sizeof(piece->area), 5000, 100);
    EXPECT_TRUE(traced("RaidQob::copySglFragment: skipCount > total SGL byteCount"));
    RaidQob::copySglFragment(source->sgl(), piece->area, sizeof(piece->area), 4000, 500);
    EXPECT_TRUE(traced("RaidQob::copySglFragment: copyCount > remaining SGL byteCount"));
    EXPECT_TRUE(aborted());
}

// --- buildSglWithBbEntries ------------------------------------------------------

ULONG64 scratch() { return addressOf(RaidQob::sglScratchBuffer()); }

TEST_F(SglCopyTest, MarkedUnitsReadIntoTheScratchBuffer) {
    PageArena arena(64 * 1024);
    const ULONG64 base = arena.base() + 0x100;  // crossing pages: one buffer element
    auto source = std::make_unique<BuiltSgl>();
    build(*source, {{base, 8192}});
    auto out = std::make_unique<BuiltSgl>();
    ULONG words = 0;
    ASSERT_TRUE(RaidQob::buildSglWithBbEntries(source->sgl(), out->area, sizeof(out->area), 2048, 0b0110, 512, 0, &words));
    // The mask 0b0110 marks units 1 and 2 of four. Their 1024 bytes go to the scratch buffer, and
    // the source resumes at unit 3, offset 3 * 512 = 1536, not where it left off.
    const Fragments expected = {{base, 512}, {scratch(), 1024}, {base + 1536, 512}};
    EXPECT_EQ(merged(walk(out->sgl())), expected);
    EXPECT_EQ(words, 12u);  // three one-page lists: the source piece does not end its page
    EXPECT_FALSE(aborted());
}

TEST_F(SglCopyTest, MoreUnitsThanTheMaskHoldsAreRefusedWithoutConditionalChecks) {
    PageArena arena(64 * 1024);
    auto source = std::make_unique<BuiltSgl>();
    build(*source, {{arena.base() + 0x100, 40000}});
    auto out = std::make_unique<BuiltSgl>();
    ULONG words = 0;
    EXPECT_TRUE(RaidQob::buildSglWithBbEntries(source->sgl(), out->area, sizeof(out->area), 64 * 512, ~0ull, 512, 0, &words));
    EXPECT_FALSE(aborted());
    // 64 units of 512 bytes use up the mask. One byte more starts a 65th unit, which is refused
    // even though no unit is marked.
    EXPECT_FALSE(RaidQob::buildSglWithBbEntries(source->sgl(), out->area, sizeof(out->area), 64 * 512 + 1, 0, 512, 0, &words));
    EXPECT_TRUE(aborted());
    EXPECT_TRUE(traced("RaidQob::buildSglWithBbEntries: buildSglWithBbEntries: IO requires a larger bit mask!"));
}

TEST_F(SglCopyTest, InitialOffsetLongerThanTheFirstFragmentIsTakenFromTheNextOnes) {
    PageArena arena(64 * 1024);
    const ULONG64 a = arena.base() + 0x100;
    const ULONG64 b = arena.base() + 0x4100;
    auto source = std::make_unique<BuiltSgl>();
    build(*source, {{a, 100}, {b, 6000}});
    auto out = std::make_unique<BuiltSgl>();
    ULONG words = 0;
    setConditionalChecks(true);
    ASSERT_TRUE(RaidQob::buildSglWithBbEntries(source->sgl(), out->area, sizeof(out->area), 300 + 1024, 0b10, 512, 300, &words));
    EXPECT_TRUE(traced("RaidQob::buildSglWithBbEntries: buildSglWithBbEntries: invalid inital Offset"));
    // The 300-byte prefix takes 100 bytes from a and 200 from b. Unit 0 is unmarked and adds 512
    // from b; unit 1 is marked and goes to the scratch buffer.
    const Fragments expected = {{a, 100}, {b, 200 + 512}, {scratch(), 512}};
    EXPECT_EQ(merged(walk(out->sgl())), expected);
}

TEST_F(SglCopyTest, BadBlockListThatDoesNotFitIsRefused) {
    PageArena arena(256 * 1024);
    auto source = scatteredSource(arena, 10);
    GuardedArea area;
    ULONG words = 0;
    // Alternating marks: every unit its own element.
    EXPECT_FALSE(RaidQob::buildSglWithBbEntries(source->sgl(), area.bytes, 64, 10 * 4096, 0x5555555555555555ull, 4096, 0, &words));
    EXPECT_TRUE(area.guardIntact(64));
}

TEST_F(SglCopyTest, RandomBadBlockListsMatchTheMask) {
    std::mt19937_64 random(0xBADB10C5ull);
    PageArena arena(512 * 1024);
    auto source = std::make_unique<BuiltSgl>();
    auto out = std::make_unique<BuiltSgl>();
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        const Fragments fragments = randomFragments(random, arena, 1 + random() % 40);
        build(*source, fragments);
        const ULONG64 sum = total(fragments);
        const ULONG unit = (random() % 2 == 0) ? 512 : 8192;
        const ULONG first = fragments.front().second;
        // Keeps the prefix shorter than the first fragment; the longer prefix is tested above.
        // Fragments have at least one byte, so the divisor is not zero.
        const ULONG initial = (random() % 3 == 0) ? static_cast<ULONG>(random() % std::min<ULONG>(first, 600)) : 0;
        // Limits the request to the 64 units the mask can describe, and to the bytes the source
        // still has.
        const ULONG64 room = std::min<ULONG64>(sum - initial, 64ull * unit);
        const ULONG totalBytes = initial + static_cast<ULONG>(random() % (room + 1));
        const ULONG64 mask = random();

        ULONG words = 0;
        ASSERT_TRUE(RaidQob::buildSglWithBbEntries(source->sgl(), out->area, sizeof(out->area), totalBytes, mask, unit,
                                                   initial, &words));
        // The model: the prefix as it is, then unit runs from the source or the scratch buffer.
        Fragments expected = cut(fragments, 0, initial);
        ULONG64 position = initial;
        ULONG64 left = totalBytes - initial;
        ULONG bit = 0;
        while (left > 0) {
            const bool marked = ((mask >> bit) & 1) != 0;
            ULONG run = 1;
            // Extends the run while another unit, even a partial one, follows with the same mark.
            // Testing left first also keeps bit + run below 64, so the shift stays defined. With
            // unit 512, left 1300 and mask 0b011, the run is 2 units or 1024 bytes, and the next
            // covers the last 276.
            while (left > static_cast<ULONG64>(run) * unit && (((mask >> (bit + run)) & 1) != 0) == marked) {
                ++run;
            }
            const ULONG64 bytes = std::min<ULONG64>(static_cast<ULONG64>(run) * unit, left);
            if (marked) {
                // A marked run is one contiguous stretch from the start of the scratch buffer, and
                // the next marked run starts there again.
                expected.emplace_back(scratch(), static_cast<ULONG>(bytes));
            } else {
                for (const Fragment& f : cut(fragments, position, bytes)) {
                    expected.push_back(f);
                }
            }
            // Moves on for marked runs too, so the source bytes they replace are skipped.
            position += bytes;
            left -= bytes;
            bit += run;
        }
        EXPECT_EQ(merged(walk(out->sgl())), merged(expected));
        ULONG infoWords = 0;
        // Replacing units must not change the length of the transfer.
        EXPECT_EQ(RaidQob::getSglInfo(out->sgl(), &infoWords, nullptr), totalBytes);
        EXPECT_EQ(infoWords, words);
    }
    EXPECT_FALSE(aborted());
}

}  // namespace
