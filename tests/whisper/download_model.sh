#!/usr/bin/env bash
# Downloads the files of openai/whisper-NAME into DEST, unless a previous run completed.
# usage: download_model.sh NAME DEST
set -euo pipefail
name=$1
dest=$2
endpoint=${HF_ENDPOINT:-https://huggingface.co}
timeout=${HF_HUB_DOWNLOAD_TIMEOUT:-300}
files=(config.json generation_config.json preprocessor_config.json vocab.json added_tokens.json model.safetensors)

mkdir -p "$dest"
if [ -f "$dest/.complete" ]; then exit 0; fi
# Each run writes its own part files, so that two runs at once (benches side by side) both
# end with whole files; the rename is atomic.
trap 'rm -f "$dest"/*.part.$$' EXIT
for file in "${files[@]}"; do
  part="$dest/$file.part.$$"
  curl --fail --silent --show-error --location --retry 3 --retry-delay 2 \
       --connect-timeout "$timeout" --max-time $((timeout * 4)) \
       --output "$part" "$endpoint/openai/whisper-$name/resolve/main/$file"
  mv "$part" "$dest/$file"
done
touch "$dest/.complete"
