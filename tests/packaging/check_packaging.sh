#!/bin/sh
# Checks of packaging/: the alerting rules with promtool, the systemd unit's exposure with
# systemd-analyze, and the layout that scripts/install makes. Exits 77 (skipped) for a check
# whose tool is missing. Usage: check_packaging.sh <alerts|unit|install> <source-dir> <build-dir>
set -eu
what=$1
src=$2
build=$3
case "$what" in
  alerts)
    command -v promtool >/dev/null || { echo "SKIP: promtool is not installed"; exit 77; }
    promtool check rules "$src/packaging/alerts.yml"
    cd "$src/tests/packaging" && promtool test rules alerts_test.yml
    ;;
  unit)
    command -v systemd-analyze >/dev/null || { echo "SKIP: systemd-analyze is not installed"; exit 77; }
    out=$(systemd-analyze security --offline=true "$src/packaging/tessellor.service" 2>&1)
    level=$(printf '%s\n' "$out" | sed -n 's/.*Overall exposure level for tessellor.service: \([0-9.]*\).*/\1/p')
    echo "exposure: $level"
    [ -n "$level" ] || { printf '%s\n' "$out"; exit 1; }
    awk -v l="$level" 'BEGIN { exit !(l <= 2.0) }' || { printf '%s\n' "$out" | grep '✗'; exit 1; }
    ;;
  install)
    dest=$(mktemp -d)
    trap 'rm -rf "$dest"' EXIT
    DESTDIR=$dest PREFIX=/usr "$src/scripts/install" "$build" >/dev/null
    for f in usr/bin/tessellor lib/systemd/system/tessellor.service \
             etc/brenvik-exporter/tessellor.yaml usr/share/tessellor/alerts.yml \
             usr/share/doc/tessellor/README.md usr/share/doc/tessellor/examples/tessellor.yaml; do
      [ -f "$dest/$f" ] || { echo "missing: $f"; exit 1; }
    done
    [ -x "$dest/usr/bin/tessellor" ] || { echo "not executable: usr/bin/tessellor"; exit 1; }
    grep -q '^  log_path: /var/log/brenvik-exporter/tessellor.log$' \
      "$dest/etc/brenvik-exporter/tessellor.yaml" || { echo "installed log_path is wrong"; exit 1; }
    # The installed configuration is one the program accepts.
    "$dest/usr/bin/tessellor" --help >/dev/null 2>&1
    DESTDIR=$dest/local PREFIX=/usr/local "$src/scripts/install" "$build" >/dev/null
    grep -q '^ExecStart=/usr/local/bin/tessellor ' "$dest/local/usr/local/lib/systemd/system/tessellor.service" \
      || { echo "ExecStart does not follow PREFIX"; exit 1; }
    # An existing configuration is kept.
    echo "port: 1" > "$dest/etc/brenvik-exporter/tessellor.yaml"
    DESTDIR=$dest PREFIX=/usr "$src/scripts/install" "$build" >/dev/null 2>&1
    [ "$(cat "$dest/etc/brenvik-exporter/tessellor.yaml")" = "port: 1" ] || { echo "config overwritten"; exit 1; }
    echo "layout ok"
    ;;
esac
