# The cheapest Python algorithm: every protocol call, no work.
class NoopEngine:
    def start(self):
        pass

    def step(self, start, end):
        pass

    def stop(self):
        return None


class Noop:
    def __init__(self, ctx):
        pass

    def open(self):
        pass

    def engine(self, ctx):
        return NoopEngine()

    def accumulate(self, value):
        pass

    def close(self):
        pass
