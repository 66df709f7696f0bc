/* eslint-disable */
// Generated from schema/pelo-native.schema.json by
// npm/pelo-native/scripts/generate-types.mjs (json-schema-to-typescript).
// Do not edit: change the schema and run `npm run generate`.

/**
 * Every message of pelo-native: the request written on its standard input (protocol 1, a bare object naming the operation in "op"; protocol 2, a versioned envelope), the progress lines and the one response line it writes on its standard output. Each named definition under $defs is an entry point; see schema/README.md.
 */
export type PeloNativeMessage = Request | ProgressLine | Response;
/**
 * Any request that pelo-native answers with "ok" true, given a workspace and state directory that exist.
 */
export type Request = RequestV1 | RequestV2;
/**
 * A protocol-1 request: one JSON object on the first line of standard input (or, when that line is not one complete JSON value, all of standard input), at most 67108864 bytes. Members that name no field of the operation are ignored.
 */
export type RequestV1 =
  | HandshakeRequestV1
  | GrepRequestV1
  | HashRequestV1
  | StripRequestV1
  | ImpactRequestV1
  | DiscoverRequestV1;
export type HandshakeRequestV1 = Protocol1Fields & HandshakeRequest & HandshakeRequestV11;
/**
 * The protocol number a protocol-1 body may state: absent, null or 1. Any other number is refused with "protocol-mismatch" (in a protocol-2 response: "version-mismatch").
 */
export type ProtocolMember = 1 | null;
export type GrepRequestV1 = Protocol1Fields & GrepRequest & GrepRequestV11;
/**
 * A workspace-relative path: "/"-separated, no ".." segment, not absolute. It is echoed unchanged in its result entry; a path that breaks these rules is not a request error but that file's reason "invalid-path".
 */
export type RelPath = string;
/**
 * Worker threads: 0 counts as 1, at most 16. Absent or null: the processor count (4 when unknown), at most 8 for grep, hash and strip and at most 16 for discover.
 */
export type ThreadSetting = UInt64 | null;
/**
 * An unsigned 64-bit integer: a JSON integer literal without fraction or exponent (3.0 is refused). Values above 2^53 lose precision in JavaScript numbers.
 */
export type UInt64 = number;
export type HashRequestV1 = Protocol1Fields & HashRequest & HashRequestV11;
export type StripRequestV1 = Protocol1Fields & StripRequest & StripRequestV11;
export type ImpactRequestV1 = Protocol1Fields & ImpactRequest & ImpactRequestV11;
/**
 * impact: which tests the changes since the last committed run affect, and which are proven unaffected. At most 400000 distinct node paths (more: "payload-too-large").
 */
export type ImpactRequest = ImpactRequestFields & ImpactProject;
/**
 * One import of one file: an object, or the positional array [from, to, kind?, dynamic?] (two to four elements).
 */
export type Edge =
  | {
      /**
       * A workspace-relative path: "/"-separated, no ".." segment, not absolute. It is echoed unchanged in its result entry; a path that breaks these rules is not a request error but that file's reason "invalid-path".
       */
      from: string;
      /**
       * The import specifier exactly as written: relative, root-relative or bare.
       */
      to: string;
      /**
       * Import kind; only "dynamic" has a meaning.
       */
      kind?: string | null;
      /**
       * The import is evaluated at run time, so the static graph cannot follow it.
       */
      dynamic?: boolean;
    }
  | [from: string, to: string, kind?: string | null, dynamic?: boolean];
/**
 * The tests that cover one source file: an object, or the positional array [sourceFile, tests?].
 */
export type TestsEntry =
  | {
      sourceFile: RelPath;
      tests?: RelPath[];
    }
  | [sourceFile: string, tests?: string[]];
export type DiscoverRequestV1 = Protocol1Fields & DiscoverRequest & DiscoverRequestV11;
/**
 * A protocol-2 request: the versioned envelope, framed like a protocol-1 request.
 */
export type RequestV2 =
  | HandshakeRequestV2
  | GrepRequestV2
  | HashRequestV2
  | StripRequestV2
  | ImpactRequestV2
  | DiscoverRequestV2;
