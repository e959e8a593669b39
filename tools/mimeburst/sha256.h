// The SHA-256 compression function (FIPS 180-4) over whole 64-byte blocks:
// the processor's SHA instructions where it has them (x86-64 SHA extensions,
// about 2 GB/s), plain C++ elsewhere. Digest's Sha256 adds the padding.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mimeburst {
namespace sha256 {

// The initial state, H(0).
constexpr uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Runs `blocks` blocks of 64 bytes at `data` into `state`.
void Blocks(uint32_t state[8], const unsigned char* data, size_t blocks);
// The same in plain C++ whatever the processor has (for the tests).
void PortableBlocks(uint32_t state[8], const unsigned char* data, size_t blocks);
// True when Blocks uses the processor's SHA instructions.
bool UsesShaInstructions();

}  // namespace sha256
}  // namespace mimeburst
