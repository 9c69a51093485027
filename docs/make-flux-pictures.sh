#!/usr/bin/env bash
# Makes the pictures of docs/flux.md with `quorvik-image map`, from three
# SCP captures of one 1.44M DOS diskette: as our SCP writer lays it down
# (clean), with every transition moved by seeded Gaussian jitter (noisy; and
# worn, with the jitter growing from cylinder to cylinder), and with a
# stretch of track 12.0 replaced by irregular flux that differs from
# revolution to revolution (a weak area). docs/make-flux-pictures.sh [BUILD-DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake --build "$build" --target quorvik-image quorvik-image-map >/dev/null
tool="$build/tools/quorvik-image"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$tool" create "$work/d.img" --geometry 1.44M --dos FLUX
"$tool" convert "$work/d.img" "$work/clean.scp"

# The SCP file's tracks rewritten: every revolution's flux through one
# function of (track, revolution, intervals in 25 ns ticks).
python3 - "$work" <<'EOF'
import random, struct, sys

work = sys.argv[1]

def rewrite(src, dst, change):
    b = bytearray(open(src, "rb").read())
    revs = b[5]
    out = bytearray(b[:16 + 168 * 4])
    for t in range(168):
        off = struct.unpack_from("<I", b, 16 + 4 * t)[0]
        if not off:
            continue
        start = len(out)
        struct.pack_into("<I", out, 16 + 4 * t, start)
        out += b[off:off + 4] + bytes(12 * revs)
        for r in range(revs):
            index, count, at = struct.unpack_from("<III", b, off + 4 + 12 * r)
            flux, carry = [], 0
            for k in range(count):
                v = struct.unpack_from(">H", b, off + at + 2 * k)[0]
                if v == 0:
                    carry += 65536
                    continue
                flux.append(v + carry)
                carry = 0
            flux = change(t, r, flux, index)
            data = bytearray()
            for v in flux:
                while v > 0xFFFF:
                    data += b"\0\0"
                    v -= 0x10000
                data += struct.pack(">H", v)
            struct.pack_into("<III", out, start + 4 + 12 * r, index, len(data) // 2,
                             len(out) - start)
            out += data
    struct.pack_into("<I", out, 12, sum(out[16:]) & 0xFFFFFFFF)
    open(dst, "wb").write(out)

def jitter(t, r, flux, index):
    # Each transition moved by 110 ns (4.4 ticks) standard deviation.
    rng = random.Random(t * 64 + r)
    out, last, at = [], 0, 0
    for v in flux:
        at += v
        moved = max(last + 1, round(at + rng.gauss(0, 4.4)))
        out.append(moved - last)
        last = moved
    return out

def worn(t, r, flux, index):
    # Jitter growing towards the inner tracks: 40 ns on cylinder 0 to
    # 140 ns on cylinder 79, as a head dirtier at one end might give.
    rng = random.Random(t * 64 + r)
    sigma = 1.6 + 4.0 * (t // 2) / 79
    out, last, at = [], 0, 0
    for v in flux:
        at += v
        moved = max(last + 1, round(at + rng.gauss(0, sigma)))
        out.append(moved - last)
        last = moved
    return out

def weak(t, r, flux, index):
    # Track 12.0: from 40 % to 47 % of the revolution, transitions 5 to 7 us
    # apart, another draw in each revolution.
    if t != 24:
        return flux
    rng = random.Random(r)
    lo, hi = int(index * 0.40), int(index * 0.47)
    at, kept = 0, []
    for v in flux:
        at += v
        if at < lo or at > hi:
            kept.append(at)
    pos = lo
    while pos + 280 < hi:
        pos += rng.choice((200, 240, 280))
        kept.append(pos)
    kept.sort()
    return [p - q for p, q in zip(kept, [0] + kept[:-1])]

rewrite(f"{work}/clean.scp", f"{work}/noisy.scp", jitter)
rewrite(f"{work}/clean.scp", f"{work}/weak.scp", weak)
rewrite(f"{work}/clean.scp", f"{work}/worn.scp", worn)
EOF

"$tool" map "$work/clean.scp" docs/images/flux-clean.png --flux --track 12.0
"$tool" map "$work/noisy.scp" docs/images/flux-noisy.png --flux --track 12.0
"$tool" map "$work/weak.scp" docs/images/flux-weak.png --flux --track 12.0
"$tool" map "$work/worn.scp" docs/images/flux-quality.png --quality
"$tool" scan "$work/weak.scp" --flux --track 12.0 | sed -n '/^Flux of/,$p'
