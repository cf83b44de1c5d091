// The parity engine: the field's tables, every kernel set against a
// byte-wise reference over random buffers, the jobs of each mode over page
// lists (offsets, accumulation, groups of four), and the kernel's rules for
// the extended processor state.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "nt/kernel.h"
#include "nt/xstate.h"
#include "os/MachineFixture.h"
#include "raid/engine/Sgl.h"
#include "raid/levels/ParityEngine.h"

namespace {

// The field by shift and add, independent of the tables.
uint8_t slowMul(uint8_t a, uint8_t b) {
    uint8_t r = 0;
    while (b != 0) {
        // Addition in this field is XOR, so each set bit of b adds the current multiple of a.
        if (b & 1) r ^= a;
        // The top bit has to be read before the shift drops it. It stands for x^8, which the field
        // replaces by 0x1D: for 0x80 * 2 the shift leaves 0, the XOR gives 0x1D, and the next
        // round adds that to r.
        const bool carry = (a & 0x80) != 0;
        a = static_cast<uint8_t>(a << 1);
        if (carry) a ^= 0x1D;
        b >>= 1;
    }
    return r;
}

TEST(GfTables, ProductsMatchTheFieldAndZeroFactorsStayInsideTheTable) {
    EXPECT_EQ(gfMul(2, 0x80), 0x1D);
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            ASSERT_EQ(gfMul(static_cast<UCHAR>(a), static_cast<UCHAR>(b)),
                      slowMul(static_cast<uint8_t>(a), static_cast<uint8_t>(b)))
                << a << " * " << b;
        }
    }
    // Two zero factors: the lowest index the product can reach is the
    // table's first byte.
    EXPECT_EQ(static_cast<LONG>(kGfExpBase) + 2 * kGfLogZero, 0);
    // Zero has no logarithm, so its entry holds a marker. By the check above the marker is minus
    // half of kGfExpBase, which keeps the index at 0 or higher even when both factors are zero.
    EXPECT_EQ(gfLogTable[0], kGfLogZero);
    EXPECT_EQ(gfLogTable[1], 0);
    // Logarithms of nonzero bytes go up to 254 and their sum is used without reduction modulo 255,
    // so the table has to reach 508 entries past its base.
    EXPECT_EQ(gfExpTable[kGfExpBase + 254 + 254], slowMul(gfExpTable[kGfExpBase + 254], gfExpTable[kGfExpBase + 254]));
}

// The reference of one kernel call.
void reference(const std::vector<std::vector<uint8_t>>& sources, const std::vector<uint8_t>& coef,
               std::vector<uint8_t>& p, std::vector<uint8_t>& q, ULONG flags) {
    const bool acc = (flags & ParityFlag::Accumulate) != 0;
    const bool wantP = (flags & ParityFlag::P) != 0;
    const bool weighted = (flags & ParityFlag::Weighted) != 0;
    // Output byte i depends on byte i of the sources alone, which lets this plain loop stand for
    // any vector width. s collects the XOR, t the weighted sum.
    for (size_t i = 0; i < p.size(); ++i) {
        uint8_t s = 0;
        uint8_t t = 0;
        for (size_t k = 0; k < sources.size(); ++k) {
            s ^= sources[k][i];
            t ^= slowMul(coef[k], sources[k][i]);
        }
        if (wantP) {
            p[i] = acc ? p[i] ^ s : s;
            // Q is written only when both P and Weighted are set; otherwise q keeps its old bytes,
            // and the callers compare those too.
            if (weighted) q[i] = acc ? q[i] ^ t : t;
        } else {
            // Without P the weighted sum goes to the first destination, whether or not Weighted is
            // set.
            p[i] = acc ? p[i] ^ t : t;
        }
    }
}

// Leaves out the sets this processor lacks the instructions for, since calling one would fault.
// How much the kernel tests cover therefore depends on the host they run on.
std::vector<ParityKernelSet> setsThatRun() {
    std::vector<ParityKernelSet> sets;
    for (ULONG i = 0; i < kParityKernelSets; ++i) {
        if (parityKernelSetRuns(static_cast<ParityKernelSet>(i))) sets.push_back(static_cast<ParityKernelSet>(i));
    }
    return sets;
}

