#!/usr/bin/env bash
# Shows that a Debian release builds and passes every test: makes a fresh minimal chroot of the
# release with debootstrap, copies the committed tree (HEAD) into it, installs what scripts/deps.sh
# asks for, runs scripts/test.sh in it (the README's test command), then scripts/run.sh (its first
# command) with one browser request to it, and prints the outcome and the time each step took.
# For people who package or test Vestrak; CI runs scripts/test.sh directly.
#
# Usage (as root; installs debootstrap when missing):
#   scripts/release-check.sh trixie|bookworm
# Environment: RELEASE_CHECK_DIR (default /var/tmp/vestrak-release-check) holds one fresh chroot
# and one log per run, named <release>-<time>; MIRROR (default http://deb.debian.org/debian).
#
# Every mount lives in a mount namespace of the run's own and every process in a PID namespace of
# its own, so whatever way the run ends (failure, Ctrl-C, kill) the kernel takes the mounts and
# any process left behind away with it: the host never sees them, and `rm -rf` of a chroot cannot
# reach into the host's /dev or /proc. The tests run with a loopback-only network of their own, so
# the fixed ports they bind cannot meet anything on the host.
set -euo pipefail

usage() { echo "usage: $0 trixie|bookworm" >&2; exit 2; }

if [[ "${1:-}" == --inside ]]; then
  inside=1
  shift
else
  inside=0
fi
release="${1:-}"
case "$release" in
  trixie|bookworm) ;;
  *) usage ;;
esac
mirror="${MIRROR:-http://deb.debian.org/debian}"
security_mirror="${SECURITY_MIRROR:-http://deb.debian.org/debian-security}"

if [[ $inside -eq 0 ]]; then
  [[ $(id -u) -eq 0 ]] || { echo "release-check.sh: run it as root (debootstrap, chroot, mount)" >&2; exit 2; }
  src="$(cd "$(dirname "$0")/.." && pwd)"
  base="${RELEASE_CHECK_DIR:-/var/tmp/vestrak-release-check}"
  name="$release-$(date -u +%Y%m%dT%H%M%SZ)"
  mkdir -p "$base"
  export CHROOT="$base/$name"
  export SRC="$src"
  log="$base/$name.log"
  if ! command -v debootstrap >/dev/null; then
    echo "Installing: debootstrap"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap
  fi
  echo "release-check: $release in $CHROOT, log $log"
  # --kill-child: the run's processes end with unshare. unshare itself waits through SIGINT and
  # SIGTERM, so those go on to the run's first process (it ends the run and says so).
  unshare --mount --propagation private --pid --fork --kill-child "$0" --inside "$release" \
    > >(tee "$log") 2>&1 &
  runner=$!
  stop() { pkill -TERM -P "$runner" -f -- "--inside $release" || true; } # not the tee
  trap stop INT TERM
  status=0
  while kill -0 "$runner" 2>/dev/null; do
    wait "$runner" && status=0 || status=$?
  done
  trap - INT TERM
  echo "release-check: log $log; chroot $CHROOT (remove it with rm -rf once done)"
  exit "$status"
fi

# From here on: inside the run's own mount and PID namespaces (see above).
root="$CHROOT"
started=$SECONDS
step_start=$SECONDS
step() {
  printf '== release-check: %s (%s)\n' "$1" "$(date -u +%H:%M:%S)"
  step_start=$SECONDS
}
took() { printf '   took %d min %02d s\n' $(((SECONDS - step_start) / 60)) $(((SECONDS - step_start) % 60)); }
outcome="FAILED while setting up"
finish() {
  local status=$?
  local total=$((SECONDS - started))
  # The namespace would drop the mounts anyway; unmounting says so in the log when one is busy.
  for m in run dev/shm dev/pts dev sys proc; do
    mountpoint -q "$root/$m" 2>/dev/null && { umount -l "$root/$m" || true; }
  done
  mountpoint -q "$root" 2>/dev/null && { umount -l "$root" || true; }
  printf '== release-check %s: %s, exit status %d, %d min %02d s in all\n' \
    "$release" "$outcome" "$status" $((total / 60)) $((total % 60))
}
trap finish EXIT
# The first process of a PID namespace gets only the signals it handles; bash runs a handler only
# once the command in the foreground is done, so the long steps run in the background (waited for)
# and what is still running ends with this process.
trap 'outcome="STOPPED by a signal"; exit 130' INT TERM
waiting() {
  "$@" &
  wait $!
}

step "debootstrap $release (minbase) from $mirror"
mkdir -p "$root"
waiting debootstrap --variant=minbase "$release" "$root" "$mirror"
took

