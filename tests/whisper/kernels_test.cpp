// The weight kernels at each precision against plain loops, on sizes that are no multiple of
// the vector width, and the conversions that make their weights.
#include "kernels.h"
#include "convert.h"
#include "vector_math.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <string>

namespace whisper::test {
namespace {

// A random matrix at one precision, and what its weights are as float32.
struct Weights {
  std::vector<float> exact, scale;
  std::vector<std::uint16_t> halves;
  std::vector<std::int8_t> bytes;
  Matrix matrix;

  // int8 with a scale per block of 32 of a row (blocks), or per row.
  Weights(Precision precision, int out, int in, std::mt19937& random, bool blocks = true) {
    std::normal_distribution<float> normal(0.0f, 0.5f);
    const auto n = static_cast<std::size_t>(out) * static_cast<std::size_t>(in);
    exact.resize(n);
    for (auto& w : exact) w = normal(random);
    matrix.precision = precision;
    if (precision == Precision::f32) {
      matrix.f32 = exact;
    } else if (precision == Precision::f16) {
      halves.resize(n);
      convert::floatToHalf(exact.data(), n, halves.data());
      convert::halfToFloat(halves.data(), n, exact.data());
      matrix.f16 = halves;
    } else {
      bytes.resize(n);
      const auto width = static_cast<std::size_t>(in), perRow = blocks ? convert::stepBlocks(width) : 1;
      scale.resize(static_cast<std::size_t>(out) * perRow);
      for (std::size_t o = 0; o < static_cast<std::size_t>(out); ++o) {
        const std::size_t row = o * width;
        if (blocks)
          convert::quantizeBlocks(exact.data() + row, width, bytes.data() + row, scale.data() + o * perRow);
        else
          convert::quantizeRow(exact.data() + row, width, bytes.data() + row, scale[o]);
        for (std::size_t i = 0; i < width; ++i)
          exact[row + i] =
              static_cast<float>(bytes[row + i]) * scale[o * perRow + (blocks ? i / convert::kStepBlock : 0)];
      }
      matrix.int8 = bytes;
      matrix.scale = scale;
      matrix.blocks = blocks;
    }
  }