export type HandshakeRequestV2 = EnvelopeFields & OperationIsHandshake & HandshakeRequestV21;
/**
 * A protocol-2 correlation identifier: a non-empty string of at most 256 bytes of UTF-8 (maxLength counts characters, so a string of multi-byte characters can pass here and still be refused).
 */
export type Identifier = string;
export type OperationIsHandshake = {op: "handshake"} | {op?: undefined; action: "handshake"};
export type GrepRequestV2 = EnvelopeFields & OperationIsGrep & GrepRequestV21;
export type OperationIsGrep = {op: "grep"} | {op?: undefined; action: "grep"};
export type HashRequestV2 = EnvelopeFields & OperationIsHash & HashRequestV21;
export type OperationIsHash = {op: "hash"} | {op?: undefined; action: "hash"};
export type StripRequestV2 = EnvelopeFields & OperationIsStrip & StripRequestV21;
export type OperationIsStrip = {op: "strip"} | {op?: undefined; action: "strip"};
/**
 * A protocol-2 impact request; only impact can be cancelled, by a line containing "cancel" (with its double quotes, for example {"type":"cancel"}) written after the request while standard input stays open. The payload may leave out projectId when the envelope's projectId is a string, and snapshotId when the envelope's snapshotId is absent, null or a string: the envelope offers them.
 */
export type ImpactRequestV2 = EnvelopeFields & OperationIsImpact & ImpactRequestV21;
export type OperationIsImpact = {op: "impact"} | {op?: undefined; action: "impact"};
export type DiscoverRequestV2 = EnvelopeFields & OperationIsDiscover & DiscoverRequestV21;
export type OperationIsDiscover = {op: "discover"} | {op?: undefined; action: "discover"};
/**
 * Any response line. The exit status is 0 when its "ok" is true, 2 otherwise.
 */
export type Response = ResponseV1 | ResponseV2;
/**
 * Any protocol-1 response line.
 */
export type ResponseV1 =
  | HandshakeResultV1
  | GrepResultV1
  | HashResultV1
  | StripResultV1
  | ImpactResultV1
  | DiscoverResultV1
  | ErrorResponseV1
  | CancelledResponseV1;
/**
 * The handshake's response in protocol 1, and the line --handshake writes.
 */
export type HandshakeResultV1 = Capabilities & ProtocolOne;
/**
 * A successful protocol-1 grep response.
 */
export type GrepResultV1 = GrepResult & ProtocolOne;
/**
 * One grep entry per requested path, in request order.
 */
export type GrepFile =
  | {
      /**
       * The first of "lines", or null when no line matched.
       */
      line: number | null;
      /**
       * Matching 1-based line numbers, ascending, at most the effective maxMatchesPerFile.
       *
       * @maxItems 100
       */
      lines: number[];
      path: string;
      /**
       * An unsigned 64-bit integer: a JSON integer literal without fraction or exponent (3.0 is refused). Values above 2^53 lose precision in JavaScript numbers.
       */
      size: number;
    }
  | {
      line: null;
      /**
       * @maxItems 0
       */
      lines: unknown[];
      path: string;
      reason: FileReason;
      size: 0;
    };
/**
 * Why one file of a request was refused. It travels in that file's entry, never as a failed request.
 */
export type FileReason =
  "invalid-path" | "missing" | "not-file" | "unreadable" | "symlink-escape" | "too-large";
/**
 * A successful protocol-1 hash response.
 */
export type HashResultV1 = HashResult & ProtocolOne;
/**
 * One hash entry per requested path, in request order. A refused file still reports the size and time learned before the refusal (0 and -1 when none).
 */
export type HashFile =
  | {
      mtimeMs: MtimeMs;
      path: string;
      sha256: Sha256;
      size: UInt64;
    }
  | {
      mtimeMs: MtimeMs;
      path: string;
      reason: FileReason;
      sha256: null;
      size: UInt64;
    };
/**
 * Last modification time in whole milliseconds since 1970-01-01T00:00:00Z, truncated; -1 when unknown or before 1970.
 */
export type MtimeMs = number;
/**
 * SHA-256 of the file's bytes as 64 lowercase hexadecimal characters.
 */
