#!/usr/bin/env bash
# Shows that a windowless run reaches no X server it did not start. In private mount and
# network namespaces a stand-in for a stray server runs as ":0", where the framework looks when
# DISPLAY is unset, and logs every client that connects; a client of its own (xdpyinfo) shows
# first that a connection would be seen.
#   - A command that builds windows runs twice: with DISPLAY unset it must connect (the
#     framework's fallback), with DISPLAY set to the windowless name it must pass and connect to
#     nothing.
#   - A --headless command (a host that only loads, processes and saves) must pass and connect to
#     nothing even with DISPLAY unset; it then runs once more with DISPLAY=:0 and QK_STOP_DISPLAY
#     set to a command that stops the stand-in, which it runs mid-run: it must still pass.
# usage: stray-display-check.sh WINDOWLESS_DISPLAY [--headless] COMMAND [ARGUMENTS...]
# Exits 77 (a skip) where this machine allows no private namespaces.
set -u

if [ $# -lt 2 ]; then
    echo "usage: $0 WINDOWLESS_DISPLAY [--headless] COMMAND [ARGUMENTS...]" >&2
    exit 2
fi

if [ -z "${QK_PRIVATE_NAMESPACES:-}" ]; then
    if ! unshare --user --map-root-user --net --mount true 2>/dev/null; then
        echo "skipped: this machine allows no private user, mount and network namespaces"
        exit 77
    fi
    QK_PRIVATE_NAMESPACES=1 exec unshare --user --map-root-user --net --mount --propagation private \
        bash "$0" "$@"
fi

# Commands run here that start a check of their own get namespaces of their own.
unset QK_PRIVATE_NAMESPACES
windowless="$1"; shift
headless=0
[ "$1" = "--headless" ] && { headless=1; shift; }

# The server's socket folder of our own: a server already on this machine stays out of sight
# (its socket is hidden by this mount, its abstract socket by the private network). Only that
# folder is covered, so a build that lives under /tmp stays reachable.
[ -d /tmp/.X11-unix ] || mkdir -m 1777 /tmp/.X11-unix || { echo "could not make /tmp/.X11-unix" >&2; exit 1; }
mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix || { echo "could not mount a private socket folder" >&2; exit 1; }
work=$(mktemp -d) || { echo "could not make a work folder" >&2; exit 1; }
log="$work/stray-server.log"
Xvfb :0 -displayfd 3 -nolisten tcp -audit 4 -screen 0 640x480x24 3>"$work/ready" 2>"$log" &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 1 100); do
    [ -s "$work/ready" ] && break
    kill -0 "$server" 2>/dev/null || { echo "the stand-in server did not start" >&2; cat "$log" >&2; exit 1; }
    sleep 0.1
done
[ -s "$work/ready" ] || { echo "the stand-in server did not report ready" >&2; exit 1; }

clients() { grep -c 'connected from' "$log"; }

before=$(clients)
xdpyinfo -display :0 >/dev/null 2>&1
if [ $(( $(clients) - before )) -eq 0 ]; then
    echo "FAILED: a client of the stand-in server on :0 was not seen, so this check cannot see one" >&2
    exit 1
fi

before=$(clients)
env -u DISPLAY "$@" >"$work/unset.out" 2>&1
unset_status=$?
unset_clients=$(( $(clients) - before ))

if [ "$headless" -eq 1 ]; then
    echo "DISPLAY unset: $unset_clients connection(s) to the server on :0, exit status $unset_status"
    if [ "$unset_status" -ne 0 ] || [ "$unset_clients" -ne 0 ]; then
        echo "FAILED: the headless run failed or reached the server" >&2
        tail -n 30 "$work/unset.out" >&2
        exit 1
    fi
    # Stopped with SIGTERM, the server removes its socket on the way out; once that is gone no
    # client can reach it.
    stop="kill $server; for i in \$(seq 1 100); do [ -e /tmp/.X11-unix/X0 ] || exit 0; sleep 0.1; done; exit 1"
    DISPLAY=:0 QK_STOP_DISPLAY="$stop" "$@" >"$work/stopped.out" 2>&1
    stopped_status=$?
    echo "DISPLAY=:0, server stopped mid-run: exit status $stopped_status"
    if [ "$stopped_status" -ne 0 ]; then
        echo "FAILED: the run did not outlive the server" >&2
        tail -n 30 "$work/stopped.out" >&2
        exit 1
    fi
    echo "PASSED"
    exit 0
fi

before=$(clients)
DISPLAY="$windowless" "$@" >"$work/windowless.out" 2>&1
status=$?
windowless_clients=$(( $(clients) - before ))

echo "DISPLAY unset: $unset_clients connection(s) to the server on :0"
echo "DISPLAY=$windowless: $windowless_clients connection(s), exit status $status"
if [ "$unset_clients" -eq 0 ]; then
    echo "FAILED: with DISPLAY unset nothing reached :0, so this check cannot see a connection" >&2
    tail -n 30 "$work/unset.out" >&2
    exit 1
fi
if [ "$status" -ne 0 ] || [ "$windowless_clients" -ne 0 ]; then
    echo "FAILED: the windowless run failed or reached the server" >&2
    tail -n 30 "$work/windowless.out" >&2
    exit 1
fi
echo "PASSED"
