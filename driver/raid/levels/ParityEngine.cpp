#include "raid/levels/ParityEngine.h"

#include <cpuid.h>
#include <immintrin.h>
#include <string.h>

#include "nt/xstate.h"
#include "raid/engine/Sgl.h"

namespace {

constexpr ULONG kPage = 4096;
constexpr ULONG kMaxSources = 64;

// ---- the field, computed once at compile time

struct GfTables {
    int16_t log[256];
    UCHAR exp[kGfExpBytes];
};

constexpr GfTables makeGfTables() {
    GfTables t{};
    for (ULONG i = 0; i < kGfExpBase; ++i) {
        t.exp[i] = 0;
    }
    ULONG x = 1;
    for (ULONG i = 0; i < 255; ++i) {
        t.exp[kGfExpBase + i] = static_cast<UCHAR>(x);
        t.exp[kGfExpBase + 255 + i] = static_cast<UCHAR>(x);
        t.log[x] = static_cast<int16_t>(i);
        x <<= 1;
        if ((x & 0x100) != 0) {
            x ^= 0x11D;
        }
    }
    t.log[0] = static_cast<int16_t>(kGfLogZero);
    return t;
}

constexpr GfTables kGf = makeGfTables();

}  // namespace

// The tables under the names the header gives them, filled from the
// compile-time tables.
const int16_t gfLogTable[256] = {
#define R4(b) kGf.log[b], kGf.log[b + 1], kGf.log[b + 2], kGf.log[b + 3]
#define R16(b) R4(b), R4(b + 4), R4(b + 8), R4(b + 12)
#define R64(b) R16(b), R16(b + 16), R16(b + 32), R16(b + 48)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R16
#undef R4
};
const UCHAR gfExpTable[kGfExpBytes] = {
#define E4(b) kGf.exp[b], kGf.exp[b + 1], kGf.exp[b + 2], kGf.exp[b + 3]
#define E16(b) E4(b), E4(b + 4), E4(b + 8), E4(b + 12)
#define E64(b) E16(b), E16(b + 16), E16(b + 32), E16(b + 48)
#define E256(b) E64(b), E64(b + 64), E64(b + 128), E64(b + 192)
    E256(0), E256(256), E256(512), E64(768), E64(832), E64(896), E16(960), E16(976), E16(992), E4(1008), E4(1012),
    E4(1016)
#undef E256
#undef E64
#undef E16
#undef E4
};
static_assert(768 + 3 * 64 + 3 * 16 + 3 * 4 == kGfExpBytes, "every byte of the exponent table is filled");

namespace {

// ---- plain kernels: words for P, table look-ups for Q

UCHAR weighted(const UCHAR* const* sources, ULONG count, const UCHAR* coef, ULONG i) {
    UCHAR t = 0;
    for (ULONG s = 0; s < count; ++s) {
        t ^= gfMul(coef[s], sources[s][i]);
    }
    return t;
}

void plainKernel(const UCHAR* const* sources, ULONG count, const UCHAR* coef, UCHAR* p, UCHAR* q, ULONG bytes,
                 ULONG flags) {
    const bool accumulate = (flags & ParityFlag::Accumulate) != 0;
    const bool wantP = (flags & ParityFlag::P) != 0;
    const bool wantQ = wantP && (flags & ParityFlag::Weighted) != 0;
    if (wantP) {
        ULONG i = 0;
        for (; i + 8 <= bytes; i += 8) {
            ULONG64 s = 0;
            for (ULONG k = 0; k < count; ++k) {
                ULONG64 w;
                memcpy(&w, sources[k] + i, 8);
                s ^= w;
            }
            if (accumulate) {
                ULONG64 old;
                memcpy(&old, p + i, 8);
                s ^= old;
            }
            memcpy(p + i, &s, 8);
        }
        for (; i < bytes; ++i) {
            UCHAR s = accumulate ? p[i] : 0;
            for (ULONG k = 0; k < count; ++k) {
                s ^= sources[k][i];
            }
            p[i] = s;
        }
    }
    if (!wantP || wantQ) {
        UCHAR* out = wantP ? q : p;
        for (ULONG i = 0; i < bytes; ++i) {
            const UCHAR t = weighted(sources, count, coef, i);
            out[i] = accumulate ? static_cast<UCHAR>(out[i] ^ t) : t;
        }
    }
}

// ---- SSE2: P sixteen bytes at a time; Q as the plain form

__attribute__((target("sse2"))) void sse2Kernel(const UCHAR* const* sources, ULONG count, const UCHAR* coef,
                                                UCHAR* p, UCHAR* q, ULONG bytes, ULONG flags) {
    const bool wantP = (flags & ParityFlag::P) != 0;
    if (!wantP) {
        plainKernel(sources, count, coef, p, q, bytes, flags);
        return;
    }
    const bool accumulate = (flags & ParityFlag::Accumulate) != 0;
    ULONG i = 0;
    for (; i + 64 <= bytes; i += 64) {
        __m128i a0 = accumulate ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)) : _mm_setzero_si128();
        __m128i a1 = accumulate ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16)) : _mm_setzero_si128();
        __m128i a2 = accumulate ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 32)) : _mm_setzero_si128();
        __m128i a3 = accumulate ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 48)) : _mm_setzero_si128();
        for (ULONG k = 0; k < count; ++k) {
            const UCHAR* s = sources[k] + i;
            a0 = _mm_xor_si128(a0, _mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
            a1 = _mm_xor_si128(a1, _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16)));
            a2 = _mm_xor_si128(a2, _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32)));
            a3 = _mm_xor_si128(a3, _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 48)));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), a0);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i + 16), a1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i + 32), a2);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i + 48), a3);
    }
    if (i < bytes) {
        const UCHAR* rest[kMaxSources];
        for (ULONG k = 0; k < count; ++k) {
            rest[k] = sources[k] + i;
        }
        plainKernel(rest, count, coef, p + i, q != nullptr ? q + i : nullptr, bytes - i,
                    flags & ~ParityFlag::Weighted);
    }
    if ((flags & ParityFlag::Weighted) != 0) {
        plainKernel(sources, count, coef, q, nullptr, bytes, flags & ~ParityFlag::P);
    }
}

