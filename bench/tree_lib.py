"""Generated trees and process figures shared by the benchmarks."""
import os, random

def sizes(n, lo, hi, mean):
    # lo * (hi/lo) ** (u ** k): k chosen so that the sizes average `mean`.
    rng = random.Random(7)
    us = [rng.random() for _ in range(n)]
    def avg(k):
        return sum(lo * (hi / lo) ** (u ** k) for u in us) / n
    a, b = 0.05, 50.0
    for _ in range(60):
        m = (a * b) ** 0.5
        a, b = (m, b) if avg(m) > mean else (a, m)
    k = (a * b) ** 0.5
    return [int(lo * (hi / lo) ** (u ** k)) for u in us]

def generate(root, sizes_bytes):
    pool = os.urandom(4 << 20)
    rng = random.Random(11)
    for i, size in enumerate(sizes_bytes):
        folder = os.path.join(root, f"d{i % 200:03d}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"f{i:06d}.bin"), "wb") as out:
            left = size
            while left:
                start = rng.randrange(0, len(pool) - (1 << 20))
                piece = min(left, 1 << 20)
                out.write(pool[start:start + piece])
                left -= piece

def generate_spread(root, n, min_kib, max_kib, total_mib):
    """The quarantine and restore benchmarks' tree: n files of min_kib to max_kib KiB adding up to
    about total_mib MiB, written and synced."""
    list_sizes = sizes(n, min_kib * 1024, max_kib * 1024, total_mib * 1048576 / n)
    print(f"generating {n} files, {sum(list_sizes) / 1048576:.0f} MiB, under {root} ...", flush=True)
    generate(root, list_sizes)
    os.sync()

def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0

def pareto_sizes(n, total, alpha=1.2, cap=4 << 20):
    """n sizes of a Pareto law (shape alpha), scaled so that they add up to about `total`."""
    rng = random.Random(5)
    raw = [1.0 / (1.0 - rng.random()) ** (1.0 / alpha) for _ in range(n)]
    scale = total / sum(raw)
    return [max(1, min(cap, int(r * scale))) for r in raw]

def big_file(path, mib):
    """One file of `mib` MiB (a random MiB repeated), its folder made first."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    block = os.urandom(1 << 20)
    with open(path, "wb") as out:
        for _ in range(mib):
            out.write(block)
