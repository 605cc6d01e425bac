# Per-base depth: for every position of the traversed genome, the number of
# reads whose aligned bases (M, = or X) cover it, counting the reads the
# driver keeps by default (not unmapped, secondary, QC-failed or duplicate).
# Deletions and skipped regions are not counted, as in `samtools depth -a`.
#
#   build/driver -t 8 -r ref.fa -i in.bam --algo Python examples/python/depth.py Depth depth.tsv
#
# depth.tsv: contig, 1-based position, depth; one line per position.


class DepthEngine:
    def __init__(self, ctx):
        self.ctx = ctx

    def start(self):
        self.name = self.ctx.contig[0]
        self.parts = []

    def step(self, start, end):
        # The reads overlapping this step; they are valid until it returns.
        reads = self.ctx.fetch_reads(start, end)
        depth = self.ctx.coverage(start, end, reads)
        name = self.name
        self.parts.append("".join("%s\t%d\t%d\n" % (name, start + i + 1, d) for i, d in enumerate(depth)))

    def stop(self):
        return "".join(self.parts)


class Depth:
    def __init__(self, ctx, output):
        self.output = output

    def open(self):
        self.out = open(self.output, "w")

    def engine(self, ctx):
        return DepthEngine(ctx)

    def accumulate(self, text):
        self.out.write(text)

    def close(self):
        self.out.close()
