#!/usr/bin/env node
// `npx pelo-native ...`: runs the executable this package resolves (the
// PELO_NATIVE_BINARY variable, then the installed platform package) with the
// given arguments, on this process's standard streams, and exits as it did.
import { spawn } from "node:child_process";
import { resolveBinary } from "./binary.js";
import { PeloError } from "./errors.js";

let binary: string;
try {
  binary = resolveBinary().path;
} catch (error) {
  process.stderr.write(`${error instanceof PeloError ? error.message : String(error)}\n`);
  process.exit(127);
}

const child = spawn(binary, process.argv.slice(2), { stdio: "inherit", windowsHide: false });
const forwarded: NodeJS.Signals[] = ["SIGINT", "SIGTERM", "SIGHUP"];
const forward = (signal: NodeJS.Signals) => {
  child.kill(signal);
};
for (const signal of forwarded) process.on(signal, forward);

child.on("error", (error: NodeJS.ErrnoException) => {
  process.stderr.write(`pelo-native: cannot run ${binary}: ${error.message}\n`);
  process.exit(error.code === "ENOENT" ? 127 : 126);
});
child.on("exit", (code, signal) => {
  for (const s of forwarded) process.off(s, forward);
  if (signal !== null) {
    // End the same way, so that callers see the signal and not a status.
    process.kill(process.pid, signal);
    return;
  }
  process.exit(code ?? 1);
});
