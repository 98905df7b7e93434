#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need. Safe to run again.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config ccache git lld
  # the sanitizer builds of the tests (Clang compiles their unoptimised test code in under half
  # GCC's time) and Clang's sanitizer runtimes
  clang libclang-rt-14-dev
  googletest libgtest-dev libgmock-dev
  # camera SDK core
  libspdlog-dev libfmt-dev
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev
  libstb-dev
  # main program
  nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libsodium-dev libarchive-dev
  libbrotli-dev libturbojpeg0-dev libjpeg-dev libpng-dev zlib1g-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libcpp-httplib-dev libmicrohttpd-dev libmosquitto-dev
  # URL host names (UTS #46), the MQTT connection's TLS and the root set compiled into it
  libicu-dev openssl ca-certificates
  # test oracles and peers
  ffmpeg mosquitto mosquitto-clients xvfb unzip curl
  # the demo's script and its tests read JSON and drive a terminal with it
  python3
  # the window under Xvfb (xvfb-run needs xauth; xwininfo and xprop read its title and icon; the
  # idle window benchmark types into it with xdotool) and the headless host in Debian's browser (the
  # browser checks drive its headless shell)
  xauth x11-utils xdotool chromium chromium-headless-shell
  # the page's Chinese texts in the browser and in its screenshots
  fonts-noto-cjk
)

# One question to dpkg for all of them: asked one package at a time, the database is read forty
# times over, which takes seconds on a busy machine, and the demo's script runs this at every start.
# Its answer is read from a variable, not a process substitution, which bash does not wait for: one
# still ending as this script ends is left to whoever adopts orphans, and the demo's script must
# leave nothing running when it is interrupted.
declare -A installed=()
statuses=$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
while read -r name status; do
  [ "$status" = "install ok installed" ] && installed[$name]=1
done <<<"$statuses"
missing=()
for p in "${packages[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done

# npm installs the pinned browser driver of the tests. A Node.js that brings its own npm is kept;
# otherwise Debian's nodejs and npm are installed.
if ! command -v npm >/dev/null 2>&1; then missing+=(nodejs npm); fi

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
