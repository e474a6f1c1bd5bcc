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
    bool HasAvx512 = false;  // AVX-512 foundation (with the operating system's support)
    bool HasBmi2 = false;    // rorx and the other flag-free bit instructions
    bool HasAvx512Ifma = false;  // 52-bit multiply-add (with AVX-512 VL)
    bool HasAdx = false;         // adcx/adox: two independent carry chains
};

// The features in use: those of this CPU unless a test switched some off. Nothing in
// the environment changes them, so the shipped library always runs the best kernels.
TCpuFeatures CpuFeatures() noexcept;

// Test and benchmark switch: replaces the features in use, so that the portable kernels
// run beside the accelerated ones. Features the CPU lacks stay off whatever is asked.
// Objects pick their kernels when keyed (ciphers) or per call (hashes). Safe to call
// while other threads run crypto: they see the old set or the new one.
void OverrideCpuFeatures(const TCpuFeatures& features) noexcept;

// The features the CPU really has (unaffected by OverrideCpuFeatures).
const TCpuFeatures& DetectedCpuFeatures() noexcept;

}  // namespace halvik
