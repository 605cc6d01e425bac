#!/usr/bin/env python3
# The run's tail at many threads: runs one driver command with --progress 2
# added after the driver path, stamps each "N: contig:start-end finished in"
# line as it comes, and prints one line: wall and CPU seconds of the run,
# the last shard to end (number, start, length, end, in seconds from the
# start), its lone time (after every other shard had ended) and the other
# walkers' idle seconds from their last shard's end to the run's end (the
# last THREADS ends). Same-run pairs of two builds compare these where the
# machine's load makes lone walls meaningless.
#
#   bench/vcall/shardtail.py LABEL THREADS DRIVER ARGS...
#   e.g. for i in 1 2 3; do for d in old new; do
#          bench/vcall/shardtail.py "$d $i" 8 /tmp/$d/driver -t 8 -r M/ref.fa \
#            -i M/sample.bam --algo Germlux -d M/dbsnp.vcf.gz /tmp/o.vcf.gz
#        done; done
import os
import re
import resource
import subprocess
import sys
import time

label, threads, cmd = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
cmd = cmd[:1] + ["--progress", "2"] + cmd[1:]
before = resource.getrusage(resource.RUSAGE_CHILDREN)
t0 = time.monotonic()
p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
rows = []
for line in p.stderr:
    m = re.match(r"(\d+): (\S+):(\d+)-(\d+) finished in ([\d.]+) s", line)
    if m:
        rows.append((time.monotonic() - t0, float(m.group(5)), int(m.group(1)), m.group(2) + ":" + m.group(3)))
p.wait()
wall = time.monotonic() - t0
after = resource.getrusage(resource.RUSAGE_CHILDREN)
cpu = after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime
if p.returncode != 0 or len(rows) < 2:
    sys.exit(f"{label}: exit {p.returncode}, {len(rows)} shard lines")
rows.sort()
end, length, number, where = rows[-1]
idle = sum(end - r[0] for r in rows[-threads:-1])
print(f"{label} wall {wall:.2f} cpu {cpu:.2f} last #{number} {where} start {end - length:.2f} length {length:.2f} "
      f"end {end:.2f} lone {end - rows[-2][0]:.2f} idle {idle:.2f} load {os.getloadavg()[0]:.1f}", flush=True)
