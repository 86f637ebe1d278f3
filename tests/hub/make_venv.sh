#!/bin/sh
# Makes a virtual environment holding the hub's own Python client, for the tests that check this
# client's cache against it.   make_venv.sh PYTHON VENV
set -eu
python=$1 venv=$2
if "$venv/bin/python" -c 'import huggingface_hub' 2>/dev/null; then
  echo "huggingface_hub already in $venv"
  exit 0
fi
rm -rf "$venv"
"$python" -m venv "$venv"
"$venv/bin/pip" install --quiet --disable-pip-version-check huggingface_hub
"$venv/bin/python" -c 'import huggingface_hub; print("huggingface_hub", huggingface_hub.__version__)'
