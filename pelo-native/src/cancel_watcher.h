// The cancellation watcher: a detached thread that reads the lines after the
// request and raises the CancelFlag at the first line holding "cancel" in
// double quotes. It never writes and never ends the process; nobody joins it.
#pragma once

#include <string_view>

#include "protocol/context.h"
#include "stdin_reader.h"

namespace pelo::native {

// True when the line contains the 8 bytes "cancel" with both quotes.
bool isCancelLine(std::string_view line);

// Starts the watcher; returns at once. Aborts if no thread can be created.
void startCancelWatcher(StdinReader& reader, protocol::CancelFlag& flag);

}  // namespace pelo::native
