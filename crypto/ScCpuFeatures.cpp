#include "crypto/ScCpuFeatures.h"

#include <cpuid.h>

#include <cstdlib>
#include <cstring>

namespace halvik {

namespace {

TCpuFeatures DetectFeatures() {
    TCpuFeatures f;
    const char* portable = std::getenv("HALVIK_CRYPTO_PORTABLE");
    if (portable != nullptr && std::strcmp(portable, "1") == 0) {
        return f;
    }
    __builtin_cpu_init();
    f.HasAesNi = __builtin_cpu_supports("aes");
    f.HasPclmul = __builtin_cpu_supports("pclmul");
    f.HasSsse3 = __builtin_cpu_supports("ssse3");
    f.HasSse41 = __builtin_cpu_supports("sse4.1");
    f.HasAvx2 = __builtin_cpu_supports("avx2");
    // g++ 12 has no "sha" name for __builtin_cpu_supports: read CPUID leaf 7, EBX bit 29.
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) {
        f.HasShaNi = (ebx & (1u << 29)) != 0 && f.HasSse41 && f.HasSsse3;
    }
    return f;
}

}  // namespace

const TCpuFeatures& DetectedCpuFeatures() noexcept {
    static const TCpuFeatures detected = DetectFeatures();
    return detected;
}

namespace {

TCpuFeatures& ActiveFeatures() noexcept {
    static TCpuFeatures active = DetectedCpuFeatures();
    return active;
}

}  // namespace

const TCpuFeatures& CpuFeatures() noexcept {
    return ActiveFeatures();
}

void OverrideCpuFeatures(const TCpuFeatures& features) noexcept {
    ActiveFeatures() = features;
}

}  // namespace halvik
