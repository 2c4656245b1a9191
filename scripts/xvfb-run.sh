#!/usr/bin/env bash
# Runs a command with DISPLAY set to a private Xvfb server, then stops the server.
# JUCE 8.0.6 looks several window-manager atoms up only if they already exist and fails
# with BadAtom on a bare server, so they are created first.
set -u

if [ $# -eq 0 ]; then
    echo "usage: $0 command [arguments...]" >&2
    exit 2
fi

fdfile=$(mktemp)
# -displayfd lets the server pick a free display and tell us which.
Xvfb -displayfd 3 -screen 0 1920x1080x24 -noreset -nolisten tcp 3>"$fdfile" 2>/dev/null &
xvfb_pid=$!
stop_server() { kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; rm -f "$fdfile"; }
trap stop_server EXIT

display=""
for _ in $(seq 1 100); do
    display=$(tr -dc '0-9' <"$fdfile")
    [ -n "$display" ] && break
    if ! kill -0 "$xvfb_pid" 2>/dev/null; then
        echo "Xvfb did not start" >&2
        exit 1
    fi
    sleep 0.1
done
if [ -z "$display" ]; then
    echo "Xvfb did not report a display" >&2
    exit 1
fi
export DISPLAY=":$display"

atoms="WM_PROTOCOLS WM_TAKE_FOCUS WM_DELETE_WINDOW WM_CHANGE_STATE WM_STATE
       _NET_WM_PING _NET_WM_PID _NET_WM_USER_TIME _NET_ACTIVE_WINDOW
       _NET_WM_WINDOW_TYPE _NET_WM_WINDOW_TYPE_NORMAL _NET_WM_WINDOW_TYPE_COMBO
       _NET_WM_STATE _NET_WM_STATE_HIDDEN _NET_WM_STATE_FULLSCREEN
       _NET_WM_STATE_MAXIMIZED_HORZ _NET_WM_STATE_MAXIMIZED_VERT _NET_WM_MOVERESIZE
       _NET_WM_ALLOWED_ACTIONS _NET_FRAME_EXTENTS _NET_WORKAREA _NET_WM_ICON _NET_WM_CM_S0
       _MOTIF_WM_HINTS _XEMBED _XEMBED_INFO _XSETTINGS_SETTINGS _XSETTINGS_S0
       XdndAware XdndEnter XdndLeave XdndPosition XdndStatus XdndDrop XdndFinished
       XdndSelection XdndTypeList XdndActionList XdndActionCopy XdndActionPrivate
       XdndActionDescription XdndActionMove XdndActionLink XdndActionAsk
       UTF8_STRING CLIPBOARD TARGETS"
for atom in $atoms; do
    xprop -root -f "$atom" 8s -set "$atom" x && xprop -root -remove "$atom" || {
        echo "could not create the atom $atom on $DISPLAY" >&2
        exit 1
    }
done

"$@"
exit $?
