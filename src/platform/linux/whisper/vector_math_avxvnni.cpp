// Built with -mavx2 -mfma -mavxvnni; called only where avxVnni::available() said so.
#include "byte_rows.h"
#include "vector_math.h"

#include <cpuid.h>

namespace whisper::kernels::avxVnni {

namespace {

// Four u8 × s8 products straight into each 32-bit sum.
struct FourProducts {
  static __m256i sums(__m256i magnitude, __m256i weights) {
    return _mm256_dpbusd_avx_epi32(_mm256_setzero_si256(), magnitude, weights);
  }
};

}  // namespace

// AVX-VNNI by cpuid (leaf 7, subleaf 1): clang 14's __builtin_cpu_supports does not know it.
bool available() {
  static const bool supported = [] {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
           __get_cpuid_count(7, 1, &eax, &ebx, &ecx, &edx) != 0 && (eax & bit_AVXVNNI) != 0;
  }();
  return supported;
}

void matVecRows(const std::int8_t* w, const float* scales, int out, int in, const std::int8_t* q, const float* steps,
                float* const* y, int count) {
  bytes::pairedByteRows<FourProducts>(w, scales, out, in, q, steps, y, count);
}

}  // namespace whisper::kernels::avxVnni
