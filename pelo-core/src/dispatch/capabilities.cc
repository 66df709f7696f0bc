/*
 * The build target is fixed by the preprocessor from three macros, so it describes the compiled
 * binary and not the machine it happens to run on. The descriptor is built afresh on each call:
 * operation names come from the dispatcher's table, versions, codes and statuses from the protocol
 * constants. Since it keeps no list of its own, a change to either source shows up in the answer.
 */
#include "dispatch/capabilities.h"

#include "dispatch/dispatch.h"
#include "protocol/limits.h"
#include "protocol/response.h"

namespace pelo::dispatch {

using protocol::ENVELOPE_ERROR_CODES;
using protocol::ENVELOPE_STATUSES;
using protocol::ENVELOPE_VERSION;
using protocol::MAX_REQUEST_BYTES;
using protocol::PROTOCOL_VERSION;

namespace {

#if defined(__x86_64__) || defined(_M_X64)
#define PELO_ARCH "x86_64"
#elif defined(__aarch64__) || defined(_M_ARM64)
#define PELO_ARCH "aarch64"
#elif defined(__i386__) || defined(_M_IX86)
#define PELO_ARCH "x86"
#elif defined(__arm__)
#define PELO_ARCH "arm"
#elif defined(__riscv) && __riscv_xlen == 64
#define PELO_ARCH "riscv64"
#else
#define PELO_ARCH "unknown"
#endif

#if defined(_WIN32)
#define PELO_OS "windows"
#elif defined(__APPLE__)
#define PELO_OS "macos"
#elif defined(__linux__)
#define PELO_OS "linux"
#elif defined(__FreeBSD__)
#define PELO_OS "freebsd"
#else
#define PELO_OS "unknown"
#endif

#if defined(_MSC_VER)
// The order decides the result: a Windows build without _MSC_VER falls through to "gnu", and Linux
// without glibc is reported as "musl". __GLIBC__ is defined by the C library's headers, not by the
// compiler, so these tests must stay below the includes.
#define PELO_ABI "msvc"
#elif defined(__APPLE__)
#define PELO_ABI "none"
#elif defined(__GLIBC__)
#define PELO_ABI "gnu"
#elif defined(__linux__)
#define PELO_ABI "musl"
#elif defined(_WIN32)
#define PELO_ABI "gnu"
#else
#define PELO_ABI "unknown"
#endif

}  // namespace

// Adjacent literals join into one static string that nobody frees, such as "x86_64-linux-gnu".
const char* buildTarget() { return PELO_ARCH "-" PELO_OS "-" PELO_ABI; }

JsonValue buildCapabilities() {
  JsonArray capabilities;
  for (const Operation& op : operationTable()) {
    // Keeps table order and leaves out the handshake.
    if (op.listed) capabilities.push_back(op.name);
  }
  JsonArray errorCodes(ENVELOPE_ERROR_CODES.begin(), ENVELOPE_ERROR_CODES.end());
  JsonArray statuses(ENVELOPE_STATUSES.begin(), ENVELOPE_STATUSES.end());
  JsonObject d;
  d.set("capabilities", std::move(capabilities));
  d.set("errorCodes", std::move(errorCodes));
  d.set("maxRequestBytes", MAX_REQUEST_BYTES);
  d.set("name", PELO_NAME);
  d.set("ok", true);
  d.set("progress", true);
  d.set("protocol", PROTOCOL_VERSION);
  d.set("protocols", JsonArray{JsonValue(PROTOCOL_VERSION), JsonValue(ENVELOPE_VERSION)});
  d.set("statuses", std::move(statuses));
  d.set("target", buildTarget());
  d.set("version", PELO_VERSION);
  return d;
}

}  // namespace pelo::dispatch
