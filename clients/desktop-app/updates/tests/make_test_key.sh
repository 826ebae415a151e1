#!/usr/bin/env bash
# Makes the key pair of the update tests in DIR (a build folder: the secret key never enters the
# repository) and the header that builds the test programs with its public key.
set -euo pipefail
dir=${1:?usage: make_test_key.sh DIR}
mkdir -p "$dir"
minisign -G -W -f -p "$dir/test.pub" -s "$dir/test.key" >/dev/null
chmod 600 "$dir/test.key"
printf '#define VELMARA_PROBE_UPDATE_KEY "%s"\n' "$(base64 -w0 "$dir/test.pub")" >"$dir/update_test_key.h.new"
mv "$dir/update_test_key.h.new" "$dir/update_test_key.h"
