#!/usr/bin/env bash
# The front end's build, type check and unit tests under Debian 12's own node,
# the one a packager builds with. When the machine's node is another, Debian's
# is unpacked from its .debs (kept by scripts/install-deps) into a temporary
# folder; its built-in modules from /usr/share/nodejs come from Debian's
# node-* packages that install-deps adds.
set -euo pipefail
frontend=$1
debs=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

node=(node)
if [ "$(node --version | cut -d. -f1)" != v18 ]; then
  nodejs_deb=$(ls "$debs"/nodejs_18.*.deb 2>/dev/null | tail -1 || true)
  libnode_deb=$(ls "$debs"/libnode108_18.*.deb 2>/dev/null | tail -1 || true)
  [ -n "$nodejs_deb" ] && [ -n "$libnode_deb" ] || fail "no Debian nodejs .debs in $debs: run scripts/install-deps"
  dpkg-deb -x "$nodejs_deb" "$work/root"
  dpkg-deb -x "$libnode_deb" "$work/root"
  node=(env LD_LIBRARY_PATH="$work/root/usr/lib/x86_64-linux-gnu" "$work/root/usr/bin/node")
fi
version=$("${node[@]}" --version) || fail "Debian's node does not start"
case "$version" in v18.*) ;; *) fail "expected node 18, ran $version" ;; esac
echo "node $version"

cd "$frontend"
# Anything the tools print beyond their own progress is a warning to mend.
"${node[@]}" node_modules/vite/bin/vite.js build --logLevel warn --outDir "$work/dist" >"$work/build.log" 2>&1 \
  || { cat "$work/build.log"; fail "the build"; }
if [ -s "$work/build.log" ]; then cat "$work/build.log"; fail "the build printed warnings"; fi
[ -f "$work/dist/index.html" ] || fail "the build made no page"
"${node[@]}" node_modules/typescript/bin/tsc --noEmit -p . || fail "the type check"
"${node[@]}" node_modules/vitest/vitest.mjs run --reporter=dot --outputFile.json="$work/results.json" --reporter=json \
  >"$work/tests.log" 2>&1 || { tail -50 "$work/tests.log"; fail "the unit tests"; }
tail -5 "$work/tests.log"
# This node's own warnings (an engine too old, a deprecated API) fail the run;
# what a test prints is shown, for the suite's own run to judge.
if grep -nE '\(node:[0-9]+\) [A-Za-z]*Warning|EBADENGINE|Unsupported engine' "$work/build.log" "$work/tests.log"; then
  fail "node 18 printed warnings"
fi
if grep -q 'stderr | ' "$work/tests.log"; then
  echo "note: some tests printed to stderr:"
  grep -o 'stderr | [^·]*' "$work/tests.log" | sort -u
fi
"${node[@]}" -e '
  const r = require(process.argv[1]);
  if (!r.success || r.numTotalTests === 0 || r.numFailedTests > 0) process.exit(1);
  console.log(`${r.numPassedTests} passed, ${r.numFailedTests} failed`);
' "$work/results.json" || fail "the unit tests did not all pass"
