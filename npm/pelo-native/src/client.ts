// The client: one method per operation over protocol 2, one process per call,
// at most `concurrency` processes at once.
import { randomUUID } from "node:crypto";
import * as os from "node:os";
import { resolveBinary, type ResolvedBinary } from "./binary.js";
import { foldWireCode, PeloError, type PeloErrorCode } from "./errors.js";
import { runExecutable, type RunOutcome, type StopReason } from "./process.js";
import type {
  DiscoverPayload,
  DiscoverRequest,
  GrepPayload,
  GrepRequest,
  HandshakePayload,
  HashPayload,
  HashRequest,
  ImpactPayload,
  ImpactRequest,
  ProgressLine,
  ResponseStatus,
  StripPayload,
  StripRequest,
} from "./protocol.generated.js";
import { PACKAGE_VERSION } from "./version.js";

export interface ClientOptions {
  /** Path of the executable. Default: PELO_NATIVE_BINARY, then the installed @pelo-native/<platform>-<arch> package. */
  binary?: string;
  /** Most processes running at once for this client; further calls wait their turn. Default: os.availableParallelism(). */
  concurrency?: number;
  /** Default timeout of every call, in milliseconds, waiting for a turn included. Default: none. */
  timeoutMs?: number;
  /** Working directory of the processes; relative roots, state directories and input files are resolved against it. Default: this process's. */
  cwd?: string;
  /** Environment of the processes. Default: this process's. */
  env?: NodeJS.ProcessEnv;
  /** The protocol-2 candidateId sent with every request (1 to 256 bytes). Default: "pelo-native-client". */
  candidateId?: string;
  /** Check once, before the first call, that the executable's version equals this package's. Default: true. */
  verifyVersion?: boolean;
  /** How long an impact run has to answer a cancel (abort, timeout) before it is killed. Default: 5000. */
  cancelGraceMs?: number;
  /** How long a process that has answered has to exit before it is killed. Default: 5000. */
  exitGraceMs?: number;
}

export interface CallOptions {
  /** Stops the call: impact is cancelled (nothing committed), every other operation is killed. The call rejects with code "aborted". */
  signal?: AbortSignal;
  /** Rejects with code "timeout" after this many milliseconds (waiting for a turn included), stopping the process as an abort does. */
  timeoutMs?: number;
  /** Progress lines, before the answer (impact writes one as its hashing starts). */
  onProgress?: (event: ProgressLine) => void;
  /** The protocol-2 requestId (1 to 256 bytes). Default: a random UUID. */
  requestId?: string;
  /** The protocol-2 candidateId. Default: the client's. */
  candidateId?: string;
}

/** An impact request for plan() and commit(), which decide `persist` themselves. */
export type ImpactPlanRequest = Omit<ImpactRequest, "persist">;

export interface PeloClient {
  /** The executable this client runs. */
  readonly binary: string;
  /** How the executable was found: the binary option, PELO_NATIVE_BINARY, or the platform package. */
  readonly binarySource: ResolvedBinary["source"];
  /** This package's version, which the executable's must equal. */
  readonly version: string;

