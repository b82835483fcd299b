#!/usr/bin/env python3
"""Writes a benchmark project ZIP. The default mix: a few hundred files,
about 60 MiB of content (Lua sources that compress well, and assets that
mostly do not, like the images and sounds of a real project). With
"lua-heavy": 300 Lua files (about 36 MB of text) and 22 binary files of
1 MiB, as a project that bundles generated tables as code."""
import random
import sys
import zipfile

def main(path, total_mib=60, assets=280, scripts=40):
    rng = random.Random(20261207)
    script_bytes = 24 * 1024
    asset_bytes = (total_mib * 1024 * 1024 - scripts * script_bytes) // assets
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        main_lua = "".join(f'local img{i} = "/sd/img/pic{i}.png"\n' for i in range(20))
        z.writestr("main.lua", main_lua + "print('bench')\n")
        for i in range(scripts):
            line = f"local function f{i}(x) return x * {i} + lcd.width() end -- 'lib{i}'\n"
            body = (line * (script_bytes // len(line) + 1))[:script_bytes]
            z.writestr(f"lib/mod{i}.lua", body)
        for i in range(assets):
            # Three quarters random (already compressed media), a quarter runs.
            noise = rng.randbytes(asset_bytes * 3 // 4)
            runs = bytes([i % 251]) * (asset_bytes - len(noise))
            folder = "img" if i % 2 == 0 else "sound"
            ext = "png" if i % 2 == 0 else "wav"
            z.writestr(f"{folder}/pic{i}.{ext}", noise + runs)

def lua_heavy(path, scripts=300, script_bytes=120_000, binaries=22):
    rng = random.Random(20261216)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("main.lua", "".join(f'local m{i} = require("gen{i}")\n' for i in range(10)) + "print('bench')\n")
        for i in range(scripts):
            lines = []
            size = 0
            n = 0
            while size < script_bytes:
                # Tables of data, quoted strings with escapes, comments and code.
                row = ", ".join(str(rng.randrange(1 << 16)) for _ in range(12))
                line = (f'  [{n}] = {{ {row} }}, -- row {n}\n' if n % 3 else
                        f'  s{n} = "text \\"{n}\\" for /sd/img/p{n % 50}.png and \'{i}\'",\n')
                lines.append(line)
                size += len(line)
                n += 1
            z.writestr(f"gen{i}.lua", f"local t = {{\n{''.join(lines)}}}\nreturn t\n")
        for i in range(binaries):
            z.writestr(f"resources/sd/blob{i}.bin", rng.randbytes(1024 * 1024))

if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[2] == "lua-heavy":
        lua_heavy(sys.argv[1])
    else:
        main(sys.argv[1])
