// The physical arena on its own: the scattered view's layout, what devices reach
// through a physical address, and the file an outside device model maps, both
// before and after the file is laid out in physical order.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <random>
#include <vector>

#include "os/kernel/ArenaPoison.h"
#include "os/kernel/PhysicalMemory.h"

#if HBX_ARENA_ASAN
extern "C" int __asan_address_is_poisoned(void const volatile* addr);
#endif

namespace {

using hbxos::PhysicalMemory;
constexpr uint64_t kPage = PhysicalMemory::kPageSize;
constexpr uint64_t kArena = 16ull << 20;

uint64_t physOf(const PhysicalMemory& m, const void* p) {
    uint64_t phys = 0;
    EXPECT_TRUE(m.physicalOf(p, &phys));
    return phys;
}

// A scattered block the test may touch (the machine unpoisons what it hands out).
uint8_t* take(PhysicalMemory& m, uint64_t bytes) {
    auto* p = static_cast<uint8_t*>(m.allocateScattered(bytes));
    if (p != nullptr) hbxos::unpoisonArena(p, bytes);
    return p;
}

// Physical page numbers of every scattered page, in the view's order.
std::vector<uint64_t> layoutOf(PhysicalMemory& m, uint8_t** base = nullptr) {
    uint64_t pages = (m.size() - m.contiguousBytes()) / kPage;
    auto* b = static_cast<uint8_t*>(m.allocateScattered(pages * kPage));
    EXPECT_NE(b, nullptr);
    std::vector<uint64_t> out;
    if (b == nullptr) return out;
    for (uint64_t v = 0; v < pages; ++v) out.push_back(physOf(m, b + v * kPage) / kPage);
    if (base != nullptr) *base = b;
    return out;
}

TEST(PhysicalMemoryTest, ScatteredLayoutIsNeverContiguousAndFollowsTheSeed) {
    PhysicalMemory a(kArena, 7), same(kArena, 7), other(kArena, 8);
    std::vector<uint64_t> la = layoutOf(a), ls = layoutOf(same), lo = layoutOf(other);
    ASSERT_FALSE(la.empty());
    EXPECT_EQ(la, ls) << "same seed, same layout";
    EXPECT_NE(la, lo) << "another seed, another layout";
    std::vector<bool> seen(a.size() / kPage + PhysicalMemory::kPhysBase / kPage, false);
    for (size_t v = 0; v < la.size(); ++v) {
        if (v != 0) {
            EXPECT_NE(la[v], la[v - 1] + 1) << "virtual page " << v << " follows its predecessor physically";
        }
        ASSERT_GE(la[v] * kPage, PhysicalMemory::kPhysBase + a.contiguousBytes());
        ASSERT_LT(la[v], seen.size());
        EXPECT_FALSE(seen[la[v]]) << "physical page used twice";
        seen[la[v]] = true;
        // The way back, page by page.
        EXPECT_EQ(static_cast<const uint8_t*>(a.driverAddressOf(la[v] * kPage + 5)),
                  static_cast<const uint8_t*>(a.driverAddressOf(la[v] * kPage)) + 5);
    }
    // Laying the file out for an outside model keeps every address.
    uint8_t* base = nullptr;
    PhysicalMemory moved(kArena, 7);
    std::vector<uint64_t> before = layoutOf(moved, &base);
    (void)moved.fd();
    for (size_t v = 0; v < before.size(); ++v) ASSERT_EQ(physOf(moved, base + v * kPage) / kPage, before[v]);
}

// Device access through hostOf against the driver's view, with the file in either order.
TEST(PhysicalMemoryTest, DevicesAndTheOutsideFileSeeTheDriversBytes) {
    for (bool outside : {false, true}) {
        SCOPED_TRACE(outside ? "file in physical order" : "file in view order");
        PhysicalMemory m(kArena, 3);
        // Written before the file is laid out for an outside model: it must survive that.
        auto* early = take(m, 3 * kPage);
        ASSERT_NE(early, nullptr);
        for (uint64_t i = 0; i < 3 * kPage; ++i) early[i] = static_cast<uint8_t>(i * 7 + 1);
        int fd = outside ? m.fd() : -1;
        auto* block = take(m, 64 * kPage);
        auto* contig = static_cast<uint8_t*>(m.allocateContiguous(3 * kPage, 0, ~0ull, 0));
        ASSERT_NE(block, nullptr);
        ASSERT_NE(contig, nullptr);
        for (uint64_t i = 0; i < 3 * kPage; ++i) ASSERT_EQ(early[i], static_cast<uint8_t>(i * 7 + 1)) << i;

        // Within a page, in either part.
        for (uint8_t* p : {early + kPage + 100, block + 5 * kPage + 4000, contig + kPage + 7}) {
            uint64_t phys = physOf(m, p);
            std::memcpy(p, "driver", 6);
            auto* host = static_cast<uint8_t*>(m.hostOf(phys, 6));
            ASSERT_NE(host, nullptr);
            EXPECT_EQ(std::memcmp(host, "driver", 6), 0);
            std::memcpy(host, "device", 6);
            EXPECT_EQ(std::memcmp(p, "device", 6), 0);
            if (outside) {
                char file[6] = {};
                ASSERT_EQ(pread(fd, file, 6, static_cast<off_t>(phys)), 6);
                EXPECT_EQ(std::memcmp(file, "device", 6), 0) << "file offset = physical address";
            }
        }

        // A transfer across two scattered pages that are physical neighbours but far
        // apart in the view: each part lands on its own page.
        uint8_t* lower = nullptr;
        uint8_t* upper = nullptr;
        for (uint64_t v = 0; v < 64 && lower == nullptr; ++v) {
            uint64_t next = physOf(m, block + v * kPage) + kPage;
            for (uint64_t w = 0; w < 64; ++w) {
                if (physOf(m, block + w * kPage) == next) {
                    lower = block + v * kPage;
                    upper = block + w * kPage;
                    break;
                }
            }
        }
        if (lower == nullptr) {
            // None among these pages: hand out the rest of the view and take any pair.
            ASSERT_NE(take(m, m.size() - m.contiguousBytes() - 67 * kPage), nullptr);
            for (uint64_t v = 0; v < 64 && lower == nullptr; ++v) {
                uint64_t next = physOf(m, block + v * kPage) + kPage;
                if (next >= PhysicalMemory::kPhysBase + m.size()) continue;
                lower = block + v * kPage;
                upper = const_cast<uint8_t*>(static_cast<const uint8_t*>(m.driverAddressOf(next)));
            }
        }
        ASSERT_NE(upper, nullptr);
        std::memset(lower, 0, kPage);
        std::memset(upper, 0, kPage);
        auto* host = static_cast<uint8_t*>(m.hostOf(physOf(m, lower) + kPage - 4, 10));
        ASSERT_NE(host, nullptr);
        std::memcpy(host, "0123456789", 10);
        EXPECT_EQ(std::memcmp(lower + kPage - 4, "0123", 4), 0);
        EXPECT_EQ(std::memcmp(upper, "456789", 6), 0);
        upper[6] = 'X';
        EXPECT_EQ(host[10], 'X') << "the device's view follows the driver's writes";

        // A transfer across the contiguous pages, and past the arena.
        auto* across = static_cast<uint8_t*>(m.hostOf(physOf(m, contig) + kPage - 2, 4));
        ASSERT_NE(across, nullptr);
        std::memcpy(across, "abcd", 4);
        EXPECT_EQ(std::memcmp(contig + kPage - 2, "abcd", 4), 0);
        EXPECT_EQ(m.hostOf(PhysicalMemory::kPhysBase + m.size() - 2, 4), nullptr);
        EXPECT_EQ(m.hostOf(PhysicalMemory::kPhysBase - 1, 1), nullptr);
    }
}

// The arena lives in anonymous memory until a device needs the file (a transfer across
// scattered physical neighbours, a page never handed out) or an outside model takes it: every
// way of moving it keeps every driver address, the bytes of both parts (a freed block's and a
// fill still put off included) and what the sanitizer forbids.
TEST(PhysicalMemoryTest, MovingTheArenaToItsFileKeepsBytesAndAddresses) {
    enum class Move { Window, FreshPage, Outside };
    constexpr uint64_t kPages = PhysicalMemory::kDeferredFillLeastPages + 8;
    for (Move move : {Move::Window, Move::FreshPage, Move::Outside}) {
        SCOPED_TRACE(static_cast<int>(move));
        PhysicalMemory m(kArena, 21);
        auto* contig = static_cast<uint8_t*>(m.allocateContiguous(2 * kPage, 0, ~0ull, 0));
        ASSERT_NE(contig, nullptr);
        hbxos::unpoisonArena(contig, 2 * kPage);
        uint8_t* block = take(m, 8 * kPage);
        uint8_t* freed = take(m, 300);
        uint8_t* large = take(m, kPages * kPage);
        ASSERT_TRUE(block != nullptr && freed != nullptr && large != nullptr);
        for (uint64_t i = 0; i < 2 * kPage; ++i) contig[i] = static_cast<uint8_t>(i * 3 + 1);
        for (uint64_t i = 0; i < 8 * kPage; ++i) block[i] = static_cast<uint8_t>(i * 5 + 2);
        std::memset(freed, 0xDD, 300);
        hbxos::poisonArena(freed, 300);
        m.fill(large, kPages * kPage, 0xCD, nullptr, true);
        EXPECT_GT(m.pagesAwaitingFill(), 0u);
        const uint64_t blockPhys = physOf(m, block + kPage + 9);

        switch (move) {
        case Move::Window: {
            // Physical neighbours among the large block's pages, far apart in the view.
            uint64_t lowerPhys = 0;
            for (uint64_t v = 0; v < kPages && lowerPhys == 0; ++v) {
                const uint64_t next = physOf(m, large + v * kPage) + kPage;
                const auto* n = static_cast<const uint8_t*>(m.driverAddressOf(next));
                if (n >= large && n < large + kPages * kPage) lowerPhys = next - kPage;
            }
            ASSERT_NE(lowerPhys, 0u);
            auto* across = static_cast<uint8_t*>(m.hostOf(lowerPhys + kPage - 1, 2));
            ASSERT_NE(across, nullptr);
            EXPECT_EQ(across[0], 0xCD);
            EXPECT_EQ(across[1], 0xCD);
            break;
        }
        case Move::FreshPage: {
            // A scattered page the view has not reached.
            uint64_t phys = PhysicalMemory::kPhysBase + m.size() - kPage;
            while (m.driverAddressOf(phys) != nullptr) phys -= kPage;
            ASSERT_GE(phys, PhysicalMemory::kPhysBase + m.contiguousBytes());
            auto* fresh = static_cast<uint8_t*>(m.hostOf(phys, kPage));
            ASSERT_NE(fresh, nullptr);
            EXPECT_EQ(fresh[0], 0);
            EXPECT_EQ(fresh[kPage - 1], 0);
            break;
        }
        case Move::Outside: (void)m.fd(); break;
        }

        for (uint64_t i = 0; i < 2 * kPage; ++i) ASSERT_EQ(contig[i], static_cast<uint8_t>(i * 3 + 1)) << i;
        for (uint64_t i = 0; i < 8 * kPage; ++i) ASSERT_EQ(block[i], static_cast<uint8_t>(i * 5 + 2)) << i;
        for (uint64_t at : {uint64_t{0}, kPage, 100 * kPage + 5, kPages * kPage - 1}) EXPECT_EQ(large[at], 0xCD) << at;
        EXPECT_EQ(physOf(m, block + kPage + 9), blockPhys);
        // The device's view and the driver's are the same bytes from now on too.
        auto* host = static_cast<uint8_t*>(m.hostOf(blockPhys, 4));
        ASSERT_NE(host, nullptr);
        std::memcpy(host, "dev!", 4);
        EXPECT_EQ(std::memcmp(block + kPage + 9, "dev!", 4), 0);
#if HBX_ARENA_ASAN
        EXPECT_TRUE(__asan_address_is_poisoned(freed + 10)) << "a freed block stays forbidden";
        EXPECT_FALSE(__asan_address_is_poisoned(block + 8 * kPage - 1));
#endif
        hbxos::unpoisonArena(freed, 300);
        for (uint64_t i = 0; i < 300; ++i) ASSERT_EQ(freed[i], 0xDD) << i;
    }
}

// Blocks come and go in an order no request keeps to: every block lands where the
// lowest free range that holds it (aligned) begins, else at the high-water mark, and
// ranges given back merge with their neighbours. A reference first fit over a plain
// map decides where each block must land. The second mix has blocks of one size class
// in several sizes and alignments, so that where the search for one stopped says
// nothing of where another must start.
TEST(PhysicalMemoryTest, ScatteredBlocksLandWhereFirstFitPutsThem) {
    struct Mix {
        const char* name;
        std::vector<uint64_t> sizes;
        std::vector<uint64_t> alignments;
    };
    const Mix mixes[] = {
        {"one size a class", {16, 24, 100, 200, 520, 4096, 8192, 12288, 40}, {16}},
        {"sizes within a class, aligned several ways", {96, 112, 128, 240, 256, 4096, 4112, 6000, 8192}, {16, 16, 64, 512, 8192}},
    };
    for (const Mix& mix : mixes) {
        SCOPED_TRACE(mix.name);
        PhysicalMemory m(kArena, 5);
        struct Model {
            std::map<uint64_t, uint64_t> free;  // offset -> length
            uint64_t top = 0;
            static uint64_t up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }
            void give(uint64_t off, uint64_t len) {
                auto next = free.lower_bound(off);
                if (next != free.end() && off + len == next->first) {
                    len += next->second;
                    next = free.erase(next);
                }
                if (next != free.begin() && std::prev(next)->first + std::prev(next)->second == off) {
                    std::prev(next)->second += len;
                    return;
                }
                free[off] = len;
            }
            uint64_t take(uint64_t bytes, uint64_t alignment) {
                const uint64_t align = std::max(alignment, bytes >= kPage ? kPage : 16);
                const uint64_t len = up(bytes, 16);
                for (auto it = free.begin(); it != free.end(); ++it) {
                    const uint64_t start = up(it->first, align), end = it->first + it->second;
                    if (start + len > end) continue;
                    const uint64_t off = it->first;
                    free.erase(it);
                    if (start > off) free[off] = start - off;
                    if (start + len < end) free[start + len] = end - (start + len);
                    return start;
                }
                const uint64_t start = up(top, align);
                if (start > top) give(top, start - top);
                top = start + len;
                return start;
            }
        } model;

        auto* base = static_cast<uint8_t*>(m.allocateScattered(16));
        ASSERT_NE(base, nullptr);
        ASSERT_EQ(model.take(16, 16), 0u);
        struct Block {
            uint8_t* p;
            uint64_t bytes;
        };
        std::vector<Block> live{{base, 16}};
        std::mt19937_64 rng(42);
        for (int step = 0; step < 3000; ++step) {
            if (!live.empty() && rng() % 5 < 2) {
                const size_t i = rng() % live.size();
                m.freeScattered(live[i].p, live[i].bytes);
                model.give(static_cast<uint64_t>(live[i].p - base), Model::up(live[i].bytes, 16));
                live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            const uint64_t bytes = mix.sizes[rng() % mix.sizes.size()];
            const uint64_t alignment = mix.alignments.size() == 1 ? mix.alignments[0] : mix.alignments[rng() % mix.alignments.size()];
            auto* p = static_cast<uint8_t*>(m.allocateScattered(bytes, alignment));
            ASSERT_NE(p, nullptr) << "step " << step;
            ASSERT_EQ(static_cast<uint64_t>(p - base), model.take(bytes, alignment))
                << "step " << step << ", " << bytes << " bytes aligned to " << alignment;
            live.push_back({p, bytes});
        }
        for (const Block& b : live) m.freeScattered(b.p, b.bytes);
        // All of it given back is one range again: a page-aligned block lands at the start.
        ASSERT_GT(model.top, kPage);
        EXPECT_EQ(static_cast<uint8_t*>(m.allocateScattered(kPage)), base);
    }
}

#if HBX_ARENA_ASAN
TEST(PhysicalMemoryTest, BytesNobodyHoldsStayPoisonedAfterTheFileIsLaidOut) {
    PhysicalMemory m(kArena, 11);
    auto* small = take(m, 100);
    ASSERT_NE(small, nullptr);
    uint64_t phys = physOf(m, small);
    EXPECT_FALSE(__asan_address_is_poisoned(small + 99));
    EXPECT_TRUE(__asan_address_is_poisoned(small + 200)) << "past the high-water mark";
    (void)m.fd();
    EXPECT_FALSE(__asan_address_is_poisoned(small + 99));
    EXPECT_TRUE(__asan_address_is_poisoned(small + 200));
    // Devices are checked by the machine, not the sanitizer.
    EXPECT_FALSE(__asan_address_is_poisoned(static_cast<uint8_t*>(m.hostOf(phys, 300)) + 200));
}
#endif

}  // namespace