// ---- AVX2: P thirty-two bytes at a time, Q by nibble tables (c·x is the
// XOR of c·(low nibble) and c·(high nibble << 4)).

struct NibbleTables {
    UCHAR low[16];
    UCHAR high[16];
};

constexpr UCHAR gfMulConst(UCHAR a, UCHAR b) {
    return kGf.exp[static_cast<LONG>(kGfExpBase) + kGf.log[a] + kGf.log[b]];
}

// The nibble tables of every coefficient, so a call builds none.
struct AllNibbleTables {
    NibbleTables of[256];
};

constexpr AllNibbleTables makeAllNibbleTables() {
    AllNibbleTables t{};
    for (ULONG c = 0; c < 256; ++c) {
        for (ULONG x = 0; x < 16; ++x) {
            t.of[c].low[x] = gfMulConst(static_cast<UCHAR>(c), static_cast<UCHAR>(x));
            t.of[c].high[x] = gfMulConst(static_cast<UCHAR>(c), static_cast<UCHAR>(x << 4));
        }
    }
    return t;
}

constexpr AllNibbleTables kNibbles = makeAllNibbleTables();

__attribute__((target("avx2"))) void avx2Kernel(const UCHAR* const* sources, ULONG count, const UCHAR* coef,
                                                UCHAR* p, UCHAR* q, ULONG bytes, ULONG flags) {
    const bool accumulate = (flags & ParityFlag::Accumulate) != 0;
    const bool wantP = (flags & ParityFlag::P) != 0;
    const bool wantQ = !wantP || (flags & ParityFlag::Weighted) != 0;
    UCHAR* qOut = wantP ? q : p;
    const __m256i mask = _mm256_set1_epi8(0x0F);
    ULONG i = 0;
    for (; i + 64 <= bytes; i += 64) {
        __m256i p0 = _mm256_setzero_si256();
        __m256i p1 = _mm256_setzero_si256();
        __m256i q0 = _mm256_setzero_si256();
        __m256i q1 = _mm256_setzero_si256();
        for (ULONG k = 0; k < count; ++k) {
            const __m256i s0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sources[k] + i));
            const __m256i s1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sources[k] + i + 32));
            if (wantP) {
                p0 = _mm256_xor_si256(p0, s0);
                p1 = _mm256_xor_si256(p1, s1);
            }
            if (wantQ) {
                const NibbleTables& table = kNibbles.of[coef[k]];
                const __m256i lo =
                    _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table.low)));
                const __m256i hi =
                    _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table.high)));
                const __m256i l0 = _mm256_and_si256(s0, mask);
                const __m256i h0 = _mm256_and_si256(_mm256_srli_epi64(s0, 4), mask);
                const __m256i l1 = _mm256_and_si256(s1, mask);
                const __m256i h1 = _mm256_and_si256(_mm256_srli_epi64(s1, 4), mask);
                q0 = _mm256_xor_si256(q0, _mm256_xor_si256(_mm256_shuffle_epi8(lo, l0), _mm256_shuffle_epi8(hi, h0)));
                q1 = _mm256_xor_si256(q1, _mm256_xor_si256(_mm256_shuffle_epi8(lo, l1), _mm256_shuffle_epi8(hi, h1)));
            }
        }
        if (wantP) {
            if (accumulate) {
                p0 = _mm256_xor_si256(p0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
                p1 = _mm256_xor_si256(p1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32)));
            }
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + i), p0);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + i + 32), p1);
        }
        if (wantQ) {
            if (accumulate) {
                q0 = _mm256_xor_si256(q0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(qOut + i)));
                q1 = _mm256_xor_si256(q1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(qOut + i + 32)));
            }
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(qOut + i), q0);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(qOut + i + 32), q1);
        }
    }
    if (i < bytes) {
        const UCHAR* rest[kMaxSources];
        for (ULONG k = 0; k < count; ++k) {
            rest[k] = sources[k] + i;
        }
        plainKernel(rest, count, coef, p + i, q != nullptr ? q + i : nullptr, bytes - i, flags);
    }
}