export type Sha256 = string;
/**
 * A successful protocol-1 strip response.
 */
export type StripResultV1 = StripResult & ProtocolOne;
/**
 * One strip entry per requested path, in request order: the stripped text, or the reason the file was refused.
 */
export type StripFile =
  | {
      path: string;
      stripped: string;
    }
  | {
      path: string;
      reason: FileReason;
    };
/**
 * The impact result carries no "protocol" member, in protocol 1 too.
 */
export type ImpactResultV1 = ImpactResult;
/**
 * Why the analysis cannot be relied on; any reason makes the run uncertain and a full run required.
 */
export type ImpactReason = string;
/**
 * A successful protocol-1 discover response.
 */
export type DiscoverResultV1 = DiscoverResult & ProtocolOne;
export type ErrorV1 =
  | {
      code:
        | "bad-request"
        | "unknown-op"
        | "protocol-mismatch"
        | "payload-too-large"
        | "io"
        | "root-unavailable"
        | "graph";
      message: string;
    }
  | {
      code: "timeout";
      message: string;
      phase: "walk" | "enumerate" | "stat-hash";
    };
/**
 * Any response line to a protocol-2 request.
 */
export type ResponseV2 =
  | HandshakeResponseV2
  | GrepResponseV2
  | HashResponseV2
  | StripResponseV2
  | ImpactResponseV2
  | DiscoverResponseV2;
export type HandshakeResponseV2 =
  | (SuccessResponseV2 & {
      payload?: HandshakePayload;
    })
  | FailureResponseV2
  | ReadErrorResponse;
/**
 * Success: status "ok"; the payload holds the operation's result with "elapsedMs" and without "protocol".
 */
export type SuccessResponseV2 = ResponseV2Base & SuccessResponseV21;
/**
 * The statuses of protocol-2 responses; only ok, infra-failure and cancelled are produced.
 */
export type ResponseStatus =
  "ok" | "incomplete" | "infra-failure" | "test-failure" | "cancelled" | "timeout";
/**
 * The payload of a successful protocol-2 handshake response.
 */
export type HandshakePayload = Capabilities & Elapsed;
/**
 * The request failed: status "infra-failure", with a code and the message.
 */
export type FailureResponseV2 = ResponseV2Base & FailureResponseV21;
/**
 * The codes of protocol-2 errors. From the protocol-1 codes: io and root-unavailable become startup, protocol-mismatch becomes version-mismatch, timeout becomes worker. schedule and evidence are never produced.
 */
export type EnvelopeErrorCode =
  | "startup"
  | "bad-request"
  | "unknown-op"
  | "graph"
  | "schedule"
  | "worker"
  | "evidence"
  | "version-mismatch"
  | "payload-too-large";
/**
 * The protocol-1 error written for any request whose bytes could not be read, or which is too large, whatever its form.
 */
export type ReadErrorResponse = ErrorResponseV1 & ReadErrorResponse1;
export type GrepResponseV2 =
  | (SuccessResponseV2 & {
      payload?: GrepPayload;
    })
  | FailureResponseV2
  | ReadErrorResponse;
/**
 * The payload of a successful protocol-2 grep response.
 */
export type GrepPayload = GrepResult & Elapsed;
export type HashResponseV2 =
  | (SuccessResponseV2 & {
      payload?: HashPayload;
    })
  | FailureResponseV2
  | ReadErrorResponse;
/**
 * The payload of a successful protocol-2 hash response.
 */
export type HashPayload = HashResult & Elapsed;
export type StripResponseV2 =
  | (SuccessResponseV2 & {
      payload?: StripPayload;
    })
  | FailureResponseV2
  | ReadErrorResponse;
/**
 * The payload of a successful protocol-2 strip response.
 */
export type StripPayload = StripResult & Elapsed;
export type ImpactResponseV2 =
  | (SuccessResponseV2 & {
      payload?: ImpactPayload;
    })
  | FailureResponseV2
  | CancelledResponseV2
  | ReadErrorResponse;
/**
 * The payload of a successful protocol-2 impact response.
 */
