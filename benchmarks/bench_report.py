#!/usr/bin/env python3
"""The table and chart of one scripts/bench.sh run.

Reads <dir>/raw.txt (lines "<rep> <case> <figure> <value>") and
<dir>/settings.txt, writes <dir>/table.md (also printed), <dir>/chart.dat and
<dir>/chart.gp (gnuplot, drawing <dir>/bench.png). Speeds are medians over
the repetitions, MB/s = 10^6 bytes per second of image data.
"""
import os
import statistics
import sys


def load(path):
    figures = {}
    with open(path) as f:
        for line in f:
            parts = line.split(None, 3)
            if len(parts) < 4:
                continue
            _, case, name, value = parts
            figures.setdefault((case, name), []).append(value.strip())
    return figures


def settings(path):
    out = {}
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                k, _, v = line.strip().partition(" ")
                out[k] = v
    return out


class Report:
    def __init__(self, figures, size_mib, far_size_mib):
        self.f = figures
        self.size = {"": size_mib * 1048576, "far": far_size_mib * 1048576}

    def median(self, case, name):
        values = [float(v) for v in self.f.get((case, name), []) if v != "n/a"]
        return statistics.median(values) if values else None

    def why(self, case, name):
        w = self.f.get((case, name + "_why"))
        return w[0] if w else None

    def bytes_of(self, case):
        return self.size["far" if case.startswith("far-") else ""]

    def mbps(self, case, direction):
        s = self.median(case, direction + "_s")
        return self.bytes_of(case) / s / 1e6 if s else None

    def cpu_per_gib(self, case, direction):
        c = self.median(case, direction + "_cpu_s")
        return c / (self.bytes_of(case) / 2**30) if c is not None else None


def fmt(v, digits=1):
    return "n/a" if v is None else f"{v:.{digits}f}"


def ratio(a, b):
    return "n/a" if a is None or b is None or b == 0 else f"{a / b:.2f}"


LABELS = {
    "plugin-default": "plug-in, default",
    "plugin-cache": "plug-in, 10 MiB read cache",
    "plugin-pipe2": "plug-in, 2 buffers",
    "plugin-pipe4": "plug-in, 4 buffers",
    "plugin-pipe8": "plug-in, 8 buffers",
    "curl-1": "libcurl, 1 connection",
    "curl-4": "libcurl, 4 connections",
    "rclone": "rclone",
    "swift": "swift",
}


def label(case):
    if case.startswith("far-"):
        return LABELS.get(case[4:], case[4:])
    return LABELS.get(case, case)


def speed_table(r, cases, refs, title):
    lines = [f"**{title}**", ""]
    head = ["", "backup MB/s"] + [f"× {label(x)}" for x in refs] + ["restore MB/s"] + \
           [f"× {label(x)}" for x in refs] + ["CPU s/GiB up", "CPU s/GiB down"]
    lines.append("| " + " | ".join(head) + " |")
    lines.append("|" + "---|" * len(head))
    for c in cases:
        up, down = r.mbps(c, "backup"), r.mbps(c, "restore")
        row = [label(c), fmt(up)] + [ratio(up, r.mbps(x, "backup")) for x in refs] + \
              [fmt(down)] + [ratio(down, r.mbps(x, "restore")) for x in refs] + \
              [fmt(r.cpu_per_gib(c, "backup"), 2), fmt(r.cpu_per_gib(c, "restore"), 2)]
        lines.append("| " + " | ".join(row) + " |")
    notes = []
    for c in cases:
        for d in ("backup", "restore"):
            w = r.why(c, d + "_s")
            if w:
                notes.append(f"{label(c)}, {d}: n/a, {w}")
    for n in sorted(set(notes)):
        lines.append(f"- {n}")
    lines.append("")
    return lines


