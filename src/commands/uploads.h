#pragma once
// Uploads by hand: the files and folders the user picked or dropped on the
// window. A lone file goes to the upload queue as a priority job and the
// command waits for its outcome; several paths or a folder run through the
// folder scan as one batch, which cancel_scan (or any later scan) stops.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "commands/arguments.h"
#include "commands/table.h"
#include "../scan.h"  // the scan module

namespace tarvex::commands {

// The checks a lone file passes before it is uploaded: it resolves (links
// followed), the resolved name is a replay's, it is a regular file and not
// over the size limit (0: none). The resolved path, or the reason.
std::expected<std::filesystem::path, std::string> check_upload_file(const std::filesystem::path& path,
                                                                    std::uint64_t limit);

// The upload files for the given paths, oldest first. One path that is not
// a folder must pass check_upload_file; among several paths (or a folder)
// whatever does not pass is left out without a word, and a file named twice
// is taken once. Blocking.
std::expected<std::vector<scan::FoundReplay>, std::string> collect_upload_files(const std::vector<std::string>& paths,
                                                                                std::uint64_t limit);

// The batch summary of one upload: counted by its outcome, or deferred when
// the daily quota held it back.
ScanCompletePayload apply_quota_to_summary(const UploadResult& result, const UploadPipeline& pipeline);

rt::Task<Outcome> upload_paths(Context ctx, PathsArg arg);
rt::Task<Outcome> manual_upload(Context ctx, FilePathArg arg);

}  // namespace tarvex::commands