export type ImpactPayload = ImpactResult & Elapsed;
/**
 * impact stopped by a cancel line: nothing was committed.
 */
export type CancelledResponseV2 = ResponseV2Base & CancelledResponseV21;
export type DiscoverResponseV2 =
  | (SuccessResponseV2 & {
      payload?: DiscoverPayload;
    })
  | FailureResponseV2
  | ReadErrorResponse;
/**
 * The payload of a successful protocol-2 discover response.
 */
export type DiscoverPayload = DiscoverResult & Elapsed;

/**
 * What every protocol-1 request carries beside the operation's fields. A member "v" holding a non-negative integer would make the request a protocol-2 envelope.
 */
export interface Protocol1Fields {
  /**
   * The operation, compared case-sensitively; an unknown name is "unknown-op".
   */
  op: string;
  protocol?: ProtocolMember;
  v?: unknown;
}
/**
 * The handshake takes no fields. The same descriptor comes from the command-line switch --handshake, which reads no standard input.
 */
export interface HandshakeRequest {}
export interface HandshakeRequestV11 {
  op?: "handshake";
}
/**
 * grep: for each listed file, the 1-based numbers of the lines on which every needle occurs. The file text is lower-cased (Unicode full mapping) before matching; needles are used as sent, so only lower-case needles can match.
 */
export interface GrepRequest {
  /**
   * The workspace root; "root-unavailable" when it cannot be resolved.
   */
  root: string;
  /**
   * The files to search, at most 50000 (more: "bad-request", "too many files: <n> > 50000").
   *
   * @maxItems 50000
   */
  files: RelPath[];
  /**
   * 1 to 64 literal needles, each 1 to 4096 bytes of UTF-8 and without a line feed (otherwise "bad-request", "needles must be 1..=64 non-empty single-line strings"); maxLength counts characters, so a needle of multi-byte characters can pass here and still be refused. A carriage return is allowed.
   *
   * @minItems 1
   * @maxItems 64
   */
  needles: string[];
  /**
   * Size cap per file in bytes, clamped to at most 16777216; a larger file is "too-large".
   */
  maxBytes?: number;
  /**
   * How many matching lines to list per file: 0 counts as 1, more than 100 as 100.
   */
  maxMatchesPerFile?: number;
  threads?: ThreadSetting;
}
export interface GrepRequestV11 {
  op?: "grep";
}
/**
 * hash: size, modification time and SHA-256 of each listed file.
 */
export interface HashRequest {
  /**
   * The workspace root; "root-unavailable" when it cannot be resolved.
   */
  root: string;
  /**
   * The files to fingerprint, at most 50000 (more: "bad-request").
   *
   * @maxItems 50000
   */
  files: RelPath[];
  /**
   * An unsigned 64-bit integer: a JSON integer literal without fraction or exponent (3.0 is refused). Values above 2^53 lose precision in JavaScript numbers.
   */
  maxBytes?: number;
  threads?: ThreadSetting;
}
export interface HashRequestV11 {
  op?: "hash";
}
/**
 * strip: each listed file's text without its JavaScript and TypeScript comments; code, strings, templates and regular expressions pass through unchanged.
 */
export interface StripRequest {
  /**
   * The workspace root; "root-unavailable" when it cannot be resolved.
   */
  root: string;
  /**
   * The files to strip, at most 50000 (more: "bad-request").
   *
   * @maxItems 50000
   */
  files: RelPath[];
  /**
   * An unsigned 64-bit integer: a JSON integer literal without fraction or exponent (3.0 is refused). Values above 2^53 lose precision in JavaScript numbers.
   */
  maxBytes?: number;
  threads?: ThreadSetting;
}
export interface StripRequestV11 {
  op?: "strip";
}
/**
 * The fields of an impact request. In a protocol-2 request "projectId" and "snapshotId" may come from the envelope instead (see ImpactRequestV2).
 */