// A fill of a long run of whole pages is put off until the pages are touched: the CPU's first
// touch, a device's reach for them and the outside file each see the fill, over pages an
// earlier block left its bytes in too; bytes written after stay, a second fill over the same
// pages (touched or not) replaces them, and memory the host takes settles them at once.
TEST(PhysicalMemoryTest, AFillPutOffReadsAsWrittenWhoeverTouchesItFirst) {
    enum class Reader { Cpu, Device, OutsideFile };
    constexpr uint64_t kPages = PhysicalMemory::kDeferredFillLeastPages + 44;
    for (Reader reader : {Reader::Cpu, Reader::Device, Reader::OutsideFile}) {
        SCOPED_TRACE(static_cast<int>(reader));
        PhysicalMemory m(kArena, 9);
        const uint64_t bytes = kPages * kPage + 123;
        uint8_t* block = take(m, bytes);
        ASSERT_NE(block, nullptr);
        std::memset(block, 0x55, bytes);
        auto read = [&](uint64_t at) {
            uint8_t seen = 0xFF;
            const uint64_t phys = physOf(m, block + at);
            switch (reader) {
            case Reader::Cpu: seen = block[at]; break;
            case Reader::Device: seen = *static_cast<uint8_t*>(m.hostOf(phys, 1)); break;
            case Reader::OutsideFile: EXPECT_EQ(pread(m.fd(), &seen, 1, static_cast<off_t>(phys)), 1); break;
            }
            return seen;
        };
        for (const uint8_t value : {uint8_t{0xDD}, uint8_t{0xCD}}) {
            m.fill(block, bytes, value, nullptr, true);
            if (reader != Reader::OutsideFile) EXPECT_GE(m.pagesAwaitingFill(), kPages - 16);
            for (uint64_t at : {uint64_t{0}, kPage - 1, kPage, 100 * kPage + 77, 200 * kPage, bytes - 1}) {
                EXPECT_EQ(read(at), value) << "byte +" << at;
            }
            block[100 * kPage + 78] = 0x11;
            EXPECT_EQ(read(100 * kPage + 78), 0x11);
        }
        m.settleFills(block, bytes);
        EXPECT_EQ(m.pagesAwaitingFill(), 0u);
        EXPECT_EQ(block[150 * kPage], 0xCD);
    }
}

