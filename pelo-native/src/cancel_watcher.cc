#include "cancel_watcher.h"

#include <thread>

#include "base/utf8.h"

namespace pelo::native {

bool isCancelLine(std::string_view line) {
  return line.find("\"cancel\"") != std::string_view::npos;
}

namespace {

void watch(StdinReader& reader, protocol::CancelFlag& flag) {
  std::lock_guard<std::mutex> guard(reader.lock());
  std::string line;
  // Ends at end of input, a read error or a line that is not UTF-8; the
  // request then simply runs to completion.
  while (reader.readLine(line)) {
    if (!isValidUtf8(line)) return;
    if (isCancelLine(line)) {
      flag.store(true, std::memory_order_relaxed);
      return;
    }
  }
}

}  // namespace

void startCancelWatcher(StdinReader& reader, protocol::CancelFlag& flag) {
  // std::thread reports a failure to start by throwing, which with exceptions
  // disabled ends the process: the internal-fault exit this case calls for.
  std::thread(watch, std::ref(reader), std::ref(flag)).detach();
}

}  // namespace pelo::native