  // x[rows, in] · Wᵀ in double, and Σ|w·x| per output for the tolerance.
  void plain(const float* x, int rows, int out, int in, std::vector<double>& y, std::vector<double>& magnitude) const {
    y.assign(static_cast<std::size_t>(rows) * static_cast<std::size_t>(out), 0.0);
    magnitude = y;
    for (int r = 0; r < rows; ++r)
      for (int o = 0; o < out; ++o)
        for (int i = 0; i < in; ++i) {
          const double p =
              static_cast<double>(
                  exact[static_cast<std::size_t>(o) * static_cast<std::size_t>(in) + static_cast<std::size_t>(i)]) *
              x[static_cast<std::size_t>(r) * static_cast<std::size_t>(in) + static_cast<std::size_t>(i)];
          y[static_cast<std::size_t>(r) * static_cast<std::size_t>(out) + static_cast<std::size_t>(o)] += p;
          magnitude[static_cast<std::size_t>(r) * static_cast<std::size_t>(out) + static_cast<std::size_t>(o)] +=
              std::abs(p);
        }
  }
};

std::vector<float> randomVector(std::size_t n, std::mt19937& random) {
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = uniform(random);
  return v;
}

const Precision kPrecisions[] = {Precision::f32, Precision::f16, Precision::int8};
// Widths and heights around the vector widths (eight and sixteen floats, 32 and 64 bytes) and the
// kernels' blocks of four and eight rows.
const std::array<std::pair<int, int>, 9> kSizes = {
    {{1, 1}, {7, 9}, {13, 37}, {8, 64}, {17, 8}, {33, 385}, {5, 96}, {9, 100}, {4, 1500}}};

// At int8 each vector goes in 8-bit steps per block of 32 values, a step for each block: what
// the weights meet is this.
std::vector<float> inBlockSteps(const std::vector<float>& x, int in) {
  std::vector<float> stepped(x.size());
  const auto width = static_cast<std::size_t>(in);
  for (std::size_t row = 0; row < x.size(); row += width)
    for (std::size_t first = row; first < row + width; first += 32) {
      const std::size_t last = std::min(first + 32, row + width);
      float largest = 0;
      for (std::size_t i = first; i < last; ++i) largest = std::max(largest, std::abs(x[i]));
      const auto step = static_cast<float>(largest / 127.0);
      for (std::size_t i = first; i < last; ++i)
        stepped[i] = largest > 0 ? static_cast<float>(std::nearbyint(x[i] * (127.0 / largest))) * step : 0.0f;
    }
  return stepped;
}

// Each kernel path this processor runs, the plain loops included; the rest are skipped, saying so.
class EveryPath : public testing::TestWithParam<kernels::Path> {
 protected:
  void SetUp() override {
    if (!kernels::runs(GetParam()))
      GTEST_SKIP() << "this processor lacks what the " << kernels::pathName(GetParam()) << " path needs";
  }
};

INSTANTIATE_TEST_SUITE_P(Kernels, EveryPath, testing::ValuesIn(kernels::kPaths),
                         [](const testing::TestParamInfo<kernels::Path>& info) {
                           std::string name = kernels::pathName(info.param);
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST_P(EveryPath, MatVecRowsMatchAPlainLoopAndDoNotDependOnPairing) {
  const kernels::Path path = GetParam();
  std::mt19937 random(7);
  for (const Precision precision : kPrecisions)
    for (const auto& [out, in] : kSizes) {
      const Weights w(precision, out, in, random);
      const auto bias = randomVector(static_cast<std::size_t>(out), random);
      constexpr int kVectors = 3;
      auto x = randomVector(static_cast<std::size_t>(kVectors * in), random);
      // Blocks far apart in size (a step for the whole vector would leave the small ones at
      // zero), and a block of zeros.
      for (int i = 0; i < std::min(in, 32); ++i) x[static_cast<std::size_t>(2 * in + i)] *= 1000;
      for (int i = 32; i < std::min(in, 64); ++i) x[static_cast<std::size_t>(in + i)] = 0;  // a block of zeros
      std::vector<double> expected, magnitude;
      w.plain(precision == Precision::int8 ? inBlockSteps(x, in).data() : x.data(), kVectors, out, in, expected,
              magnitude);

      std::vector<float> together(static_cast<std::size_t>(kVectors * out)), alone(together.size());
      std::array<const float*, kVectors> from{};
      std::array<float*, kVectors> to{};
      for (int r = 0; r < kVectors; ++r) {
        from[r] = x.data() + r * in;
        to[r] = together.data() + r * out;
      }
      kernels::Tile tile;
      kernels::matVecRows(w.matrix, out, in, bias.data(), from, to, tile, path);
      for (int r = 0; r < kVectors; ++r) {
        float* one = alone.data() + r * out;
        kernels::matVecRows(w.matrix, out, in, bias.data(), {&from[r], 1}, {&one, 1}, tile, path);
      }
      EXPECT_EQ(together, alone) << "precision " << static_cast<int>(precision) << ", " << out << " x " << in;
      for (std::size_t i = 0; i < together.size(); ++i)
        EXPECT_NEAR(together[i], expected[i] + bias[i % static_cast<std::size_t>(out)], 1e-5 * (magnitude[i] + 1))
            << "precision " << static_cast<int>(precision) << ", " << out << " x " << in << ", at " << i;
    }
}

// The 512-bit int8 rows, which the AVX-512 path takes only where the processor lacks AVX-VNNI:
// called on their own wherever they can run.
TEST(Kernels, WideIntegerRowsMatchAPlainLoop) {
  if (!kernels::avx512::available()) GTEST_SKIP() << "this processor lacks AVX-512 with VNNI";
  std::mt19937 random(17);
  // The audio's keys and values of one head, too.
  auto sizes = std::vector(kSizes.begin(), kSizes.end());
  sizes.insert(sizes.end(), {{1500, 64}, {64, 1500}});
  for (const auto& [out, in] : sizes) {
    const Weights w(Precision::int8, out, in, random);
    constexpr int kVectors = 3;
    const auto x = randomVector(static_cast<std::size_t>(kVectors * in), random);
    std::vector<double> expected, magnitude;
    w.plain(inBlockSteps(x, in).data(), kVectors, out, in, expected, magnitude);
    const auto width = static_cast<std::size_t>(in), blocks = convert::stepBlocks(width);
    std::vector<std::int8_t> q(kVectors * width);
    std::vector<float> steps(kVectors * blocks), y(static_cast<std::size_t>(kVectors * out));
    std::array<float*, kVectors> to{};
    for (std::size_t r = 0; r < kVectors; ++r) {
      convert::quantizeBlocks(x.data() + r * width, width, q.data() + r * width, steps.data() + r * blocks);
      to[r] = y.data() + r * static_cast<std::size_t>(out);
    }
    kernels::avx512::matVecRows(w.bytes.data(), w.scale.data(), out, in, q.data(), steps.data(), to.data(), kVectors);
    for (std::size_t i = 0; i < y.size(); ++i)
      ASSERT_NEAR(y[i], expected[i], 1e-5 * (magnitude[i] + 1)) << out << " x " << in << ", at " << i;
  }
}

TEST(Kernels, TiledProductsMatchAPlainLoop) {
  std::mt19937 random(11);
  // 1800 rows of 37 need two tiles; the rest one, cut short, and no larger than their matrix
  // (every encoder and decoder keeps its tile). At int8 both kinds of scale, and
  // with many rows the blocked weights too (widened, as oneDNN's product takes a scale per row only).
  const std::array<std::pair<int, int>, 3> sizes = {{{13, 37}, {1800, 37}, {40, 385}}};
  for (const Precision precision : kPrecisions)
    for (const auto& [out, in] : sizes)
      for (const int rows : {5, 70}) {
        if (rows > 5 && precision != Precision::int8) continue;
        const Weights w(precision, out, in, random, rows > 5 || in != 37);
        const int kRows = rows;
        const auto x = randomVector(static_cast<std::size_t>(kRows * in), random);
        std::vector<double> expected, magnitude;
        w.plain(x.data(), kRows, out, in, expected, magnitude);
        std::vector<float> y(static_cast<std::size_t>(kRows * out), 1.0f);
        kernels::Tile tile;
        kernels::product(w.matrix, out, in, x.data(), kRows, y.data(), true, tile);
        for (std::size_t i = 0; i < y.size(); ++i)
          ASSERT_NEAR(y[i], expected[i] + 1.0, 1e-5 * (magnitude[i] + 1))
              << "precision " << static_cast<int>(precision) << ", " << out << " x " << in << ", at " << i;
        EXPECT_LE(tile.floats.size(), static_cast<std::size_t>(out) * static_cast<std::size_t>(in))
            << "precision " << static_cast<int>(precision) << ", " << out << " x " << in;
      }
}

// Many rows of x at int8 go through the integer product, x quantized per row in 63 steps each
// side and what those miss (at most half a step) in 63 steps again: each sum is off by at most
// half a step of the remainder, a 126th of one of x, times the row's Σ|w|.
TEST(Kernels, IntegerProductsMatchAPlainLoop) {
  std::mt19937 random(13);
  const std::array<std::pair<int, int>, 3> sizes = {{{13, 37}, {600, 385}, {40, 8}}};
  for (const auto& [out, in] : sizes) {
    const Weights w(Precision::int8, out, in, random, false);
    constexpr int kRows = 70;
    auto x = randomVector(static_cast<std::size_t>(kRows * in), random);
    x[5] = 0;  // a row of zeros
    for (int i = 0; i < in; ++i) x[static_cast<std::size_t>(in + i)] = 0;
    std::vector<double> expected, magnitude;
    w.plain(x.data(), kRows, out, in, expected, magnitude);
    std::vector<float> y(static_cast<std::size_t>(kRows * out), 0.5f);
    kernels::Tile tile;
    kernels::product(w.matrix, out, in, x.data(), kRows, y.data(), true, tile);
    for (int r = 0; r < kRows; ++r) {
      float largest = 0;
      for (int i = 0; i < in; ++i) largest = std::max(largest, std::abs(x[static_cast<std::size_t>(r * in + i)]));
      for (int o = 0; o < out; ++o) {
        double weights = 0;
        for (int i = 0; i < in; ++i) weights += std::abs(w.exact[static_cast<std::size_t>(o * in + i)]);
        const std::size_t at = static_cast<std::size_t>(r * out + o);
        ASSERT_NEAR(y[at], expected[at] + 0.5,
                    largest / 63.0 / 126.0 * 0.5 * weights * 1.001 + 1e-5 * (magnitude[at] + 1))
            << out << " x " << in << ", row " << r << ", column " << o;
      }
    }
  }
}

TEST(Quantizer, OddRowsGiveFiniteScalesAndTheNearestSteps) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const float denormal = std::numeric_limits<float>::denorm_min();
  const std::vector<std::vector<float>> rows = {
      {0, 0, 0, 0, 0},
      {0, -0.0f, 1e-3f, 0},
      {3e38f, -3e38f, 1.0f, 1e30f},
      {denormal, -denormal, 2 * denormal, 0},
      {1e-38f, 5e-39f, -1e-38f},
      {std::nanf(""), 1.0f, -0.5f, kInf, -kInf},
      {0.25f, -1.0f, 0.5f, 0.126f, -0.999f, 0.1f, 0.3f, 0.7f, -0.2f},
  };
  // Each row alone, and tiled to lengths past one and two blocks of eight, where the vector path
  // takes the blocks and the plain loop the rest; a tiled row's steps are its own, tiled.
  std::vector<std::vector<float>> cases = rows;
  for (const auto& row : rows)
    for (const std::size_t length : {8u, 17u, 35u}) {
      std::vector<float> tiled;
      while (tiled.size() < length) tiled.insert(tiled.end(), row.begin(), row.end());
      tiled.resize(length);
      cases.push_back(tiled);
    }
  for (const auto& row : cases) {
    std::vector<std::int8_t> q(row.size(), 99);
    float scale = -1;
    convert::quantizeRow(row.data(), row.size(), q.data(), scale);
    ASSERT_TRUE(std::isfinite(scale));
    ASSERT_GE(scale, 0.0f);
    float largest = 0;
    for (const float v : row)
      if (std::isfinite(v)) largest = std::max(largest, std::abs(v));
    for (std::size_t i = 0; i < row.size(); ++i) {
      ASSERT_GE(q[i], -127);
      const float back = static_cast<float>(q[i]) * scale;
      ASSERT_TRUE(std::isfinite(back));
      if (std::isnan(row[i])) {
        EXPECT_EQ(q[i], 0);
      } else if (std::isinf(row[i])) {
        EXPECT_EQ(q[i], row[i] > 0 ? 127 : -127);
      } else {
        // Within half a step (in double: the step of a denormal row is below float's).
        EXPECT_LE(std::abs(static_cast<double>(q[i]) * largest / 127.0 - row[i]), largest / 127.0 * 0.5 * 1.0001)
            << "value " << row[i];
      }
    }
    for (std::size_t i = 0; i < row.size(); ++i) {
      const float v = row[i];
      if (std::isfinite(v) && largest > 0) {
        EXPECT_EQ(q[i], static_cast<std::int8_t>(std::nearbyint(static_cast<double>(v) * (127.0 / largest))))
            << "value " << v << " of " << row.size();
      }
    }
    // The largest value takes the whole range; a row of zeros has nothing to scale.
    int widest = 0;
    for (const auto v : q) widest = std::max(widest, std::abs(static_cast<int>(v)));
    EXPECT_EQ(widest, largest > 0 ? 127 : 0);
    if (largest == 0) {
      EXPECT_EQ(scale, 0.0f);
    }
  }
}

TEST(Convert, HalvesAndBfloat16RoundTrip) {
  const std::vector<float> values = {0.0f,           -0.0f,          1.0f, -2.5f, 65504.0f,
                                     6.1035156e-05f, 5.9604645e-08f, 0.1f, 1e6f,  -1e6f};
  std::vector<std::uint16_t> halves(values.size());
  std::vector<float> back(values.size());
  convert::floatToHalf(values.data(), values.size(), halves.data());
  convert::halfToFloat(halves.data(), halves.size(), back.data());
  for (std::size_t i = 0; i < 8; ++i) EXPECT_NEAR(back[i], values[i], std::abs(values[i]) / 1024) << values[i];
  EXPECT_EQ(halves[1], 0x8000);
  EXPECT_EQ(halves[2], 0x3c00);
  EXPECT_TRUE(std::isinf(back[8]) && back[8] > 0);
  EXPECT_TRUE(std::isinf(back[9]) && back[9] < 0);
  // Enough values for the vector path and its tail at once.
  std::vector<float> many(19), wide(19);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<float>(i) * 0.375f - 3.0f;
  std::vector<std::uint16_t> narrow(19);
  convert::floatToHalf(many.data(), many.size(), narrow.data());
  convert::halfToFloat(narrow.data(), narrow.size(), wide.data());
  EXPECT_EQ(many, wide);

  const std::vector<std::uint16_t> bfloat = {0x3f80, 0xc020, 0x0000, 0x7f80};
  std::vector<float> out(bfloat.size());
  convert::bfloat16ToFloat(bfloat.data(), bfloat.size(), out.data());
  EXPECT_EQ(out, (std::vector<float>{1.0f, -2.5f, 0.0f, std::numeric_limits<float>::infinity()}));
}

// A weight is refused where float16 can't hold it: exactly where the conversion to float16 gives
// ±inf or NaN. One bad value is found at every position of a row (the vector path and its tail).
TEST(Convert, WeightsBeyondFloat16AreFoundWhereverTheyAre) {
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> edge = {65504.0f, 65519.99f, 65520.0f, 65536.0f,
                             1e30f,    3.4e38f,   inf,      std::numeric_limits<float>::quiet_NaN(),
                             6e-8f,    0.0f};
  for (float v = 65500.0f; v < 65540.0f; v += 0.25f) edge.push_back(v);
  for (const float magnitude : edge) {
    for (const float v : {magnitude, -magnitude}) {
      std::uint16_t half = 0;
      float back = 0;
      convert::floatToHalf(&v, 1, &half);
      convert::halfToFloat(&half, 1, &back);
      EXPECT_EQ(convert::fitsHalf(&v, 1), std::isfinite(back)) << v;
    }
  }
  for (const float bad : {inf, -inf, std::numeric_limits<float>::quiet_NaN(), 65520.0f, -1e30f, 3.4e38f}) {
    for (std::size_t at = 0; at < 41; ++at) {
      std::vector<float> row(41, -65504.0f);
      row[at] = bad;
      EXPECT_FALSE(convert::fitsHalf(row.data(), row.size())) << bad << " at " << at;
      EXPECT_TRUE(convert::fitsHalf(row.data(), at)) << bad << " after " << at;
    }
  }
  for (const std::uint16_t bad : {0x7c00, 0xfc00, 0x7e00, 0x7c01, 0xffff}) {
    for (std::size_t at = 0; at < 41; ++at) {
      std::vector<std::uint16_t> row(41, 0x7bff);  // 65504
      row[at] = bad;
      EXPECT_FALSE(convert::finiteHalves(row.data(), row.size())) << bad << " at " << at;
      EXPECT_TRUE(convert::finiteHalves(row.data(), at)) << bad << " after " << at;
    }
  }
}

// GELU's erf is a pair of polynomials on the vector path: within two ulp of the exact GELU
// across and around both pieces (|x| / √2 of 0.9277 is where they meet), beside the rounding of
// 1 + erf that any float GELU has; on an odd count, so the plain tail runs too.
TEST_P(EveryPath, GeluMatchesTheExactErf) {
  std::vector<float> x;
  for (float v = -12.0f; v <= 12.0f; v += 0.00137f) x.push_back(v);
  for (const float v : {0.0f, -0.0f, 1.3119887f, -1.3119887f, 1e-30f, -1e-30f, 60.0f, -60.0f}) x.push_back(v);
  if (x.size() % 16 == 0) x.push_back(0.5f);
  std::vector<float> y = x;
  kernels::gelu(y.data(), y.size(), GetParam());
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double v = x[i], exact = 0.5 * v * (1.0 + std::erf(v * 0.70710678118654752));
    const double ulp = std::nextafter(static_cast<float>(std::abs(exact)), std::numeric_limits<float>::infinity()) -
                       static_cast<float>(std::abs(exact));
    const double cancelled = std::abs(v) * 0x1p-24;
    ASSERT_LE(std::abs(y[i] - exact), 2 * ulp + cancelled) << "x = " << x[i];
  }
}

// The softmax's exp is a polynomial on the vector path: each weight within a few ulp of the
// exact one over rows of every length up to two vectors past a block (so the float sums and the
// plain tail run too), scores spread over 100 and -inf entries exactly 0; the unscaled form times
// its factor is the softmax.
TEST_P(EveryPath, SoftmaxMatchesTheExactOneAndMasksGiveZeros) {
  const kernels::Path path = GetParam();
  std::mt19937 random(7);
  std::uniform_real_distribution<float> score(-100.0f, 5.0f);
  constexpr float kMasked = -std::numeric_limits<float>::infinity();
  for (int count = 1; count <= 80; ++count) {
    std::vector<float> x(static_cast<std::size_t>(count));
    for (auto& v : x) v = score(random);
    for (int i = 2; i < count; i += 5) x[static_cast<std::size_t>(i)] = kMasked;
    double top = -1e300, sum = 0;
    for (const float v : x) top = std::max(top, double(v));
    for (const float v : x) sum += std::exp(double(v) - top);
    std::vector<float> y = x, unscaled = x;
    kernels::softmax(y.data(), count, path);
    const float inv = kernels::softmaxUnscaled(unscaled.data(), count, path);
    EXPECT_NEAR(kernels::logSumExp(x.data(), count, path), top + std::log(sum), 1e-6 * std::abs(top) + 1e-6) << count;
    for (int i = 0; i < count; ++i) {
      const auto at = static_cast<std::size_t>(i);
      if (x[at] == kMasked) {
        EXPECT_EQ(y[at], 0.0f) << count << " at " << i;
        continue;
      }
      const double exact = std::exp(double(x[at]) - top) / sum;
      if (exact < 1e-30) continue;
      // Beside the exp's and the scaling's rounding, that of x - top in float, which exp magnifies.
      const double shifted = std::abs(double(x[at]) - top) * 0x1p-24;
      ASSERT_NEAR(y[at], exact, (4 * 0x1p-24 + shifted) * exact) << count << " at " << i;
      ASSERT_EQ(unscaled[at] * inv, y[at]) << count << " at " << i;
    }
  }
}

}  // namespace
}  // namespace whisper::test
