// isTestPath: whether a workspace path names a test file, judged by the path
// alone (a naming rule or a test directory, and a closed list of
// extensions). Used by the graph, change detection and propagation. Pure;
// any thread.
#pragma once

#include <string_view>

namespace pelo::impact {

// True when the basename says test (".test.", ".spec.", "test_" prefix,
// "_test.py" or "_test.go" suffix) or a directory segment is "test", "tests"
// or "__tests__", and the text after the basename's last '.' is one of the
// test extensions. Byte-wise and case-sensitive; touches no file.
bool isTestPath(std::string_view path);

}  // namespace pelo::impact
