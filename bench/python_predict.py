"""The Python module's speed: predict_proba on 10 000 items of the Fashion-MNIST
shape (the `fashion` workload of make_workload: two halves of 392 values,
layers of 128 and 128, a joint layer of 256, 10 classes) against `zornak
predict` of the same items with the same parameters, and one item's latency
after loading.

    python3 bench/python_predict.py [BUILD_DIR (default build/release)] [RULE (default sampled)]

`zornak predict` is timed as a user runs it (reading the parameter and sample
files, classifying, writing the CSV to /dev/null), the module's predict_proba
on arrays already in memory: the minimum wall time of three runs each, on the
same threads (ZORNAK_THREADS when set, else every core). The sample files'
reading is timed apart, from zornak predict of one item."""

import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

build = Path(sys.argv[1] if len(sys.argv) > 1 else "build/release").resolve()
rule = sys.argv[2] if len(sys.argv) > 2 else "sampled"
sys.path.insert(0, str(build / "python"))
import zornak  # noqa: E402

ITEMS = 10000


def wall(command, cwd):
    start = time.perf_counter()
    subprocess.run(command, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


with tempfile.TemporaryDirectory() as folder:
    folder = Path(folder)
    subprocess.run([str(build / "bin" / "make_workload"), "fashion", str(folder)], check=True,
                   stdout=subprocess.DEVNULL)
    arrays = []
    for m in (1, 2):
        lines = (folder / f"test_m{m}.txt").read_text().splitlines()
        S, V, C = map(int, lines[0].split())
        rows = [lines[1 + i % S] for i in range(ITEMS)]
        (folder / f"items{m}.txt").write_text(f"{ITEMS} {V} {C}\n" + "\n".join(rows) + "\n")
        (folder / f"one{m}.txt").write_text(f"1 {V} {C}\n{rows[0]}\n")
        arrays.append(np.ascontiguousarray(np.loadtxt(folder / f"items{m}.txt", skiprows=1)[:, :V]))

    predict = [str(build / "bin" / "zornak"), "predict", "-p", "out/parameters_epoch99.csv", "-a", "architecture.txt",
               "--rule", rule, "-o", "/dev/null"]
    tool = min(wall(predict + ["-i", "items1.txt", "-i", "items2.txt"], folder) for _ in range(3))
    tool_one = min(wall(predict + ["-i", "one1.txt", "-i", "one2.txt"], folder) for _ in range(3))

    start = time.perf_counter()
    model = zornak.load(folder / "out/parameters_epoch99.csv", architecture=folder / "architecture.txt", rule=rule,
                        classes=10)
    loading = time.perf_counter() - start
    times = []
    for _ in range(3):
        start = time.perf_counter()
        model.predict_proba(arrays)
        times.append(time.perf_counter() - start)
    module = min(times)
    one = [a[:1] for a in arrays]
    model.predict_proba(one)
    latencies = []
    for _ in range(200):
        start = time.perf_counter()
        model.predict_proba(one)
        latencies.append(time.perf_counter() - start)
    latencies.sort()

threads = os.environ.get("ZORNAK_THREADS", "every core")
print(f"{ITEMS} items of the fashion workload, rule {rule}, threads: {threads}")
print(f"zornak predict (files in, CSV out):   {tool:.3f} s wall  (of one item: {tool_one:.3f} s)")
print(f"module predict_proba (arrays):        {module:.3f} s wall  ({module / tool:.2f} times zornak predict's)")
print(f"module load (once):                   {loading * 1000:.1f} ms")
print(f"one item after loading:               median {latencies[100] * 1e3:.3f} ms, "
      f"90th percentile {latencies[180] * 1e3:.3f} ms")
