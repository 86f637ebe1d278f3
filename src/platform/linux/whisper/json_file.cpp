/*
 * Loads a JSON file from disk, turning stream and parser failures into ModelError.
 */
#include "json_file.h"

#include "error.h"

#include <fstream>

namespace whisper {

nlohmann::json readJson(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ModelError("cannot read " + path.filename().string());
  try {
    // An empty file or text after the first value throws here too.
    return nlohmann::json::parse(in);
  } catch (const nlohmann::json::exception&) {
    throw ModelError(path.filename().string() + " is not valid JSON");
  }
}

}  // namespace whisper
