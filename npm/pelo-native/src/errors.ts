// The one error type of the client, and the folding of the executable's two
// sets of error codes (protocol 1 and protocol 2) into one.
import type { ResponseStatus } from "./protocol.generated.js";

/**
 * Why a call failed. One set for both protocols and for the process itself:
 *
 * Answered by the executable (the request was read and refused):
 * - `bad-request`: the request does not decode or breaks a limit (too many
 *   files, needles, an invalid projectId).
 * - `unknown-op`: the executable does not serve the operation.
 * - `protocol-mismatch`: the executable speaks another protocol version.
 * - `payload-too-large`: the request exceeds 67108864 bytes, or an impact
 *   graph exceeds 400000 distinct paths.
 * - `io`: the executable could not read its standard input.
 * - `root-unavailable`: the workspace root cannot be resolved.
 * - `graph`: an impact input file (edgesPath, testsMapPath) is unreadable or
 *   malformed.
 * - `deadline`: discover ran out of its deadlineMs; `phase` tells where.
 * - `internal`: any other failure the executable reported.
 *
 * Decided by the client:
 * - `aborted`: the call's AbortSignal fired.
 * - `timeout`: the call's timeoutMs passed.
 * - `version-mismatch`: the executable's version is not this package's.
 *
 * Something is wrong with the executable or its installation:
 * - `binary-not-found`: no executable where the lookup led.
 * - `binary-not-executable`: the file cannot be run (permissions, format).
 * - `spawn-failed`: the process could not be started for another reason.
 * - `crashed`: killed by a signal or exited with a status other than 0
 *   and 2.
 * - `no-response`: exited with 0 or 2 without a response line.
 * - `bad-response`: printed something that is not the protocol: a line that
 *   is not JSON, two response lines, an answer to another request, or an
 *   exit status that contradicts the answer.
 */
export type PeloErrorCode =
  | "bad-request"
  | "unknown-op"
  | "protocol-mismatch"
  | "payload-too-large"
  | "io"
  | "root-unavailable"
  | "graph"
  | "deadline"
  | "internal"
  | "aborted"
  | "timeout"
  | "version-mismatch"
  | "binary-not-found"
  | "binary-not-executable"
  | "spawn-failed"
  | "crashed"
  | "no-response"
  | "bad-response";

/** The codes that mean the executable read the request and refused it. */
export const ANSWERED_CODES: readonly PeloErrorCode[] = [
  "bad-request",
  "unknown-op",
  "protocol-mismatch",
  "payload-too-large",
  "io",
  "root-unavailable",
  "graph",
  "deadline",
  "internal",
];

/** The phase in which discover's deadline ran out. */
export type DeadlinePhase = "walk" | "enumerate" | "stat-hash";

export interface PeloErrorDetails {
  code: PeloErrorCode;
  message: string;
  /** The operation the call ran ("grep", ...), or "version-check". */
  operation: string;
  status?: ResponseStatus | null;
  requestId?: string | null;
  exitStatus?: number | null;
  signal?: NodeJS.Signals | null;
  wireCode?: string | null;
  phase?: DeadlinePhase | null;
  output?: string;
  stderr?: string;
  binary?: string | null;
  pid?: number | null;
  cause?: unknown;
}

/**
 * The error every call of the client rejects with (except a progress callback's
 * own exception, which is passed through unchanged).
 */
export class PeloError extends Error {
  override readonly name = "PeloError";
  /** One code for both protocols and for process faults; see PeloErrorCode. */
  readonly code: PeloErrorCode;
  /** The protocol-2 status of the answer ("infra-failure", "cancelled"), or null when there was no protocol-2 answer. */
  readonly status: ResponseStatus | null;
  /** The request's identifier, or null when no request was sent. */
  readonly requestId: string | null;
  /** The process's exit status, or null when it did not exit by itself (signal) or never started. */
  readonly exitStatus: number | null;
  /** The signal that ended the process, or null. */
  readonly signal: NodeJS.Signals | null;
  /** The code exactly as the executable wrote it ("startup", "worker", "timeout", ...), or null. */
  readonly wireCode: string | null;
  /** For `deadline`: the phase of discover that ran out of time. */
  readonly phase: DeadlinePhase | null;
  /** The first bytes (at most 4096) the process wrote on its standard output. */
  readonly output: string;
  /** The first bytes (at most 4096) the process wrote on its standard error. */
  readonly stderr: string;
  /** The operation of the call ("grep", "impact", ...), or "version-check". */
  readonly operation: string;
  /** The executable that was run, or null. */
  readonly binary: string | null;
  /** The process id, or null when no process was started. */
  readonly pid: number | null;

  constructor(details: PeloErrorDetails) {
    super(details.message, details.cause === undefined ? undefined : { cause: details.cause });
    this.code = details.code;
    this.status = details.status ?? null;
    this.requestId = details.requestId ?? null;
    this.exitStatus = details.exitStatus ?? null;
    this.signal = details.signal ?? null;
    this.wireCode = details.wireCode ?? null;
    this.phase = details.phase ?? null;
    this.output = details.output ?? "";
    this.stderr = details.stderr ?? "";
    this.operation = details.operation;
    this.binary = details.binary ?? null;
    this.pid = details.pid ?? null;
  }
}

const DEADLINE_MESSAGE = /^discovery deadline [0-9]+ms exceeded in (walk|enumerate|stat-hash)$/;

/**
 * The client's code for an error the executable answered with: `protocol` 1
 * for a bare error result, 2 for an envelope's "error".
 */
export function foldWireCode(
  protocol: 1 | 2,
  wireCode: string,
  message: string,
  phase?: unknown,
): { code: PeloErrorCode; phase: DeadlinePhase | null } {
  const plain = (code: PeloErrorCode) => ({ code, phase: null });
  switch (wireCode) {
    case "bad-request":
    case "unknown-op":
    case "payload-too-large":
    case "graph":
      return plain(wireCode);
    case "io":
    case "root-unavailable":
    case "protocol-mismatch":
      return plain(wireCode);
    case "version-mismatch":
      // Protocol 2's name for a protocol number the executable does not speak.
      return plain("protocol-mismatch");
    case "startup":
      // Protocol 2 folds io and root-unavailable into startup; only a read
      // error's message starts with "stdin: ".
      return plain(message.startsWith("stdin: ") ? "io" : "root-unavailable");
    case "timeout": {
      const p = typeof phase === "string" ? phase : DEADLINE_MESSAGE.exec(message)?.[1];
      return { code: "deadline", phase: (p as DeadlinePhase | undefined) ?? null };
    }
    case "worker": {
      // Protocol 2 reports discover's deadline as worker; its message names
      // the phase.
      const match = protocol === 2 ? DEADLINE_MESSAGE.exec(message) : null;
      if (match) return { code: "deadline", phase: match[1] as DeadlinePhase };
      return plain("internal");
    }
    default:
      return plain("internal");
  }
}
