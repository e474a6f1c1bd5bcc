#pragma once

namespace halvik {

// Instruction-set extensions the crypto kernels can use, detected once at first use.
// Each accelerated kernel is compiled for its extension with a target attribute and is
// only called when the flag says the CPU has it; otherwise the portable code runs.
struct TCpuFeatures {
    bool HasAesNi = false;   // AES round instructions
    bool HasPclmul = false;  // carry-less multiply (GHASH)
    bool HasSsse3 = false;   // byte shuffles
    bool HasSse41 = false;
    bool HasAvx2 = false;
    bool HasShaNi = false;  // SHA-1 and SHA-256 round instructions
};

// The features of this CPU. The environment variable HALVIK_CRYPTO_PORTABLE=1 turns
// every extension off, so tests and benchmarks can run the portable kernels too.
const TCpuFeatures& CpuFeatures() noexcept;

// Replaces the detected features, so that tests and benchmarks can run the portable
// kernels beside the accelerated ones (features the CPU lacks must stay off). Objects
// pick their kernels when keyed (ciphers) or per call (hashes). Not synchronised: call
// it only while no crypto runs on other threads.
void OverrideCpuFeatures(const TCpuFeatures& features) noexcept;

// The features the CPU really has (unaffected by OverrideCpuFeatures).
const TCpuFeatures& DetectedCpuFeatures() noexcept;

}  // namespace halvik