// An arena takes over the per-page tables of the last one the process dropped: whatever that
// one left put off, the next starts with nothing awaiting its fill, counts its own put-off
// pages and lays its pages out by its own seed.
TEST(PhysicalMemoryTest, AnArenaAfterAnotherKeepsNothingOfItsPages) {
    constexpr uint64_t kPages = PhysicalMemory::kDeferredFillLeastPages + 44;
    std::vector<uint64_t> expected;
    {
        PhysicalMemory fresh(kArena, 11);
        expected = layoutOf(fresh);
    }
    for (const uint64_t droppedBytes : {2 * kArena, kArena}) {
        SCOPED_TRACE(droppedBytes);
        {
            PhysicalMemory dropped(droppedBytes, 5);
            uint8_t* block = take(dropped, kPages * kPage);
            ASSERT_NE(block, nullptr);
            dropped.fill(block, kPages * kPage, 0xCD, nullptr, true);
            ASSERT_GT(dropped.pagesAwaitingFill(), 0u);
        }
        {
            PhysicalMemory next(kArena, 11);
            EXPECT_EQ(next.pagesAwaitingFill(), 0u);
            uint8_t* block = take(next, kPages * kPage);
            ASSERT_NE(block, nullptr);
            std::memset(block, 0x55, kPages * kPage);
            next.fill(block, kPages * kPage, 0xDD, nullptr, true);
            EXPECT_EQ(next.pagesAwaitingFill(), kPages);
            EXPECT_EQ(block[7 * kPage + 3], 0xDD);
            next.settleFills(block, kPages * kPage);
            EXPECT_EQ(next.pagesAwaitingFill(), 0u);
        }
        PhysicalMemory again(kArena, 11);
        EXPECT_EQ(layoutOf(again), expected);
    }
}

