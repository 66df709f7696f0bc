// Reading back a file a test or the code under test wrote, through the one
// whole-file reader of the workspace layer. Test thread only.
#pragma once

#include <string>
#include <string_view>

namespace pelo::testing {

// What fileText answers for a path that is missing, not a regular file, or
// cannot be read.
inline constexpr std::string_view ABSENT_TEXT = "<absent>";

// The bytes of the regular file at `path` (links followed), or ABSENT_TEXT.
// Never waits: a FIFO is not a regular file and is not read.
std::string fileText(const std::string& path);

}  // namespace pelo::testing