  /** The capabilities descriptor: name, version, build target, operations, codes, statuses, request size limit. */
  handshake(options?: CallOptions): Promise<HandshakePayload>;
  /** For each file, the 1-based lines on which every needle occurs (text lower-cased first; use lower-case needles). */
  grep(request: GrepRequest, options?: CallOptions): Promise<GrepPayload>;
  /** Size, modification time and SHA-256 of each file. */
  hash(request: HashRequest, options?: CallOptions): Promise<HashPayload>;
  /** Each file's text without its JavaScript and TypeScript comments. */
  strip(request: StripRequest, options?: CallOptions): Promise<StripPayload>;
  /** The candidate test files of a workspace, with size, time and optional digest, under request.deadlineMs. */
  discover(request: DiscoverRequest, options?: CallOptions): Promise<DiscoverPayload>;
  /**
   * The impact operation as the executable serves it; `persist` (default
   * true) decides whether this run's digests become the project's state.
   * Prefer plan() before the tests and commit() after them.
   */
  impact(request: ImpactRequest, options?: CallOptions): Promise<ImpactPayload>;
  /**
   * Which tests the changes since the last commit affect, without writing
   * anything (persist false; result.commit is "skipped").
   *
   * How to read the answer:
   * - `uncertain` (equal to `plan.fullRequired`) true: run every test. The
   *   reasons say why: "cold-state" (no usable state yet, as on the first
   *   run, or "cold-reason:<why>"), "config-change:<path>",
   *   "unindexed-change:<path>", "unreadable-path:<path>".
   * - otherwise `plan.affectedTests` must run, and `provenUnaffected` may be
   *   skipped. Skip nothing else: a test that is in neither list (one the
   *   test map does not name) must run too. `provenUnaffected` is empty
   *   whenever the answer is uncertain, so "run everything except
   *   provenUnaffected" is always safe.
   * - `changes` lists what moved on disk since the last commit.
   *
   * A plan is a snapshot: the workspace may change while the tests run, and
   * another process may commit meanwhile; commit() then reports
   * "superseded". Plan again rather than reuse an old plan.
   */
  plan(request: ImpactPlanRequest, options?: CallOptions): Promise<ImpactPayload>;
  /**
   * Records the workspace as it is now as the project's last good state
   * (persist true), so that the next plan() compares against it.
   *
   * Call it only after the tests the plan chose have passed, and with the
   * same graph, parserVersion and policyVersion as the plan: a commit after
   * failing tests would make the next plan treat the failing changes as
   * already verified. The files are hashed again at commit time, so edits
   * made while the tests ran are recorded as verified too; compare
   * `changes` with the plan's when that matters.
   *
   * result.commit tells what happened: "committed" (persisted true);
   * "superseded" (another process committed first; nothing written;
   * state.graphRevision is the newer revision); "locked" (the commit lock
   * stayed taken; nothing written); "error" (the write failed; the reason
   * "state-write-failed" is added). Only "committed" moves the state.
   */
  commit(request: ImpactPlanRequest, options?: CallOptions): Promise<ImpactPayload>;
}

const DEFAULT_CANDIDATE_ID = "pelo-native-client";

function defaultConcurrency(): number {
  const available =
    typeof os.availableParallelism === "function" ? os.availableParallelism() : os.cpus().length;
  return Math.max(1, available || 1);
}

/** Waiting turns: at most `limit` holders at once, served first come, first served. */
class Slots {
  private active = 0;
  private readonly waiting: Array<() => void> = [];
  constructor(private readonly limit: number) {}

  acquire(stopper: Stopper): Promise<void> {
    if (this.active < this.limit) {
      this.active += 1;
      return Promise.resolve();
    }
    return new Promise<void>((resolve, reject) => {
      const turn = () => {
        dispose();
        this.active += 1;
        resolve();
      };
      const dispose = stopper.onStop((reason) => {
        const i = this.waiting.indexOf(turn);
        if (i >= 0) this.waiting.splice(i, 1);
        reject(reason);
      });
      this.waiting.push(turn);
    });
  }

  release(): void {
    this.active -= 1;
    const next = this.waiting.shift();
    if (next !== undefined) next();
  }
}

/** The call's abort signal and timeout, as one "stop" event with its reason. */
class Stopper {
  reason: StopReason | null = null;
  cause: unknown = undefined;
  private readonly listeners = new Set<(reason: StopReason) => void>();
  private readonly timer: NodeJS.Timeout | null = null;
  private readonly onAbort: (() => void) | null = null;

