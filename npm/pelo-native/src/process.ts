// One run of the executable: start it, write the request, split its standard
// output into lines, stop it on request, and collect everything needed to
// judge the run afterwards. Never rejects and never waits for ever on a
// process that has exited.
import { spawn, type ChildProcess } from "node:child_process";

/** How much of the standard output and error is kept for error reports. */
export const OUTPUT_HEAD_BYTES = 4096;

/** The line that asks a running impact to stop and commit nothing. */
export const CANCEL_LINE = '{"type":"cancel"}\n';

export type StopReason = "aborted" | "timeout" | "callback";

export interface RunSettings {
  binary: string;
  args: readonly string[];
  /** The request line (with its line feed), or null to give the process no standard input. */
  input: string | null;
  /** Keep standard input open after the request, so that a cancel line can follow. */
  cancellable: boolean;
  cwd?: string | undefined;
  env?: NodeJS.ProcessEnv | undefined;
  /** Called with every object line that comes before the response; a throw stops the run. */
  onLine?: ((line: Record<string, unknown>) => void) | undefined;
  /** How long a cancelled process has to answer before it is killed. */
  cancelGraceMs: number;
  /** How long a process that has answered has to exit before it is killed. */
  exitGraceMs: number;
}

export interface RunOutcome {
  spawnError: NodeJS.ErrnoException | null;
  pid: number | null;
  exitStatus: number | null;
  signal: NodeJS.Signals | null;
  /** The response: the first line that is a JSON object other than a progress line. */
  response: Record<string, unknown> | null;
  /** What was wrong with the output, in order (lines that are not JSON, a second response, ...). */
  problems: string[];
  outputHead: string;
  stderrHead: string;
  /** The process closed its standard input before taking the whole request. */
  inputClosed: boolean;
  stopReason: StopReason | null;
  /** The exception of the line callback, when it threw. */
  callbackError: unknown;
  /** A cancel line was written. */
  cancelSent: boolean;
  /** The process was killed because it did not exit after answering. */
  killedAfterResponse: boolean;
}

/** A running process; `stop` asks it to end (cancel line or kill) unless it has already answered. */
export interface RunHandle {
  done: Promise<RunOutcome>;
  stop(reason: StopReason): void;
}

function describeLine(text: string): string {
  const shown = text.length > 80 ? `${text.slice(0, 80)}...` : text;
  return JSON.stringify(shown);
}

