#!/usr/bin/env bash
# Makes the npm packages of pelo-native: builds the release executable,
# stages it into the package of this platform, compiles the client, and runs
# `npm pack` on each into one folder. The tarballs are the artifact:
#
#   pelo-native-<version>.tgz                the client (pelo-native)
#   pelo-native-<platform>-<version>.tgz     one per platform (@pelo-native/<platform>)
#
# Usage: scripts/pack-npm.sh [--out DIR] [--binary PATH] [--binary-for PLATFORM=PATH]...
#                            [--windows]
#   --out DIR        where the tarballs go (default build/npm); emptied first
#   --binary PATH    use this executable for this platform instead of building one
#   --binary-for P=PATH  an executable for another platform of the table (a cross
#                    build, or one made on that platform)
#   --windows        also build the Windows executable with the mingw-w64 cross
#                    compiler (preset windows-x64-release) and pack win32-x64
# The client lists exactly the platform packages packed here as its
# optionalDependencies, all of its own version, which must equal the version
# the executables report in their handshake.
set -euo pipefail
absolute() { case "$1" in /*) printf '%s' "$1" ;; *) printf '%s/%s' "$PWD" "$1" ;; esac; }

# The platform packages: npm platform name, npm "os", npm "cpu", executable
# file name. The client's executable lookup (npm/pelo-native/src/binary.ts)
# keeps the same list.
platforms=(
  "linux-x64   linux x64   pelo-native"
  "linux-arm64 linux arm64 pelo-native"
  "win32-x64   win32 x64   pelo-native.exe"
)

out=""
host_binary=""
windows=0
declare -A given=()
while [ $# -gt 0 ]; do
  case "$1" in
    --out) out=$(absolute "$2"); shift 2 ;;
    --binary) host_binary=$(absolute "$2"); shift 2 ;;
    --binary-for) given[${2%%=*}]=$(absolute "${2#*=}"); shift 2 ;;
    --windows) windows=1; shift ;;
    *) echo "pack-npm.sh: unknown argument $1" >&2; exit 64 ;;
  esac
done
cd "$(dirname "$0")/.."
repo=$PWD
out=${out:-$repo/build/npm}
mkdir -p "$out"

./scripts/install-deps.sh
host=$(node -p 'process.platform + "-" + process.arch')

if [ -z "$host_binary" ]; then
  echo "== release executable"
  cmake --preset release >/dev/null
  cmake --build --preset release --target pelo-native -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
  host_binary=$repo/build/release/pelo-native
fi
given[$host]=$host_binary
if [ "$windows" = 1 ] && [ -z "${given[win32-x64]:-}" ]; then
  echo "== Windows executable (mingw-w64)"
  cmake --preset windows-x64-release >/dev/null
  cmake --build --preset windows-x64-release --target pelo-native -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
  given[win32-x64]=$repo/build/windows-x64-release/pelo-native.exe
fi

version=$(node -p 'require("./npm/pelo-native/package.json").version')
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
rm -f "$out"/*.tgz

echo "== platform packages"
packed=()
for row in "${platforms[@]}"; do
  read -r name os cpu exe <<<"$row"
  binary=${given[$name]:-}
  if [ -z "$binary" ]; then
    echo "   $name: no executable given (--binary-for $name=PATH); not packed"
    continue
  fi
  if [ "$name" = "$host" ]; then
    reported=$("$binary" --handshake | node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>console.log(JSON.parse(s).version))')
    if [ "$reported" != "$version" ]; then
      echo "pack-npm.sh: $binary reports version $reported, the packages are $version" >&2
      exit 1
    fi
  fi
  dir=$stage/$name
  mkdir -p "$dir/bin"
  if [ -f "npm/$name/package.json" ]; then
    cp "npm/$name/package.json" "$dir/"
    [ -f "npm/$name/README.md" ] && cp "npm/$name/README.md" "$dir/"
  fi
  # The manifest's identity always comes from the table and the client's version.
  node - "$dir/package.json" "$name" "$os" "$cpu" "$exe" "$version" <<'EOF'
const fs = require("node:fs");
const [file, name, os, cpu, exe, version] = process.argv.slice(2);
const manifest = fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, "utf8")) : {};
Object.assign(manifest, {
  name: `@pelo-native/${name}`,
  version,
  description: manifest.description ?? `The pelo-native executable for ${os} ${cpu}; installed by the pelo-native package`,
  license: manifest.license ?? "UNLICENSED",
  os: [os],
  cpu: [cpu],
  files: [`bin/${exe}`],
  preferUnplugged: true,
});
fs.writeFileSync(file, JSON.stringify(manifest, null, 2) + "\n");
EOF
  cp "$binary" "$dir/bin/$exe"
  # Symbols are of no use to the runner; they would only weigh on every install.
  if [ "$name" = "$host" ] && command -v strip >/dev/null; then
    strip --strip-all "$dir/bin/$exe"
  elif [ "$name" = win32-x64 ] && command -v x86_64-w64-mingw32-strip >/dev/null; then
    x86_64-w64-mingw32-strip --strip-all "$dir/bin/$exe"
  fi
  chmod 0755 "$dir/bin/$exe"
  (cd "$dir" && npm pack --silent --pack-destination "$out" >/dev/null)
  packed+=("$name")
  echo "   $name: $(du -h "$out/pelo-native-$name-$version.tgz" | cut -f1)"
done

echo "== client"
[ -d npm/node_modules ] || (cd npm && npm ci --no-audit --no-fund)
client=$stage/pelo-native
mkdir -p "$client"
cp -r npm/pelo-native/src npm/pelo-native/package.json npm/pelo-native/tsconfig.json "$client/"
[ -f npm/pelo-native/README.md ] && cp npm/pelo-native/README.md "$client/"
ln -s "$repo/npm/node_modules" "$client/node_modules"
npm/node_modules/.bin/tsc -p "$client/tsconfig.json"
node - "$client/package.json" "$version" "${packed[@]}" <<'EOF'
const fs = require("node:fs");
const [file, version, ...platforms] = process.argv.slice(2);
const manifest = JSON.parse(fs.readFileSync(file, "utf8"));
// What is published: no build scripts or tools, and exactly the platform
// packages packed beside it, of its own version.
delete manifest.scripts;
delete manifest.devDependencies;
manifest.optionalDependencies = Object.fromEntries(platforms.map((p) => [`@pelo-native/${p}`, version]));
fs.writeFileSync(file, JSON.stringify(manifest, null, 2) + "\n");
EOF
rm "$client/node_modules"
(cd "$client" && npm pack --silent --pack-destination "$out" >/dev/null)
echo "   pelo-native: $(du -h "$out/pelo-native-$version.tgz" | cut -f1)"
echo "== $out"
ls -l "$out"/*.tgz