// ---- AVX-512: sixty-four bytes a vector, XORs of three inputs in one
// ternary-logic step, the tail under a byte mask (no piece falls back to the
// plain form). Q by GFNI affine products where the processor has them, else
// by nibble tables as AVX2.

// c·x as the bit matrix GF2P8AFFINEQB takes: byte 7 - i of the word is the
// row that gives bit i of the product, bit k of a row is input bit k.
struct AffineMatrices {
    ULONG64 of[256];
};

constexpr AffineMatrices makeAffineMatrices() {
    AffineMatrices t{};
    for (ULONG c = 0; c < 256; ++c) {
        ULONG64 m = 0;
        for (ULONG i = 0; i < 8; ++i) {
            ULONG64 row = 0;
            for (ULONG k = 0; k < 8; ++k) {
                if (((gfMulConst(static_cast<UCHAR>(c), static_cast<UCHAR>(1u << k)) >> i) & 1u) != 0) {
                    row |= 1ull << k;
                }
            }
            m |= row << (8 * (7 - i));
        }
        t.of[c] = m;
    }
    return t;
}

constexpr AffineMatrices kAffine = makeAffineMatrices();

constexpr int kXor3 = 0x96;  // ternary-logic immediate of a ^ b ^ c

// The P+Q kernels read every source for each block before the next block:
// with more streams than the hardware prefetcher follows well, data from
// memory arrives late unless asked for this far ahead.
constexpr ULONG kPrefetchAhead = 1024;

__attribute__((target("avx512f,avx512bw"))) inline __mmask64 tailMask(ULONG bytes) {
    return bytes >= 64 ? ~static_cast<__mmask64>(0) : (static_cast<__mmask64>(1) << bytes) - 1;
}

// P = XOR of the sources (into P when accumulating). Each line is summed over
// the sources before the next, so the loads go line by line across the
// sources and every source's stream advances together; with each source's
// lines read in a run before the next source's (as this kernel did), cold
// sources arrived later: timed alternately with ISA-L on cold 64 KiB
// buffers, ISA-L's median call time over ours went from 1.02 to 1.25. The
// addresses sit in locals: P is bytes, which could alias `sources`.
template <ULONG kCount>
__attribute__((target("avx512f,avx512bw"))) void avx512XorOf(const UCHAR* const* sources, ULONG count, UCHAR* p,
                                                              ULONG bytes, bool accumulate) {
    constexpr ULONG kSlots = kCount != 0 ? kCount : kMaxSources;
    const ULONG n = kCount != 0 ? kCount : count;
    const UCHAR* from[kSlots];
    for (ULONG k = 0; k < n; ++k) {
        from[k] = sources[k];
    }
    ULONG i = 0;
    for (; i + 256 <= bytes; i += 256) {
#pragma GCC unroll 4
        for (ULONG l = 0; l < 4; ++l) {
            const ULONG at = i + 64 * l;
            __m512i a = accumulate ? _mm512_loadu_si512(p + at) : _mm512_setzero_si512();
            ULONG k = 0;
#pragma GCC unroll 4
            for (; k + 2 <= n; k += 2) {
                const __m512i x = _mm512_loadu_si512(from[k] + at);
                const __m512i y = _mm512_loadu_si512(from[k + 1] + at);
                a = _mm512_ternarylogic_epi64(a, x, y, kXor3);
            }
            if (k < n) {
                a = _mm512_xor_si512(a, _mm512_loadu_si512(from[k] + at));
            }
            _mm512_storeu_si512(p + at, a);
        }
    }
    for (; i < bytes; i += 64) {
        const __mmask64 m = tailMask(bytes - i);
        __m512i a = accumulate ? _mm512_maskz_loadu_epi8(m, p + i) : _mm512_setzero_si512();
        for (ULONG k = 0; k < n; ++k) {
            a = _mm512_xor_si512(a, _mm512_maskz_loadu_epi8(m, from[k] + i));
        }
        _mm512_mask_storeu_epi8(p + i, m, a);
    }
}

void avx512Xor(const UCHAR* const* sources, ULONG count, UCHAR* p, ULONG bytes, bool accumulate) {
    switch (count) {
    case 4:
        avx512XorOf<4>(sources, count, p, bytes, accumulate);
        break;
    case 3:
        avx512XorOf<3>(sources, count, p, bytes, accumulate);
        break;
    case 2:
        avx512XorOf<2>(sources, count, p, bytes, accumulate);
        break;
    default:
        avx512XorOf<0>(sources, count, p, bytes, accumulate);
        break;
    }
}