  constructor(
    private readonly signal: AbortSignal | undefined,
    timeoutMs: number | undefined,
  ) {
    if (signal !== undefined) {
      if (signal.aborted) {
        this.reason = "aborted";
        this.cause = signal.reason;
      } else {
        this.onAbort = () => this.fire("aborted", signal.reason);
        signal.addEventListener("abort", this.onAbort, { once: true });
      }
    }
    if (this.reason === null && timeoutMs !== undefined && Number.isFinite(timeoutMs)) {
      this.timer = setTimeout(() => this.fire("timeout", undefined), Math.max(0, timeoutMs));
    }
  }

  private fire(reason: StopReason, cause: unknown) {
    if (this.reason !== null) return;
    this.reason = reason;
    this.cause = cause;
    for (const listener of [...this.listeners]) listener(reason);
  }

  /** Calls `listener` once when the call is stopped; returns the unsubscribe function. */
  onStop(listener: (reason: StopReason) => void): () => void {
    if (this.reason !== null) {
      listener(this.reason);
      return () => {};
    }
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  dispose() {
    if (this.timer !== null) clearTimeout(this.timer);
    if (this.onAbort !== null) this.signal?.removeEventListener("abort", this.onAbort);
    this.listeners.clear();
  }
}

interface CallContext {
  operation: string;
  binary: string;
  requestId: string | null;
  stopper: Stopper;
  timeoutMs: number | undefined;
}

function preview(text: string): string {
  const trimmed = text.length > 200 ? `${text.slice(0, 200)}...` : text;
  return JSON.stringify(trimmed);
}

function stoppedError(ctx: CallContext, status: ResponseStatus | null, outcome?: RunOutcome): PeloError {
  const aborted = ctx.stopper.reason === "aborted";
  const what = aborted ? "aborted" : `timed out after ${ctx.timeoutMs} ms`;
  const how =
    status === "cancelled"
      ? "; the executable cancelled the run and committed nothing"
      : outcome !== undefined && outcome.pid !== null
        ? "; the process was stopped"
        : "";
  return new PeloError({
    code: aborted ? "aborted" : "timeout",
    message: `pelo-native ${ctx.operation}: ${what}${how}`,
    operation: ctx.operation,
    status,
    requestId: ctx.requestId,
    exitStatus: outcome?.exitStatus ?? null,
    signal: outcome?.signal ?? null,
    output: outcome?.outputHead ?? "",
    stderr: outcome?.stderrHead ?? "",
    binary: ctx.binary,
    pid: outcome?.pid ?? null,
    cause: aborted ? ctx.stopper.cause : undefined,
  });
}

function processError(ctx: CallContext, outcome: RunOutcome, code: PeloErrorCode, what: string): PeloError {
  let message = `pelo-native ${ctx.operation}: ${what}`;
  if (outcome.outputHead !== "") message += `; it printed ${preview(outcome.outputHead)}`;
  else if (outcome.pid !== null) message += "; it printed nothing";
  if (outcome.stderrHead !== "") message += `; on standard error ${preview(outcome.stderrHead)}`;
  return new PeloError({
    code,
    message,
    operation: ctx.operation,
    requestId: ctx.requestId,
    exitStatus: outcome.exitStatus,
    signal: outcome.signal,
    output: outcome.outputHead,
    stderr: outcome.stderrHead,
    binary: ctx.binary,
    pid: outcome.pid,
  });
}

function exitText(outcome: RunOutcome): string {
  return outcome.signal !== null ? `was killed by ${outcome.signal}` : `exited with status ${outcome.exitStatus}`;
}

function spawnFailure(ctx: CallContext, outcome: RunOutcome, error: NodeJS.ErrnoException): PeloError {
  const code: PeloErrorCode =
    error.code === "ENOENT"
      ? "binary-not-found"
      : ["EACCES", "EPERM", "ENOEXEC", "EISDIR", "ENOTDIR", "ELOOP"].includes(error.code ?? "")
        ? "binary-not-executable"
        : "spawn-failed";
  const what =
    code === "binary-not-found"
      ? `no executable at ${ctx.binary}`
      : code === "binary-not-executable"
        ? `${ctx.binary} cannot be run (${error.code})`
        : `cannot start ${ctx.binary} (${error.code ?? error.message})`;
  return new PeloError({
    code,
    message: `pelo-native ${ctx.operation}: ${what}`,
    operation: ctx.operation,
    requestId: ctx.requestId,
    binary: ctx.binary,
    output: outcome.outputHead,
    cause: error,
  });
}

/**
 * Judges one finished run of a protocol-2 request: the payload of a
 * successful answer, or the PeloError that describes what went wrong.
 */
function interpretEnvelopeRun(ctx: CallContext, outcome: RunOutcome): Record<string, unknown> {
  if (outcome.spawnError !== null) throw spawnFailure(ctx, outcome, outcome.spawnError);
  if (outcome.callbackError !== undefined) throw outcome.callbackError;
  const response = outcome.response;
  const killedByUs = outcome.killedAfterResponse;
  if (response === null) {
    if (ctx.stopper.reason !== null) throw stoppedError(ctx, null, outcome);
    if (outcome.signal !== null || (outcome.exitStatus !== 0 && outcome.exitStatus !== 2)) {
      throw processError(ctx, outcome, "crashed", `the executable ${exitText(outcome)} without an answer`);
    }
    if (outcome.problems.length > 0) {
      throw processError(ctx, outcome, "bad-response", `the executable did not answer in the protocol: ${outcome.problems.join("; ")}`);
    }
    const closed = outcome.inputClosed ? " (it closed its standard input before reading the request)" : "";
    throw processError(ctx, outcome, "no-response", `the executable ${exitText(outcome)} without an answer${closed}`);
  }
  if (!killedByUs && (outcome.signal !== null || (outcome.exitStatus !== 0 && outcome.exitStatus !== 2))) {
    throw processError(ctx, outcome, "crashed", `the executable ${exitText(outcome)} after its answer`);
  }
  if (outcome.problems.length > 0) {
    throw processError(ctx, outcome, "bad-response", `the executable did not answer in the protocol: ${outcome.problems.join("; ")}`);
  }
  if (!killedByUs && (response.ok === true) !== (outcome.exitStatus === 0)) {
    throw processError(ctx, outcome, "bad-response", `the exit status ${outcome.exitStatus} contradicts the answer's "ok" ${JSON.stringify(response.ok)}`);
  }

  if (response.type === "result" && response.v === 2) {
    if (response.requestId !== ctx.requestId) {
      throw processError(ctx, outcome, "bad-response", `the answer is for requestId ${JSON.stringify(response.requestId)}, not ${JSON.stringify(ctx.requestId)}`);
    }
    const status = response.status;
    const payload = response.payload;
    if (status === "ok" && response.ok === true && payload !== null && typeof payload === "object" && !Array.isArray(payload)) {
      return payload as Record<string, unknown>;
    }
    if (status === "cancelled" && response.ok === false) {
      if (ctx.stopper.reason !== null) throw stoppedError(ctx, "cancelled", outcome);
      throw processError(ctx, outcome, "bad-response", "the executable cancelled a run this client did not cancel");
    }
    const error = response.error as Record<string, unknown> | undefined;
    if (status === "infra-failure" && response.ok === false && error !== null && typeof error === "object" && typeof error.code === "string" && typeof error.message === "string") {
      throw answeredError(ctx, outcome, 2, "infra-failure", error);
    }
    throw processError(ctx, outcome, "bad-response", "the answer is not a protocol-2 response");
  }
  // Errors found while reading the request come in the bare protocol-1 form,
  // whatever the request's form.
  const error = response.error as Record<string, unknown> | undefined;
  if (response.ok === false && response.protocol === 1 && error !== null && typeof error === "object" && typeof error.code === "string" && typeof error.message === "string") {
    throw answeredError(ctx, outcome, 1, null, error);
  }
  throw processError(ctx, outcome, "bad-response", "the answer is neither a protocol-2 response nor a protocol-1 error");
}

function answeredError(
  ctx: CallContext,
  outcome: RunOutcome,
  protocol: 1 | 2,
  status: ResponseStatus | null,
  error: Record<string, unknown>,
): PeloError {
  const wireCode = error.code as string;
  const message = error.message as string;
  const folded = foldWireCode(protocol, wireCode, message, error.phase);
  return new PeloError({
    code: folded.code,
    message: `pelo-native ${ctx.operation} failed (${folded.code}): ${message}`,
    operation: ctx.operation,
    status,
    requestId: ctx.requestId,
    exitStatus: outcome.exitStatus,
    signal: outcome.signal,
    wireCode,
    phase: folded.phase,
    output: outcome.outputHead,
    stderr: outcome.stderrHead,
    binary: ctx.binary,
    pid: outcome.pid,
  });
}

class Client implements PeloClient {
  readonly binary: string;
  readonly binarySource: ResolvedBinary["source"];
  readonly version = PACKAGE_VERSION;
  private readonly slots: Slots;
  private readonly options: ClientOptions;
  private versionCheck: Promise<void> | null = null;