export function runExecutable(settings: RunSettings): RunHandle {
  const outcome: RunOutcome = {
    spawnError: null,
    pid: null,
    exitStatus: null,
    signal: null,
    response: null,
    problems: [],
    outputHead: "",
    stderrHead: "",
    inputClosed: false,
    stopReason: null,
    callbackError: undefined,
    cancelSent: false,
    killedAfterResponse: false,
  };
  let child: ChildProcess;
  let exited = false;
  let finished = false;
  let inputOpen = false;
  const timers: NodeJS.Timeout[] = [];
  const outHead: Buffer[] = [];
  let outHeadBytes = 0;
  const errHead: Buffer[] = [];
  let errHeadBytes = 0;
  let pending: Buffer[] = [];

  let resolveDone!: (outcome: RunOutcome) => void;
  const done = new Promise<RunOutcome>((resolve) => {
    resolveDone = resolve;
  });

  const finish = () => {
    if (finished) return;
    finished = true;
    for (const t of timers) clearTimeout(t);
    if (pending.length > 0) {
      // A last line without its line feed: the process ended in the middle
      // of writing, or forgot the line feed.
      const rest = Buffer.concat(pending);
      pending = [];
      handleLine(rest);
    }
    outcome.outputHead = Buffer.concat(outHead).toString("utf8");
    outcome.stderrHead = Buffer.concat(errHead).toString("utf8");
    resolveDone(outcome);
  };

  const later = (ms: number, action: () => void) => {
    const t = setTimeout(action, ms);
    t.unref?.();
    timers.push(t);
  };

  const kill = () => {
    if (!exited) child.kill("SIGKILL");
  };

  const closeInput = () => {
    if (inputOpen) {
      inputOpen = false;
      child.stdin?.end();
    }
  };

  const stop = (reason: StopReason) => {
    if (finished || exited || outcome.response !== null || outcome.stopReason !== null) return;
    outcome.stopReason = reason;
    if (settings.cancellable && inputOpen) {
      outcome.cancelSent = true;
      child.stdin?.write(CANCEL_LINE);
      later(settings.cancelGraceMs, kill);
    } else {
      kill();
    }
  };

  function handleLine(bytes: Buffer) {
    const text = bytes.toString("utf8");
    let value: unknown;
    try {
      value = JSON.parse(text);
    } catch {
      outcome.problems.push(`a line that is not JSON: ${describeLine(text)}`);
      return;
    }
    if (value === null || typeof value !== "object" || Array.isArray(value)) {
      outcome.problems.push(`a line that is not a JSON object: ${describeLine(text)}`);
      return;
    }
    const line = value as Record<string, unknown>;
    if (line.type === "progress") {
      if (outcome.response !== null) {
        outcome.problems.push("a progress line after the response");
        return;
      }
      if (settings.onLine !== undefined && outcome.callbackError === undefined) {
        try {
          settings.onLine(line);
        } catch (error) {
          outcome.callbackError = error;
          stop("callback");
        }
      }
      return;
    }
    if (outcome.response !== null) {
      outcome.problems.push(`a second response line: ${describeLine(text)}`);
      return;
    }
    outcome.response = line;
    // The answer is in: the process has nothing left to read, and a bounded
    // time to exit.
    closeInput();
    later(settings.exitGraceMs, () => {
      if (!exited) {
        outcome.killedAfterResponse = true;
        kill();
      }
    });
  }

  try {
    child = spawn(settings.binary, settings.args, {
      cwd: settings.cwd,
      env: settings.env,
      stdio: [settings.input === null ? "ignore" : "pipe", "pipe", "pipe"],
      windowsHide: true,
    });
  } catch (error) {
    outcome.spawnError = error as NodeJS.ErrnoException;
    finish();
    return { done, stop: () => {} };
  }

  child.on("error", (error: NodeJS.ErrnoException) => {
    if (child.pid === undefined) {
      // The process never started (no such file, no permission, ...).
      outcome.spawnError = error;
      exited = true;
      finish();
    }
  });
  outcome.pid = child.pid ?? null;

  child.stdout?.on("data", (chunk: Buffer) => {
    if (outHeadBytes < OUTPUT_HEAD_BYTES) {
      const part = chunk.subarray(0, OUTPUT_HEAD_BYTES - outHeadBytes);
      outHead.push(part);
      outHeadBytes += part.length;
    }
    let start = 0;
    for (;;) {
      const lf = chunk.indexOf(10, start);
      if (lf < 0) break;
      const piece = chunk.subarray(start, lf);
      if (pending.length > 0) {
        pending.push(piece);
        const line = Buffer.concat(pending);
        pending = [];
        handleLine(line);
      } else {
        handleLine(piece);
      }
      start = lf + 1;
    }
    if (start < chunk.length) pending.push(chunk.subarray(start));
  });
  child.stderr?.on("data", (chunk: Buffer) => {
    if (errHeadBytes < OUTPUT_HEAD_BYTES) {
      const part = chunk.subarray(0, OUTPUT_HEAD_BYTES - errHeadBytes);
      errHead.push(part);
      errHeadBytes += part.length;
    }
  });
  child.stdout?.on("error", () => {});
  child.stderr?.on("error", () => {});

  child.on("exit", (code, signal) => {
    exited = true;
    outcome.exitStatus = code;
    outcome.signal = signal;
    inputOpen = false;
    // 'close' follows once the output pipes are drained. A grandchild that
    // inherited them could hold them open for ever: give them a moment,
    // then stop listening.
    later(Math.max(settings.exitGraceMs, 100), () => {
      child.stdout?.destroy();
      child.stderr?.destroy();
      finish();
    });
  });
  child.on("close", finish);

  if (settings.input !== null && child.stdin) {
    child.stdin.on("error", (error: NodeJS.ErrnoException) => {
      // EPIPE: the process closed its input (or exited) before reading all
      // of the request. What it printed still decides the outcome.
      if (error.code === "EPIPE" || error.code === "ERR_STREAM_DESTROYED") outcome.inputClosed = true;
      inputOpen = false;
    });
    inputOpen = true;
    child.stdin.write(settings.input);
    if (!settings.cancellable) closeInput();
  }

  return { done, stop };
}
