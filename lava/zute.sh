#!/bin/sh
# The run step of zute.yaml, for LAVA's test shell: any POSIX shell with
# wget, sha256sum, tar and gzip (busybox has them all).
#
#   zute.sh [-u TARBALL_URL [-c SHA256]] [-t SECONDS] [-p "PROGRAM..."]
#
# LAVA runs the steps under "sh -e", so this script reports what went
# wrong as a test case and ends with status 0: zute-install (the download,
# its digest, finding zute-run) and zute-run (the runner's exit status,
# should the runner not have reported it itself).
set -u

url=""
sha256=""
timeout=300
programs=""
while getopts "u:c:t:p:" option; do
  case "$option" in
    u) url="$OPTARG" ;;
    c) sha256="$OPTARG" ;;
    t) timeout="$OPTARG" ;;
    p) programs="$OPTARG" ;;
    *) echo "usage: zute.sh [-u TARBALL_URL [-c SHA256]] [-t SECONDS] [-p \"PROGRAM...\"]" >&2
       lava-test-case zute-install --result fail
       exit 0 ;;
  esac
done

install_failed() {
  echo "zute.sh: $*" >&2
  lava-test-case zute-install --result fail
  exit 0
}

if [ -n "$url" ]; then
  dir="$(pwd)/suite"
  rm -rf "$dir"
  mkdir -p "$dir"
  wget -q -O "$dir/zute.tar.gz" "$url" || install_failed "cannot download $url"
  if [ -n "$sha256" ]; then
    echo "$sha256  $dir/zute.tar.gz" | sha256sum -c - ||
      install_failed "$url does not have the SHA-256 digest $sha256"
  else
    echo "zute.sh: no TARBALL_SHA256 given: $url is used unchecked" >&2
  fi
  tar -xzf "$dir/zute.tar.gz" -C "$dir" || install_failed "cannot unpack $url"
  for bin in "$dir"/*/bin; do PATH="$bin:$PATH"; done
  export PATH
  lava-test-case zute-install --result pass
fi
command -v zute-run >/dev/null ||
  install_failed "zute-run is not on PATH: install the suite or give TARBALL_URL"

# Kernel messages on the serial console LAVA reads would split its signal
# lines: keep them off the console during the run, and show the kernel log
# afterwards.
printk=/proc/sys/kernel/printk
level=""
if [ -w "$printk" ]; then
  level="$(cut -f1 "$printk")"
  echo 1 >"$printk"
fi
# $programs is split into words on purpose: one program per word.
# shellcheck disable=SC2086
status=0
zute-run --lava --timeout "$timeout" $programs || status=$?
[ -n "$level" ] && echo "$level" >"$printk"
echo "# ==== kernel log"
dmesg 2>/dev/null | sed 's/^/# /'

# zute-run reports its own status and exits 0 once that went through.
[ "$status" -eq 0 ] || lava-test-case zute-run --result fail --measurement "$status"
exit 0