export interface ImpactRequestFields {
  /**
   * The workspace root; node paths are relative to it. "root-unavailable" when it cannot be resolved.
   */
  root: string;
  /**
   * Names the project in the state store (and its state file names): one or more ASCII letters, digits, ".", "_" or "-" (otherwise "bad-request").
   */
  projectId?: string;
  /**
   * The state directory, shared by concurrent processes; used as given (absolute, or relative to the process's working directory), never joined to root.
   */
  stateDir: string;
  /**
   * The runner's changed files; each becomes a node of the graph, exactly as "files".
   */
  changed?: RelPath[];
  /**
   * The import graph, inline. When present, "edgesPath" is not read.
   */
  edges?: Edge[] | null;
  /**
   * A file holding the import graph: a JSON array of edges, or an object whose "items" member is that array. Read only when "edges" is absent; a bad file is the error "graph".
   */
  edgesPath?: string | null;
  /**
   * Source file to test mapping, inline. When present, "testsMapPath" is not read.
   */
  testsMap?: TestsEntry[] | null;
  /**
   * A file holding the test map, in the same two forms as the edges file. Read only when "testsMap" is absent.
   */
  testsMapPath?: string | null;
  /**
   * Further workspace files to make nodes of the graph.
   */
  files?: RelPath[];
  /**
   * Commit this run's digests to the state store. false plans without writing anything.
   */
  persist?: boolean;
  /**
   * Opaque label of the runner's snapshot, stored with a commit and echoed in "state".
   */
  snapshotId?: string;
  /**
   * Version of the runner's import parser; a change makes the stored state unusable (a cold run).
   */
  parserVersion?: string;
  /**
   * Version of the runner's selection policy; same treatment as parserVersion.
   */
  policyVersion?: string;
  /**
   * After a commit attempt, collect garbage in the state store. Ignored when persist is false.
   */
  gc?: boolean;
}
/**
 * The project identifier an impact request must carry (in protocol 2 it may come from the envelope).
 */
export interface ImpactProject {
  projectId: string;
}
export interface ImpactRequestV11 {
  op?: "impact";
}
/**
 * discover: the candidate test files of a workspace, listed through git (tracked, then untracked and not ignored) or a directory walk, with size, time and optional digest, under a deadline.
 */
export interface DiscoverRequest {
  /**
   * The workspace root; "root-unavailable" with "<root>: <system error>" when it cannot be resolved.
   */
  root: string;
  /**
   * Accepted file-name suffixes with their dot (".ts"), compared without regard to ASCII case.
   */
  extensions: string[];
  /**
   * Path component names that exclude everything below them, compared exactly. The walk also skips directories whose name starts with ".".
   */
  excludedDirs?: string[];
  /**
   * An unsigned 64-bit integer: a JSON integer literal without fraction or exponent (3.0 is refused). Values above 2^53 lose precision in JavaScript numbers.
   */
  deadlineMs?: number;
  /**
   * Compute SHA-256 digests.
   */
  hash?: boolean;
  /**
   * An unsigned 64-bit integer: a JSON integer literal without fraction or exponent (3.0 is refused). Values above 2^53 lose precision in JavaScript numbers.
   */
  maxHashBytes?: number;
  threads?: ThreadSetting;
  /**
   * Skip git and always walk the directory tree.
   */
  noGit?: boolean;
}
export interface DiscoverRequestV11 {
  op?: "discover";
}
/**
 * What every protocol-2 request carries. The operation is named by "op", or by "action" when "op" is absent (otherwise "missing op/action"). "payload" holds the operation's fields; absent means {}. projectId and snapshotId, when not null, are offered to the payload (a member of the payload wins). All four identifiers are echoed in the response.
 */
export interface EnvelopeFields {
  /**
   * Selects protocol 2; any other non-negative integer is "version-mismatch".
   */
  v: 2;
  requestId: Identifier;
  candidateId: Identifier;
  /**
   * The operation; when absent, "action" names it (neither, or the chosen one not a string: "missing op/action").
   */
  op?: string;
  /**
   * Consulted only when "op" is absent.
   */
  action?: {
    [k: string]: unknown | undefined;
  };
  payload?: {};
  /**
   * Any JSON value; echoed in the response.
   */
  projectId?: {
    [k: string]: unknown | undefined;
  };
  /**
   * Any JSON value; echoed in the response.
   */
  snapshotId?: {
    [k: string]: unknown | undefined;
  };
}
export interface HandshakeRequestV21 {
  payload?: PayloadProtocolMember & HandshakeRequest;
}
/**
 * A payload is dispatched as a protocol-1 body: its own "protocol" member must be absent, null or 1, and its "op" is replaced by the envelope's operation.
 */