// Under a tool that does not deliver the fault a put-off fill waits for (valgrind),
// HBX_EAGER_FILLS=1 has the arena write the same bytes at once: nothing awaits a first touch,
// and the CPU and a device read the fill as they would have.
TEST(PhysicalMemoryTest, EagerFillsWriteAtOnceWhatAPutOffFillWouldHaveWritten) {
    constexpr uint64_t kPages = PhysicalMemory::kDeferredFillLeastPages + 44;
    ASSERT_EQ(setenv("HBX_EAGER_FILLS", "1", 1), 0);
    PhysicalMemory m(kArena, 9);
    unsetenv("HBX_EAGER_FILLS");
    const uint64_t bytes = kPages * kPage + 123;
    uint8_t* block = take(m, bytes);
    ASSERT_NE(block, nullptr);
    std::memset(block, 0x55, bytes);
    m.fill(block, bytes, 0xDD, nullptr, true);
    EXPECT_EQ(m.pagesAwaitingFill(), 0u);
    for (uint64_t at : {uint64_t{0}, kPage, 100 * kPage + 77, 200 * kPage, bytes - 1}) {
        EXPECT_EQ(block[at], 0xDD) << "byte +" << at;
        EXPECT_EQ(*static_cast<uint8_t*>(m.hostOf(physOf(m, block + at), 1)), 0xDD) << "byte +" << at;
    }
    // An arena made without the switch puts the same fill off again.
    PhysicalMemory lazy(kArena, 9);
    uint8_t* other = take(lazy, bytes);
    ASSERT_NE(other, nullptr);
    lazy.fill(other, bytes, 0xDD, nullptr, true);
    EXPECT_GE(lazy.pagesAwaitingFill(), kPages - 16);
    EXPECT_EQ(other[100 * kPage + 77], 0xDD);
}

