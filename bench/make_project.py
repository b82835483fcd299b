#!/usr/bin/env python3
"""Writes a benchmark project ZIP: a few hundred files, about 60 MiB of
content (Lua sources that compress well, and assets that mostly do not,
like the images and sounds of a real project)."""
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

if __name__ == "__main__":
    main(sys.argv[1])
