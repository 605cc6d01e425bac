# Logs every call of the driver with the calling thread; close() writes the
# log, one call per line: thread, call, the engine's id for engine calls,
# arguments.
import threading

EVENTS = []


def log(*words):
    EVENTS.append((threading.get_ident(),) + words)


class TraceEngine:
    def __init__(self, ctx):
        self.ctx = ctx

    def start(self):
        log("start", id(self), *self.ctx.fragment)

    def step(self, start, end):
        log("step", id(self), start, end)

    def stop(self):
        log("stop", id(self))
        return self.ctx.fragment


class Trace:
    def __init__(self, ctx, out):
        self.out = out
        log("class", ctx.mode)

    def open(self):
        log("open")

    def engine(self, ctx):
        engine = TraceEngine(ctx)
        log("engine", ctx.mode, id(engine))
        return engine

    def accumulate(self, fragment):
        log("accumulate", *fragment)

    def run(self):
        log("run")

    def close(self):
        log("close")
        with open(self.out, "w") as f:
            for e in EVENTS:
                f.write("\t".join(str(w) for w in e) + "\n")
