// Where the executable is: the `binary` option, then PELO_NATIVE_BINARY, then
// the per-platform package installed beside this one.
import { statSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { PeloError } from "./errors.js";

/** The environment variable that names the executable when no `binary` option is given. */
export const BINARY_ENV = "PELO_NATIVE_BINARY";

/**
 * The platforms an executable package exists for, by `${process.platform}-${process.arch}`.
 * The pack script (scripts/pack-npm.sh) keeps the same table.
 */
export const PLATFORM_PACKAGES: Readonly<Record<string, string>> = {
  "linux-x64": "@pelo-native/linux-x64",
  "linux-arm64": "@pelo-native/linux-arm64",
  "win32-x64": "@pelo-native/win32-x64",
};

/** The name of the executable package for a platform, or null when none is made for it. */
export function platformPackage(
  platform: string = process.platform,
  arch: string = process.arch,
): string | null {
  return PLATFORM_PACKAGES[`${platform}-${arch}`] ?? null;
}

/** The executable's file name inside its package. */
export function executableName(platform: string = process.platform): string {
  return platform === "win32" ? "pelo-native.exe" : "pelo-native";
}

export interface BinaryLookup {
  /** An explicit path; wins over everything else. */
  binary?: string | undefined;
  /** The environment to read PELO_NATIVE_BINARY from (default process.env). */
  env?: NodeJS.ProcessEnv | undefined;
}

/** Where the executable was found, and by which rule. */
export interface ResolvedBinary {
  path: string;
  source: "option" | "env" | "package";
}

function notFound(message: string, path: string | null): PeloError {
  return new PeloError({ code: "binary-not-found", operation: "lookup", message, binary: path });
}

function mustExist(path: string, what: string): void {
  try {
    if (statSync(path).isFile()) return;
    throw notFound(`pelo-native: ${what} ${path} is not a file`, path);
  } catch (error) {
    if (error instanceof PeloError) throw error;
    throw notFound(`pelo-native: ${what} ${path} does not exist`, path);
  }
}

/**
 * Finds the executable: `lookup.binary`, else the environment variable
 * PELO_NATIVE_BINARY, else the package `@pelo-native/<platform>-<arch>`
 * resolved from this package's location. Throws a PeloError with code
 * "binary-not-found" that names what is missing.
 */
export function resolveBinary(lookup: BinaryLookup = {}): ResolvedBinary {
  if (lookup.binary !== undefined && lookup.binary !== "") {
    mustExist(lookup.binary, "the binary option names");
    return { path: lookup.binary, source: "option" };
  }
  const fromEnv = (lookup.env ?? process.env)[BINARY_ENV];
  if (fromEnv !== undefined && fromEnv !== "") {
    mustExist(fromEnv, `${BINARY_ENV} names`);
    return { path: fromEnv, source: "env" };
  }
  const pkg = platformPackage();
  const where = `${process.platform} ${process.arch}`;
  if (pkg === null) {
    throw notFound(
      `pelo-native: no executable package is made for this platform (${where}); ` +
        `build the executable and pass its path as the binary option or in ${BINARY_ENV}`,
      null,
    );
  }
  let manifest: string;
  try {
    manifest = createRequire(import.meta.url).resolve(`${pkg}/package.json`);
  } catch {
    throw notFound(
      `pelo-native: the package ${pkg}, which carries the executable for this platform (${where}), ` +
        `is not installed; install it next to pelo-native (npm install ${pkg}), ` +
        `or set the binary option or ${BINARY_ENV}`,
      null,
    );
  }
  const path = join(dirname(manifest), "bin", executableName());
  mustExist(path, `the package ${pkg} is installed, but its executable`);
  return { path, source: "package" };
}