  constructor(options: ClientOptions) {
    const resolved = resolveBinary({ binary: options.binary });
    this.binary = resolved.path;
    this.binarySource = resolved.source;
    const concurrency = options.concurrency ?? defaultConcurrency();
    if (!Number.isInteger(concurrency) || concurrency < 1) {
      throw new RangeError(`concurrency must be a positive integer, not ${concurrency}`);
    }
    this.slots = new Slots(concurrency);
    this.options = options;
  }

  handshake(options?: CallOptions): Promise<HandshakePayload> {
    return this.call("handshake", {}, options) as Promise<HandshakePayload>;
  }
  grep(request: GrepRequest, options?: CallOptions): Promise<GrepPayload> {
    return this.call("grep", request, options) as Promise<GrepPayload>;
  }
  hash(request: HashRequest, options?: CallOptions): Promise<HashPayload> {
    return this.call("hash", request, options) as Promise<HashPayload>;
  }
  strip(request: StripRequest, options?: CallOptions): Promise<StripPayload> {
    return this.call("strip", request, options) as Promise<StripPayload>;
  }
  discover(request: DiscoverRequest, options?: CallOptions): Promise<DiscoverPayload> {
    return this.call("discover", request, options) as Promise<DiscoverPayload>;
  }
  impact(request: ImpactRequest, options?: CallOptions): Promise<ImpactPayload> {
    return this.call("impact", request, options) as Promise<ImpactPayload>;
  }
  plan(request: ImpactPlanRequest, options?: CallOptions): Promise<ImpactPayload> {
    return this.impact({ ...request, persist: false }, options);
  }
  commit(request: ImpactPlanRequest, options?: CallOptions): Promise<ImpactPayload> {
    return this.impact({ ...request, persist: true }, options);
  }