// A zero fill skips the pages never handed out (they read zero from the file) but writes
// over pages an earlier block left its bytes in, and any other fill writes every page:
// whoever reads, the CPU through the driver's view, a device through its physical address
// or an outside model through the file, sees the fill.
TEST(PhysicalMemoryTest, AFillReadsTheSameWhoeverReadsIt) {
    enum class Reader { Cpu, Device, OutsideFile };
    for (Reader reader : {Reader::Cpu, Reader::Device, Reader::OutsideFile}) {
        SCOPED_TRACE(static_cast<int>(reader));
        PhysicalMemory m(kArena, 9);
        const uint64_t earlier = 6 * kPage;
        uint8_t* old = take(m, earlier);
        ASSERT_NE(old, nullptr);
        std::memset(old, 0x55, earlier);
        m.freeScattered(old, earlier);
        struct Fill {
            uint64_t bytes;
            uint8_t value;
        };
        // The earlier block's pages again, then pages never handed out, zeroed and filled.
        for (Fill f : {Fill{earlier, 0}, Fill{40 * kPage + 123, 0}, Fill{9 * kPage, 0xCD}}) {
            const void* fresh = m.freshFrom();
            uint8_t* block = take(m, f.bytes);
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(block == old, f.bytes == earlier);
            m.fill(block, f.bytes, f.value, fresh);
            int fd = reader == Reader::OutsideFile ? m.fd() : -1;
            for (uint64_t at : {uint64_t{0}, kPage - 1, kPage, 5 * kPage + 77, f.bytes - 1}) {
                uint8_t seen = 0xFF;
                const uint64_t phys = physOf(m, block + at);
                switch (reader) {
                case Reader::Cpu: seen = block[at]; break;
                case Reader::Device: seen = *static_cast<uint8_t*>(m.hostOf(phys, 1)); break;
                case Reader::OutsideFile: ASSERT_EQ(pread(fd, &seen, 1, static_cast<off_t>(phys)), 1); break;
                }
                EXPECT_EQ(seen, f.value) << f.bytes << " bytes, byte +" << at;
            }
        }
    }
}