// The weighted sum (and P beside it when kWantP) with c·x as GF2P8AFFINEQB
// by the coefficient's matrix.
//
// With sources in memory rather than the cache the time goes in waiting for
// them, not in the products. Each pass covers eight lines (512 bytes) and
// first asks for the lines a kilobyte ahead, line by line across the sources
// (line 0 of every source, then line 1, ...), then sums each line over the
// sources before the next. Asked for source by source (eight lines of the
// first, then of the second, ...), the last source's lines were asked for a
// whole pass later than the first's and arrived late; the streams no longer
// advanced together. Timed alternately with ISA-L on cold 64 KiB buffers,
// ISA-L's median call time over ours went from 0.78-0.92 to 1.05-1.09.
// Streaming stores for P and Q (no read for ownership) and prefetching the
// destinations for writing gained nothing measurable beside that, and would
// leave the parity out of the cache for whoever reads it next.
// Pieces too short for a full pass take two-line passes, the rest of a line
// one masked line at a time. The four-, three- and two-source forms know their
// count, so their coefficient matrices stay in registers.

template <bool kWantP, ULONG kCount>
__attribute__((target("avx512f,avx512bw,gfni"), always_inline)) inline void gfniMaskedLine(
    const UCHAR* const* sources, ULONG count, const UCHAR* coef, UCHAR* p, UCHAR* qOut, ULONG i, __mmask64 mask,
    bool accumulate) {
    const ULONG n = kCount != 0 ? kCount : count;
    __m512i p0 = kWantP && accumulate ? _mm512_maskz_loadu_epi8(mask, p + i) : _mm512_setzero_si512();
    __m512i q0 = accumulate ? _mm512_maskz_loadu_epi8(mask, qOut + i) : _mm512_setzero_si512();
    for (ULONG k = 0; k < n; ++k) {
        const __m512i s0 = _mm512_maskz_loadu_epi8(mask, sources[k] + i);
        const __m512i m = _mm512_set1_epi64(static_cast<long long>(kAffine.of[coef[k]]));
        if (kWantP) {
            p0 = _mm512_xor_si512(p0, s0);
        }
        q0 = _mm512_xor_si512(q0, _mm512_gf2p8affine_epi64_epi8(s0, m, 0));
    }
    if (kWantP) {
        _mm512_mask_storeu_epi8(p + i, mask, p0);
    }
    _mm512_mask_storeu_epi8(qOut + i, mask, q0);
}

// Passes of kLines lines from byte i while a whole pass fits; returns where
// the passes stopped. kCount is the number of sources when the caller knows
// it (0: `count`).
template <bool kWantP, ULONG kCount, ULONG kLines, bool kPrefetch>
__attribute__((target("avx512f,avx512bw,gfni"), always_inline)) inline ULONG gfniPasses(
    const UCHAR* const* sources, ULONG count, const ULONG64* matrices, UCHAR* p, UCHAR* qOut, ULONG i, ULONG bytes,
    bool accumulate) {
    constexpr ULONG kStep = 64 * kLines;
    const ULONG n = kCount != 0 ? kCount : count;
    for (; i + kStep <= bytes; i += kStep) {
        if (kPrefetch) {
#pragma GCC unroll 8
            for (ULONG l = 0; l < kLines; ++l) {
#pragma GCC unroll 4
                for (ULONG k = 0; k < n; ++k) {
                    _mm_prefetch(reinterpret_cast<const char*>(sources[k] + i + kPrefetchAhead + 64 * l),
                                 _MM_HINT_T0);
                }
            }
        }
#pragma GCC unroll 8
        for (ULONG l = 0; l < kLines; ++l) {
            const ULONG at = i + 64 * l;
            __m512i pa = kWantP && accumulate ? _mm512_loadu_si512(p + at) : _mm512_setzero_si512();
            __m512i qa = accumulate ? _mm512_loadu_si512(qOut + at) : _mm512_setzero_si512();
#pragma GCC unroll 4
            for (ULONG k = 0; k < n; ++k) {
                const __m512i x = _mm512_loadu_si512(sources[k] + at);
                if (kWantP) {
                    pa = _mm512_xor_si512(pa, x);
                }
                qa = _mm512_xor_si512(
                    qa, _mm512_gf2p8affine_epi64_epi8(x, _mm512_set1_epi64(static_cast<long long>(matrices[k])), 0));
            }
            if (kWantP) {
                _mm512_storeu_si512(p + at, pa);
            }
            _mm512_storeu_si512(qOut + at, qa);
        }
    }
    return i;
}

// The sources' addresses and matrices are copied to locals first: the
// destinations are bytes, which could alias `sources` and `coef`, so read
// through those the compiler would load them again after every store.
template <bool kWantP, ULONG kCount>
__attribute__((target("avx512f,avx512bw,gfni"))) void gfniSumsOf(const UCHAR* const* sources, ULONG count,
                                                                  const UCHAR* coef, UCHAR* p, UCHAR* qOut,
                                                                  ULONG bytes, bool accumulate) {
    constexpr ULONG kSlots = kCount != 0 ? kCount : kMaxSources;
    const ULONG n = kCount != 0 ? kCount : count;
    const UCHAR* from[kSlots];
    ULONG64 matrices[kSlots];
    for (ULONG k = 0; k < n; ++k) {
        from[k] = sources[k];
        matrices[k] = kAffine.of[coef[k]];
    }
    ULONG i = gfniPasses<kWantP, kCount, 8, true>(from, n, matrices, p, qOut, 0, bytes, accumulate);
    i = gfniPasses<kWantP, kCount, 2, false>(from, n, matrices, p, qOut, i, bytes, accumulate);
    for (; i < bytes; i += 64) {
        gfniMaskedLine<kWantP, kCount>(from, n, coef, p, qOut, i, tailMask(bytes - i), accumulate);
    }
}