TEST(ParityKernels, EverySetTheProcessorRunsEqualsTheByteWiseDefinition) {
    // A fixed seed gives the same buffers on each run, so a failure can be repeated.
    std::mt19937_64 random(4106);
    for (ParityKernelSet set : setsThatRun()) {
        for (ULONG count = 1; count <= 9; ++count) {
            // These are the eight combinations of the bits 2, 4 and 8.
            for (ULONG flags : {0x2u, 0x6u, 0x0u, 0x4u, 0xAu, 0xEu, 0x8u, 0xCu}) {
                // Lengths around the vector widths, and odd starting bytes.
                const ULONG bytes = 4 * static_cast<ULONG>(1 + random() % 1024);
                // Sources and destinations all begin 0 to 6 bytes into their vectors, so the
                // kernels also meet addresses that are not vector-aligned.
                const ULONG skew = static_cast<ULONG>(random() % 7);
                std::vector<std::vector<uint8_t>> src(count, std::vector<uint8_t>(bytes + skew));
                std::vector<uint8_t> coef(count);
                for (auto& s : src) for (auto& b : s) b = static_cast<uint8_t>(random());
                for (auto& c : coef) c = static_cast<uint8_t>(random());
                std::vector<uint8_t> p(bytes + skew), q(bytes + skew);
                for (auto& b : p) b = static_cast<uint8_t>(random());
                for (auto& b : q) b = static_cast<uint8_t>(random());
                // The kernel overwrites its destinations, while the reference needs their earlier
                // contents to accumulate onto and to show what had to stay unchanged.
                std::vector<uint8_t> p0 = p, q0 = q;
                std::vector<const UCHAR*> ptrs;
                for (auto& s : src) ptrs.push_back(s.data() + skew);
                parityKernels(set).kernel(ptrs.data(), count, coef.data(), p.data() + skew, q.data() + skew, bytes,
                                          flags);
                // Drops the skipped bytes, so that index 0 in the reference is the first byte the
                // kernel processed.
                std::vector<std::vector<uint8_t>> cut;
                for (auto& s : src) cut.emplace_back(s.begin() + skew, s.end());
                std::vector<uint8_t> rp(p0.begin() + skew, p0.end()), rq(q0.begin() + skew, q0.end());
                reference(cut, coef, rp, rq, flags);
                ASSERT_TRUE(std::equal(rp.begin(), rp.end(), p.begin() + skew))
                    << "set " << static_cast<int>(set) << " sources " << count << " flags " << flags;
                // Checked for all flag values: where the flags ask for no Q, the reference leaves
                // rq at its starting bytes, so a stray write to q fails here.
                ASSERT_TRUE(std::equal(rq.begin(), rq.end(), q.begin() + skew))
                    << "set " << static_cast<int>(set) << " sources " << count << " flags " << flags;
                ASSERT_TRUE(std::equal(p0.begin(), p0.begin() + skew, p.begin())) << "nothing before the piece";
            }
        }
    }
}

