// The state directory of a service that is already running, for the demos
// that print where it keeps its files. The service may run under another
// HOME than the demo (scripts/run as root, the launcher, a test harness), so
// the answer comes from the process listening on the port: its
// "--state-dir" (relative to its working directory), else its HOME's
// default. Linux only (/proc); null when the process cannot be read.
import { readFileSync, readdirSync, readlinkSync } from "node:fs";
import path from "node:path";

const DEFAULT_UNDER_HOME = "Library/Application Support/Quelor Studio/Workspace";
const LISTEN = "0A";

// Socket inodes listening on TCP `port` (IPv4 or IPv6, any address).
function listeningInodes(port) {
  const inodes = new Set();
  for (const table of ["/proc/net/tcp", "/proc/net/tcp6"]) {
    let text;
    try {
      text = readFileSync(table, "utf8");
    } catch {
      continue;
    }
    for (const line of text.split("\n").slice(1)) {
      const fields = line.trim().split(/\s+/);
      if (fields.length < 10 || fields[3] !== LISTEN) continue;
      if (parseInt(fields[1].split(":").at(-1), 16) === port) inodes.add(fields[9]);
    }
  }
  return inodes;
}

export function listeningPid(port) {
  const inodes = listeningInodes(port);
  if (inodes.size === 0) return null;
  for (const pid of readdirSync("/proc").filter((name) => /^\d+$/.test(name))) {
    let fds;
    try {
      fds = readdirSync(`/proc/${pid}/fd`);
    } catch {
      continue;
    }
    for (const fd of fds) {
      try {
        const socket = /^socket:\[(\d+)\]$/.exec(readlinkSync(`/proc/${pid}/fd/${fd}`));
        if (socket && inodes.has(socket[1])) return Number(pid);
      } catch {
        // the descriptor closed meanwhile
      }
    }
  }
  return null;
}

// The state directory of the process `pid`, from its arguments and
// environment as the service itself decides it.
export function processStateDir(pid) {
  try {
    const args = readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0");
    const cwd = readlinkSync(`/proc/${pid}/cwd`);
    for (let i = 0; i < args.length; i++) {
      if (args[i] === "--state-dir" && i + 1 < args.length) return path.resolve(cwd, args[i + 1]);
      if (args[i].startsWith("--state-dir=")) return path.resolve(cwd, args[i].slice("--state-dir=".length));
    }
    const home = readFileSync(`/proc/${pid}/environ`, "utf8").split("\0").find((entry) => entry.startsWith("HOME="));
    return home ? path.join(home.slice("HOME=".length), DEFAULT_UNDER_HOME) : null;
  } catch {
    return null;
  }
}

// The state directory of the service listening on `port`, or null.
export function serviceStateDir(port) {
  const pid = listeningPid(port);
  return pid === null ? null : processStateDir(pid);
}
