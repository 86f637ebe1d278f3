#!/usr/bin/env bash
# Makes the Debian package of build/ (after scripts/build.sh) and checks it with lintian.
# With --install, also installs it with apt-get, as a user would, and runs the installed tool:
# `pellix-listen check`, then a file transcription, each line held to the events' JSON Schema.
#   scripts/package.sh [--install]
set -euo pipefail
cd "$(dirname "$0")/.."
# What the package holds, should build/ have the tool alone (scripts/build.sh without --tests).
cmake --build build -j"$(nproc)" --target pellix-listen pellix_man pellix_changelog
rm -f build/pellix-listen_*.deb
(cd build && cpack -G DEB)
package=$(ls build/pellix-listen_*.deb)
# lintian exits non-zero on errors only; its warnings are shown.
lintian --fail-on error "$package"
listing=$(dpkg-deb -c "$package")
for file in usr/bin/pellix-listen usr/share/man/man1/pellix-listen.1.gz usr/share/doc/pellix-listen/events.md; do
  grep -q " ./$file\$" <<<"$listing" || { echo "the package has no /$file"; exit 1; }
done
[ "${1:-}" = --install ] || exit 0

if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --reinstall "./$package"
tool=/usr/bin/pellix-listen
[ "$(command -v pellix-listen)" = "$tool" ] || { echo "pellix-listen is not the installed $tool"; exit 1; }
"$tool" --version

# Every line a JSON object inside the schema; the last one the event given.
expect_last() {
  python3 -c '
import json, sys, jsonschema
schema = json.load(open(sys.argv[1]))
lines = sys.stdin.read().splitlines()
for line in lines:
    print(line)
    jsonschema.validate(json.loads(line), schema)
assert lines and json.loads(lines[-1])["event"] == sys.argv[2], "the last line is no " + sys.argv[2]
' /usr/share/doc/pellix-listen/events.schema.json "$1"
}
"$tool" check | expect_last status
"$tool" file /usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0880.wav | expect_last done
