# Prints every read once, in the step that holds its start: its fields, its
# CIGAR blocks and its auxiliary fields, one tab-separated line per read.
#
#   build/driver -t 8 -r ref.fa -i in.bam --algo Python examples/python/readdump.py ReadDump reads.tsv
#
# Columns: name, flags, chr, start, end, mate_chr, mate_start, insert_size,
# map_qual, cigar, bases, quals, read group ID, cigar_blocks, aux. Positions
# are 0-based; a mate without a position has mate_start 4294967295; qualities
# are the raw Phred values.

import os
import shutil


def describe(read):
    group = read.group
    quals = read.quals
    return "\t".join(str(v) for v in (
        read.name, read.flags, read.chr, read.start, read.end, read.mate_chr, read.mate_start,
        read.insert_size, read.map_qual, read.cigar, read.bases,
        None if quals is None else list(quals), None if group is None else group["ID"],
        read.cigar_blocks, read.aux()))


class DumpEngine:
    def __init__(self, ctx):
        self.ctx = ctx

    def start(self):
        # The shard's lines go to a part file in the run's temporary folder
        # as they are made: an engine holds one step's reads, not a shard's
        # lines, and the merge copies the part without reading it into
        # Python objects.
        self.path = self.ctx.tempfile("readdump.part")
        self.part = open(self.path, "w")

    def step(self, start, end):
        self.part.writelines(describe(read) + "\n" for read in self.ctx.fetch_reads(start, end)
                             if start <= read.start < end)

    def stop(self):
        self.part.close()
        return self.path


class ReadDump:
    def __init__(self, ctx, output):
        self.ctx = ctx
        self.output = output

    def open(self):
        # Written under a staged name that the run puts in place when it
        # succeeds and removes when it fails or is interrupted.
        self.out = open(self.ctx.output(self.output), "wb")

    def engine(self, ctx):
        return DumpEngine(ctx)

    def accumulate(self, path):
        with open(path, "rb") as part:
            shutil.copyfileobj(part, self.out, 1 << 20)
        os.remove(path)

    def close(self):
        self.out.close()
