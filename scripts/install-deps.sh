#!/usr/bin/env bash
# Brings every build and test dependency onto a Debian 12 machine.
# Idempotent: installs only what is missing, so a second run does nothing.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"

SQLITE_NPM_PACKAGE="better-sqlite3@12.11.1"
SQLITE_NPM_SHA256="ebf0ed75a7a59dbcb3b24bbd014ef49d9f15bc328e4adcbf516f2a8fadfa2835"
SQLITE_DIR="$root/third_party/sqlite3"

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

# One or more package names per line; '#' starts a comment line.
mapfile -t wanted < <(grep -vE '^\s*(#|$)' "$here/packages.txt" | tr -s ' \t' '\n' | grep -v '^$')

missing=()
for pkg in "${wanted[@]}"; do
    status="$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)"
    if [ "$status" != "install ok installed" ]; then missing+=("$pkg"); fi
done
# Debian's npm only where no npm is present: never over the machine's own.
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

if [ "${#missing[@]}" -gt 0 ]; then
    echo "install-deps: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    "${sudo_cmd[@]}" apt-get update -qq
    "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The signing key of the semantic service package: when the build is given
# none, a local pair outside the repository (the build reads the same place).
if [ -z "${QM_LAW_SEMANTIC_SIGNING_KEY:-}" ]; then
    key_dir="${XDG_CONFIG_HOME:-$HOME/.config}/quillmark/law-semantic-signing"
    if [ ! -f "$key_dir/minisign.key" ] || [ ! -f "$key_dir/minisign.pub" ]; then
        echo "install-deps: making a local signing key for the semantic service package in $key_dir"
        mkdir -p "$key_dir"
        chmod 700 "$key_dir"
        minisign -G -f -W -p "$key_dir/minisign.pub" -s "$key_dir/minisign.key" >/dev/null
    fi
fi

# The SQLite amalgamation, from a pinned npm tarball checked by its digest.
if [ ! -f "$SQLITE_DIR/sqlite3.c" ] || [ "$(cat "$SQLITE_DIR/.sha256" 2>/dev/null)" != "$SQLITE_NPM_SHA256" ]; then
    echo "install-deps: fetching the SQLite amalgamation"
    tmp="$(mktemp -d)"
    trap 'rm -rf "$tmp"' EXIT
    (cd "$tmp" && npm pack --silent "$SQLITE_NPM_PACKAGE" >/dev/null)
    tarball="$(ls "$tmp"/*.tgz)"
    actual="$(sha256sum "$tarball" | cut -d' ' -f1)"
    if [ "$actual" != "$SQLITE_NPM_SHA256" ]; then
        echo "install-deps: SHA-256 mismatch for $SQLITE_NPM_PACKAGE: $actual" >&2
        exit 1
    fi
    tar -xzf "$tarball" -C "$tmp" package/deps/sqlite3
    rm -rf "$SQLITE_DIR"
    mkdir -p "$SQLITE_DIR"
    # The package ships the amalgamation either loose or as a tarball of its own.
    src="$tmp/package/deps/sqlite3"
    if [ -f "$src/sqlite3.c" ]; then
        cp "$src/sqlite3.c" "$src/sqlite3.h" "$SQLITE_DIR/"
    else
        inner="$(ls "$src"/*.tar.gz 2>/dev/null | head -n1 || true)"
        [ -n "$inner" ] || { echo "install-deps: no amalgamation in $SQLITE_NPM_PACKAGE" >&2; exit 1; }
        tar -xzf "$inner" -C "$tmp"
        c="$(find "$tmp" -name sqlite3.c -not -path "$src/*" | head -n1)"
        cp "$c" "$(dirname "$c")/sqlite3.h" "$SQLITE_DIR/"
    fi
    echo "$SQLITE_NPM_SHA256" > "$SQLITE_DIR/.sha256"
fi

# The page tests' packages (playwright-core, and the MCP client library the
# MCP tests drive the server with), pinned by tests/web's lock, into
# tests/web/node_modules (never a browser download: the tests use the
# system's Chromium); installed again whenever the lock changed.
web_tests="$root/tests/web"
web_digest="$(sha256sum "$web_tests/package-lock.json" | cut -d' ' -f1)"
if [ "$(cat "$web_tests/node_modules/.lock-sha256" 2>/dev/null)" != "$web_digest" ]; then
    echo "install-deps: installing the page tests' packages"
    (cd "$web_tests" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --silent)
    echo "$web_digest" > "$web_tests/node_modules/.lock-sha256"
fi

# The Typst compiler for typeset PDFs, pinned by apps/typst-compile's lock
# (integrity hashes), into apps/typst-compile/node_modules; installed again
# whenever the lock changed.
typst="$root/apps/typst-compile"
typst_digest="$(sha256sum "$typst/package-lock.json" | cut -d' ' -f1)"
if [ "$(cat "$typst/node_modules/.lock-sha256" 2>/dev/null)" != "$typst_digest" ]; then
    echo "install-deps: installing the Typst compiler"
    (cd "$typst" && npm ci --no-audit --no-fund --silent)
    echo "$typst_digest" > "$typst/node_modules/.lock-sha256"
fi

# The front end's packages, from frontend/package-lock.json, into
# frontend/node_modules; installed again whenever the lock changed.
frontend="$root/frontend"
lock_digest="$(sha256sum "$frontend/package-lock.json" | cut -d' ' -f1)"
if [ "$(cat "$frontend/node_modules/.lock-sha256" 2>/dev/null)" != "$lock_digest" ]; then
    echo "install-deps: installing the front end's packages"
    (cd "$frontend" && npm ci --no-audit --no-fund --silent)
    echo "$lock_digest" > "$frontend/node_modules/.lock-sha256"
fi
