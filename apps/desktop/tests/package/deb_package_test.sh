#!/usr/bin/env bash
# The Debian package of this build: it builds, holds the FHS layout, passes
# lintian and the desktop validators, and the programs it installs run from
# an unpacked root: the program finds its resources under the prefix,
# answers through the installed bridge client, logs without colour into a
# file, and takes a lumenarch:// link handed over by xdg-open through the
# packaged desktop entry.
set -euo pipefail
build=$1
resources=$2
work=$(mktemp -d)
pid=""
events=""
cleanup() {
  [ -n "$events" ] && kill "$events" 2>/dev/null || true
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Waits up to $2 seconds for a file to hold a fixed string.
wait_for() {
  local file=$1 secs=$2 text=$3
  for _ in $(seq $((secs * 10))); do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/out/lumenarch_*.deb)

dpkg-deb -c "$deb" | awk '{print $NF}' | sed 's|^\./|/|' >"$work/contents"
for path in /usr/bin/lumenarch-desktop /usr/bin/canvas_migrate /usr/bin/lumenarch-bridge \
  /usr/share/lumenarch/onboarding-v0917/ /usr/share/lumenarch/samples/ \
  /usr/share/applications/lumenarch-desktop.desktop /usr/share/metainfo/app.lumenarch.desktop.metainfo.xml \
  /usr/share/icons/hicolor/32x32/apps/lumenarch-desktop.png /usr/share/icons/hicolor/128x128/apps/lumenarch-desktop.png \
  /usr/share/icons/hicolor/256x256/apps/lumenarch-desktop.png /usr/share/icons/hicolor/16x16/apps/lumenarch-desktop.png \
  /usr/share/icons/hicolor/48x48/apps/lumenarch-desktop.png /usr/share/icons/hicolor/512x512/apps/lumenarch-desktop.png \
  /usr/share/icons/hicolor/scalable/apps/lumenarch-desktop.svg /usr/share/man/man1/lumenarch-desktop.1.gz \
  /usr/share/man/man1/canvas_migrate.1.gz /usr/share/man/man1/lumenarch-bridge.1.gz \
  /usr/share/doc/lumenarch/copyright /usr/share/doc/lumenarch/changelog.gz /usr/share/doc/lumenarch/commands.md \
  /usr/share/doc/lumenarch/events.md /usr/share/doc/lumenarch/canvas-payloads.md; do
  grep -qxF -- "$path" "$work/contents" || fail "the package lacks $path"
done
if grep -E '^/usr/bin/resources|^/usr/local|^/bin/' "$work/contents"; then fail "files outside the FHS layout"; fi
if [ -d "$resources/extension" ]; then
  grep -qxF /usr/share/lumenarch/extension/manifest.json "$work/contents" || fail "the package lacks the browser extension"
fi
depends=$(dpkg-deb -f "$deb" Depends)
for dep in libsqlite3 libcurl libssl ffmpeg xdg-utils zenity; do
  case "$depends" in *"$dep"*) ;; *) fail "Depends lacks $dep: $depends" ;; esac
done

recommends=$(dpkg-deb -f "$deb" Recommends)
case "$recommends" in *gstreamer1.0-libav*) ;; *) fail "Recommends lacks the H.264 decoder: $recommends" ;; esac
[ "$(dpkg-deb -f "$deb" Suggests)" = x-terminal-emulator ] || fail "Suggests: $(dpkg-deb -f "$deb" Suggests)"

# lintian: no error and no warning, and of its notes none on hardening or unstripped sections.
lintian --tag-display-limit 0 --display-info --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 \
  || { cat "$work/lintian.log"; fail "lintian"; }
cat "$work/lintian.log"
if grep -E 'hardening-|binary-has-unneeded-section' "$work/lintian.log"; then fail "lintian: unhardened or unstripped"; fi

root="$work/root"
dpkg-deb -x "$deb" "$root"
desktop-file-validate "$root/usr/share/applications/lumenarch-desktop.desktop" || fail "desktop-file-validate"
# Each library bundled into the pages, with its licence, in the copyright file.
copyright="$root/usr/share/doc/lumenarch/copyright"
for lib in react react-dom @xyflow/react @tanstack/react-query ag-psd; do
  awk -v f="Files: apps/desktop/frontend/node_modules/$lib/*" '$0 == f {found = 1; next}
    found && /^License: / {ok = 1; exit} found && /^Files: / {exit} END {exit !ok}' "$copyright" \
    || fail "the copyright file lacks $lib and its licence"
done
grep -q "Permission is hereby granted" "$copyright" || fail "the copyright file lacks the licence texts"
appstreamcli validate --no-net "$root/usr/share/metainfo/app.lumenarch.desktop.metainfo.xml" >"$work/as.log" 2>&1 \
  || { cat "$work/as.log"; fail "appstreamcli validate"; }

# The installed program, with a home of its own and no colour switch set.
home="$work/home"
mkdir -p "$home" "$work/bin" "$work/config" "$work/nodata"
sock="$work/b.sock"
export HOME="$home" LUMENARCH_BRIDGE_SOCKET="$sock" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$root/usr/share" \
  XDG_DATA_DIRS="$work/nodata" PATH="$root/usr/bin:/usr/bin:/bin"
unset NO_COLOR LUMENARCH_RESOURCE_DIR DISPLAY WAYLAND_DISPLAY
"$root/usr/bin/lumenarch-desktop" --headless >"$work/app.log" 2>&1 &
pid=$!
wait_for "$work/app.log" 120 "bridge listening on" || { cat "$work/app.log"; fail "the installed program did not start"; }
[ "$("$root/usr/bin/lumenarch-bridge" ping '{"name":"deb"}')" != "" ] || fail "no ping answer"
found=$("$root/usr/bin/lumenarch-bridge" shell.path.resolve_directory '{"directory":"resource"}' || true)
[ "$found" = "\"$root/usr/share/lumenarch\"" ] || fail "resource folder: $found"
if grep -q $'\x1b\[' "$work/app.log"; then fail "colour escapes in a log written to a file"; fi

# xdg-open hands a sign-in link to the running program through the entry.
"$root/usr/bin/lumenarch-bridge" --events >"$work/events.log" 2>&1 &
events=$!
xdg-mime default lumenarch-desktop.desktop x-scheme-handler/lumenarch
[ "$(xdg-mime query default x-scheme-handler/lumenarch)" = lumenarch-desktop.desktop ] || fail "scheme handler not registered"
# xdg-open asks the desktop's scheme handlers only when a display is named;
# none needs to be reachable, since the launch hands over and exits.
DISPLAY=:97 xdg-open "lumenarch://auth/callback?code=deb-test&state=s" >"$work/open.log" 2>&1 \
  || { cat "$work/open.log"; fail "xdg-open"; }
wait_for "$work/app.log" 60 "second launch handed over" || { cat "$work/app.log"; fail "the link never reached the program"; }
if grep -q "deb-test" "$work/app.log"; then fail "the callback code was logged"; fi
echo "package $(basename "$deb"): ok"