  /** Runs `binary --handshake` once; a failed check is tried again by the next call. */
  private checkVersion(): Promise<void> {
    if (this.options.verifyVersion === false) return Promise.resolve();
    if (this.versionCheck === null) {
      this.versionCheck = this.runVersionCheck().catch((error) => {
        this.versionCheck = null;
        throw error;
      });
    }
    return this.versionCheck;
  }

  private async runVersionCheck(): Promise<void> {
    const ctx: CallContext = {
      operation: "version-check",
      binary: this.binary,
      requestId: null,
      stopper: new Stopper(undefined, undefined),
      timeoutMs: undefined,
    };
    const outcome = await runExecutable({
      binary: this.binary,
      args: ["--handshake"],
      input: null,
      cancellable: false,
      cwd: this.options.cwd,
      env: this.options.env,
      cancelGraceMs: 0,
      exitGraceMs: this.options.exitGraceMs ?? 5000,
    }).done;
    if (outcome.spawnError !== null) throw spawnFailure(ctx, outcome, outcome.spawnError);
    const response = outcome.response;
    if (response === null || outcome.problems.length > 0 || outcome.exitStatus !== 0) {
      const what =
        response === null && outcome.problems.length === 0
          ? `\`${this.binary} --handshake\` ${exitText(outcome)} without an answer`
          : `\`${this.binary} --handshake\` did not answer with the capabilities descriptor (${exitText(outcome)}${outcome.problems.length > 0 ? `; ${outcome.problems.join("; ")}` : ""})`;
      throw processError(ctx, outcome, outcome.signal !== null || (outcome.exitStatus !== 0 && outcome.exitStatus !== 2) ? "crashed" : response === null && outcome.problems.length === 0 ? "no-response" : "bad-response", what);
    }
    if (typeof response.version !== "string" || response.name !== "pelo-native") {
      throw processError(ctx, outcome, "bad-response", `\`${this.binary} --handshake\` did not answer with the capabilities descriptor`);
    }
    if (response.version !== PACKAGE_VERSION) {
      throw new PeloError({
        code: "version-mismatch",
        message:
          `pelo-native: the executable ${this.binary} is version ${response.version}, ` +
          `this client is ${PACKAGE_VERSION}; install the platform package of version ${PACKAGE_VERSION}, ` +
          `or point the binary option or PELO_NATIVE_BINARY at a matching executable`,
        operation: "version-check",
        exitStatus: outcome.exitStatus,
        output: outcome.outputHead,
        binary: this.binary,
        pid: outcome.pid,
      });
    }
  }

