#!/usr/bin/env bash
# Fails when libKestrumIndex.so defines a dynamic symbol outside the public prefixes.
set -euo pipefail
lib=$1
symbols=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v '^$')
[ -n "$symbols" ] || { echo "no exported symbols in $lib"; exit 1; }
bad=$(printf '%s\n' "$symbols" |
      grep -Ev '^(KI|_KI|RLEOIDArray|RLEOIDIterator|qsort_oids$|ki_textcache_fds_for_oids$|TS|kTS|QV|kQV)' |
      grep -Ev '^(_init|_fini|_edata|_end|__bss_start)$|^KESTRUM_' || true)
if [ -n "$bad" ]; then
  echo "unexpected exports:"; printf '%s\n' "$bad"; exit 1
fi
echo "$(printf '%s\n' "$symbols" | wc -l) exported symbols, all public"
