// Built with -mavx2 -mfma; called only where avx2::available() said so.
#include "vector_math.h"

#include <immintrin.h>
#include <sleef.h>

#include <cmath>

namespace whisper::kernels::avx2 {

namespace {

// Adds eight floats to four double lanes; the sums of long rows keep their precision.
inline __m256d accumulate(__m256d sum, __m256 v) {
    sum = _mm256_add_pd(sum, _mm256_cvtps_pd(_mm256_castps256_ps128(v)));
    return _mm256_add_pd(sum, _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)));
}

inline double total(__m256d sum) {
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, sum);
    return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
}

}  // namespace

bool available() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }

void gelu(float* x, std::size_t count) {
    const __m256 half = _mm256_set1_ps(0.5f), one = _mm256_set1_ps(1.0f), invSqrt2 = _mm256_set1_ps(0.70710678118654752f);
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        const __m256 e = Sleef_erff8_u10avx2(_mm256_mul_ps(v, invSqrt2));
        _mm256_storeu_ps(x + i, _mm256_mul_ps(_mm256_mul_ps(half, v), _mm256_add_ps(one, e)));
    }
    for (; i < count; ++i) x[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * 0.70710678118654752f));
}

double expShifted(float* x, int count, float top) {
    const __m256 shift = _mm256_set1_ps(top);
    __m256d sum = _mm256_setzero_pd();
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 e = Sleef_expf8_u10avx2(_mm256_sub_ps(_mm256_loadu_ps(x + i), shift));
        _mm256_storeu_ps(x + i, e);
        sum = accumulate(sum, e);
    }
    double rest = 0;
    for (; i < count; ++i) rest += (x[i] = std::exp(x[i] - top));
    return total(sum) + rest;
}

double sumExpShifted(const float* x, int count, float top) {
    const __m256 shift = _mm256_set1_ps(top);
    __m256d sum = _mm256_setzero_pd();
    int i = 0;
    for (; i + 8 <= count; i += 8)
        sum = accumulate(sum, Sleef_expf8_u10avx2(_mm256_sub_ps(_mm256_loadu_ps(x + i), shift)));
    double rest = 0;
    for (; i < count; ++i) rest += std::exp(x[i] - top);
    return total(sum) + rest;
}

}  // namespace whisper::kernels::avx2
