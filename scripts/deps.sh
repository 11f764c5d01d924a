#!/usr/bin/env bash
# Installs the Debian packages a job needs, when any is missing:
#   bash scripts/deps.sh           build and run the product (scripts/run.sh)
#   bash scripts/deps.sh --tests   that, and what the test suite calls (scripts/test.sh)
#   bash scripts/deps.sh --fuzz    that, and clang with its sanitizer runtimes (scripts/fuzz.sh)
#   bash scripts/deps.sh --bench   that, and the load benchmark's tools (bench/run_load.sh)
#   bash scripts/deps.sh --package that, and what building and checking the .deb needs
#   bash scripts/deps.sh --screenshots  that, and what scripts/screenshots.sh runs the dialogs with
# Options combine.
set -euo pipefail

RUN=(
  build-essential cmake ninja-build pkg-config
  libjsmn-dev nettle-dev libgnutls28-dev libidn2-dev libx11-dev libxres-dev libfmt-dev
  libsystemd-dev libmicrohttpd-dev
  nlohmann-json3-dev               # the worker merges Firefox's policy file
  libgtk-3-dev libayatana-appindicator3-dev libnotify-dev libpng-dev # the monitor
  fonts-noto-cjk                   # the monitor's Chinese and Japanese texts
  xvfb xauth dbus                  # scripts/run.sh: Xvfb without a display, a session bus
  ca-certificates libnss3-tools    # the worker's root import: system bundle, NSS databases
  curl # the echo call scripts/run.sh prints
)
TESTS=(
  googletest libgtest-dev libgmock-dev
  libbenchmark-dev      # bench/ is built beside the tests
  python3 openssl       # service_test.sh, browser_test.sh, identity checks
  xvfb xauth            # the window and monitor tests run under xvfb-run
  xdotool               # the monitor tests type keys
  softhsm2 gnutls-bin   # the PKCS#11 token tests: a software token, p11tool
  chromium              # browser_test.sh
)
FUZZ=(clang libclang-rt-14-dev)
BENCH=(libbenchmark-dev wrk nginx-light openssl)
PACKAGE=(dpkg-dev lintian file)
SCREENSHOTS=(
  xvfb xauth xdotool python3
  openbox               # a title bar on the pictured windows
  imagemagick           # import, convert
  fonts-noto-cjk        # the dialogs' Chinese and Japanese texts
)

packages=("${RUN[@]}")
for option in "$@"; do
  case $option in
    --tests) packages+=("${TESTS[@]}") ;;
    --fuzz) packages+=("${FUZZ[@]}") ;;
    --bench) packages+=("${BENCH[@]}") ;;
    --package) packages+=("${PACKAGE[@]}") ;;
    --screenshots) packages+=("${SCREENSHOTS[@]}") ;;
    *) echo "usage: $0 [--tests] [--fuzz] [--bench] [--package] [--screenshots]" >&2; exit 2 ;;
  esac
done

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    [[ " ${missing[*]} " == *" $package "* ]] || missing+=("$package")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  # Packages with a service (nginx-light) would start it on every interface: keep services
  # from starting, unless the machine already has a policy of its own.
  policy=""
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    policy=/usr/sbin/policy-rc.d
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
    $sudo chmod +x "$policy"
    trap '$sudo rm -f "$policy"' EXIT
  fi
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