def main():
    d = sys.argv[1]
    s = settings(os.path.join(d, "settings.txt"))
    size_mib = int(s.get("size_mib", "1024"))
    far_mib = int(s.get("far_size_mib", str(size_mib)))
    r = Report(load(os.path.join(d, "raw.txt")), size_mib, far_mib)

    machine = ""
    if os.path.exists(os.path.join(d, "machine.txt")):
        with open(os.path.join(d, "machine.txt")) as f:
            machine = f.read().strip()
    out = [machine.replace("\n", "; "), "",
           f"Image of {size_mib} MiB in 1 MiB host pieces; median of {s.get('reps', '?')} "
           f"interleaved repetitions; MB/s = 10^6 bytes/s; CPU = user + system of the process "
           f"(plug-in host or libcurl run) per GiB; {s.get('rclone', '')}, {s.get('swift', '')}.", ""]

    local = ["plugin-default", "plugin-cache", "plugin-pipe2", "plugin-pipe4", "plugin-pipe8",
             "curl-1", "curl-4", "rclone", "swift"]
    out += speed_table(r, local, ["curl-1", "curl-4", "rclone", "swift"],
                       "Same store, TLS on loopback")
    far = ["far-plugin-default", "far-plugin-cache", "far-plugin-pipe4", "far-plugin-pipe8",
           "far-curl-1", "far-curl-4", "far-rclone"]
    has_far = any(r.median(c, "backup_s") is not None for c in far)
    if has_far:
        out += speed_table(r, far, ["far-curl-1", "far-curl-4", "far-rclone", "far-plugin-default"],
                           f"Far link: 10 ms each way (delaying relay), {far_mib} MiB")

    idle = r.median("rss-idle", "peak_rss_kib")
    out += [f"**Peak resident memory** (images of {s.get('rss_size_mib', '?')} MiB, "
            "backup then restore, one thread per image)", "",
            "| | peak RSS MiB | above idle MiB |", "|---|---|---|"]
    for c, text in (("rss-idle", "idle process"), ("rss-default-1", "default, 1 image"),
                    ("rss-default-8", "default, 8 images"), ("rss-pipe4-1", "4 buffers, 1 image"),
                    ("rss-pipe4-8", "4 buffers, 8 images")):
        v = r.median(c, "peak_rss_kib")
        above = None if v is None or idle is None else (v - idle) / 1024
        out.append(f"| {text} | {fmt(v / 1024 if v else None)} | "
                   f"{'—' if c == 'rss-idle' else fmt(above)} |")
        w = r.why(c, "peak_rss_kib")
        if w:
            out.append(f"| ({text}: {w}) | | |")
    out.append("")

    out += [f"**Small operations** (through a counting TLS front; the storage unit holds "
            f"{s.get('list_objects', '?')} other objects and a 100-object image)", "",
            "| operation | requests | connections used | new connections |", "|---|---|---|---|"]
    for op, text in (("create_close_empty", "create and close of an empty image"),
                     ("property_lookup", "property look-up"),
                     ("list_images", "image list of the storage unit"),
                     ("delete_100_object_image", "deletion of a 100-object image")):
        v = [r.median("small", op + k) for k in ("_requests", "_connections", "_new_connections")]
        out.append(f"| {text} | " + " | ".join(fmt(x, 0) for x in v) + " |")
    out.append("")

    text = "\n".join(out)
    with open(os.path.join(d, "table.md"), "w") as f:
        f.write(text + "\n")
    print(text)

    # The chart: backup and restore MB/s of each run, local and far.
    with open(os.path.join(d, "chart.dat"), "w") as f:
        for c in local + (far if has_far else []):
            name = ("far: " if c.startswith("far-") else "") + label(c)
            up, down = r.mbps(c, "backup"), r.mbps(c, "restore")
            f.write('"%s" %s %s\n' % (name, fmt(up), fmt(down)))
    with open(os.path.join(d, "chart.gp"), "w") as f:
        f.write(f"""set terminal pngcairo size 1200,640 font ",10"
set output "{os.path.join(d, 'bench.png')}"
set title "nimbulon benchmark: {size_mib} MiB image, 1 MiB pieces (far link {far_mib} MiB, 10 ms each way); n/a bars are absent"
set ylabel "MB/s (10^6 bytes/s)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set datafile missing "n/a"
set xtics rotate by -35 scale 0 font ",9"
set grid ytics
set yrange [0:*]
set key top right
plot "{os.path.join(d, 'chart.dat')}" using 2:xtic(1) title "backup", '' using 3 title "restore"
""")


if __name__ == "__main__":
    main()