// Each vector form against the plain one on the same inputs, over lengths
// around the vector widths and their unrolled blocks (the GFNI form's passes
// of eight lines, then of two, then masked lines), sources and
// destinations starting at every alignment class, and source counts up to the
// engine's limit. The bytes around each destination stay untouched.
TEST(ParityKernels, EveryFormGivesThePlainFormsResultsOverSizesAlignmentsAndSourceCounts) {
    const ULONG sizes[] = {4,   8,   60,  64,  68,   124,  128,  132,  252,  256,  260, 384,
                           508, 512, 516, 636, 640, 1020, 1024, 1088, 1532, 2048, 4092, 4096};
    const ULONG skews[] = {0, 1, 4, 31, 63};
    const ULONG counts[] = {1, 2, 3, 4, 5, 8, 17, 64};
    const ULONG flagSets[] = {ParityFlag::P, ParityFlag::P | ParityFlag::Weighted, ParityFlag::Weighted,
                              ParityFlag::P | ParityFlag::Accumulate,
                              ParityFlag::P | ParityFlag::Weighted | ParityFlag::Accumulate,
                              ParityFlag::Weighted | ParityFlag::Accumulate};
    // Room on both sides of a piece. With the largest skew, 63, the destination begins at 127 and
    // ends one byte short of its vector, so there is still a byte behind it to watch.
    constexpr ULONG kGuard = 64;
    const std::vector<ParityKernelSet> sets = setsThatRun();
    // Plain has to come first: its output fills plainP and plainQ, which the later sets are
    // compared with. In another order they would meet empty vectors.
    ASSERT_EQ(sets.front(), ParityKernelSet::Plain);
    std::mt19937_64 random(0x4106AB);
    for (ULONG count : counts) {
        for (ULONG bytes : sizes) {
            for (ULONG skew : skews) {
                // Sources at differing alignments, destinations at `skew`.
                std::vector<std::vector<uint8_t>> src(count, std::vector<uint8_t>(bytes + 2 * kGuard));
                std::vector<const UCHAR*> ptrs;
                for (ULONG k = 0; k < count; ++k) {
                    for (auto& b : src[k]) b = static_cast<uint8_t>(random());
                    // Spreads the sources over different alignments: with skew 31, source 5 starts
                    // at (31 + 35) % 64 = 2. An offset below 64 keeps the piece inside the
                    // source's buffer.
                    ptrs.push_back(src[k].data() + (skew + 7 * k) % kGuard);
                }
                std::vector<uint8_t> coef(count);
                for (auto& c : coef) c = static_cast<uint8_t>(random());
                if (count > 1) coef[1] = 0;  // a zero coefficient weighs nothing
                std::vector<uint8_t> p0(bytes + 2 * kGuard), q0(bytes + 2 * kGuard);
                for (auto& b : p0) b = static_cast<uint8_t>(random());
                for (auto& b : q0) b = static_cast<uint8_t>(random());
                for (ULONG flags : flagSets) {
                    std::vector<uint8_t> plainP, plainQ;
                    for (ParityKernelSet set : sets) {
                        // Each form starts from the same destination bytes, or accumulated results
                        // could not be compared.
                        std::vector<uint8_t> p = p0, q = q0;
                        parityKernels(set).kernel(ptrs.data(), count, coef.data(), p.data() + kGuard + skew,
                                                  q.data() + kGuard + skew, bytes, flags);
                        if (set == ParityKernelSet::Plain) {
                            plainP = p;
                            plainQ = q;
                            continue;
                        }
                        // Compares whole vectors, guard bytes included, so a form that writes
                        // beside the piece where Plain does not is caught as well.
                        ASSERT_TRUE(p == plainP && q == plainQ)
                            << "set " << static_cast<int>(set) << ", " << count << " sources, " << bytes
                            << " bytes, skew " << skew << ", flags 0x" << std::hex << flags;
                    }
                }
            }
        }
    }
}

// Page-aligned buffers described by page lists, laid out in one area of
// lists `stride` page slots apart (header + pages).
struct PageBuffers {
    ULONG pages;
    std::vector<void*> memory;
    std::vector<ULONG64> area;  // the lists
    PageBuffers(ULONG buffers, ULONG pagesEach, ULONG firstOffset = 0) : pages(pagesEach) {
        // A list takes one header word and one word per page. Four buffers of three pages need 16
        // words, and list 2 begins at word 8. The even spacing matters to the Rounds jobs, which
        // are handed the first list and a count.
        area.assign(buffers * (pagesEach + 1), 0);
        for (ULONG b = 0; b < buffers; ++b) {
            auto* list = reinterpret_cast<SglEntry*>(&area[b * (pagesEach + 1)]);
            // The length leaves out the skipped start: two pages with an offset of 512 describe
            // 7680 bytes.
            list->length = pagesEach * 4096 - firstOffset;
            list->flags = kSglTypePageList;
            for (ULONG p = 0; p < pagesEach; ++p) {
                // Pages are allocated one by one, so neighbours in a list need not be neighbours
                // in memory and a job has to look up each page.
                void* page = std::aligned_alloc(4096, 4096);
                memory.push_back(page);
                // The offset goes into the first entry alone; later pages are used from their
                // start.
                list->pages()[p] = reinterpret_cast<ULONG64>(page) + (p == 0 ? firstOffset : 0);
            }
        }
    }
    ~PageBuffers() {
        // Frees the pointers as allocated, because a first list entry may have the offset added to
        // it.
        for (void* m : memory) std::free(m);
    }
    SglEntry* list(ULONG b) { return reinterpret_cast<SglEntry*>(&area[b * (pages + 1)]); }
    uint8_t* page(ULONG b, ULONG p) {
        // Clears the low 12 bits, so the result is the start of the page even when the list entry
        // points inside it.
        return reinterpret_cast<uint8_t*>(list(b)->pages()[p] & ~static_cast<ULONG64>(4095));
    }
    // Fills whole pages, also the bytes ahead of firstOffset, so writes outside the described
    // range can be noticed.
    void fill(std::mt19937_64& random) {
        for (void* m : memory) {
            auto* b = static_cast<uint8_t*>(m);
            for (int i = 0; i < 4096; ++i) b[i] = static_cast<uint8_t>(random());
        }
    }
    // The offset counts from the start of the first page, not from where the list's data begins:
    // with a firstOffset of 512, the data starts at offset 512. The result is a copy, so it can
    // serve as a snapshot before a job runs.
    std::vector<uint8_t> bytes(ULONG b, ULONG offset, ULONG count) {
        std::vector<uint8_t> out;
        for (ULONG i = offset; i < offset + count; ++i) out.push_back(page(b, i / 4096)[i % 4096]);
        return out;
    }
};

