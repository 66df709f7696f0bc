// What an operation that can be cancelled or report progress receives: the
// process's cancel flag and the progress sink. Both outlive the operation.
#pragma once

#include <atomic>

#include "base/json.h"

namespace pelo::protocol {

// Set once, by the cancellation watcher; read by the operation. It publishes
// no other data, so relaxed loads and stores suffice.
using CancelFlag = std::atomic<bool>;

// Writes one event object as one line on standard output. Thread-safe;
// write errors are ignored.
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual void emit(const JsonValue& event) = 0;
};

struct OperationContext {
  const CancelFlag& cancel;
  ProgressSink& progress;
  bool cancelled() const { return cancel.load(std::memory_order_relaxed); }
};

}  // namespace pelo::protocol
