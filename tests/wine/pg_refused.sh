#!/usr/bin/env bash
# A Windows Director configured for a PostgreSQL catalog (DB Address) does
# not start: it says that the Windows build has no PostgreSQL catalog.
source "$(dirname "$0")/wine-lib.sh"
work=$(mktemp -d /tmp/wyvorn-wine-pg-XXXXXX)
trap '[ "${keep:-1}" = 1 ] && echo "files kept in $work" >&2 || rm -rf "$work"' EXIT
W=$(winpath "$work")
write_dir_conf "$work" "$(free_port)" "$(free_port)" "$(free_port)" "$work/none"
sed -i 's/^ password = ""$/ password = ""\n DB Address = 127.0.0.1\n DB Port = 5432/' "$work/dir.conf"
grep -q "DB Address" "$work/dir.conf" || fail "no DB Address in the configuration"
rc=0
timeout 120 wine "$WIN_BIN/dird/wyvorn-dir.exe" -f -c "$W/dir.conf" >"$work/dir.out" 2>&1 || rc=$?
[ "$rc" != 124 ] || fail "the Director did not end"
{ cat "$work/dir.log" "$work/dir.out" 2>/dev/null || true; } | tr -d "\r" >"$work/all.txt"
grep -q "This build has no PostgreSQL catalog" "$work/all.txt" || fail "no refusal of the PostgreSQL catalog: $(cat "$work/all.txt")"
keep=0
echo "PASS: PostgreSQL catalog refused ($(grep -m1 -o 'This build has no PostgreSQL catalog[^;]*' "$work/all.txt"))"