template <bool kWantP>
void avx512GfniSums(const UCHAR* const* sources, ULONG count, const UCHAR* coef, UCHAR* p, UCHAR* qOut, ULONG bytes,
                    bool accumulate) {
    switch (count) {
    case 4:
        gfniSumsOf<kWantP, 4>(sources, count, coef, p, qOut, bytes, accumulate);
        break;
    case 3:
        gfniSumsOf<kWantP, 3>(sources, count, coef, p, qOut, bytes, accumulate);
        break;
    case 2:
        gfniSumsOf<kWantP, 2>(sources, count, coef, p, qOut, bytes, accumulate);
        break;
    default:
        gfniSumsOf<kWantP, 0>(sources, count, coef, p, qOut, bytes, accumulate);
        break;
    }
}

// GCC 12's shift and broadcast intrinsics pass an "undefined" register it
// then warns about; the instructions themselves read no such input. Clang
// has no such warning (and would warn about the unknown name).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
__attribute__((target("avx512f,avx512bw"), always_inline)) inline __m512i nibbleProduct(__m512i s, __m512i lo,
                                                                                     __m512i hi, __m512i low4) {
    const __m512i l = _mm512_and_si512(s, low4);
    const __m512i h = _mm512_and_si512(_mm512_srli_epi64(s, 4), low4);
    return _mm512_xor_si512(_mm512_shuffle_epi8(lo, l), _mm512_shuffle_epi8(hi, h));
}

__attribute__((target("avx512f,avx512bw"), always_inline)) inline void nibbleTables(UCHAR c, __m512i* lo,
                                                                                    __m512i* hi) {
    *lo = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kNibbles.of[c].low)));
    *hi = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kNibbles.of[c].high)));
}

