#pragma once

#include <fftw3.h>
#include <memory>
#include <type_traits>

namespace whisper::fftw {

struct PlanDeleter {
  void operator()(fftwf_plan plan) const;  // takes the planner lock
};
struct MemoryDeleter {
  void operator()(void* p) const { fftwf_free(p); }
};

using Plan = std::unique_ptr<std::remove_pointer_t<fftwf_plan>, PlanDeleter>;
template <typename T>
using Buffer = std::unique_ptr<T[], MemoryDeleter>;

template <typename T>
Buffer<T> allocate(std::size_t count) {
  return Buffer<T>(static_cast<T*>(fftwf_malloc(sizeof(T) * count)));
}

// A real-to-complex plan of size n; FFTW's planner is process-wide and not thread-safe, so
// making and destroying plans is serialised here.
Plan realForward(int n, float* in, fftwf_complex* out);

}  // namespace whisper::fftw
