// The cloud project of the hosted stand-in: the sources of the fixture
// project "cloud" as a ZIP, and two resources under resources/sd/ stored
// apart from it (5 MiB and 1 KiB of seeded bytes, so every run serves the
// same content without a large file in the tree).
import { createHash } from "node:crypto";
import { buildZip, fixtureEntries } from "../lib/workspace.mjs";

export const CLOUD_ID = "c1a0d5e7b2f84a6c9d0e1f2a3b4c5d6e";
export const MIB = 1048576;

function seeded(size, seed) {
  const bytes = Buffer.alloc(size);
  let state = seed >>> 0 || 1;
  for (let i = 0; i < size; i++) {
    state ^= state << 13;
    state ^= state >>> 17;
    state ^= state << 5;
    bytes[i] = state & 0xff;
  }
  return bytes;
}

// {id, name, board, revision, zip, blobs (path -> bytes), manifest()}.
// `manifest(revision)` is the manifest document the store serves.
export function cloudProject({ id = CLOUD_ID, name = "云端示例", revision = "r20261216", big = 5 * MIB, small = 1024 } = {}) {
  const blobs = new Map([
    ["resources/sd/cloud/big.bin", seeded(big, 0x5eed)],
    ["resources/sd/cloud/note.bin", seeded(small, 0x0b1e)],
  ]);
  const resources = {};
  for (const [path, bytes] of blobs) {
    resources[path] = { size: bytes.length, sha256: createHash("sha256").update(bytes).digest("hex") };
  }
  return {
    id, name, board: "", revision, blobs, zip: buildZip(fixtureEntries("cloud")),
    manifest: (at = revision) => ({ revision: at, resources }),
  };
}
