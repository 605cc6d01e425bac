# Per-base depth: for every position of the traversed genome, the number of
# reads whose aligned bases (M, = or X) cover it, counting the reads the
# driver keeps by default (not unmapped, secondary, QC-failed or duplicate).
# Deletions and skipped regions are not counted, as in `samtools depth -a`.
#
#   build/driver -t 8 -r ref.fa -i in.bam --algo Python examples/python/depth.py Depth depth.tsv
#
# depth.tsv: contig, 1-based position, depth; one line per position.
#
# Python code runs one thread at a time, so the per-base work is left to the
# context: depth_rows() counts the window's reads without a Read object for
# any of them and makes the lines (bytes), with the interpreter free for the
# other engines meanwhile (the same bytes as base_rows(start, depth(start,
# end)), which give the lock up twice). Asked for exactly the step's span,
# step after step, the engine makes them before each step's call, so the
# call keeps the lock and each step takes it only once. A
# shard's value is the list of its steps' lines, never joined or encoded
# again: accumulate copies them into the file's 1 MiB buffer, which reaches
# the file in 1 MiB writes. (Joining them made a new 16 MB object per
# shard, whose fresh pages cost more than the copy and doubled the peak
# memory at -t 8.) The same counts come from
# ctx.coverage(start, end, ctx.fetch_reads(start, end)), a tuple.


class DepthEngine:
    def __init__(self, ctx):
        self.ctx = ctx

    def start(self):
        self.parts = []

    def step(self, start, end):
        self.parts.append(self.ctx.depth_rows(start, end))

    def stop(self):
        return self.parts


class Depth:
    def __init__(self, ctx, output):
        self.ctx = ctx
        self.output = output

    def open(self):
        # Written under a staged name that the run puts in place when it
        # succeeds and removes when it fails or is interrupted.
        self.out = open(self.ctx.output(self.output), "wb", buffering=1 << 20)

    def engine(self, ctx):
        return DepthEngine(ctx)

    def accumulate(self, lines):
        self.out.writelines(lines)

    def close(self):
        self.out.close()
