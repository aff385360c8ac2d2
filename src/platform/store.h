#pragma once
// The key-value store persisted as one JSON file whose top level is an object
// (one member per key), like `settings.json` in the application data folder.
//
// Store::open keeps one instance per file path for the whole process, so the
// settings service and the cutoff-policy cache that share `settings.json`
// see and save each other's keys. Values live in memory until save(), which
// writes the whole object to a temporary file in the same folder and renames
// it into place: a crash never leaves a half-written store behind.

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"

namespace tarvex::platform {

class Store {
 public:
  // The shared instance for `path` (made absolute). A missing file opens as
  // an empty store; a file that cannot be read, is not JSON, or whose top
  // level is not an object fails with a text naming the file. A failed open
  // is not remembered, so the next open tries again.
  static std::expected<std::shared_ptr<Store>, std::string> open(const std::filesystem::path& path);
  // Forgets every shared instance (tests that reuse a path).
  static void forget_all();

  const std::filesystem::path& path() const { return path_; }

  std::optional<json::Value> get(std::string_view key) const;
  bool has(std::string_view key) const;
  // Replaces the key's value in place (keeping its position) or appends it.
  void set(std::string_view key, json::Value value);
  bool erase(std::string_view key);
  // The whole object, as it would be saved.
  json::Value snapshot() const;

  // Writes the store to its file (creating the folder when needed).
  std::expected<void, std::string> save() const;

  explicit Store(std::filesystem::path path, json::Value data);

 private:
  std::filesystem::path path_;
  mutable std::mutex mutex_;
  json::Value data_;
};

}  // namespace tarvex::platform
