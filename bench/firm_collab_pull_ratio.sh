#!/usr/bin/env bash
# Pulling a shared folder: the collaboration tool's `pull` of 40 files
# (200 MB) from our server on 127.0.0.1, against curl fetching the same
# files from the same server into a folder, one run each.
#   firm_collab_pull_ratio.sh <firm-collab-server> <collab>
set -euo pipefail
server="$(realpath "$1")"
tool="$(realpath "$2")"
work="$(mktemp -d)"
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/a" "$work/b" "$work/caseA" "$work/caseB" "$work/curl"
"$server" serve --data "$work/data" --listen 127.0.0.1:0 > "$work/serve.out" &
pid=$!
until grep -q listening "$work/serve.out" 2>/dev/null; do sleep 0.1; done
url="$(sed -n 's/^listening //p' "$work/serve.out")"
la="$("$server" invite a A --data "$work/data")"
lb="$("$server" invite b B --data "$work/data")"
run() { local home="$1"; shift; COLLAB_HOME="$home" "$tool" --json "$@"; }
run "$work/a" --device bench -- login "$url" "${la##*#}" > /dev/null
run "$work/b" --device bench -- login "$url" "${lb##*#}" > /dev/null
project="$(run "$work/a" --by-human -- project create bench | sed -n 's/.*"id":\([0-9]*\).*/\1/p')"
run "$work/a" -p "$project" -- project add b > /dev/null
run "$work/a" --dir "$work/caseA" -- bind "$project" > /dev/null
files=()
for i in $(seq 1 40); do
    head -c 5242880 /dev/urandom > "$work/caseA/f$i.bin"
    files+=(--file "f$i.bin")
done
run "$work/a" --dir "$work/caseA" --to b "${files[@]}" -- send bench > /dev/null
run "$work/b" --dir "$work/caseB" -- bind "$project" > /dev/null

start=$(date +%s.%N)
run "$work/b" --dir "$work/caseB" -- pull > /dev/null
tool_s=$(echo "$(date +%s.%N) - $start" | bc)

token="$(sed -n 's/.*"token": "\([^"]*\)".*/\1/p' "$work/b/config.json")"
start=$(date +%s.%N)
for i in $(seq 1 40); do
    curl -sf --noproxy '*' -H "Authorization: Bearer $token" -o "$work/curl/f$i.bin" \
        "$url/api/projects/$project/content?path=f$i.bin&version=1"
done
curl_s=$(echo "$(date +%s.%N) - $start" | bc)
cmp -s "$work/caseB/f40.bin" "$work/curl/f40.bin"
echo "collab pull: ${tool_s}s  curl: ${curl_s}s  ratio: $(echo "scale=2; $tool_s / $curl_s" | bc)"