export interface PayloadProtocolMember {
  protocol?: ProtocolMember;
}
export interface GrepRequestV21 {
  payload: PayloadProtocolMember & GrepRequest;
}
export interface HashRequestV21 {
  payload: PayloadProtocolMember & HashRequest;
}
export interface StripRequestV21 {
  payload: PayloadProtocolMember & StripRequest;
}
export interface ImpactRequestV21 {
  payload: PayloadProtocolMember & ImpactRequestFields;
}
export interface DiscoverRequestV21 {
  payload: PayloadProtocolMember & DiscoverRequest;
}
/**
 * A line written before the response while an operation runs; only impact writes one, as its hashing starts (in both protocols). Tell it from the response by "type".
 */
export interface ProgressLine {
  phase: "hash";
  /**
   * An unsigned 64-bit integer: a JSON integer literal without fraction or exponent (3.0 is refused). Values above 2^53 lose precision in JavaScript numbers.
   */
  total: number;
  type: "progress";
}
/**
 * The capabilities descriptor (handshake), without its "protocol" member.
 */
export interface Capabilities {
  /**
   * The operations besides the handshake.
   */
  capabilities: Array<"discover" | "hash" | "grep" | "strip" | "impact">;
  /**
   * The error codes of protocol-2 responses.
   */
  errorCodes: EnvelopeErrorCode[];
  maxRequestBytes: number;
  name: "pelo-native";
  ok: true;
  /**
   * Progress lines may come before the response.
   */
  progress: boolean;
  protocols: number[];
  /**
   * The statuses of protocol-2 responses.
   */
  statuses: ResponseStatus[];
  /**
   * The build target: architecture, operating system and toolchain environment joined by "-" (x86_64-linux-gnu).
   */
  target: string;
  /**
   * The executable's version; the npm packages carry the same.
   */
  version: string;
}
/**
 * What protocol 1 adds to a result (all but impact's).
 */
