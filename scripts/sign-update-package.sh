#!/usr/bin/env bash
# Signs a Linux update package with the release's minisign key and writes its release document.
#
#   scripts/sign-update-package.sh -k SECRET_KEY -v VERSION -u URL [-n NOTES] [-p PUBLIC_KEY] PACKAGE
#
# Writes beside PACKAGE:
#   PACKAGE.minisig  minisign's default (prehashed) signature; its trusted comment vouches for the
#                    version ("version:VERSION<TAB>file:NAME"), which the program checks
#   latest.json      {"version", "notes", "pub_date", "platforms": {"linux-x86_64": {"url", "signature"}}},
#                    the signature being Base64 of PACKAGE.minisig
# minisign asks for the key's password when it has one. With -p, the signature is verified against
# the public key, and the key's build setting (VELMARA_UPDATE_PUBLIC_KEY) is printed.
set -euo pipefail

usage() { sed -n '4p' "$0" | sed 's/^# *//' >&2; exit 2; }
secret= version= url= notes= public=
while getopts "k:v:u:n:p:" option; do
  case $option in
    k) secret=$OPTARG ;;
    v) version=$OPTARG ;;
    u) url=$OPTARG ;;
    n) notes=$OPTARG ;;
    p) public=$OPTARG ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
package=${1:-}
[ -n "$secret" ] && [ -n "$version" ] && [ -n "$url" ] && [ -n "$package" ] || usage
[ -f "$package" ] || { echo "sign-update-package.sh: no package $package" >&2; exit 1; }
semver='^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$'
[[ $version =~ $semver ]] || { echo "sign-update-package.sh: $version is not a semantic version" >&2; exit 1; }
[[ $url == https://* ]] || { echo "sign-update-package.sh: the URL must be https" >&2; exit 1; }
command -v minisign >/dev/null || { echo "sign-update-package.sh: minisign is missing (scripts/setup.sh installs it)" >&2; exit 1; }

name=$(basename "$package")
signature="$package.minisig"
minisign -S -s "$secret" -m "$package" -x "$signature" -c "Velmara update package $name" \
  -t "version:$version"$'\t'"file:$name"
if [ -n "$public" ]; then
  minisign -V -q -p "$public" -m "$package" -x "$signature"
  echo "VELMARA_UPDATE_PUBLIC_KEY=$(base64 -w0 "$public")"
fi

python3 - "$version" "$notes" "$url" "$signature" "$(dirname "$package")/latest.json" <<'PY'
import base64, datetime, json, sys
version, notes, url, signature, out = sys.argv[1:6]
with open(signature, "rb") as f:
    encoded = base64.b64encode(f.read()).decode()
document = {
    "version": version,
    "notes": notes,
    "pub_date": datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0).isoformat().replace("+00:00", "Z"),
    "platforms": {"linux-x86_64": {"url": url, "signature": encoded}},
}
with open(out, "w") as f:
    json.dump(document, f, indent=2)
    f.write("\n")
print("release document:", out)
PY
