# Sourced by scripts/install-deps and scripts/test: the Node.js the tests run
# on. A node on PATH is kept when it is 20 or later (playwright-core needs
# it); otherwise the tests use their own, the registry package
# node-linux-<arch> at the version below, which scripts/install-deps installs
# with npm into build/node and `use_own_node` puts first on PATH. Debian 12's
# own nodejs is 18.
# Expects `root` (the checkout).
own_node_version=20.20.2
own_node_dir="$root/build/node"
own_node_bin="$own_node_dir/node_modules/.bin"

# Whether the node on PATH is 20 or later.
node_new_enough() {
  local version
  version=$(node --version 2>/dev/null) || return 1
  version=${version#v}
  [[ "${version%%.*}" =~ ^[0-9]+$ ]] && (( ${version%%.*} >= 20 ))
}

# Whether build/node holds the pinned version.
own_node_installed() {
  [[ -x "$own_node_bin/node" && "$("$own_node_bin/node" --version 2>/dev/null)" == "v$own_node_version" ]]
}

# Puts the tests' own node first on PATH unless the one there is new enough.
use_own_node() {
  if ! node_new_enough && own_node_installed; then
    export PATH="$own_node_bin:$PATH"
  fi
}
