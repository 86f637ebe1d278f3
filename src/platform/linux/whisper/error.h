#pragma once

#include <stdexcept>
#include <string>

namespace whisper {

// Anything wrong with a model folder: the message is meant for the user as it is.
class ModelError : public std::runtime_error {
 public:
  explicit ModelError(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace whisper
