// pelo-native: a Node.js client for the pelo-native executable. One process
// per call, protocol 2 underneath; see docs/client.md.
export { createClient } from "./client.js";
export type { CallOptions, ClientOptions, ImpactPlanRequest, PeloClient } from "./client.js";
export { PeloError, ANSWERED_CODES } from "./errors.js";
export type { DeadlinePhase, PeloErrorCode } from "./errors.js";
export { BINARY_ENV, PLATFORM_PACKAGES, platformPackage, resolveBinary } from "./binary.js";
export type { ResolvedBinary } from "./binary.js";
export { PACKAGE_VERSION } from "./version.js";
export * from "./protocol.generated.js";
