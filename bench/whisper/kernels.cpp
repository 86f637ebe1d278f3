// How fast each kernel path runs the decoder's hot loops on one core, side by side: the row
// products of base's and small's shapes (the output projection and a feed-forward matrix) at
// f32, f16 and int8 for one and two vectors, the softmax over the audio's positions and GELU.
//   whisper_kernels [repeats]
//   whisper_kernels --path     the path the engine takes on this processor, alone
// Prints per path the microseconds per call and, for the products, the weights' bytes read per
// second; the paths this processor lacks are named as skipped.
#include "platform/linux/whisper/kernels.h"
#include "platform/linux/whisper/convert.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace whisper;

// Microseconds per call, the best of a few rounds.
double timed(int repeats, const std::function<void()>& call) {
  double best = 1e300;
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < repeats; ++i) call();
    best = std::min(
        best, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / repeats);
  }
  return best;
}

struct Sample {
  std::vector<float> floats, scales;
  std::vector<std::uint16_t> halves;
  std::vector<std::int8_t> bytes;
  Matrix matrix;
  std::size_t bytesRead = 0;
};

Sample make(Precision precision, int out, int in, std::mt19937& random) {
  Sample w;
  const auto n = static_cast<std::size_t>(out) * static_cast<std::size_t>(in);
  std::normal_distribution<float> normal(0.0f, 0.05f);
  w.floats.resize(n);
  for (auto& v : w.floats) v = normal(random);
  w.matrix.precision = precision;
  if (precision == Precision::f32) {
    w.matrix.f32 = w.floats;
    w.bytesRead = 4 * n;
  } else if (precision == Precision::f16) {
    w.halves.resize(n);
    convert::floatToHalf(w.floats.data(), n, w.halves.data());
    w.matrix.f16 = w.halves;
    w.bytesRead = 2 * n;
  } else {
    const auto width = static_cast<std::size_t>(in), blocks = convert::stepBlocks(width);
    w.bytes.resize(n);
    w.scales.resize(static_cast<std::size_t>(out) * blocks);
    for (std::size_t o = 0; o < static_cast<std::size_t>(out); ++o)
      convert::quantizeBlocks(w.floats.data() + o * width, width, w.bytes.data() + o * width,
                              w.scales.data() + o * blocks);
    w.matrix.int8 = w.bytes;
    w.matrix.scale = w.scales;
    w.matrix.blocks = true;
    w.bytesRead = n + 4 * w.scales.size();
  }
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--path") {
    std::printf("%s\n", kernels::pathName(kernels::bestPath()));
    return 0;
  }
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  std::mt19937 random(1);
  std::printf("kernels on this processor: %s (the best path it runs)\n\n", kernels::pathName(kernels::bestPath()));
  struct Shape {
    const char* name;
    int out, in;
  };
  const Shape shapes[] = {{"base output projection", 51865, 512},
                          {"base fc1", 2048, 512},
                          {"small output projection", 51865, 768},
                          {"small fc2", 768, 3072}};
  std::printf("| product | weights | vectors |");
  for (const kernels::Path path : kernels::kPaths) std::printf(" %s µs (GB/s) |", kernels::pathName(path));
  std::printf("\n|---|---|---|");
  for (std::size_t i = 0; i < std::size(kernels::kPaths); ++i) std::printf("---|");
  std::printf("\n");
  for (const Shape& shape : shapes)
    for (const Precision precision : {Precision::f32, Precision::f16, Precision::int8}) {
      const Sample w = make(precision, shape.out, shape.in, random);
      for (const int vectors : {1, 2}) {
        std::vector<std::vector<float>> x(2, std::vector<float>(static_cast<std::size_t>(shape.in)));
        std::vector<std::vector<float>> y(2, std::vector<float>(static_cast<std::size_t>(shape.out)));
        std::normal_distribution<float> normal(0.0f, 1.0f);
        for (auto& v : x)
          for (auto& e : v) e = normal(random);
        const float* in[2] = {x[0].data(), x[1].data()};
        float* out[2] = {y[0].data(), y[1].data()};
        kernels::Tile tile;
        std::printf("| %s | %s | %d |", shape.name,
                    precision == Precision::f32   ? "f32"
                    : precision == Precision::f16 ? "f16"
                                                  : "int8",
                    vectors);
        for (const kernels::Path path : kernels::kPaths) {
          if (!kernels::runs(path)) {
            std::printf(" skipped |");
            continue;
          }
          // The plain loops are slow: fewer calls.
          const int calls = path == kernels::Path::plain ? 1 : repeats;
          const double us = timed(calls, [&] {
            kernels::matVecRows(w.matrix, shape.out, shape.in, nullptr, std::span(in, vectors), std::span(out, vectors),
                                tile, path);
          });
          std::printf(" %.0f (%.1f) |", us, static_cast<double>(w.bytesRead) / us / 1e3);
        }
        std::printf("\n");
      }
    }
  std::vector<float> scores(1500), values(2048 * 4);
  std::normal_distribution<float> normal(0.0f, 3.0f);
  std::printf("\n| loop | size |");
  for (const kernels::Path path : kernels::kPaths) std::printf(" %s µs |", kernels::pathName(path));
  std::printf("\n|---|---|");
  for (std::size_t i = 0; i < std::size(kernels::kPaths); ++i) std::printf("---|");
  std::printf("\n");
  const auto row = [&](const char* name, std::size_t size, const std::function<void(kernels::Path)>& call) {
    std::printf("| %s | %zu |", name, size);
    for (const kernels::Path path : kernels::kPaths) {
      if (!kernels::runs(path)) {
        std::printf(" skipped |");
        continue;
      }
      std::printf(" %.2f |", timed(repeats * 50, [&] { call(path); }));
    }
    std::printf("\n");
  };
  // In place, over and over: a softmax's output is a valid input, and GELU's too.
  for (auto& v : scores) v = normal(random);
  for (auto& v : values) v = normal(random);
  row("softmax", scores.size(),
      [&](kernels::Path path) { kernels::softmax(scores.data(), static_cast<int>(scores.size()), path); });
  row("gelu", values.size(), [&](kernels::Path path) { kernels::gelu(values.data(), values.size(), path); });
  return 0;
}
