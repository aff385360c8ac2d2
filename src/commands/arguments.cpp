/*
 * Reads and checks the keys of a command's JSON argument object into the typed argument structs.
 * Each public reader goes through required or optional, which decode one key. The path readers add
 * refuse_nul afterwards, so a value of the wrong type is reported before any NUL in it. Every
 * error text comes from argument_error, naming the key and the command.
 */
#include "commands/arguments.h"

#include <fmt/format.h>

namespace tarvex::commands {

// For example, command set_config, key config and detail missing required key give: invalid args
// `config` for command `set_config`: missing required key.
std::string argument_error(std::string_view command, std::string_view key, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

namespace {

template <class T>
std::expected<T, std::string> required(std::string_view command, const json::Value& args, std::string_view key) {
  // A missing key and a value that fails to decode give different details; the decoder's own error
  // text is passed through.
  const json::Value* v = args.find(key);
  if (!v) return std::unexpected(argument_error(command, key, "missing required key"));
  auto r = json::decode<T>(*v);
  if (!r) return std::unexpected(argument_error(command, key, r.error().to_string()));
  return std::move(*r);
}

// Absent and null both read as none.
template <class T>
std::expected<std::optional<T>, std::string> optional(std::string_view command, const json::Value& args,
                                                      std::string_view key) {
  const json::Value* v = args.find(key);
  // Null is checked before decoding, so a null never reaches the decoder and never fails as a
  // wrong type.
  if (!v || v->is_null()) return std::optional<T>{};
  auto r = json::decode<T>(*v);
  if (!r) return std::unexpected(argument_error(command, key, r.error().to_string()));
  return std::optional<T>(std::move(*r));
}

// Path texts: read as above, then refused when one holds a NUL (the text of
// a path, or any text of a list of paths).
std::expected<void, std::string> refuse_nul(std::string_view command, const json::Value& args, std::string_view key) {
  // An absent key passes here, since required_path has already refused it. A list is checked item
  // by item, and the first refused item ends the check.
  const json::Value* v = args.find(key);
  if (!v) return {};
  auto check = [&](const json::Value& text) -> std::expected<void, std::string> {
    if (auto refused = nul_in_path_text(text)) return std::unexpected(argument_error(command, key, refused->to_string()));
    return {};
  };
  if (!v->is_array()) return check(*v);
  for (const auto& item : v->as_array())
    if (auto r = check(item); !r) return r;
  return {};
}

template <class T>
std::expected<T, std::string> required_path(std::string_view command, const json::Value& args, std::string_view key) {
  // Decoding first means the NUL check only sees values that already have the right type. The
  // check reads the raw JSON value again, not the decoded result.
  auto r = required<T>(command, args, key);
  if (!r) return r;
  if (auto ok = refuse_nul(command, args, key); !ok) return std::unexpected(std::move(ok.error()));
  return r;
}

std::expected<std::optional<std::string>, std::string> optional_path(std::string_view command, const json::Value& args,
                                                                     std::string_view key) {
  auto r = optional<std::string>(command, args, key);
  if (!r) return r;
  if (auto ok = refuse_nul(command, args, key); !ok) return std::unexpected(std::move(ok.error()));
  return r;
}

}  // namespace

// The argument object is never examined, so any extra keys are accepted.
std::expected<NoArgs, std::string> read_no_args(std::string_view, const json::Value&) { return NoArgs{}; }

std::expected<PathArg, std::string> read_path_arg(std::string_view command, const json::Value& args) {
  auto path = required_path<std::string>(command, args, "path");
  if (!path) return std::unexpected(path.error());
  return PathArg{std::move(*path)};
}

std::expected<FilePathArg, std::string> read_file_path_arg(std::string_view command, const json::Value& args) {
  auto path = required_path<std::string>(command, args, "filePath");
  if (!path) return std::unexpected(path.error());
  return FilePathArg{std::move(*path)};
}

std::expected<OptionalFilePathArg, std::string> read_optional_file_path_arg(std::string_view command,
                                                                           const json::Value& args) {
  auto path = optional_path(command, args, "filePath");
  if (!path) return std::unexpected(path.error());
  return OptionalFilePathArg{std::move(*path)};
}

std::expected<DirectoryPathArg, std::string> read_directory_path_arg(std::string_view command,
                                                                     const json::Value& args) {
  auto path = optional_path(command, args, "directoryPath");
  if (!path) return std::unexpected(path.error());
  return DirectoryPathArg{std::move(*path)};
}

std::expected<PathsArg, std::string> read_paths_arg(std::string_view command, const json::Value& args) {
  auto paths = required_path<std::vector<std::string>>(command, args, "paths");
  if (!paths) return std::unexpected(paths.error());
  return PathsArg{std::move(*paths)};
}

std::expected<ConfigArg, std::string> read_config_arg(std::string_view command, const json::Value& args) {
  auto config = required<Settings>(command, args, "config");
  if (!config) return std::unexpected(config.error());
  return ConfigArg{std::move(*config)};
}

std::expected<QueryArg, std::string> read_query_arg(std::string_view command, const json::Value& args) {
  auto query = optional<HistoryQuery>(command, args, "query");
  if (!query) return std::unexpected(query.error());
  // An absent or null query becomes a default-constructed HistoryQuery.
  return QueryArg{query->value_or(HistoryQuery{})};
}

std::expected<HoursArg, std::string> read_hours_arg(std::string_view command, const json::Value& args) {
  auto hours = optional<std::uint32_t>(command, args, "hours");
  if (!hours) return std::unexpected(hours.error());
  // For example, {} or {"hours": null} both read as DEFAULT_POSTPONE_HOURS.
  return HoursArg{hours->value_or(DEFAULT_POSTPONE_HOURS)};
}

}  // namespace tarvex::commands
