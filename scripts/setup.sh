#!/usr/bin/env bash
# Installs what the build and the tests need; quiet when everything is already there.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"

packages=(g++ cmake make pkg-config libasio-dev nlohmann-json3-dev libre2-dev libicu-dev
          libgtest-dev libgmock-dev libbenchmark-dev universal-ctags clang libclang-rt-14-dev
          clang-format clang-tidy netcat-openbsd curl python3 redis-server redis-tools)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# The language server lives in a folder of the project, pinned; typescript 6 needs a newer node.
lsp="$here/.tools/lsp"
want="typescript-language-server@5.3.0 typescript@5.9.3"
stamp="$lsp/.installed"
if [ ! -x "$lsp/node_modules/.bin/typescript-language-server" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  echo "setup: installing $want"
  mkdir -p "$lsp"
  [ -f "$lsp/package.json" ] || echo '{"name":"kivo-tools","private":true}' > "$lsp/package.json"
  npm install --prefix "$lsp" --no-audit --no-fund --loglevel=error $want >/dev/null
  echo "$want" > "$stamp"
fi
