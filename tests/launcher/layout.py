"""Reads a screenshot of the launcher's window as a person would look at it:
where the window's background ends and ink (text, button borders) begins.

A pixel is ink when one of its channels differs from the background by more
than INK. That takes text, disabled text and button borders, and leaves the
buttons' faint drop shadow, which sits inside the margin by design."""

import collections
import subprocess

INK = 24


class Shot:
    def __init__(self, path):
        size = subprocess.run(["identify", "-format", "%w %h", path], capture_output=True, text=True,
                              check=True).stdout.split()
        self.width, self.height = int(size[0]), int(size[1])
        self.rgb = subprocess.run(["convert", path, "-depth", "8", "rgb:-"], capture_output=True,
                                  check=True).stdout
        assert len(self.rgb) == self.width * self.height * 3, path
        counts = collections.Counter(self.rgb[i:i + 3] for i in range(0, len(self.rgb), 3))
        self.background = counts.most_common(1)[0][0]

    def is_ink(self, x, y):
        i = (y * self.width + x) * 3
        return any(abs(self.rgb[i + c] - self.background[c]) > INK for c in range(3))

    def ink_box(self, outside=()):
        """(left, top, right, bottom) of the ink, inclusive, ignoring the
        rectangles in `outside` ((x, y, width, height) each); None when
        there is none."""
        left = top = right = bottom = None
        for y in range(self.height):
            for x in range(self.width):
                if any(rx <= x < rx + rw and ry <= y < ry + rh for rx, ry, rw, rh in outside):
                    continue
                if self.is_ink(x, y):
                    left = x if left is None else min(left, x)
                    right = x if right is None else max(right, x)
                    top = y if top is None else top
                    bottom = y
        return None if left is None else (left, top, right, bottom)