export interface ProtocolOne {
  protocol: 1;
}
export interface GrepResult {
  files: GrepFile[];
  ok: true;
}
export interface HashResult {
  files: HashFile[];
  ok: true;
}
export interface StripResult {
  files: StripFile[];
  ok: true;
}
export interface ImpactResult {
  authority: "native";
  /**
   * What changed on disk since the last committed run (all empty on a cold run).
   */
  changes: {
    deleted: string[];
    modified: string[];
    new: string[];
    /**
     * Files moved with unchanged content.
     */
    renamed: {
      from: string;
      to: string;
    }[];
  };
  /**
   * No usable previous state: nothing could be compared.
   */
  cold: boolean;
  /**
   * skipped: persist was false; committed: this run's digests are now the project's state; superseded: another process committed first, nothing written; locked: the commit lock could not be taken, nothing written; error: the write failed (reason "state-write-failed").
   */
  commit: "skipped" | "committed" | "superseded" | "locked" | "error";
  evidence: {
    source: "graph-state-only";
    testResults: null;
  };
  metrics: {
    /**
     * An unsigned 64-bit integer: a JSON integer literal without fraction or exponent (3.0 is refused). Values above 2^53 lose precision in JavaScript numbers.
     */
    cacheHits: number;
    /**
     * An unsigned 64-bit integer: a JSON integer literal without fraction or exponent (3.0 is refused). Values above 2^53 lose precision in JavaScript numbers.
     */
    fanOut: number;
    /**
     * An unsigned 64-bit integer: a JSON integer literal without fraction or exponent (3.0 is refused). Values above 2^53 lose precision in JavaScript numbers.
     */
    ms: number;
    /**
     * An unsigned 64-bit integer: a JSON integer literal without fraction or exponent (3.0 is refused). Values above 2^53 lose precision in JavaScript numbers.
     */
    recomputed: number;
  };
  ok: true;
  /**
   * true only when commit is "committed".
   */
  persisted: boolean;
  plan: {
    /**
     * The tests to run, ascending.
     */
    affectedTests: string[];
    /**
     * Equal to "uncertain": run every test.
     */
    fullRequired: boolean;
    kind: "candidate-plan";
    /**
     * Files whose imports the static graph cannot follow (dynamic imports, tests that start processes or workers, unresolved imports); affected whenever anything changed.
     */
    scopedOwners: string[];
  };
  projectId: string;
  /**
   * Mapped tests that may be skipped; empty whenever there is a reason for doubt.
   */
  provenUnaffected: string[];
  /**
   * Ascending; empty exactly when uncertain is false.
   */
  reasons: ImpactReason[];
  state: {
    /**
     * An unsigned 64-bit integer: a JSON integer literal without fraction or exponent (3.0 is refused). Values above 2^53 lose precision in JavaScript numbers.
     */
    graphRevision: number;
    parserVersion: string;
    policyVersion: string;
    schema: 2;
    snapshotId: string;
  };
  /**
   * The answer cannot be relied on (see reasons): run every test.
   */
  uncertain: boolean;
}
export interface DiscoverResult {
  files: DiscoveredFile[];
  ok: true;
  /**
   * How the candidates were listed.
   */
  source: "git" | "walk";
  stats: DiscoverStats;
}
export interface DiscoveredFile {
  mtimeMs: MtimeMs;
  /**
   * Relative to the root, "/"-separated.
   */
  path: string;
  /**
   * null when hash is false, the file is larger than maxHashBytes, or it could not be read.
   */
  sha256: Sha256 | null;
  size: UInt64;
}
export interface DiscoverStats {
  /**
   * Milliseconds to the end of enumeration, rounded to one decimal.
   */
  enumerateMs: number | null;
  fileCount: UInt64;
  /**
   * An unsigned 64-bit integer: a JSON integer literal without fraction or exponent (3.0 is refused). Values above 2^53 lose precision in JavaScript numbers.
   */
  hashSkipped: number;
  /**
   * An unsigned 64-bit integer: a JSON integer literal without fraction or exponent (3.0 is refused). Values above 2^53 lose precision in JavaScript numbers.
   */
  hashedBytes: number;
  /**
   * The worker setting, 1 to 16.
   */
  threads: number;
  /**
   * Milliseconds to the building of the result, rounded to one decimal.
   */
  totalMs: number | null;
}
/**
 * A protocol-1 error result. Also the answer to a protocol-2 request that could not be read ("io") or is larger than 67108864 bytes ("payload-too-large").
 */
export interface ErrorResponseV1 {
  error: ErrorV1;
  ok: false;
  protocol: 1;
}
/**
 * impact stopped by a cancel line (a protocol-1 request with a member "v" that is not a non-negative integer still has a cancel watcher).
 */
export interface CancelledResponseV1 {
  cancelled: true;
  ok: false;
}
/**
 * What every protocol-2 response carries. The identifiers are echoed exactly as the request had them (null when absent), so a failure caused by an invalid identifier echoes the invalid value.
 */
export interface ResponseV2Base {
  candidateId: unknown;
  ok: boolean;
  payload: unknown;
  projectId: unknown;
  requestId: unknown;
  snapshotId: unknown;
  status: ResponseStatus;
  type: "result";
  v: 2;
}
export interface SuccessResponseV21 {
  candidateId?: Identifier;
  ok?: true;
  payload?: {};
  requestId?: Identifier;
  status?: "ok";
}
/**
 * What protocol 2 adds to a result.
 */
export interface Elapsed {
  /**
   * Whole milliseconds spent decoding and running the operation (protocol 2 only).
   */
  elapsedMs: number;
}
export interface FailureResponseV21 {
  error: {
    code: EnvelopeErrorCode;
    message: string;
  };
  ok?: false;
  payload?: null;
  status?: "infra-failure";
}
export interface ReadErrorResponse1 {
  error?: {
    code?: "io" | "payload-too-large";
  };
}
export interface CancelledResponseV21 {
  candidateId?: Identifier;
  ok?: false;
  payload?: null;
  requestId?: Identifier;
  status?: "cancelled";
}
