#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace whisper {

struct TensorView {
  std::string dtype;
  std::vector<std::int64_t> shape;
  std::span<const std::byte> data;
};

// The index of a safetensors file: every offset and shape is checked against the bytes it
// points into, so a lying header raises ModelError instead of reading past the mapping.
class SafeTensors {
 public:
  explicit SafeTensors(std::span<const std::byte> file);

  // A float32, float16 or bfloat16 tensor of exactly this shape, aligned for its type, or
  // ModelError saying what is wrong.
  const TensorView& weights(const std::string& name, const std::vector<std::int64_t>& shape) const;
  bool contains(const std::string& name) const { return tensors_.count(name) != 0; }

 private:
  std::map<std::string, TensorView> tensors_;
};

}  // namespace whisper