int gCompletions = 0;
void countCompletion(void*, ULONG_PTR) { ++gCompletions; }

class ComputeParityTest : public MachineTest {
protected:
    ParityJob job(ULONG mode, ULONG bytes, SglEntry* destination, SglEntry* source1, ULONG64 a, ULONG64 b,
                  ULONG flags) {
        ParityJob j{};
        j.completion = countCompletion;
        j.mode = mode;
        j.byteCount = bytes;
        j.destination = destination;
        j.source1 = source1;
        // What the two words mean depends on the mode. TwoSources and ThreeSources take the
        // addresses of further lists, Rounds takes the number of rounds and the sources per round,
        // and OneSource takes the numerator and denominator of the weight.
        j.wordA = a;
        j.wordB = b;
        j.flags = flags;
        return j;
    }
};

TEST_F(ComputeParityTest, ModesOneAndTwoXorTheirListsAndAccumulateOnRequest) {
    std::mt19937_64 random(7);
    for (bool accumulate : {false, true}) {
        PageBuffers bufs(4, 3);  // destination, three sources
        bufs.fill(random);
        // 12,280 bytes: two full pages and a third that stops 8 bytes early, so the last piece is
        // a partial one.
        const ULONG bytes = 3 * 4096 - 8;
        auto before = bufs.bytes(0, 0, bytes);
        gCompletions = 0;
        ParityJob j = job(ParityMode::ThreeSources, bytes, bufs.list(0), bufs.list(1),
                          reinterpret_cast<ULONG64>(bufs.list(2)), reinterpret_cast<ULONG64>(bufs.list(3)),
                          ParityFlag::P | (accumulate ? ParityFlag::Accumulate : 0));
        computeParity(&j);
        // The completion has already run, exactly once, when computeParity returns.
        EXPECT_EQ(gCompletions, 1);
        auto d = bufs.bytes(0, 0, bytes);
        auto s1 = bufs.bytes(1, 0, bytes), s2 = bufs.bytes(2, 0, bytes), s3 = bufs.bytes(3, 0, bytes);
        for (ULONG i = 0; i < bytes; ++i) {
            const uint8_t want = static_cast<uint8_t>(s1[i] ^ s2[i] ^ s3[i] ^ (accumulate ? before[i] : 0));
            ASSERT_EQ(d[i], want) << i;
        }
        // Mode 1: two sources.
        ParityJob j1 = job(ParityMode::TwoSources, bytes, bufs.list(0), bufs.list(1),
                           reinterpret_cast<ULONG64>(bufs.list(2)), 0, ParityFlag::P);
        // Runs into the destination the first job has just filled. Without Accumulate the old
        // result must be replaced, so s3 may no longer show in it.
        computeParity(&j1);
        d = bufs.bytes(0, 0, bytes);
        for (ULONG i = 0; i < bytes; ++i) ASSERT_EQ(d[i], s1[i] ^ s2[i]) << i;
    }
}