// The same with c·x by nibble tables (processors with AVX-512 but no GFNI).
template <bool kWantP>
__attribute__((target("avx512f,avx512bw"))) void avx512NibbleSums(const UCHAR* const* sources, ULONG count,
                                                                   const UCHAR* coef, UCHAR* p, UCHAR* qOut,
                                                                   ULONG bytes, bool accumulate) {
    const __m512i low4 = _mm512_set1_epi8(0x0F);
    ULONG i = 0;
    for (; i + 128 <= bytes; i += 128) {
        __m512i p0 = _mm512_setzero_si512();
        __m512i p1 = _mm512_setzero_si512();
        __m512i q0 = _mm512_setzero_si512();
        __m512i q1 = _mm512_setzero_si512();
        for (ULONG k = 0; k < count; ++k) {
            _mm_prefetch(reinterpret_cast<const char*>(sources[k] + i + kPrefetchAhead), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(sources[k] + i + kPrefetchAhead + 64), _MM_HINT_T0);
            const __m512i s0 = _mm512_loadu_si512(sources[k] + i);
            const __m512i s1 = _mm512_loadu_si512(sources[k] + i + 64);
            __m512i lo;
            __m512i hi;
            nibbleTables(coef[k], &lo, &hi);
            if (kWantP) {
                p0 = _mm512_xor_si512(p0, s0);
                p1 = _mm512_xor_si512(p1, s1);
            }
            q0 = _mm512_xor_si512(q0, nibbleProduct(s0, lo, hi, low4));
            q1 = _mm512_xor_si512(q1, nibbleProduct(s1, lo, hi, low4));
        }
        if (kWantP) {
            if (accumulate) {
                p0 = _mm512_xor_si512(p0, _mm512_loadu_si512(p + i));
                p1 = _mm512_xor_si512(p1, _mm512_loadu_si512(p + i + 64));
            }
            _mm512_storeu_si512(p + i, p0);
            _mm512_storeu_si512(p + i + 64, p1);
        }
        if (accumulate) {
            q0 = _mm512_xor_si512(q0, _mm512_loadu_si512(qOut + i));
            q1 = _mm512_xor_si512(q1, _mm512_loadu_si512(qOut + i + 64));
        }
        _mm512_storeu_si512(qOut + i, q0);
        _mm512_storeu_si512(qOut + i + 64, q1);
    }
    for (; i < bytes; i += 64) {
        const __mmask64 mask = tailMask(bytes - i);
        __m512i p0 = kWantP && accumulate ? _mm512_maskz_loadu_epi8(mask, p + i) : _mm512_setzero_si512();
        __m512i q0 = accumulate ? _mm512_maskz_loadu_epi8(mask, qOut + i) : _mm512_setzero_si512();
        for (ULONG k = 0; k < count; ++k) {
            const __m512i s0 = _mm512_maskz_loadu_epi8(mask, sources[k] + i);
            __m512i lo;
            __m512i hi;
            nibbleTables(coef[k], &lo, &hi);
            if (kWantP) {
                p0 = _mm512_xor_si512(p0, s0);
            }
            q0 = _mm512_xor_si512(q0, nibbleProduct(s0, lo, hi, low4));
        }
        if (kWantP) {
            _mm512_mask_storeu_epi8(p + i, mask, p0);
        }
        _mm512_mask_storeu_epi8(qOut + i, mask, q0);
    }
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

template <bool kGfni>
void avx512Kernel(const UCHAR* const* sources, ULONG count, const UCHAR* coef, UCHAR* p, UCHAR* q, ULONG bytes,
                  ULONG flags) {
    const bool accumulate = (flags & ParityFlag::Accumulate) != 0;
    const bool wantP = (flags & ParityFlag::P) != 0;
    const bool wantQ = !wantP || (flags & ParityFlag::Weighted) != 0;
    if (!wantQ) {
        avx512Xor(sources, count, p, bytes, accumulate);
    } else if (!wantP) {
        (kGfni ? avx512GfniSums<false> : avx512NibbleSums<false>)(sources, count, coef, nullptr, p, bytes,
                                                                  accumulate);
    } else {
        (kGfni ? avx512GfniSums<true> : avx512NibbleSums<true>)(sources, count, coef, p, q, bytes, accumulate);
    }
}

const ParityKernels kKernelSets[kParityKernelSets] = {
    {plainKernel}, {sse2Kernel}, {avx2Kernel}, {avx512Kernel<false>}, {avx512Kernel<true>}};

// Statics of the image: the crash-dump instance has its own and stays plain.
ParityKernelSet gActive = ParityKernelSet::Plain;
bool gSelected = false;

ULONG64 readXcr0() {
    ULONG eax = 0;
    ULONG edx = 0;
    __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
    return (static_cast<ULONG64>(edx) << 32) | eax;
}

ULONG64 saveMaskFor(ParityKernelSet set) {
    switch (set) {
    case ParityKernelSet::Avx512:
    case ParityKernelSet::Avx512Gfni:
        return XSTATE_MASK_LEGACY_SSE | XSTATE_MASK_AVX | XSTATE_MASK_AVX512;
    case ParityKernelSet::Avx2:
        return XSTATE_MASK_LEGACY_SSE | XSTATE_MASK_AVX;
    default:
        return XSTATE_MASK_LEGACY_SSE;
    }
}

// The next set down when the system will not save the state a set needs.
ParityKernelSet fallbackFrom(ParityKernelSet set) {
    switch (set) {
    case ParityKernelSet::Avx512:
    case ParityKernelSet::Avx512Gfni:
        return parityKernelSetRuns(ParityKernelSet::Avx2) ? ParityKernelSet::Avx2 : ParityKernelSet::Sse2;
    case ParityKernelSet::Avx2:
        return ParityKernelSet::Sse2;
    default:
        return ParityKernelSet::Plain;
    }
}

// ---- running a job

UCHAR* pieceAddress(const ULONG64* pages, ULONG piece, ULONG firstOffset) {
    const ULONG64 page = pages[piece] & ~static_cast<ULONG64>(kPage - 1);
    return reinterpret_cast<UCHAR*>(static_cast<ULONG_PTR>(page + (piece == 0 ? firstOffset : 0)));
}

void runKernel(const ParityKernels& k, const UCHAR* const* sources, ULONG count, const UCHAR* coef, UCHAR* p,
               UCHAR* q, ULONG bytes, ULONG flags) {
    k.kernel(sources, count, coef, p, q, bytes, flags);
}

}  // namespace

namespace {

struct ProcessorFeatures {
    bool sse2 = false;
    bool avx2 = false;
    bool avx512 = false;  // F and BW, with the system keeping the mask and ZMM states
    bool gfni = false;
};

ProcessorFeatures readFeatures() {
    ProcessorFeatures f;
    unsigned a = 0;
    unsigned b = 0;
    unsigned c = 0;
    unsigned d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) {
        return f;
    }
    f.sse2 = (d & bit_SSE2) != 0;
    const bool osxsave = (c & bit_OSXSAVE) != 0;
    const bool avx = (c & bit_AVX) != 0;
    if (!osxsave || !avx) {
        return f;
    }
    const ULONG64 xcr0 = readXcr0();
    unsigned a7 = 0;
    unsigned b7 = 0;
    unsigned c7 = 0;
    unsigned d7 = 0;
    if ((xcr0 & 0x6) != 0x6 || __get_cpuid_count(7, 0, &a7, &b7, &c7, &d7) == 0) {
        return f;
    }
    f.avx2 = (b7 & bit_AVX2) != 0;
    f.avx512 = (xcr0 & (0x6 | XSTATE_MASK_AVX512)) == (0x6 | XSTATE_MASK_AVX512) && (b7 & bit_AVX512F) != 0 &&
               (b7 & bit_AVX512BW) != 0;
    f.gfni = f.avx512 && (c7 & bit_GFNI) != 0;
    return f;
}

}  // namespace

