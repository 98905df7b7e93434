#!/usr/bin/env bash
# Against a running cloud-standin, curl logs in, gets an upload URL, PUTs a file to it and GETs the
# same bytes back. Usage: curl_roundtrip.sh <cloud-standin program>
set -euo pipefail
standin=$1
work=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

cat > "$work/config.json" <<'JSON'
{"accounts": [{"email": "operator@example.com", "password": "secret", "userId": "10001"}],
 "projects": [{"projectId": 1, "projectName": "Demo", "status": 1, "createTime": "2024-01-01 10:00:00"}],
 "mqtt": {"brokerUrl": "mqtt://127.0.0.1:1883", "username": "vrex-user", "password": "vrex-secret"}}
JSON
"$standin" --api-port 0 --store-port 0 --config "$work/config.json" > "$work/out" 2>&1 &
pid=$!
for _ in $(seq 200); do grep -q '^store ' "$work/out" && break; sleep 0.05; done
api=$(awk '/^api /{print $2}' "$work/out")
store=$(awk '/^store /{print $2}' "$work/out")
[ -n "$api" ] && [ -n "$store" ] || { echo "cloud-standin did not start:"; cat "$work/out"; exit 1; }

login=$(curl -sSf -X POST "$api/api/auth/login" -H 'Content-Type: application/json' \
  -d '{"email":"operator@example.com","password":"secret"}')
token=$(printf '%s' "$login" | grep -o '"token":"[0-9a-f]*"' | cut -d'"' -f4)
[ -n "$token" ] || { echo "no token in: $login"; exit 1; }

answer=$(curl -sSf -X POST "$api/api/common/oss/upload-url" -H "Authorization: Bearer $token" \
  -H 'Content-Type: application/json' -d '["vrex/3dmapping/10001/1/capture/cam/1/loc/video.mp4"]')
url=$(printf '%s' "$answer" | grep -o '"url":"[^"]*"' | cut -d'"' -f4)
case "$url" in "$store"/*signature=*) ;; *) echo "unexpected upload URL in: $answer"; exit 1 ;; esac

head -c 200000 /dev/urandom > "$work/video.mp4"
curl -sSf -X PUT -H 'Content-Type: application/octet-stream' --data-binary @"$work/video.mp4" "$url"
curl -sSf -o "$work/back.mp4" "${url%%\?*}"
cmp "$work/video.mp4" "$work/back.mp4"

# Without the signature the store refuses the PUT.
status=$(curl -s -o /dev/null -w "%{http_code}" -X PUT -H "Content-Type: application/octet-stream" --data-binary @"$work/video.mp4" "${url%%\?*}")
[ "$status" = 403 ] || { echo "unsigned PUT answered $status"; exit 1; }
echo "cloud-standin: login, upload URL, PUT and GET round trip OK"
