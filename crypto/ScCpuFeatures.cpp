#include "crypto/ScCpuFeatures.h"

#include <cpuid.h>

#include <atomic>
#include <cstdint>

namespace halvik {

namespace {

TCpuFeatures DetectFeatures() {
    TCpuFeatures f;
    __builtin_cpu_init();
    f.HasAesNi = __builtin_cpu_supports("aes");
    f.HasPclmul = __builtin_cpu_supports("pclmul");
    f.HasSsse3 = __builtin_cpu_supports("ssse3");
    f.HasSse41 = __builtin_cpu_supports("sse4.1");
    f.HasAvx2 = __builtin_cpu_supports("avx2");
    f.HasAvx512 = __builtin_cpu_supports("avx512f") && f.HasAvx2;
    f.HasBmi2 = __builtin_cpu_supports("bmi2");
    f.HasAvx512Ifma = f.HasAvx512 && __builtin_cpu_supports("avx512ifma") && __builtin_cpu_supports("avx512vl");
    // g++ 12 has no "sha" name for __builtin_cpu_supports: read CPUID leaf 7, EBX bit 29.
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) {
        f.HasShaNi = (ebx & (1u << 29)) != 0 && f.HasSse41 && f.HasSsse3;
        f.HasAdx = (ebx & (1u << 19)) != 0;
    }
    return f;
}

uint32_t Pack(const TCpuFeatures& f) noexcept {
    return uint32_t{f.HasAesNi} | uint32_t{f.HasPclmul} << 1 | uint32_t{f.HasSsse3} << 2 |
           uint32_t{f.HasSse41} << 3 | uint32_t{f.HasAvx2} << 4 | uint32_t{f.HasShaNi} << 5 |
           uint32_t{f.HasAvx512} << 6 | uint32_t{f.HasBmi2} << 7 | uint32_t{f.HasAvx512Ifma} << 8 |
           uint32_t{f.HasAdx} << 9;
}

TCpuFeatures Unpack(uint32_t bits) noexcept {
    TCpuFeatures f;
    f.HasAesNi = bits & 1;
    f.HasPclmul = bits & 2;
    f.HasSsse3 = bits & 4;
    f.HasSse41 = bits & 8;
    f.HasAvx2 = bits & 16;
    f.HasShaNi = bits & 32;
    f.HasAvx512 = bits & 64;
    f.HasBmi2 = bits & 128;
    f.HasAvx512Ifma = bits & 256;
    f.HasAdx = bits & 512;
    return f;
}

// The features in use, as one word: a reader on another thread sees the old set or the
// new one, never a mixture, and never a feature the CPU lacks.
std::atomic<uint32_t>& ActiveFeatures() noexcept {
    static std::atomic<uint32_t> active{Pack(DetectedCpuFeatures())};
    return active;
}

}  // namespace

const TCpuFeatures& DetectedCpuFeatures() noexcept {
    static const TCpuFeatures detected = DetectFeatures();
    return detected;
}

TCpuFeatures CpuFeatures() noexcept {
    return Unpack(ActiveFeatures().load(std::memory_order_relaxed));
}

void OverrideCpuFeatures(const TCpuFeatures& features) noexcept {
    ActiveFeatures().store(Pack(features) & Pack(DetectedCpuFeatures()), std::memory_order_relaxed);
}

}  // namespace halvik
