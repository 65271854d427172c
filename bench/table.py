#!/usr/bin/env python3
"""Turns conversion_bench's JSON results into the README's tables.

    bench/table.py RESULTS.json [MORE.json ...]

Several files (runs of different cases) make one table; a case in more
than one file is taken from the last.

Every cell is "median (min)" over the repetitions of a case: for times the
minimum is the best run, for ours/sqlite (SQLite's time over ours: above 1
we are faster) and the other ratios it is the worst one. Peak memory is
the largest of the repetitions.
"""
import json
import sys

CASES = ["Account", "Patient", "Folder", "FolderSideBySide"]


def load(path):
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    # figures[(case, records)][statistic] = the benchmark's row
    figures = {}
    for row in data.get("benchmarks", []):
        if row.get("run_type") != "aggregate" or row.get("error_occurred"):
            continue
        parts = row["run_name"].split("/")
        if len(parts) < 3 or parts[1] not in CASES:
            continue
        figures.setdefault((parts[1], int(parts[2])), {})[row["aggregate_name"]] = row
    return data.get("context", {}), figures


def count(n):
    return f"{n:,}"


def case_name(case, records, total):
    if case == "Folder":
        return f"Folder, {count(records)} per table ({total / 1e6:.1f} M)"
    if case == "FolderSideBySide":
        return f"Folder side by side, {count(records)} per table ({total / 1e6:.1f} M)"
    return f"{case}, {count(records)}"


def cell(stats, key, digits):
    median = stats["median"][key]
    low = stats["min"][key]
    return f"{median:.{digits}f} ({low:.{digits}f})"


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    figures = {}
    for path in sys.argv[1:]:
        context, found = load(path)
        if not found:
            sys.exit("no aggregate results in " + path)
        figures.update(found)
        cases = sorted(found, key=lambda k: (CASES.index(k[0]), k[1]))
        reps = min(int(found[k]["median"].get("repetitions", 0)) for k in cases)
        print(f"{context.get('date', '?')}: {', '.join(f'{c} {count(n)}' for c, n in cases)}; "
              f"{context.get('num_cpus', '?')} cores at {context.get('mhz_per_cpu', '?')} MHz, "
              f"load average {', '.join(f'{x:.1f}' for x in context.get('load_avg', []))} at the start; "
              f"{reps} repetitions.")
    print("Each figure: median (min) of the repetitions; peak memory: the largest.")
    keys = sorted(figures, key=lambda k: (CASES.index(k[0]), k[1]))
    print()
    print("Times in seconds. Both flushing: ours as it runs, SQLite with synchronous=FULL; neither: our time "
          "less its fsync time, SQLite with synchronous=OFF. SQLite's time is its better strategy (indexes "
          "during or after the load); side by side it loads each table into a file of its own on as many "
          "threads as our run uses. Both get the same memory (budget).")
    print()
    print("| Case | budget | ours µs/record | ours | of which fsync | SQLite FULL | ours/sqlite | "
          "ours, no flush | SQLite OFF | ours/sqlite, no flush | floor | ours/floor | checks/conv | "
          "peak memory | peak over budget | SQLite peak |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for k in keys:
        s = figures[k]
        total = s["median"]["records"]
        budget = s["median"].get("budget_MiB", 0)
        print(f"| {case_name(k[0], k[1], total)} | {budget:.0f} MiB | {cell(s, 'us/rec', 2)} | "
              f"{cell(s, 'ours_s', 2)} | {cell(s, 'fsync_s', 2)} | {cell(s, 'sqlite_s', 2)} | "
              f"{cell(s, 'ours/sqlite', 2)} | {cell(s, 'ours_noflush_s', 2)} | {cell(s, 'sqlite_noflush_s', 2)} | "
              f"{cell(s, 'ours/sqlite_noflush', 2)} | {cell(s, 'floor_s', 3)} | {cell(s, 'ours/floor', 1)} | "
              f"{cell(s, 'checks/conv', 2)} | {s['max']['peak_MiB']:.1f} MiB | "
              f"{s['max']['peak_MiB'] - budget:.1f} MiB | {s['max']['sqlite_MiB']:.1f} MiB |")
    longest = [n for n in (100000, 1000000) if ("Patient", n) in figures and ("FolderSideBySide", n) in figures]
    if longest:
        print()
        print("| Records per table | folder side by side | Patient alone | side by side over Patient |")
        print("|---|---|---|---|")
        for n in longest:
            side, alone = figures[("FolderSideBySide", n)], figures[("Patient", n)]
            ratio = side["median"]["ours_s"] / alone["median"]["ours_s"]
            print(f"| {count(n)} | {cell(side, 'ours_s', 2)} | {cell(alone, 'ours_s', 2)} | {ratio:.2f} |")
    pairs = [c for c in CASES if (c, 100000) in figures and (c, 1000000) in figures]
    if not pairs:
        return
    print()
    print("| Case | µs/record at 100,000 | µs/record at 1,000,000 | 1,000,000 over 100,000 |")
    print("|---|---|---|---|")
    for case in pairs:
        small, large = figures[(case, 100000)], figures[(case, 1000000)]
        ratio = large["median"]["us/rec"] / small["median"]["us/rec"]
        best = large["min"]["us/rec"] / small["min"]["us/rec"]
        print(f"| {case} | {cell(small, 'us/rec', 2)} | {cell(large, 'us/rec', 2)} | "
              f"{ratio:.2f} ({best:.2f}) |")


if __name__ == "__main__":
    main()