bool parityKernelSetRuns(ParityKernelSet set) {
    const ProcessorFeatures f = readFeatures();
    switch (set) {
    case ParityKernelSet::Plain:
        return true;
    case ParityKernelSet::Sse2:
        return f.sse2;
    case ParityKernelSet::Avx2:
        return f.avx2;
    case ParityKernelSet::Avx512:
        return f.avx512;
    case ParityKernelSet::Avx512Gfni:
        return f.gfni;
    }
    return false;
}

ParityKernelSet parityBestKernelSet() {
    // The sets are numbered from the plainest up.
    for (ULONG i = kParityKernelSets - 1; i > 0; --i) {
        if (parityKernelSetRuns(static_cast<ParityKernelSet>(i))) {
            return static_cast<ParityKernelSet>(i);
        }
    }
    return ParityKernelSet::Plain;
}

const ParityKernels& parityKernels(ParityKernelSet set) { return kKernelSets[static_cast<ULONG>(set)]; }

void paritySelectKernels(bool plainOnly) {
    gActive = plainOnly ? ParityKernelSet::Plain : parityBestKernelSet();
    gSelected = true;
}

ParityKernelSet parityActiveKernelSet() {
    if (!gSelected) {
        paritySelectKernels(false);
    }
    return gActive;
}

namespace {

// The kernels of the job's current set; nullptr-free wrappers below.
const ParityKernels* gJobKernels = &kKernelSets[0];

}  // namespace

void parityKernel1(const UCHAR* source, UCHAR* p, UCHAR* q, LONG coefficientLog, ULONG bytes, ULONG flags) {
    LONG index = coefficientLog;
    if (index < kGfLogZero) {
        index = kGfLogZero;
    }
    const UCHAR coef = gfExpTable[static_cast<LONG>(kGfExpBase) + index];
    const UCHAR* sources[1] = {source};
    runKernel(*gJobKernels, sources, 1, &coef, p, q, bytes, flags);
}

void parityKernel2(const UCHAR* s1, const UCHAR* s2, UCHAR* p, UCHAR* q, const UCHAR* coef, ULONG bytes,
                   ULONG flags) {
    const UCHAR* sources[2] = {s1, s2};
    runKernel(*gJobKernels, sources, 2, coef, p, q, bytes, flags);
}

void parityKernel3(const UCHAR* s1, const UCHAR* s2, const UCHAR* s3, UCHAR* p, UCHAR* q, const UCHAR* coef,
                   ULONG bytes, ULONG flags) {
    const UCHAR* sources[3] = {s1, s2, s3};
    runKernel(*gJobKernels, sources, 3, coef, p, q, bytes, flags);
}

void parityKernel4(const UCHAR* const* sources, UCHAR* p, UCHAR* q, const UCHAR* coef, ULONG bytes, ULONG flags) {
    runKernel(*gJobKernels, sources, 4, coef, p, q, bytes, flags);
}