  private async call(operation: string, payload: object, options: CallOptions = {}): Promise<unknown> {
    const timeoutMs = options.timeoutMs ?? this.options.timeoutMs;
    const stopper = new Stopper(options.signal, timeoutMs);
    const ctx: CallContext = {
      operation,
      binary: this.binary,
      requestId: options.requestId ?? randomUUID(),
      stopper,
      timeoutMs,
    };
    try {
      if (stopper.reason !== null) throw stoppedError(ctx, null);
      await this.slots.acquire(stopper).catch(() => {
        throw stoppedError(ctx, null);
      });
      try {
        if (this.options.verifyVersion !== false) {
          await new Promise<void>((resolve, reject) => {
            const unsubscribe = stopper.onStop(() => reject(stoppedError(ctx, null)));
            this.checkVersion().then(
              () => {
                unsubscribe();
                resolve();
              },
              (error) => {
                unsubscribe();
                reject(error);
              },
            );
          });
        }
        return await this.run(ctx, payload, options);
      } finally {
        this.slots.release();
      }
    } finally {
      stopper.dispose();
    }
  }

  private async run(ctx: CallContext, payload: object, options: CallOptions): Promise<unknown> {
    const envelope: Record<string, unknown> = {
      v: 2,
      requestId: ctx.requestId,
      candidateId: options.candidateId ?? this.options.candidateId ?? DEFAULT_CANDIDATE_ID,
      op: ctx.operation,
      payload,
    };
    const onProgress = options.onProgress;
    const handle = runExecutable({
      binary: this.binary,
      args: [],
      input: `${JSON.stringify(envelope)}\n`,
      cancellable: ctx.operation === "impact",
      cwd: this.options.cwd,
      env: this.options.env,
      onLine: onProgress === undefined ? undefined : (line) => onProgress(line as unknown as ProgressLine),
      cancelGraceMs: this.options.cancelGraceMs ?? 5000,
      exitGraceMs: this.options.exitGraceMs ?? 5000,
    });
    const unsubscribe = ctx.stopper.onStop((reason) => handle.stop(reason));
    const outcome = await handle.done;
    unsubscribe();
    return interpretEnvelopeRun(ctx, outcome);
  }
}

/**
 * A client for the pelo-native executable. Finds the executable at once (the
 * `binary` option, PELO_NATIVE_BINARY, then the installed platform package)
 * and throws a PeloError with code "binary-not-found" naming what is missing.
 */
export function createClient(options: ClientOptions = {}): PeloClient {
  return new Client(options);
}