// Host pages lent to one request after another (a class driver handing down its callers'
// buffers) take their physical addresses from the windows earlier ones gave up, so the
// addresses stay within a bounded stretch however long the machine runs; ranges held at
// the same time never share an address, and one given up no longer translates.
TEST(PhysicalMemoryTest, HostRangesGivenUpLendTheirAddressesToLaterOnes) {
    PhysicalMemory m(kArena, 1);
    alignas(4096) static uint8_t a[64 * 1024 + 100], b[64 * 1024 + 100], c[300 * 1024];
    const uint64_t pa = m.registerHostRange(a + 10, 64 * 1024);
    const uint64_t pb = m.registerHostRange(b, 64 * 1024);
    EXPECT_GE(pa, PhysicalMemory::kPhysBase + m.size()) << "above the arena";
    EXPECT_TRUE(pb >= pa + 64 * 1024 + kPage || pb + 64 * 1024 + kPage <= pa) << "held together, apart";
    EXPECT_EQ(m.hostOf(pa + 5, 16), a + 15);
    EXPECT_EQ(m.hostOf(pb, 64 * 1024), b);

    m.unregisterHostRange(a + 10);
    uint64_t phys = 0;
    EXPECT_FALSE(m.physicalOf(a + 10, &phys));
    EXPECT_EQ(m.hostOf(pa, 16), nullptr) << "a device reaching a given-up range finds no memory";

    // The same size again, or a smaller one, takes the window back; a larger one gets a new
    // window; a range given up and taken again many times never climbs.
    const uint64_t again = m.registerHostRange(c, 64 * 1024);
    EXPECT_EQ(again / kPage, pa / kPage);
    EXPECT_EQ(m.hostOf(again + 100, 8), c + 100);
    const uint64_t larger = m.registerHostRange(c + 64 * 1024, 200 * 1024);
    EXPECT_GT(larger, std::max(pa, pb));
    for (int i = 0; i < 1000; ++i) {
        m.unregisterHostRange(b);
        ASSERT_EQ(m.registerHostRange(b, 64 * 1024), pb) << "round " << i;
    }
    EXPECT_EQ(m.hostOf(pb, 64 * 1024), b);
}
