#!/usr/bin/env bash
# First push of a large vault through oakhoard-server, against the same push to a bare
# repository on the local file system (`git push` to a path), measured in the same run.
# Prints both times, their ratio (target: at most 1.3) and the server's peak memory
# (target: under 200 MB; git's own children are reported apart).
#
#   bench/server_push_bench.sh [BUILD_DIR] [SIZE_MB] [REPO]   (defaults: build 1800)
#
# Without REPO, the corpus (about two thirds random, incompressible files and one third
# text) is generated under $TMPDIR (or /tmp) and deleted afterwards. With REPO, that
# existing repository is pushed instead (for example one snapshot of the snapshot
# benchmark's game folder: `oak_snapshot_bench --generate GAME 1`, then
# `oak_snapshot_bench --once GAME REPO`); it is left in place. Not part of CI.
set -euo pipefail

build=${1:-build}
size_mb=${2:-1800}
server_bin="$(cd "$build" && pwd)/server/oakhoard-server"
[ -x "$server_bin" ] || { echo "no $server_bin; build first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/oakhoard-bench-XXXXXX")
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

export HOME="$work/home" GIT_CONFIG_NOSYSTEM=1 GIT_TERMINAL_PROMPT=0
export GIT_AUTHOR_NAME=bench GIT_AUTHOR_EMAIL=bench@example.com
export GIT_COMMITTER_NAME=bench GIT_COMMITTER_EMAIL=bench@example.com
mkdir -p "$HOME"

if [ -n "${3:-}" ]; then
  repo=$(cd "$3" && pwd)
  echo "corpus: $repo"
else
echo "corpus: generating ${size_mb} MB in $work/vault"
repo="$work/vault"
git init -q -b master "$repo"
random_mb=$((size_mb * 2 / 3))
text_mb=$((size_mb - random_mb))
mkdir -p "$repo/Interface/AddOns/Random" "$repo/WTF/Account/Text"
for ((i = 0; i < random_mb / 8; i++)); do
  head -c 8M /dev/urandom > "$repo/Interface/AddOns/Random/blob$i.bin"
done
for ((i = 0; i < text_mb / 2; i++)); do
  head -c 1536K /dev/urandom | base64 -w 100 > "$repo/WTF/Account/Text/SavedVariables$i.lua"
done
git -C "$repo" add -A
git -C "$repo" commit -q -m "first snapshot"
fi
du -sh "$repo/.git" | sed 's/^/corpus: repository /'

# Reference: the same push to a bare repository through the file system.
git init -q --bare "$work/reference.git"
start=$(date +%s.%N)
git -C "$repo" push -q "$work/reference.git" master
local_s=$(awk "BEGIN {print $(date +%s.%N) - $start}")

# The server on 127.0.0.1 with a fresh data folder.
"$server_bin" serve --port 0 --data-dir "$work/data" > "$work/server.out" 2> "$work/server.log" &
server_pid=$!
for _ in $(seq 100); do grep -q listening "$work/server.out" 2>/dev/null && break; sleep 0.1; done
port=$(sed -n 's/.*listening on http:\/\/127.0.0.1:\([0-9]*\).*/\1/p' "$work/server.out")
key=$("$server_bin" create-vault --data-dir "$work/data" | sed -n 's/^vault_key: //p')
reply=$(curl -sf -H 'Content-Type: application/json' -d "{\"vaultKey\":\"$key\"}" \
  "http://127.0.0.1:$port/oakhoard.v1.OakhoardService/ExchangeToken")
id=$(echo "$reply" | python3 -c 'import json,sys; print(json.load(sys.stdin)["vaultId"])')
token=$(echo "$reply" | python3 -c 'import json,sys; print(json.load(sys.stdin)["agentToken"])')

# Peak resident memory of the server's children (git http-backend, receive-pack,
# index-pack), sampled; the server's own peak comes from the kernel (VmHWM).
children_peak_kb=0
descendants() {
  local c
  for c in $(pgrep -P "$1"); do echo "$c"; descendants "$c"; done
}
sample() {
  while kill -0 "$server_pid" 2>/dev/null; do
    local sum=0
    for pid in $(descendants "$server_pid"); do
      kb=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
      sum=$((sum + ${kb:-0}))
    done
    [ "$sum" -gt "$children_peak_kb" ] && children_peak_kb=$sum && echo "$sum" > "$work/children_peak"
    sleep 0.2
  done
}
sample &
sampler=$!

start=$(date +%s.%N)
git -C "$repo" push -q "http://$id:$token@127.0.0.1:$port/git/$id" master
server_s=$(awk "BEGIN {print $(date +%s.%N) - $start}")
kill "$sampler" 2>/dev/null || true
wait "$sampler" 2>/dev/null || true

server_peak_kb=$(awk '/VmHWM/ {print $2}' "/proc/$server_pid/status")
children_kb=$(cat "$work/children_peak" 2>/dev/null || echo 0)
fsck=$(git --git-dir="$work/data/repos/$id" fsck --connectivity-only >/dev/null 2>&1 && echo clean || echo FAILED)

printf 'push to a local bare repository: %.1f s\n' "$local_s"
printf 'push through oakhoard-server:    %.1f s\n' "$server_s"
printf 'ratio (target <= 1.3):           %.2f\n' "$(awk "BEGIN {print $server_s / $local_s}")"
printf 'server peak RSS (target < 200 MB): %.1f MB\n' "$(awk "BEGIN {print $server_peak_kb / 1024}")"
printf 'git children peak RSS (sampled): %.1f MB\n' "$(awk "BEGIN {print $children_kb / 1024}")"
echo "vault repository after the push: fsck $fsck"
