#pragma once
// The argument readers of the command table: one per argument shape, each
// reading the keys of the call's argument object. A missing key or a value
// of the wrong JSON type rejects the call with a text that names the
// command and the key, before the body runs.
//
// Optional arguments may be absent or null with the same meaning. A path
// text holding a NUL is refused the same way: the system would take the
// path only up to it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "records.h"
#include "settings.h"

#include "updater/manager.h"

namespace tarvex::commands {

template <class Args>
using ArgsReader = std::expected<Args, std::string> (*)(std::string_view command, const json::Value& args);

// "invalid args `key` for command `name`: detail"
std::string argument_error(std::string_view command, std::string_view key, std::string_view detail);

using updater::DEFAULT_POSTPONE_HOURS;

struct NoArgs {};
// `path`: text (validate_directory).
struct PathArg {
  std::string path;
};
// `filePath`: text (manual_upload).
struct FilePathArg {
  std::string file_path;
};
// `filePath`: optional text (scout_recent_replay).
struct OptionalFilePathArg {
  std::optional<std::string> file_path;
};
// `directoryPath`: optional text (scan_directory, list_local_toon_folders).
struct DirectoryPathArg {
  std::optional<std::string> directory_path;
};
// `paths`: list of texts (upload_paths).
struct PathsArg {
  std::vector<std::string> paths;
};
// `config`: Settings (set_config).
struct ConfigArg {
  Settings config;
};
// `query`: optional HistoryQuery (get_upload_history). Absent or null is the
// plain empty request (a page of one row), not the reader's defaults.
struct QueryArg {
  HistoryQuery query;
};
// `hours`: optional u32 (postpone_update); absent or null is 24.
struct HoursArg {
  std::uint32_t hours = DEFAULT_POSTPONE_HOURS;
};

std::expected<NoArgs, std::string> read_no_args(std::string_view command, const json::Value& args);
std::expected<PathArg, std::string> read_path_arg(std::string_view command, const json::Value& args);
std::expected<FilePathArg, std::string> read_file_path_arg(std::string_view command, const json::Value& args);
std::expected<OptionalFilePathArg, std::string> read_optional_file_path_arg(std::string_view command,
                                                                           const json::Value& args);
std::expected<DirectoryPathArg, std::string> read_directory_path_arg(std::string_view command,
                                                                     const json::Value& args);
std::expected<PathsArg, std::string> read_paths_arg(std::string_view command, const json::Value& args);
std::expected<ConfigArg, std::string> read_config_arg(std::string_view command, const json::Value& args);
std::expected<QueryArg, std::string> read_query_arg(std::string_view command, const json::Value& args);
std::expected<HoursArg, std::string> read_hours_arg(std::string_view command, const json::Value& args);

}  // namespace tarvex::commands
