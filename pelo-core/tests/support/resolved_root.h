// The root as a request resolves it, for tests that call the workspace layer
// directly. Header-only: only tests that link the workspace library use it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/env.h"
#include "workspace/root.h"

namespace pelo::testing {

// resolveWorkspaceRoot(env, root); a failure fails the test and gives an
// empty root.
inline workspace::WorkspaceRoot mustResolveRoot(platform::Env& env, const std::string& root) {
  Result<workspace::WorkspaceRoot, platform::OsError> resolved =
      workspace::resolveWorkspaceRoot(env, root);
  EXPECT_TRUE(resolved.ok()) << root;
  if (!resolved.ok()) return {};
  return std::move(resolved).value();
}

}  // namespace pelo::testing
