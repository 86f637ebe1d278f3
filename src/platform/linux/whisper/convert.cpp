#include "convert.h"

#include "vector_math.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace whisper::convert {

namespace {

bool halfInstructions() {
    static const bool available = kernels::avx2::halfAvailable();
    return available;
}

}  // namespace

void halfToFloat(const std::uint16_t* from, std::size_t count, float* to) {
    if (halfInstructions()) return kernels::avx2::halfToFloat(from, count, to);
    for (std::size_t i = 0; i < count; ++i) to[i] = static_cast<float>(std::bit_cast<_Float16>(from[i]));
}

void floatToHalf(const float* from, std::size_t count, std::uint16_t* to) {
    if (halfInstructions()) return kernels::avx2::floatToHalf(from, count, to);
    for (std::size_t i = 0; i < count; ++i) to[i] = std::bit_cast<std::uint16_t>(static_cast<_Float16>(from[i]));
}

void bfloat16ToFloat(const std::uint16_t* from, std::size_t count, float* to) {
    for (std::size_t i = 0; i < count; ++i) to[i] = std::bit_cast<float>(static_cast<std::uint32_t>(from[i]) << 16);
}

void quantizeRow(const float* row, std::size_t count, std::int8_t* q, float& scale) {
    float largest = 0;
    for (std::size_t i = 0; i < count; ++i)
        if (std::isfinite(row[i])) largest = std::max(largest, std::fabs(row[i]));
    // In double: a row of denormals would lose its step to rounding in float, and the largest
    // float over 127 is still a float.
    const double step = static_cast<double>(largest) / 127.0;
    const double perStep = step > 0 ? 127.0 / static_cast<double>(largest) : 0.0;
    scale = static_cast<float>(step);
    for (std::size_t i = 0; i < count; ++i) {
        const float v = row[i];
        double steps = 0;
        if (std::isinf(v))
            steps = v > 0 ? 127 : -127;
        else if (!std::isnan(v))
            steps = std::nearbyint(static_cast<double>(v) * perStep);
        q[i] = static_cast<std::int8_t>(std::clamp(steps, -127.0, 127.0));
    }
}

}  // namespace whisper::convert
