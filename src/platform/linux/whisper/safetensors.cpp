/*
 * Parses the JSON header at the front of a safetensors file into an index of tensors by name, then
 * hands out single tensors on request. The constructor does the structural checks once, so a
 * lookup only has to test what its caller asks for: type, shape and alignment. Tensor bytes are
 * not copied; each view points into the span given to the constructor, so that memory must outlive
 * the index and its views. Failed checks throw ModelError.
 */
#include "safetensors.h"

#include "error.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

namespace whisper {

namespace {

// Bytes per element, or 0 for a type it does not know, which the constructor rejects before it
// divides by the size.
std::size_t dtypeSize(const std::string& dtype) {
  if (dtype == "F64" || dtype == "I64" || dtype == "U64") return 8;
  if (dtype == "F32" || dtype == "I32" || dtype == "U32") return 4;
  if (dtype == "F16" || dtype == "BF16" || dtype == "I16" || dtype == "U16") return 2;
  if (dtype == "I8" || dtype == "U8" || dtype == "BOOL" || dtype == "F8_E4M3" || dtype == "F8_E5M2") return 1;
  return 0;
}

std::string shapeText(const std::vector<std::int64_t>& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

}  // namespace

SafeTensors::SafeTensors(std::span<const std::byte> file) {
  const std::string bad = "model.safetensors is damaged: ";
  if (file.size() < 8) throw ModelError(bad + "too short");
  std::uint64_t headerSize = 0;
  // The length is stored little-endian, so the loop starts at the last byte: 10 01 00 … gives
  // 0x0110, 272, on any host.
  for (int i = 7; i >= 0; --i) headerSize = (headerSize << 8) | std::to_integer<std::uint64_t>(file[i]);
  // Subtracting 8 from the file size, known to be at least 8, cannot wrap, whereas adding 8 to a
  // huge headerSize could.
  if (headerSize > file.size() - 8 || headerSize > (100u << 20)) throw ModelError(bad + "header size beyond the file");
  const auto* headerBegin = reinterpret_cast<const char*>(file.data() + 8);
  const auto data = file.subspan(8 + headerSize);

  nlohmann::json header;
  try {
    header = nlohmann::json::parse(headerBegin, headerBegin + headerSize);
  } catch (const nlohmann::json::exception&) {
    throw ModelError(bad + "header is not JSON");
  }
  if (!header.is_object()) throw ModelError(bad + "header is not a JSON object");

  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (const auto& [name, entry] : header.items()) {
    if (name == "__metadata__") continue;
    const std::string where = bad + "tensor " + name + ": ";
    if (!entry.is_object() || !entry.contains("dtype") || !entry.contains("shape") || !entry.contains("data_offsets"))
      throw ModelError(where + "incomplete entry");
    const auto& dtype = entry["dtype"];
    const auto& shape = entry["shape"];
    const auto& offsets = entry["data_offsets"];
    if (!dtype.is_string() || !shape.is_array() || !offsets.is_array() || offsets.size() != 2 ||
        !offsets[0].is_number_unsigned() || !offsets[1].is_number_unsigned())
      throw ModelError(where + "malformed entry");
    TensorView view;
    view.dtype = dtype.get<std::string>();
    const std::size_t elementSize = dtypeSize(view.dtype);
    if (elementSize == 0) throw ModelError(where + "unknown dtype " + view.dtype);
    std::uint64_t count = 1;
    for (const auto& dim : shape) {
      if (!dim.is_number_unsigned()) throw ModelError(where + "bad shape");
      const auto d = dim.get<std::uint64_t>();
      // Dividing instead of multiplying keeps the test itself from overflowing, and covers the
      // later count * elementSize too. A zero dimension skips the division and makes count 0.
      if (d != 0 && count > std::numeric_limits<std::uint64_t>::max() / elementSize / d)
        throw ModelError(where + "shape too large");
      count *= d;
      view.shape.push_back(static_cast<std::int64_t>(std::min<std::uint64_t>(d, INT64_MAX)));
    }
    const auto begin = offsets[0].get<std::uint64_t>();
    const auto end = offsets[1].get<std::uint64_t>();
    if (begin > end || end > data.size())
      throw ModelError(end > data.size() ? bad + "file is truncated (tensor " + name + ")"
                                         : where + "offsets out of order");
    // An F32 tensor of shape [2, 3] must span exactly 24 bytes; an empty shape counts as one
    // element.
    if (end - begin != count * elementSize) throw ModelError(where + "size does not match its shape");
    view.data = data.subspan(begin, end - begin);
    ranges.emplace_back(begin, end);
    tensors_.emplace(name, std::move(view));
  }
  // Once sorted by start, comparing neighbours is enough: [0, 24) and [24, 32) pass, [0, 24) and
  // [20, 32) do not. Gaps are allowed.
  std::sort(ranges.begin(), ranges.end());
  for (std::size_t i = 1; i < ranges.size(); ++i)
    if (ranges[i].first < ranges[i - 1].second) throw ModelError(bad + "tensors overlap");
}

const TensorView& SafeTensors::weights(const std::string& name, const std::vector<std::int64_t>& shape) const {
  const auto found = tensors_.find(name);
  if (found == tensors_.end()) throw ModelError("model.safetensors lacks tensor " + name);
  const TensorView& view = found->second;
  if (view.dtype != "F32" && view.dtype != "F16" && view.dtype != "BF16")
    throw ModelError("tensor " + name + " is " + view.dtype + "; only F32, F16 and BF16 weights are supported");
  // The four-iterator form also compares lengths, so [6] does not match [6, 1].
  if (!std::equal(view.shape.begin(), view.shape.end(), shape.begin(), shape.end()))
    throw ModelError("tensor " + name + " has shape " + shapeText(view.shape) + ", expected " + shapeText(shape));
  // The address is tested, not the offset, because the header's length shifts where the data
  // starts.
  if (reinterpret_cast<std::uintptr_t>(view.data.data()) % dtypeSize(view.dtype) != 0)
    throw ModelError("tensor " + name + " is not aligned for " + view.dtype + " access");
  return view;
}

}  // namespace whisper
