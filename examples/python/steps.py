# A first Python algorithm: counts the steps the driver hands each contig and
# the bases they cover, and lists the read groups of the inputs.
#
#   build/driver -t 8 -r ref.fa -i in.bam --algo Python examples/python/steps.py Steps steps.tsv
#
# The driver calls Steps(ctx, "steps.tsv") once, engine(ctx) once per worker
# thread, then per shard start(), step(start, end) for every 1000 bases and
# stop(); each stop() value reaches accumulate() in genome order; close()
# comes last.


class StepsEngine:
    def __init__(self, ctx):
        self.ctx = ctx

    def start(self):
        self.steps = 0
        self.bases = 0

    def step(self, start, end):
        self.steps += 1
        self.bases += end - start

    def stop(self):
        name, position, length = self.ctx.contig
        return name, length, self.steps, self.bases


class Steps:
    def __init__(self, ctx, output):
        self.ctx = ctx
        self.output = output
        self.contigs = {}

    def open(self):
        pass

    def engine(self, ctx):
        return StepsEngine(ctx)

    def accumulate(self, value):
        name, length, steps, bases = value
        entry = self.contigs.setdefault(name, [length, 0, 0])
        entry[1] += steps
        entry[2] += bases

    def close(self):
        # Written under a staged name that the run puts in place when it
        # succeeds and removes when it fails or is interrupted.
        with open(self.ctx.output(self.output), "w") as out:
            out.write("#contig\tlength\tsteps\tbases\n")
            for name, (length, steps, bases) in self.contigs.items():
                out.write("%s\t%d\t%d\t%d\n" % (name, length, steps, bases))
            for group in self.ctx.read_groups or ():
                out.write("#RG\t" + "\t".join("%s:%s" % item for item in group.items()) + "\n")
