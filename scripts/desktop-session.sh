#!/usr/bin/env bash
# desktop-session.sh [--wayland | --mutter | --kwin] CMD [ARGS...]
#
# --wayland adds a headless sway (a wlroots compositor: data-control and
# virtual-keyboard protocols) and runs CMD as a native Wayland client of it
# (WAYLAND_DISPLAY, QT_QPA_PLATFORM=wayland); the X server stays for the rest.
# sway refuses to run as root, so it runs as `nobody` in a folder of its own.
# Commands it runs (key bindings) run as nobody too, who may not reach into
# the caller's folders (a clone in a private folder, /root): what they must
# run goes into $VOXLET_COMPOSITOR_DIR, a folder of the session every user
# can read.
#
# --mutter does the same with a headless mutter (GNOME's compositor, without
# Xwayland) on the session bus, whose remote-desktop interface is GNOME's
# clipboard and keyboard road.
#
# --kwin does the same with a headless KWin (KDE's compositor, without
# Xwayland) and xdg-desktop-portal with its KDE backend on the session bus:
# KDE Plasma's RemoteDesktop portal is its keyboard road.
#
# Runs CMD inside a private desktop: Xvfb, openbox, a tray host, a session
# D-Bus with AT-SPI switched on, and PulseAudio with two null sinks ("speaker",
# the default sink, and "mic_feed", whose monitor is the default source, so
# audio played into mic_feed is what the "microphone" hears). Everything lives
# in a temporary folder and is torn down on exit, even on failure; the exit
# code is CMD's.
set -euo pipefail

WAYLAND_VARIANT=""
MUTTER_VARIANT=""
KWIN_VARIANT=""
if [ "${1:-}" = "--wayland" ]; then
  WAYLAND_VARIANT=1
  shift
elif [ "${1:-}" = "--mutter" ]; then
  MUTTER_VARIANT=1
  shift
elif [ "${1:-}" = "--kwin" ]; then
  KWIN_VARIANT=1
  shift
fi
if [ "$#" -eq 0 ]; then
  echo "usage: $0 [--wayland | --mutter | --kwin] CMD [ARGS...]" >&2
  exit 2
fi

log() { printf '[desktop-session] %s\n' "$*" >&2; }

DESK_DIR="$(mktemp -d "${TMPDIR:-/tmp}/voxlet-desktop.XXXXXX")"
# Every process started from here inherits this marker, including services
# that D-Bus activates on our behalf; teardown uses it to find stragglers.
export VOXLET_DESKTOP_SESSION="$DESK_DIR"
# Set before the bus starts, or the AT-SPI socket and dconf land in $HOME.
export XDG_RUNTIME_DIR="$DESK_DIR/xdg" XDG_CONFIG_HOME="$DESK_DIR/config" XDG_CACHE_HOME="$DESK_DIR/cache"
mkdir -p -m 700 "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
# Nothing from the caller's own desktop may leak in.
unset WAYLAND_DISPLAY VOXLET_COMPOSITOR_DIR PULSE_SERVER PULSE_SINK PULSE_SOURCE AT_SPI_BUS_ADDRESS DBUS_SESSION_BUS_PID
export DBUS_SESSION_BUS_ADDRESS=disabled:

# wait_for SECONDS CMD...: polls CMD until it succeeds, up to SECONDS of wall clock.
wait_for() {
  local timeout=$1; shift
  local deadline=$((SECONDS + timeout))
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}

# A zombie counts as gone: it no longer runs, and only its parent can reap it.
pid_alive() {
  local stat
  stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 1
  stat="${stat##*) }"
  [ "${stat:0:1}" != Z ]
}

stop_pid() {
  local pid=$1 i
  pid_alive "$pid" || return 0
  kill "$pid" 2>/dev/null || true
  for i in $(seq 100); do
    if ! pid_alive "$pid"; then
      wait "$pid" 2>/dev/null || true
      return 0
    fi
    sleep 0.02
  done
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true  # reaps our own children; no-op for others
}

