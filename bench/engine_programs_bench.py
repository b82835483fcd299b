"""Driven by bench/engine_programs.sh: seconds from the start of a headless
engine to its end, for an allocation-heavy and a file-heavy program; the
median of ROUNDS, and with a second engine the ratio of the two."""

import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

PROGRAMS = {
    "allocation-heavy": """
local t = {}
for round = 1, 12 do
  for i = 1, 200000 do t[i] = {i, tostring(i), function() return i end} end
  local parts = {}
  for i = 1, 50000 do parts[#parts + 1] = string.rep("ab", i % 64) .. i end
  local s = table.concat(parts, ",")
  t = {#s}
end
print("allocated", t[1])
""",
    "file-heavy": """
local line = string.rep("y", 80)
for round = 1, 40 do
  for i = 1, 50 do
    local f = assert(io.open("f" .. i .. ".txt", "w"))
    for k = 1, 400 do f:write(line, " ", k, "\\n") end
    f:close()
  end
  local n = 0
  for i = 1, 50 do
    for l in io.lines("f" .. i .. ".txt") do n = n + #l end
    assert(os.rename("f" .. i .. ".txt", "g" .. i .. ".txt"))
    assert(os.remove("g" .. i .. ".txt"))
  end
  for i = 1, 50 do
    local state = assert(io.open("state.tmp", "w"))
    state:write(line, " ", round, " ", i, "\\n")
    state:close()
    assert(os.rename("state.tmp", "state.json"))
  end
  local big = assert(io.open("big.bin", "wb"))
  for k = 1, 64 do big:write(string.rep(string.char(k), 65536)) end
  big:close()
  local r = assert(io.open("big.bin", "rb"))
  while r:read(8192) do end
  r:close()
end
print("files done")
""",
}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def prepare(engine, work, program):
    app = os.path.join(work, "app")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(app)
    with open(os.path.join(app, "main.lua"), "w") as f:
        f.write(program)
    subprocess.run([engine, "--norun=1", "--dep_strip=0", "--dump_luadb=app.bin", "app/"], cwd=work, check=True,
                   stdout=subprocess.DEVNULL)


def one_run(engine, work, run):
    """Runs the app.bin of `work` in a new folder `run`: every engine's runs
    take the same place, so that where the file system puts a folder
    favours none of them."""
    shutil.rmtree(run, ignore_errors=True)
    os.makedirs(run)
    shutil.copy(os.path.join(work, "app.bin"), run)
    begin = time.monotonic()
    subprocess.run([engine, "--headless", "--log-dir=logs", f"--agent-ctl=127.0.0.1:{free_port()}",
                    "--ldb=app.bin"], cwd=run, check=True, stdout=subprocess.DEVNULL)
    return time.monotonic() - begin


def main():
    rounds, engines = int(sys.argv[1]), sys.argv[2:]
    top = tempfile.mkdtemp(prefix="qs-engine-programs-")
    run = os.path.join(top, "run")
    try:
        for name, program in PROGRAMS.items():
            times = {engine: [] for engine in engines}
            works = {engine: os.path.join(top, f"{name}-{i}") for i, engine in enumerate(engines)}
            for engine in engines:
                prepare(engine, works[engine], program)
                one_run(engine, works[engine], run)  # warm
            for round_ in range(rounds):
                # Each engine goes first in every other round: a run may
                # still pay for the writeback of the run before it.
                for engine in engines if round_ % 2 == 0 else engines[::-1]:
                    times[engine].append(one_run(engine, works[engine], run))
            medians = [statistics.median(times[engine]) for engine in engines]
            text = ", ".join(f"{m * 1000:.0f} ms ({engine})" for m, engine in zip(medians, engines))
            print(f"{name}: median of {rounds}: {text}")
            if len(engines) == 2:
                print(f"{name}: first / second {medians[0] / medians[1]:.3f}")
    finally:
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()