namespace {

const UCHAR kOnes[kMaxSources] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                  1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                  1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

// Modes 0 to 2: up to three page lists in lock step with the destination.
void runListed(ParityJob* job) {
    const SglEntry* destination = job->destination;
    const ULONG offset = static_cast<ULONG>(destination->address & (kPage - 1));
    const ULONG pages = (offset + job->byteCount + kPage - 1) / kPage;
    const ULONG64* pPages = destination->pages();
    // The Q list follows the P list with its own header.
    const ULONG64* qPages = pPages + pages + 1;
    const SglEntry* lists[3] = {job->source1, nullptr, nullptr};
    ULONG count = 1;
    if (job->mode == ParityMode::TwoSources || job->mode == ParityMode::ThreeSources) {
        lists[1] = reinterpret_cast<const SglEntry*>(static_cast<ULONG_PTR>(job->wordA));
        count = 2;
    }
    if (job->mode == ParityMode::ThreeSources) {
        lists[2] = reinterpret_cast<const SglEntry*>(static_cast<ULONG_PTR>(job->wordB));
        count = 3;
    }
    LONG weightLog = 0;
    if (job->mode == ParityMode::OneSource) {
        // The weight a / b; a zero factor weighs nothing (b is never 0 from
        // the engine, and a division by zero must not reach the tables).
        const UCHAR a = static_cast<UCHAR>(job->wordA);
        const UCHAR b = static_cast<UCHAR>(job->wordB);
        if (a == 0 || b == 0) {
            weightLog = kGfLogZero;
        } else {
            weightLog = (gfLogTable[a] - gfLogTable[b] + 255) % 255;
        }
    }
    const bool weighted = (job->flags & ParityFlag::Weighted) != 0;
    const UCHAR* coef = weighted && job->coefficients != nullptr ? job->coefficients : kOnes;
    ULONG left = job->byteCount;
    for (ULONG piece = 0; piece < pages && left > 0; ++piece) {
        ULONG bytes = piece == 0 ? kPage - offset : kPage;
        if (bytes > left) {
            bytes = left;
        }
        const UCHAR* sources[3];
        for (ULONG s = 0; s < count; ++s) {
            const ULONG sOffset = static_cast<ULONG>(lists[s]->address & (kPage - 1));
            sources[s] = pieceAddress(lists[s]->pages(), piece, sOffset);
        }
        UCHAR* p = pieceAddress(pPages, piece, offset);
        UCHAR* q = (job->flags & (ParityFlag::P | ParityFlag::Weighted)) == (ParityFlag::P | ParityFlag::Weighted)
                       ? pieceAddress(qPages, piece, offset)
                       : nullptr;
        switch (count) {
        case 1:
            parityKernel1(sources[0], p, q, weightLog, bytes, job->flags);
            break;
        case 2:
            parityKernel2(sources[0], sources[1], p, q, coef, bytes, job->flags);
            break;
        default:
            parityKernel3(sources[0], sources[1], sources[2], p, q, coef, bytes, job->flags);
            break;
        }
        left -= bytes;
    }
}

// Mode 3: rounds of N sources each, lists one stride apart.
void runRounds(ParityJob* job) {
    const ULONG rounds = static_cast<ULONG>(job->wordA);
    const ULONG perRound = static_cast<ULONG>(job->wordB);
    const ULONG pages = (job->byteCount + kPage - 1) / kPage;
    const bool headers = (job->flags & ParityFlag::ListHeaders) != 0;
    // Stride in page slots: a list of p pages with its header takes p + 1.
    const ULONG stride = headers ? pages + 1 : pages;
    auto slots = [headers](const SglEntry* list) {
        return headers ? list->pages() : reinterpret_cast<const ULONG64*>(list);
    };
    const ULONG64* source = slots(job->source1);
    const ULONG64* destination = slots(job->destination);
    const bool sameList = job->destination == job->source1;
    const bool weighted = (job->flags & ParityFlag::Weighted) != 0;
    const bool wantQ = (job->flags & (ParityFlag::P | ParityFlag::Weighted)) == (ParityFlag::P | ParityFlag::Weighted);
    for (ULONG round = 0; round < rounds; ++round) {
        const UCHAR* coef = weighted && job->coefficients != nullptr ? job->coefficients : kOnes;
        ULONG left = job->byteCount;
        for (ULONG piece = 0; piece < pages && left > 0; ++piece) {
            const ULONG bytes = left < kPage ? left : kPage;
            UCHAR* p = pieceAddress(destination, piece, 0);
            UCHAR* q = wantQ ? pieceAddress(destination + stride, piece, 0) : nullptr;
            ULONG flags = job->flags;
            ULONG done = 0;
            const UCHAR* c = coef;
            // Groups of four, later groups accumulating.
            while (perRound - done >= 4) {
                const UCHAR* group[4];
                for (ULONG k = 0; k < 4; ++k) {
                    group[k] = pieceAddress(source + (done + k) * stride, piece, 0);
                }
                parityKernel4(group, p, q, c, bytes, flags);
                flags |= ParityFlag::Accumulate;
                c += 4;
                done += 4;
            }
            const ULONG rest = perRound - done;
            const UCHAR* s[3];
            for (ULONG k = 0; k < rest; ++k) {
                s[k] = pieceAddress(source + (done + k) * stride, piece, 0);
            }
            if (rest == 1) {
                const LONG log = weighted ? gfLogTable[c[0]] : 0;
                parityKernel1(s[0], p, q, log, bytes, flags);
            } else if (rest == 2) {
                parityKernel2(s[0], s[1], p, q, c, bytes, flags);
            } else if (rest == 3) {
                parityKernel3(s[0], s[1], s[2], p, q, c, bytes, flags);
            }
            left -= bytes;
        }
        const ULONG64* nextSource = source + perRound * stride;
        destination = sameList ? nextSource : destination + (wantQ ? 2 : 1) * stride;
        source = nextSource;
    }
}

}  // namespace

void computeParity(ParityJob* job) {
    const ParityKernelSet set = parityActiveKernelSet();
    XSTATE_SAVE save;
    bool saved = false;
    gJobKernels = &kKernelSets[0];
    if (job->byteCount != 0) {
        // A system that keeps less state than the processor has (AVX-512
        // switched off) refuses the save: the next set down runs instead.
        for (ParityKernelSet s = set; s != ParityKernelSet::Plain; s = fallbackFrom(s)) {
            if (KeSaveExtendedProcessorState(saveMaskFor(s), &save) == STATUS_SUCCESS) {
                saved = true;
                gJobKernels = &kKernelSets[static_cast<ULONG>(s)];
                break;
            }
        }
    }
    if (job->byteCount != 0 && job->destination != nullptr && job->source1 != nullptr) {
        if (job->mode == ParityMode::Rounds) {
            if (job->wordB != 0 && job->wordB <= kMaxSources) {
                runRounds(job);
            }
        } else if (job->mode <= ParityMode::ThreeSources) {
            runListed(job);
        }
    }
    if (saved) {
        KeRestoreExtendedProcessorState(&save);
    }
    gJobKernels = &kKernelSets[0];
    if (job->completion != nullptr) {
        job->completion(job->argument1, job->argument2);
    }
}