stop_pidfile() {
  [ -s "$DESK_DIR/$1.pid" ] && stop_pid "$(cat "$DESK_DIR/$1.pid")"
  return 0
}

# Processes (other than this shell) that carry our marker. One grep for all:
# unreadable or vanished entries belong to someone else and are skipped.
session_pids() {
  local file pid
  for file in $(grep -lzxF "VOXLET_DESKTOP_SESSION=$DESK_DIR" /proc/[0-9]*/environ 2>/dev/null); do
    pid=${file#/proc/}; pid=${pid%/environ}
    [ "$pid" = "$$" ] || [ "$pid" = "$BASHPID" ] || echo "$pid"
  done
}

teardown() {
  local rc=$?
  trap - EXIT INT TERM
  set +e
  local pulse_pid
  pulse_pid="$(cat "$XDG_RUNTIME_DIR/pulse/pid" 2>/dev/null || true)"
  [ -n "$pulse_pid" ] && stop_pid "$pulse_pid"
  for name in kwin mutter sway tray wm dbus xvfb; do stop_pidfile "$name"; done
  [ -n "${SWAY_DIR:-}" ] && rm -rf "$SWAY_DIR"
  # The portal's document store mounts itself (FUSE) in the runtime folder;
  # should its helper go before it, the mount would stay and pin the folder.
  mountpoint -q "$XDG_RUNTIME_DIR/doc" 2>/dev/null && fusermount3 -u -z "$XDG_RUNTIME_DIR/doc"
  # The AT-SPI launcher, its bus, the portals and anything CMD left behind.
  local pid
  for pid in $(session_pids); do stop_pid "$pid"; done
  if [ "$rc" -ne 0 ] && [ -n "${VOXLET_KEEP_SESSION_LOGS:-}" ]; then
    log "logs kept in $DESK_DIR"
  else
    rm -rf "$DESK_DIR"
  fi
  exit "$rc"
}
trap teardown EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# --- X server: the first free display from :99 on.
display_free() { [ ! -e "/tmp/.X$1-lock" ] && [ ! -e "/tmp/.X11-unix/X$1" ]; }
started=""
for n in $(seq 99 199); do
  display_free "$n" || continue
  Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >"$DESK_DIR/xvfb.log" 2>&1 &
  echo $! >"$DESK_DIR/xvfb.pid"
  export DISPLAY=":$n"
  # Another server may win the race for the display: then Xvfb exits.
  if wait_for 10 xdpyinfo && pid_alive "$(cat "$DESK_DIR/xvfb.pid")"; then
    started=1
    break
  fi
  stop_pidfile xvfb
done
if [ -z "$started" ]; then
  log "could not start Xvfb on any display :99..:199"; cat "$DESK_DIR/xvfb.log" >&2
  exit 1
fi

# --- The compositor's folder (the --wayland variant): sway runs as nobody, so
# what it must reach lives here, readable by all.
if [ -n "$WAYLAND_VARIANT" ]; then
  SWAY_DIR="$(mktemp -d "${TMPDIR:-/tmp}/voxlet-sway.XXXXXX")"
  chmod 755 "$SWAY_DIR"
  mkdir -p "$SWAY_DIR/run" "$SWAY_DIR/home" "$SWAY_DIR/shared"
  chown 65534:65534 "$SWAY_DIR/run" "$SWAY_DIR/home"
  chmod 700 "$SWAY_DIR/run"
  chmod 755 "$SWAY_DIR/shared"
  export VOXLET_COMPOSITOR_DIR="$SWAY_DIR/shared"
fi

# --- Session bus with accessibility on (for Qt, and for every other toolkit).
# dbus-daemon rather than dbus-launch: the latter records the bus under ~/.dbus.
if [ -z "$WAYLAND_VARIANT" ]; then
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"
  dbus-daemon --session --fork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS" --print-pid=1 \
    >"$DESK_DIR/dbus.pid"
else
  # The compositor's key bindings run commands as nobody (`voxlet --toggle`),
  # and those must reach the bus of the user whose Voxlet runs.
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$SWAY_DIR/bus"
  cat >"$DESK_DIR/bus.conf" <<BUS
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>$DBUS_SESSION_BUS_ADDRESS</listen>
  <auth>EXTERNAL</auth>
  <standard_session_servicedirs/>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
BUS
  dbus-daemon --config-file="$DESK_DIR/bus.conf" --fork --nopidfile --print-pid=1 >"$DESK_DIR/dbus.pid"
  chmod 666 "$SWAY_DIR/bus"
fi
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.freedesktop.DBus.Properties.Set \
  string:org.a11y.Status string:IsEnabled variant:boolean:true >/dev/null

# --- Sound server.
cat >"$DESK_DIR/ci.pa" <<'PA'
load-module module-native-protocol-unix auth-anonymous=1
load-module module-null-sink sink_name=speaker rate=16000 channels=1 sink_properties=device.description=Speaker
load-module module-null-sink sink_name=mic_feed sink_properties=device.description=MicFeed
set-default-sink speaker
set-default-source mic_feed.monitor
PA
pulseaudio -n -F "$DESK_DIR/ci.pa" --exit-idle-time=-1 --daemonize=yes \
  --log-target="file:$DESK_DIR/pulse.log" 2>>"$DESK_DIR/pulse.log"
if ! wait_for 10 pactl info; then
  log "PulseAudio did not come up"; cat "$DESK_DIR/pulse.log" >&2
  exit 1
fi

# --- Window manager (focus and stacking as on a real desktop) and tray host.
openbox --sm-disable >"$DESK_DIR/wm.log" 2>&1 &
echo $! >"$DESK_DIR/wm.pid"
trayer --edge top --align right --widthtype pixel --width 200 --heighttype pixel --height 28 \
  >"$DESK_DIR/tray.log" 2>&1 &
echo $! >"$DESK_DIR/tray.pid"
# Tests that look for the tray or the window manager need them there first.
wait_for 10 sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"' ||
  log "warning: openbox did not announce itself"
wait_for 10 xdotool search --classname trayer ||
  log "warning: trayer did not map its window"

# --- Wayland compositor (the --wayland variant).
if [ -n "$WAYLAND_VARIANT" ]; then
  printf 'output HEADLESS-1 resolution 1280x720\nxwayland disable\n' >"$SWAY_DIR/sway.conf"
  setpriv --reuid=65534 --regid=65534 --clear-groups env -i PATH=/usr/bin:/bin HOME="$SWAY_DIR/home" \
    XDG_RUNTIME_DIR="$SWAY_DIR/run" DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS" WLR_BACKENDS=headless \
    WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman VOXLET_DESKTOP_SESSION="$DESK_DIR" \
    sway -c "$SWAY_DIR/sway.conf" >"$DESK_DIR/sway.log" 2>&1 &
  echo $! >"$DESK_DIR/sway.pid"
  if ! wait_for 15 test -S "$SWAY_DIR/run/wayland-1"; then
    log "sway did not come up"; cat "$DESK_DIR/sway.log" >&2
    exit 1
  fi
  # Its IPC socket (sway-ipc.UID.PID.sock), as sway announces it to the
  # programs it starts: tests add key bindings through it.
  if ! wait_for 15 compgen -G "$SWAY_DIR/run/sway-ipc.*.sock"; then
    log "sway's IPC socket did not appear"; cat "$DESK_DIR/sway.log" >&2
    exit 1
  fi
  SWAYSOCK="$(compgen -G "$SWAY_DIR/run/sway-ipc.*.sock" | head -n 1)"
  export SWAYSOCK
  export WAYLAND_DISPLAY="$SWAY_DIR/run/wayland-1" XDG_SESSION_TYPE=wayland QT_QPA_PLATFORM=wayland
fi

# --- GNOME's compositor (the --mutter variant): root may run it; its socket
# lands in our XDG_RUNTIME_DIR, its remote-desktop service on our bus.
if [ -n "$MUTTER_VARIANT" ]; then
  env -u DISPLAY mutter --headless --wayland --no-x11 --virtual-monitor 1280x720 \
    --wayland-display=voxlet-mutter-0 >"$DESK_DIR/mutter.log" 2>&1 &
  echo $! >"$DESK_DIR/mutter.pid"
  if ! wait_for 30 test -S "$XDG_RUNTIME_DIR/voxlet-mutter-0" ||
    ! wait_for 30 dbus-send --session --print-reply --dest=org.gnome.Mutter.RemoteDesktop \
      /org/gnome/Mutter/RemoteDesktop org.freedesktop.DBus.Properties.Get \
      string:org.gnome.Mutter.RemoteDesktop string:Version; then
    log "mutter did not come up"; cat "$DESK_DIR/mutter.log" >&2
    exit 1
  fi
  export WAYLAND_DISPLAY=voxlet-mutter-0 XDG_SESSION_TYPE=wayland QT_QPA_PLATFORM=wayland
fi

# --- KDE's compositor (the --kwin variant): root may run it too. Its portal
# backend is a Qt 5 program that D-Bus starts when the portal first asks; the
# activation environment sends it to KWin and makes the portal pick KDE's.
if [ -n "$KWIN_VARIANT" ]; then
  if ! command -v kwin_wayland >/dev/null; then
    log "kwin_wayland is missing (scripts/install-deps.sh --test installs it)"
    exit 1
  fi
  KWIN=kwin_wayland
  # kwin_wayland carries a file capability (cap_sys_resource); where this
  # container's bounding set lacks it, exec fails ("Operation not permitted")
  # and a copy without the capability is the only one that runs.
  if ! kwin_wayland --version >/dev/null 2>&1; then
    cp "$(command -v kwin_wayland)" "$DESK_DIR/kwin_wayland"
    KWIN="$DESK_DIR/kwin_wayland"
    log "kwin_wayland cannot start here; running a copy without its file capability"
  fi
  env -u DISPLAY -u QT_QPA_PLATFORM KWIN_COMPOSE=Q "$KWIN" --virtual --no-lockscreen --socket voxlet-kwin-0 \
    --width 1280 --height 800 >"$DESK_DIR/kwin.log" 2>&1 &
  echo $! >"$DESK_DIR/kwin.pid"
  if ! wait_for 30 test -S "$XDG_RUNTIME_DIR/voxlet-kwin-0"; then
    log "kwin did not come up"; cat "$DESK_DIR/kwin.log" >&2
    exit 1
  fi
  export WAYLAND_DISPLAY=voxlet-kwin-0 XDG_SESSION_TYPE=wayland QT_QPA_PLATFORM=wayland XDG_CURRENT_DESKTOP=KDE
  dbus-update-activation-environment WAYLAND_DISPLAY QT_QPA_PLATFORM XDG_CURRENT_DESKTOP XDG_SESSION_TYPE
  if ! wait_for 30 dbus-send --session --print-reply --dest=org.freedesktop.portal.Desktop \
    /org/freedesktop/portal/desktop org.freedesktop.DBus.Properties.Get \
    string:org.freedesktop.portal.RemoteDesktop string:version; then
    log "the RemoteDesktop portal did not come up (xdg-desktop-portal-kde needs qtwayland5)"
    cat "$DESK_DIR/kwin.log" >&2
    exit 1
  fi
fi

log "DISPLAY=$DISPLAY ${WAYLAND_DISPLAY:+WAYLAND_DISPLAY=$WAYLAND_DISPLAY }ready; running: $*"
set +e
"$@"
rc=$?
set -e
exit "$rc"
