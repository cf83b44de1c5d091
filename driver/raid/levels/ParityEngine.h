// Parity over the engine's 4 KiB pages: the XOR (P) of any number of source
// buffers and, on request, the weighted sum over GF(2^8) (Q) with one
// coefficient per source - the field of the P+Q syndrome (polynomial 0x11D,
// generator 2). A parity request describes its work in a ParityJob and calls
// computeParity, which runs it at once on the worker and then calls the
// job's completion.
//
// The kernels come in a plain form and, where the processor has them, SSE2,
// AVX2 and AVX-512 forms (the last with Q by GFNI affine products where the
// processor has those). The vector forms run only between a save and a restore of
// the processor's extended state, as kernel code must; the crash-dump
// instance and processors without the instructions keep the plain form.
#pragma once

#include "nt/types.h"
#include "raid/engine/QobEvent.h"

struct SglEntry;

namespace ParityFlag {
constexpr ULONG ListHeaders = 0x1;  // mode 3: each list is a page list with its header word
constexpr ULONG P = 0x2;            // produce P = XOR of the sources
constexpr ULONG Weighted = 0x4;     // use the per-source coefficients
constexpr ULONG Accumulate = 0x8;   // XOR the results into the destinations
}  // namespace ParityFlag

namespace ParityMode {
constexpr ULONG OneSource = 0;    // weight a / b of source 1
constexpr ULONG TwoSources = 1;   // source 1, word A
constexpr ULONG ThreeSources = 2; // source 1, word A, word B
constexpr ULONG Rounds = 3;       // word A rounds of word B sources each
}  // namespace ParityMode

struct ParityJob {
    QobEventCallback completion;
    void* argument1;
    ULONG_PTR argument2;
    ULONG mode;
    ULONG byteCount;            // bytes per buffer (per round in mode 3); a multiple of 4
    SglEntry* destination;      // page list; the Q list follows the P list
    SglEntry* source1;
    ULONG64 wordA;              // mode 0: coefficient a; 1, 2: source 2 list; 3: rounds
    ULONG64 wordB;              // mode 0: coefficient b; 2: source 3 list; 3: sources per round
    ULONG flags;
    const UCHAR* coefficients;  // one per source (flag Weighted)
};

// Runs the job, then calls its completion with its two arguments.
void computeParity(ParityJob* job);

// GF(2^8) tables. The exponent table starts with two periods of zeros, so
// that a product with a zero factor - even two zero factors - lands on a
// zero inside the table.
constexpr LONG kGfLogZero = -255;
constexpr ULONG kGfExpBase = 510;
constexpr ULONG kGfExpBytes = 1020;
extern const int16_t gfLogTable[256];
extern const UCHAR gfExpTable[kGfExpBytes];
inline UCHAR gfMul(UCHAR a, UCHAR b) {
    return gfExpTable[static_cast<LONG>(kGfExpBase) + gfLogTable[a] + gfLogTable[b]];
}

// The kernels over one piece of at most a page. `coef` are the sources'
// GF(2^8) coefficients (computeParity passes ones when the job has no
// Weighted flag). With flags P | Weighted P takes the XOR and Q the weighted
// sum; with P alone only P is written; without P, P takes the weighted sum.
enum class ParityKernelSet : ULONG { Plain = 0, Sse2 = 1, Avx2 = 2, Avx512 = 3, Avx512Gfni = 4 };
constexpr ULONG kParityKernelSets = 5;
struct ParityKernels {
    void (*kernel)(const UCHAR* const* sources, ULONG count, const UCHAR* coef, UCHAR* p, UCHAR* q, ULONG bytes,
                   ULONG flags);
};
// The set a processor can run (AVX2 needs the operating system to keep the
// YMM state too, AVX-512 the mask and ZMM states as well).
ParityKernelSet parityBestKernelSet();
// Whether this processor and system can run the set.
bool parityKernelSetRuns(ParityKernelSet set);
const ParityKernels& parityKernels(ParityKernelSet set);
// The set computeParity uses: the best one, or the plain one for the
// crash-dump instance (whose statics are its own) or when asked.
void paritySelectKernels(bool plainOnly);
ParityKernelSet parityActiveKernelSet();

// The kernels by source count, over one page-sized piece.
void parityKernel1(const UCHAR* source, UCHAR* p, UCHAR* q, LONG coefficientLog, ULONG bytes, ULONG flags);
void parityKernel2(const UCHAR* s1, const UCHAR* s2, UCHAR* p, UCHAR* q, const UCHAR* coef, ULONG bytes, ULONG flags);
void parityKernel3(const UCHAR* s1, const UCHAR* s2, const UCHAR* s3, UCHAR* p, UCHAR* q, const UCHAR* coef,
                   ULONG bytes, ULONG flags);
void parityKernel4(const UCHAR* const* sources, UCHAR* p, UCHAR* q, const UCHAR* coef, ULONG bytes, ULONG flags);