TEST_F(ComputeParityTest, ADestinationStartingInsideItsPageTakesAShortFirstPieceAndTouchesNothingElse) {
    std::mt19937_64 random(8);
    PageBuffers bufs(3, 2, 512);
    bufs.fill(random);
    const ULONG bytes = 4096;  // 3584 bytes in the first page, 512 in the second
    auto whole0 = bufs.bytes(0, 0, 8192);
    ParityJob j = job(ParityMode::TwoSources, bytes, bufs.list(0), bufs.list(1),
                      reinterpret_cast<ULONG64>(bufs.list(2)), 0, ParityFlag::P);
    computeParity(&j);
    auto after = bufs.bytes(0, 0, 8192);
    auto s1 = bufs.bytes(1, 512, bytes), s2 = bufs.bytes(2, 512, bytes);
    for (ULONG i = 0; i < 512; ++i) ASSERT_EQ(after[i], whole0[i]);
    for (ULONG i = 0; i < bytes; ++i) ASSERT_EQ(after[512 + i], s1[i] ^ s2[i]) << i;
    // The job wrote offsets 512 to 4607, so the rest of the second page, 4608 to 8191, must be as
    // it was.
    for (ULONG i = 512 + bytes; i < 8192; ++i) ASSERT_EQ(after[i], whole0[i]);
}

TEST_F(ComputeParityTest, ModeThreeGroupsSourcesByFourAndWeightsGiveQ) {
    std::mt19937_64 random(9);
    // Counts below, at and above the group size: 4 is one full group, 5 leaves one source over,
    // and 9 makes two groups and one more.
    for (ULONG sources : {1u, 2u, 3u, 4u, 5u, 6u, 9u}) {
        // 3 asks for the plain XOR, 7 for the XOR and the weighted Q, and 5 for the weighted sum
        // alone, which then goes to the first destination.
        for (ULONG flags : {0x3u, 0x7u, 0x5u}) {
            // Sources, then P and Q, one list stride apart.
            PageBuffers bufs(sources + 2, 2);
            bufs.fill(random);
            std::vector<UCHAR> coef(sources);
            for (auto& c : coef) c = static_cast<UCHAR>(random());
            if (flags == 0x5u) std::fill(coef.begin(), coef.end(), 1);  // weight 1 is the XOR
            const ULONG bytes = 6000;
            // One round of all the sources. The destination argument names the P list; Q is not
            // passed and is expected in the list right after it.
            ParityJob j = job(ParityMode::Rounds, bytes, bufs.list(sources), bufs.list(0), 1, sources, flags);
            j.coefficients = coef.data();
            computeParity(&j);
            auto p = bufs.bytes(sources, 0, bytes);
            auto q = bufs.bytes(sources + 1, 0, bytes);
            std::vector<std::vector<uint8_t>> s;
            for (ULONG k = 0; k < sources; ++k) s.push_back(bufs.bytes(k, 0, bytes));
            for (ULONG i = 0; i < bytes; ++i) {
                uint8_t x = 0, t = 0;
                for (ULONG k = 0; k < sources; ++k) {
                    x ^= s[k][i];
                    t ^= slowMul((flags & 4) ? coef[k] : 1, s[k][i]);
                }
                if (flags == 0x5u) {
                    ASSERT_EQ(p[i], x) << sources << " " << i;
                } else {
                    ASSERT_EQ(p[i], x) << sources << " " << i;
                    if (flags == 0x7u) ASSERT_EQ(q[i], t) << sources << " " << i;
                }
            }
        }
    }
}

TEST_F(ComputeParityTest, ModeThreeRoundsIntoTheFirstSourceOfEachRound) {
    // Two rounds of three sources, the destination list the source list:
    // each round's result goes into its own first source.
    std::mt19937_64 random(10);
    PageBuffers bufs(6, 1);
    bufs.fill(random);
    // Copies are taken first because the job overwrites lists 0 and 3, which are among its own
    // sources.
    std::vector<std::vector<uint8_t>> s;
    for (ULONG k = 0; k < 6; ++k) s.push_back(bufs.bytes(k, 0, 4096));
    // Each round moves source and destination on by three lists, so round 1 reads lists 3 to 5 and
    // writes list 3.
    ParityJob j = job(ParityMode::Rounds, 4096, bufs.list(0), bufs.list(0), 2, 3, 0x3);
    computeParity(&j);
    for (ULONG round = 0; round < 2; ++round) {
        auto d = bufs.bytes(round * 3, 0, 4096);
        for (ULONG i = 0; i < 4096; ++i)
            ASSERT_EQ(d[i], s[round * 3][i] ^ s[round * 3 + 1][i] ^ s[round * 3 + 2][i]) << round << " " << i;
    }
}

