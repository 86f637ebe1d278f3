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
for file in "${files[@]}"; do
  curl --fail --silent --show-error --location --retry 3 --retry-delay 2 \
       --connect-timeout "$timeout" --max-time $((timeout * 4)) \
       --output "$dest/$file.part" "$endpoint/openai/whisper-$name/resolve/main/$file"
  mv "$dest/$file.part" "$dest/$file"
done
touch "$dest/.complete"