step "apt sources, mounts"
cat >"$root/etc/apt/sources.list" <<EOF
deb $mirror $release main
deb $mirror $release-updates main
deb $security_mirror $release-security main
EOF
cp /etc/resolv.conf "$root/etc/resolv.conf"
[[ -s "$root/etc/hosts" ]] || printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
# A chroot starts no services: packages' maintainer scripts must not start daemons (nginx on the
# host's port 80, for one) while they are installed.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
# The chroot's root becomes a mount point of its own, as on a real system: the tests that make a
# mount namespace of their own change the propagation of /, which only works on a mount point.
mount --bind "$root" "$root"
mount -t proc proc "$root/proc"
mount --rbind /sys "$root/sys"
mount --make-rslave "$root/sys"
mount --rbind /dev "$root/dev"
mount --make-rslave "$root/dev"
mount -t devpts devpts "$root/dev/pts" -o newinstance,ptmxmode=0666,mode=620,gid=5
mount -t tmpfs -o mode=1777,nosuid,nodev shm "$root/dev/shm"
mount -t tmpfs -o mode=755,nosuid,nodev run "$root/run"
took

step "tree: git HEAD of $SRC ($(git -C "$SRC" rev-parse --short HEAD))"
mkdir -p "$root/root/vestrak"
git -C "$SRC" archive --format=tar HEAD | tar -x -C "$root/root/vestrak"
took

in_chroot() {
  chroot "$root" /usr/bin/env -i HOME=/root TERM="${TERM:-dumb}" LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
}

step "scripts/deps.sh --test (the packages the tests need)"
waiting in_chroot bash -c 'cd /root/vestrak && scripts/deps.sh --test'
took

step "scripts/test.sh, with a network of loopback alone"
outcome="FAILED in scripts/test.sh"
stage="$root/root/release-check-stage"
# Each of test.sh's own headings ("== Tests", ...) gets the time it began, and the last one is kept
# for the outcome line: where a failure happened.
stamp='/^== /{ cmd = "date -u +%H:%M:%S"; cmd | getline t; close(cmd); $0 = $0 " (" t ")";
                print > "/root/release-check-stage"; close("/root/release-check-stage") }
       { print; fflush() }'
waiting unshare --net chroot "$root" /usr/bin/env -i HOME=/root TERM="${TERM:-dumb}" LANG=C.UTF-8 \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin STAMP="$stamp" \
  bash -c 'set -o pipefail; ip link set lo up && cd /root/vestrak && scripts/test.sh 2>&1 | awk "$STAMP"' ||
  { outcome="FAILED in scripts/test.sh, during: $(cat "$stage" 2>/dev/null || echo "its start")"; exit 1; }
took

step "scripts/run.sh serves its user (a browser's request on port 3000)"
outcome="FAILED: scripts/run.sh did not serve its user"
# What a newcomer does after the tests: the README's first command builds and starts Vestrak (no
# display here, so no tray); its answer to a worklist's request and the settings file it makes
# beside the executable show that it serves.
cat >"$root/root/release-check-serve.py" <<'EOF_PY'
import socket, subprocess, sys, time
run = subprocess.Popen(["scripts/run.sh"], cwd="/root/vestrak", stdout=open("/root/run-sh.log", "wb"),
                       stderr=subprocess.STDOUT, env={"HOME": "/root", "PATH": "/usr/sbin:/usr/bin:/sbin:/bin",
                       "LANG": "C.UTF-8", "XDG_RUNTIME_DIR": "/root/release-check-runtime"})
deadline = time.monotonic() + 1800  # deps.sh finds everything present; the build is the long part
answer = b""
while time.monotonic() < deadline and run.poll() is None:
    try:
        with socket.create_connection(("127.0.0.1", 3000), timeout=5) as s:
            s.sendall(b"GET /?studyUID=1.2.3 HTTP/1.1\r\nHost: 127.0.0.1:3000\r\n\r\n")
            while chunk := s.recv(4096):
                answer += chunk
        break
    except OSError:
        time.sleep(0.5)
run.terminate()
code = run.wait(30)
print(answer.decode("latin-1"))
ini = open("/root/vestrak/build/app/Vestrak.ini", "rb").read() if answer else b""
print("settings file:", ini)
ok = answer.startswith(b"HTTP/1.1 200 OK") and b"[horos]" in ini and code == 0
print("run.sh", "served its user" if ok else "did NOT serve its user", "(exit code %s)" % code)
sys.exit(0 if ok else 1)
EOF_PY
mkdir -p -m 0700 "$root/root/release-check-runtime"
waiting unshare --net chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  bash -c 'ip link set lo up && python3 /root/release-check-serve.py' ||
  { tail -n 20 "$root/root/run-sh.log"; exit 1; }
took
outcome="PASSED"
