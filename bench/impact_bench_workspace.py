#!/usr/bin/env python3
"""Generates the impact benchmark: a workspace of small files, its import
graph as an edges file and its test map as a test-map file, both in the
"items" form, and the impact request that names them.

    bench/impact_bench_workspace.py DIR [PACKAGES]

DIR/root holds PACKAGES packages (default 2000) of 160 sources and 40 tests
each, 200 files per package: 2000 packages make 400,000 nodes, the most an
impact request may have. Every file imports three specifiers, so 2000
packages make 1.2 million edges: relative imports without an extension
(resolved on the fifth candidate, ".ts"), imports across packages, explicit
extensions, bare package names (ignored), imports of files that do not exist
(unresolved after all 23 candidates) and a few template and dynamic imports.
Each test is mapped to the source of the same name.

Writes DIR/edges.json, DIR/tests-map.json and DIR/request.json (state in
DIR/state). Deterministic: the same arguments give the same bytes.
"""
import json
import os
import random
import sys

SOURCES = 160
TESTS = 40


def main():
    out = os.path.abspath(sys.argv[1])
    packages = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    root = os.path.join(out, "root")
    rng = random.Random(7)
    os.makedirs(root, exist_ok=True)

    def source_specifier(pkg, m):
        roll = rng.random()
        if roll < 0.45:
            return f"./mod{rng.randrange(SOURCES)}"
        if roll < 0.65:
            return f"../../pkg{rng.randrange(packages)}/src/mod{rng.randrange(SOURCES)}"
        if roll < 0.75:
            return f"./mod{rng.randrange(SOURCES)}.ts"
        if roll < 0.87:
            return rng.choice(["react", "lodash", "node:path", "@scope/ui"])
        if roll < 0.97:
            return f"./styles/mod{m}.css"
        if roll < 0.985:
            return "./locales/${lang}.json"
        return f"/pkg{pkg}/src/mod{rng.randrange(SOURCES)}"

    edges_path = os.path.join(out, "edges.json")
    map_path = os.path.join(out, "tests-map.json")
    n = 0
    with open(edges_path, "w") as edges, open(map_path, "w") as tests_map:
        edges.write('{"version":1,"items":[\n')
        tests_map.write('{"items":[\n')
        first_edge = True
        first_entry = True
        for pkg in range(packages):
            pdir = os.path.join(root, f"pkg{pkg}")
            os.makedirs(os.path.join(pdir, "src"), exist_ok=True)
            os.makedirs(os.path.join(pdir, "test"), exist_ok=True)
            for m in range(SOURCES):
                rel = f"pkg{pkg}/src/mod{m}.ts"
                with open(os.path.join(root, rel), "w") as f:
                    f.write(f"export const v{m} = {n};\n")
                n += 1
                for _ in range(3):
                    spec = source_specifier(pkg, m)
                    if rng.random() < 0.01:
                        e = {"from": rel, "to": spec, "kind": "dynamic"}
                    else:
                        e = [rel, spec]
                    edges.write(("" if first_edge else ",\n") + json.dumps(e, separators=(",", ":")))
                    first_edge = False
            for t in range(TESTS):
                rel = f"pkg{pkg}/test/mod{t}.test.ts"
                with open(os.path.join(root, rel), "w") as f:
                    f.write(f"import '../src/mod{t}';\ntest('{n}');\n")
                n += 1
                for spec in (f"../src/mod{t}", f"../src/mod{rng.randrange(SOURCES)}",
                             rng.choice(["vitest", f"../src/mod{rng.randrange(SOURCES)}.ts"])):
                    edges.write(",\n" + json.dumps([rel, spec], separators=(",", ":")))
                entry = {"sourceFile": f"pkg{pkg}/src/mod{t}.ts", "tests": [rel]}
                tests_map.write(("" if first_entry else ",\n") + json.dumps(entry, separators=(",", ":")))
                first_entry = False
        edges.write("\n]}\n")
        tests_map.write("\n]}\n")

    request = {"op": "impact", "root": root, "projectId": "bench",
               "stateDir": os.path.join(out, "state"), "edgesPath": edges_path,
               "testsMapPath": map_path}
    with open(os.path.join(out, "request.json"), "w") as f:
        f.write(json.dumps(request) + "\n")
    print(f"{n} files, {3 * n} edges in {out}", file=sys.stderr)


if __name__ == "__main__":
    main()