TEST_F(ComputeParityTest, ModeZeroWeighsItsSourceByAOverB) {
    std::mt19937_64 random(11);
    PageBuffers bufs(2, 1);
    bufs.fill(random);
    auto s = bufs.bytes(1, 0, 4096);
    // The quotients are 2, 1, 0x40 and 0. The last pair must clear the destination.
    for (auto [a, b] : {std::pair<int, int>{6, 3}, {1, 1}, {0x80, 2}, {0, 5}}) {
        ParityJob j = job(ParityMode::OneSource, 4096, bufs.list(0), bufs.list(1), a, b, 0);
        computeParity(&j);
        auto d = bufs.bytes(0, 0, 4096);
        // w = a / b, so w * b = a.
        uint8_t w = 0;
        // Finds the quotient by trying all bytes, independently of the engine's tables. As b is
        // nonzero in each pair, exactly one x fits.
        for (int x = 0; x < 256; ++x)
            if (slowMul(static_cast<uint8_t>(x), static_cast<uint8_t>(b)) == a) w = static_cast<uint8_t>(x);
        for (ULONG i = 0; i < 4096; ++i) ASSERT_EQ(d[i], slowMul(w, s[i])) << a << "/" << b << " " << i;
    }
}

TEST_F(ComputeParityTest, TheCrashDumpInstanceRunsThePlainKernelsWithTheSameResults) {
    std::mt19937_64 random(12);
    PageBuffers bufs(7, 2);
    bufs.fill(random);
    // Lists 0 to 4 are the sources, list 5 receives P and list 6 Q.
    ParityJob j = job(ParityMode::Rounds, 8192, bufs.list(5), bufs.list(0), 1, 5, 0x7);
    UCHAR coef[5] = {1, 2, 4, 8, 16};
    j.coefficients = coef;
    computeParity(&j);
    // Copies of the first run's results, made with the kernels selected so far, since the second
    // run writes to the same pages.
    auto vp = bufs.bytes(5, 0, 8192), vq = bufs.bytes(6, 0, 8192);
    paritySelectKernels(true);
    EXPECT_EQ(parityActiveKernelSet(), ParityKernelSet::Plain);
    computeParity(&j);
    EXPECT_EQ(bufs.bytes(5, 0, 8192), vp);
    EXPECT_EQ(bufs.bytes(6, 0, 8192), vq);
    // The selection outlives this test, so it is put back; otherwise later jobs in the same
    // process would go on using the plain kernels.
    paritySelectKernels(false);
    EXPECT_EQ(parityActiveKernelSet(), parityBestKernelSet());
}

TEST_F(ComputeParityTest, AJobInADpcSavesAndRestoresTheExtendedState) {
    std::mt19937_64 random(13);
    PageBuffers bufs(3, 1);
    bufs.fill(random);
    bool ran = false;
    // The lambda captures locals by reference, which works because runUntilIdle runs it before the
    // test returns.
    machine.queueDpc(0, [&] {
        ParityJob j = job(ParityMode::TwoSources, 4096, bufs.list(0), bufs.list(1),
                          reinterpret_cast<ULONG64>(bufs.list(2)), 0, ParityFlag::P);
        computeParity(&j);
        ran = true;
    });
    machine.runUntilIdle();
    // Needed beside the next check: a DPC that did not run would leave the list of violations
    // empty too.
    EXPECT_TRUE(ran);
    EXPECT_TRUE(machine.violations().empty());
}

struct XstateMisuse {
    const char* name;
    // Chooses where the body runs: in a DPC on processor 1, or in a thread of its own.
    bool inDpc;
    std::function<void()> body;
    // A fragment the violation's message must contain, which ties the stop to the expected reason
    // and not to some other misuse.
    const char* text;
};

