/*
 * Runs the SHA-256 compression over whole 64-byte blocks and updates the eight state words in
 * place. Blocks picks the x86 SHA instructions when the processor has them and PortableBlocks
 * otherwise; both leave the same state. The caller supplies the starting state and does the
 * padding, and may split a long message over several calls if the blocks keep their order.
 */
#include "sha256.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <immintrin.h>
// This says only that the instructions can be compiled in; whether the processor has them is asked
// at run time.
#define MIME_SHA_X86 1
#endif

namespace mimeburst {
namespace sha256 {

namespace {

// The alignment is required by _mm_load_si128 in ShaNiBlocks, which reads four constants at a
// time.
alignas(16) constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must be 1 to 31, since a shift by 32 is undefined for a 32-bit value.
uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

#ifdef MIME_SHA_X86

// The SHA extensions keep the state as two halves, ABEF and CDGH; each
// sha256rnds2 runs two rounds on the low two words of its message operand.
__attribute__((target("sha,sse4.1"))) void ShaNiBlocks(uint32_t state[8], const unsigned char* data,
                                                       size_t blocks) {
  // Reverses the bytes within each 32-bit word, because the message is big-endian and the
  // processor little-endian.
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
  // Register names list the highest word first, so state[0], loaded lowest, is the last letter of
  // dcba. These shuffles regroup the words into the two halves.
  const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
  for (; blocks > 0; --blocks, data += 64) {
    // The state before the block is kept because it is added back after the rounds.
    const __m128i abefBefore = abef;
    const __m128i cdghBefore = cdgh;
    __m128i w[16];
    for (int g = 0; g < 4; ++g)
      w[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * g)),
                              byteSwap);
    // Each step makes four schedule words from the previous sixteen. For g = 4, the alignr picks
    // words 9 to 12, the w[i - 7] terms of words 16 to 19.
    for (int g = 4; g < 16; ++g)
      w[g] = _mm_sha256msg2_epu32(_mm_add_epi32(_mm_sha256msg1_epu32(w[g - 4], w[g - 3]),
                                                _mm_alignr_epi8(w[g - 1], w[g - 2], 4)),
                                  w[g - 1]);
    for (int g = 0; g < 16; ++g) {
      __m128i k =
          _mm_add_epi32(w[g], _mm_load_si128(reinterpret_cast<const __m128i*>(&kRound[4 * g])));
      // The result is the new ABEF, while the old ABEF serves as the new CDGH. The variables thus
      // swap roles, and the second call swaps them back, so the names fit again after four rounds.
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, k);
      // Moves the upper two words down for the second pair of rounds.
      k = _mm_shuffle_epi32(k, 0x0E);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, k);
    }
    abef = _mm_add_epi32(abef, abefBefore);
    cdgh = _mm_add_epi32(cdgh, cdghBefore);
  }
  // Undoes the regrouping, so the state is stored in plain a to h order, as PortableBlocks expects
  // it.
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  dcba = _mm_blend_epi16(feba, dchg, 0xF0);
  hgfe = _mm_alignr_epi8(dchg, feba, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), dcba);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), hgfe);
}

bool HasShaInstructions() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  // These bits must be taken before the next query overwrites c. The byte shuffle and alignr need
  // SSSE3, the blend SSE4.1.
  const bool ssse3 = (c & bit_SSSE3) != 0, sse41 = (c & bit_SSE4_1) != 0;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  return ssse3 && sse41 && (b & bit_SHA) != 0;
}

#endif

}  // namespace

void PortableBlocks(uint32_t state[8], const unsigned char* p, size_t blocks) {
  for (; blocks > 0; --blocks, p += 64) {
    uint32_t w[64];
    // Words are read big-endian: bytes 61 62 63 80 give 0x61626380. Widening before the shift
    // keeps a high byte out of the sign bit of an int.
    for (int i = 0; i < 16; ++i)
      w[i] = (uint32_t{p[4 * i]} << 24) | (uint32_t{p[4 * i + 1]} << 16) |
             (uint32_t{p[4 * i + 2]} << 8) | uint32_t{p[4 * i + 3]};
    for (int i = 16; i < 64; ++i) {
      const uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
      const uint32_t t1 =
          h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
      const uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // The words move down from h to a, so each old value is read before it is overwritten; e and
      // a take the new sums.
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

bool UsesShaInstructions() {
#ifdef MIME_SHA_X86
  // The processor is asked once, on the first call; initialization of a local static is
  // thread-safe.
  static const bool has = HasShaInstructions();
  return has;
#else
  return false;
#endif
}

void Blocks(uint32_t state[8], const unsigned char* data, size_t blocks) {
#ifdef MIME_SHA_X86
  if (UsesShaInstructions()) return ShaNiBlocks(state, data, blocks);
#endif
  PortableBlocks(state, data, blocks);
}

}  // namespace sha256
}  // namespace mimeburst
