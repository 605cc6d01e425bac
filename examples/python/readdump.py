# Prints every read once, in the step that holds its start: its fields, its
# CIGAR blocks and its auxiliary fields, one tab-separated line per read.
#
#   build/driver -t 8 -r ref.fa -i in.bam --algo Python examples/python/readdump.py ReadDump reads.tsv
#
# Columns: name, flags, chr, start, end, mate_chr, mate_start, insert_size,
# map_qual, cigar, bases, quals, read group ID, cigar_blocks, aux. Positions
# are 0-based; a mate without a position has mate_start 4294967295; qualities
# are the raw Phred values.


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
        self.lines = []

    def step(self, start, end):
        for read in self.ctx.fetch_reads(start, end):
            if start <= read.start < end:
                self.lines.append(describe(read) + "\n")

    def stop(self):
        return "".join(self.lines)


class ReadDump:
    def __init__(self, ctx, output):
        self.output = output

    def open(self):
        self.out = open(self.output, "w")

    def engine(self, ctx):
        return DumpEngine(ctx)

    def accumulate(self, text):
        self.out.write(text)

    def close(self):
        self.out.close()
