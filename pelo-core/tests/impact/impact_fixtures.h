// Small fixtures shared by the impact tests: a progress sink that records
// its events, and an OperationContext around it.
#pragma once

#include <mutex>
#include <vector>

#include "base/json.h"
#include "protocol/context.h"

namespace pelo::impact::testing {

class RecordingSink final : public protocol::ProgressSink {
 public:
  void emit(const JsonValue& event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(toJson(event));
  }
  std::vector<std::string> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;  // guarded by mutex_
};

// A cancel flag and a recording sink, and the context made of them.
struct TestContext {
  protocol::CancelFlag cancel{false};
  RecordingSink sink;
  protocol::OperationContext context{cancel, sink};
};

}  // namespace pelo::impact::testing
