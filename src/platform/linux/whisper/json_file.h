#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>

namespace whisper {

// One of the model folder's JSON files, whole; throws ModelError naming the file when it cannot
// be read or parsed.
nlohmann::json readJson(const std::filesystem::path& path);

}  // namespace whisper
