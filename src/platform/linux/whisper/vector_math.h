#pragma once

#include <cstddef>

// The transcendental loops of the kernels, eight floats at a time with SLEEF's 1-ulp exp and
// erf on processors that have AVX2 and FMA. Each takes what kernels.h's function of the same
// name takes, after the scalar checks.
namespace whisper::kernels::avx2 {

bool available();
void gelu(float* x, std::size_t count);
// Softmax of one row in place, as kernels::softmax computes it.
void softmax(float* x, int count);
// exp(x[i] − top) in place; returns their sum.
double expShifted(float* x, int count, float top);
// Σ exp(x[i] − top), x unchanged.
double sumExpShifted(const float* x, int count, float top);
// y[r][o] = Σ_i w[o][i] · x[r][i] for each of `rows` vectors; each sum is formed in the same
// order whichever vectors share the call.
void matVecRows(const float* w, int out, int in, const float* const* x, float* const* y, int rows);

}  // namespace whisper::kernels::avx2
