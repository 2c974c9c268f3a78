#pragma once
// The one reader of the flow-matching engine's files (constant files, voice prompts, the Mimi
// initial state, cloned voices): every file is read with a cap.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vornic::PocketTtsFiles {

// At most maxBytes of the file, read into a buffer of the file's own size (one byte more, to
// see its end): a file that grew since its size was checked, or one without an end, stops at
// the cap, and the caller's size check refuses it. Throws std::filesystem::filesystem_error
// "Cannot open" or "Cannot read" (followed by " " + what when given) with the system's reason;
// what is not a regular file (a FIFO, a device, a folder) is refused so at once, unread.
std::string readUpTo(const std::filesystem::path& file, std::uintmax_t maxBytes, std::string_view what = {});

}  // namespace vornic::PocketTtsFiles
