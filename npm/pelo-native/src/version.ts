// This package's version, which the executable's must equal.
import { createRequire } from "node:module";

const manifest = createRequire(import.meta.url)("../package.json") as { version: string };

/** The version of the pelo-native package (and of the executable it expects). */
export const PACKAGE_VERSION: string = manifest.version;