TEST(ExtendedState, MisuseStopsTheMachineWithItsReason) {
    const XstateMisuse cases[] = {
        {"AboveDispatch", true,
         [] {
             KIRQL old;
             KeRaiseIrql(HIGH_LEVEL, &old);
             XSTATE_SAVE s;
             KeSaveExtendedProcessorState(XSTATE_MASK_LEGACY_SSE, &s);
         },
         "requires IRQL <= 2"},
        {"RestoreWithoutSave", false,
         [] {
             // Zeroed and not filled by a save, so the restore has nothing to go back to.
             XSTATE_SAVE s{};
             KeRestoreExtendedProcessorState(&s);
         },
         "not saved"},
        {"RestoredTwice", false,
         [] {
             XSTATE_SAVE s;
             KeSaveExtendedProcessorState(XSTATE_MASK_LEGACY_SSE, &s);
             KeRestoreExtendedProcessorState(&s);
             KeRestoreExtendedProcessorState(&s);
         },
         "restored twice"},
        {"OuterBeforeInner", false,
         [] {
             // Saves nest like a stack: the inner one has to be restored before the outer one, and
             // this body starts with the outer.
             XSTATE_SAVE outer, inner;
             KeSaveExtendedProcessorState(XSTATE_MASK_LEGACY_SSE, &outer);
             KeSaveExtendedProcessorState(XSTATE_MASK_LEGACY_SSE | XSTATE_MASK_AVX, &inner);
             KeRestoreExtendedProcessorState(&outer);
         },
         "out of order"},
        {"RestoreAtAnotherIrql", false,
         [] {
             // Saved in a thread at IRQL 0 and restored at DISPATCH_LEVEL; both calls must happen
             // at the same level.
             XSTATE_SAVE s;
             KeSaveExtendedProcessorState(XSTATE_MASK_LEGACY_SSE, &s);
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             KeRestoreExtendedProcessorState(&s);
         },
         "saved at 0"},
    };
    for (const XstateMisuse& c : cases) {
        // A violation stops the machine, so each case gets a new one, and the count of exactly one
        // violation belongs to that case alone.
        hbxos::Machine machine;
        bool continued = false;
        auto body = [&] {
            c.body();
            // Reached only if the body returns. That it stays false shows the offending call did
            // not come back to its caller.
            continued = true;
        };
        if (c.inDpc) {
            machine.queueDpc(1, body);
        } else {
            machine.startThread(body, "offender");
        }
        // False means the machine was stopped and did not simply run out of work.
        EXPECT_FALSE(machine.runUntilIdle()) << c.name;
        EXPECT_FALSE(continued) << c.name;
        ASSERT_EQ(machine.violations().size(), 1u) << c.name;
        EXPECT_EQ(machine.violations()[0].kind, "xstate") << c.name;
        EXPECT_NE(machine.violations()[0].message.find(c.text), std::string::npos)
            << c.name << ": " << machine.violations()[0].message;
    }
}

TEST(ExtendedState, AnUnknownMaskIsRefusedWithoutASave) {
    hbxos::Machine machine;
    XSTATE_SAVE s{};
    // A mask with an unknown bit and an empty mask are both turned down with a status; unlike the
    // misuse cases above, the machine keeps running.
    EXPECT_EQ(KeSaveExtendedProcessorState(0x100, &s), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(KeSaveExtendedProcessorState(0, &s), STATUS_INVALID_PARAMETER);
    XSTATE_SAVE a, b;
    ASSERT_EQ(KeSaveExtendedProcessorState(XSTATE_MASK_LEGACY_SSE, &a), STATUS_SUCCESS);
    ASSERT_EQ(KeSaveExtendedProcessorState(XSTATE_MASK_LEGACY_SSE, &b), STATUS_SUCCESS);
    // Restores in the reverse order of the saves, as the nesting rule demands. The refused calls
    // left nothing to restore, so these two pairs are complete.
    KeRestoreExtendedProcessorState(&b);
    KeRestoreExtendedProcessorState(&a);
    EXPECT_TRUE(machine.violations().empty());
}

}  // namespace
