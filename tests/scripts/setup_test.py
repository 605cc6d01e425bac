"""scripts/setup and the first steps of scripts/example, with apt-get,
dpkg-query, npm and cmake replaced by stubs that log what they are asked
(the scripts are copied into a scratch tree, so nothing is installed):

- `setup build` asks apt for the build's list alone and runs no npm ci;
  `setup build test` asks for both lists and runs npm ci for the S3 server;
  each step prints one line, apt's install one line per package set up;
- the policy-rc.d file setup makes for the install is gone however setup
  ends: done, apt failing (whose output is then shown), or a signal;
- scripts/example builds the driver target alone (which builds the tv_*.so
  modules it loads), not the test programs;
- every program and Python module scripts/example runs comes from a
  package of the build's list (dpkg -S on this machine).

    python3 setup_test.py
"""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))
PACKAGES = os.path.join(TOP, 'scripts', 'packages')

STUBS = {
    # Nothing is installed unless STUB_INSTALLED is set.
    'dpkg-query': ('#!/bin/sh\n[ -n "$STUB_INSTALLED" ] && printf "install ok installed" '
                   '|| printf "unknown ok not-installed"\n'),
    'apt-get': '''#!/bin/sh
echo "apt-get $*" >> "$STUB_LOG"
[ "$1" = update ] && { echo "Hit:1 http://deb.example stable InRelease"; exit 0; }
[ -e "$POLICY" ] && echo "policy present during install" >> "$STUB_LOG"
echo "Reading package lists..."
echo "2 upgraded, 3 newly installed, 0 to remove and 0 not upgraded."
echo "Need to get 1,234 kB of archives."
echo "Get:1 http://deb.example stable/main amd64 pkg 1.0 [1,234 kB]"
echo "Unpacking pkg (1.0) ..."
echo "Setting up pkg (1.0) ..."
if [ -n "$STUB_APT_SLEEP" ]; then : > "$STUB_LOG.started"; sleep "$STUB_APT_SLEEP"; fi
[ -z "$STUB_APT_FAIL" ] || { echo "E: Unable to locate package nosuch"; exit 100; }
exit 0
''',
    'npm': '#!/bin/sh\necho "npm $*" >> "$STUB_LOG"\nmkdir -p node_modules && : > node_modules/.package-lock.json\n',
    'node': '#!/bin/sh\nexit 0\n',
    'id': '#!/bin/sh\necho 0\n',
    'cmake': '#!/bin/sh\necho "cmake $*" >> "$STUB_LOG"\n',
}


def packages(name):
    with open(os.path.join(PACKAGES, name + '.txt')) as f:
        return [l.strip() for l in f if l.strip() and not l.lstrip().startswith('#')]


class Scratch:
    """A tree holding copies of the scripts, stubs first on PATH."""

    def __init__(self):
        self.dir = tempfile.TemporaryDirectory(prefix='tv_setup_')
        self.top = os.path.join(self.dir.name, 'top')
        scripts = os.path.join(self.top, 'scripts')
        os.makedirs(scripts)
        for name in ('setup', 'example', 'build'):
            shutil.copy(os.path.join(TOP, 'scripts', name), scripts)
        shutil.copytree(PACKAGES, os.path.join(scripts, 'packages'))
        s3 = os.path.join(self.top, 'tests', 'readdata', 'remote', 's3rver')
        os.makedirs(s3)
        open(os.path.join(s3, 'package-lock.json'), 'w').close()
        self.bin = os.path.join(self.dir.name, 'bin')
        os.mkdir(self.bin)
        for name, text in STUBS.items():
            path = os.path.join(self.bin, name)
            with open(path, 'w') as f:
                f.write(text)
            os.chmod(path, 0o755)
        self.log = os.path.join(self.dir.name, 'stub.log')
        self.policy = os.path.join(self.dir.name, 'policy-rc.d')
        self.env = dict(os.environ, PATH=self.bin + ':' + os.environ['PATH'], STUB_LOG=self.log,
                        POLICY=self.policy, TV_SETUP_POLICY_RC=self.policy)

    def logged(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return f.read().splitlines()

    def setup(self, *sets, **env):
        return subprocess.run([os.path.join(self.top, 'scripts', 'setup'), *sets], env=dict(self.env, **env),
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)

    def cleanup(self):
        self.dir.cleanup()


class Setup(unittest.TestCase):
    def setUp(self):
        self.scratch = Scratch()
        self.addCleanup(self.scratch.cleanup)

    def installed(self):
        """The packages of apt-get's install lines."""
        return [w for l in self.scratch.logged() if l.startswith('apt-get install') for w in l.split()[2:]
                if not w.startswith('-') and w != 'Dpkg::Use-Pty=0']

    def test_each_set_installs_its_list_one_line_per_step(self):
        build, test = packages('build'), packages('test')
        self.assertEqual(set(build) & set(test), set())
        self.assertEqual(set(packages('extra')) & set(build + test), set())
        p = self.scratch.setup('build')
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(self.installed(), build)
        self.assertFalse([l for l in self.scratch.logged() if l.startswith('npm')])
        # One line per step, and of apt's install its summary and one line
        # per package set up (no download or unpacking lines).
        lines = p.stderr.splitlines()
        self.assertTrue(lines[0].startswith('setup: %d of the %d packages of build are missing: ' %
                                            (len(build), len(build))), lines)
        self.assertEqual(lines[1:], ['setup: apt-get update (the package lists)',
                                     'setup: apt-get install (with what they depend on)',
                                     '2 upgraded, 3 newly installed, 0 to remove and 0 not upgraded.',
                                     'Need to get 1,234 kB of archives.', 'Setting up pkg (1.0) ...'])
        self.assertIn('policy present during install', self.scratch.logged())
        self.assertFalse(os.path.exists(self.scratch.policy))

        os.remove(self.scratch.log)
        p = self.scratch.setup('build', 'test')
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(self.installed(), build + test)
        self.assertIn('npm ci --ignore-scripts --no-audit --no-fund', self.scratch.logged())
        self.assertIn('setup: npm ci in tests/readdata/remote/s3rver', p.stderr)

    def test_a_machine_with_everything_is_left_alone(self):
        p = self.scratch.setup('build', STUB_INSTALLED='1')
        self.assertEqual((p.returncode, p.stderr, self.scratch.logged()), (0, '', []))

    def test_the_policy_file_goes_when_apt_fails(self):
        p = self.scratch.setup('build', STUB_APT_FAIL='1')
        self.assertEqual(p.returncode, 100, p.stderr)
        self.assertIn('setup: failed (exit 100): apt-get install', p.stderr)
        self.assertIn('E: Unable to locate package nosuch', p.stderr)
        self.assertFalse(os.path.exists(self.scratch.policy))

    def test_the_policy_file_goes_on_a_signal(self):
        for sig, status in ((signal.SIGTERM, 143), (signal.SIGINT, 130), (signal.SIGHUP, 129)):
            with self.subTest(signal=sig.name):
                started = self.scratch.log + '.started'
                if os.path.exists(started):
                    os.remove(started)
                p = subprocess.Popen([os.path.join(self.scratch.top, 'scripts', 'setup'), 'build'],
                                     env=dict(self.scratch.env, STUB_APT_SLEEP='1'), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                deadline = time.monotonic() + 30
                while not os.path.exists(started) and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertTrue(os.path.exists(self.scratch.policy))
                p.send_signal(sig)
                _, err = p.communicate(timeout=60)
                self.assertEqual(p.returncode, status, err)
                self.assertFalse(os.path.exists(self.scratch.policy))

    def test_a_policy_file_of_the_machine_stays(self):
        with open(self.scratch.policy, 'w') as f:
            f.write('#!/bin/sh\nexit 101\n')
        p = self.scratch.setup('build')
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertTrue(os.path.exists(self.scratch.policy))

    def test_an_unknown_set_is_refused(self):
        p = self.scratch.setup('buld')
        self.assertEqual(p.returncode, 2)
        self.assertIn("setup: no package set 'buld' (sets: build, test, extra)", p.stderr)


class Example(unittest.TestCase):
    def test_the_first_command_builds_the_driver_alone(self):
        scratch = Scratch()
        self.addCleanup(scratch.cleanup)
        build = os.path.join(scratch.dir.name, 'build')
        os.mkdir(build)
        # A driver that fails at once ends the example after its build.
        with open(os.path.join(build, 'driver'), 'w') as f:
            f.write('#!/bin/sh\nexit 7\n')
        os.chmod(os.path.join(build, 'driver'), 0o755)
        p = subprocess.run([os.path.join(scratch.top, 'scripts', 'example')], stdin=subprocess.DEVNULL,
                           env=dict(scratch.env, STUB_INSTALLED='1', TV_BUILD_DIR=build, TV_JOBS='2'),
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(p.returncode, 7, p.stderr)
        builds = [l for l in scratch.logged() if l.startswith('cmake --build')]
        self.assertEqual(builds, ['cmake --build %s --target driver -- -j2' % build])

    @unittest.skipUnless(shutil.which('dpkg'), 'no dpkg')
    def test_what_the_example_runs_comes_from_the_build_list(self):
        # The list's packages and what they depend on (python3 brings
        # /usr/bin/python3 through python3-minimal).
        build = set(packages('build'))
        fields = subprocess.run(['dpkg-query', '-W', '-f=${Pre-Depends}, ${Depends}\n', *sorted(build)],
                                capture_output=True, text=True).stdout
        build |= {d.split()[0].split(':')[0] for d in re.split(r'[,|\n]', fields) if d.strip()}
        programs = ['samtools', 'bcftools', 'bwa', '/usr/bin/python3']
        paths = [shutil.which(p) for p in programs]
        self.assertNotIn(None, paths, programs)
        paths += example_python_modules()
        for path in paths:
            with self.subTest(path=path):
                owner = subprocess.run(['dpkg', '-S', path], capture_output=True, text=True)
                names = {w.split(':')[0] for w in owner.stdout.split(': ')[0].split(', ')}
                self.assertTrue(names & build, '%s is of %s, not of scripts/packages/build.txt' % (path, names))


def example_python_modules():
    """The files of the installed packages that the Python scripts
    scripts/example runs import, through the repository's own modules too
    (the cohort writer reaches scipy through the tests' reference models):
    each script is loaded as --help loads it, which imports what its run
    does (what the interpreter had loaded before it, such as a .pth file's
    modules of this machine, is not the script's)."""
    with open(os.path.join(TOP, 'scripts', 'example')) as f:
        scripts = sorted(set(re.findall(r'"\$top/([^"]+\.py)"', f.read())))
    assert scripts, 'scripts/example runs no Python script'
    code = (
        'import os, runpy, sys, sysconfig\n'
        'script = sys.argv[1]\n'
        'sys.argv = [script, "--help"]\n'
        'sys.path.insert(0, os.path.dirname(script))\n'
        'out = sys.stdout\n'
        'before = set(sys.modules)\n'
        'sys.stdout = open(os.devnull, "w")\n'
        'try:\n'
        '    runpy.run_path(script, run_name="__main__")\n'
        'except SystemExit:\n'
        '    pass\n'
        'std = sysconfig.get_paths()["stdlib"]\n'
        'for name, m in sorted(sys.modules.items()):\n'
        '    if name in before:\n'
        '        continue\n'
        '    f = getattr(m, "__file__", None)\n'
        '    if "." not in name and f and not f.startswith(std + "/") and "-packages/" in f:\n'
        '        print(f, file=out)\n')
    files = []
    for script in scripts:
        files += subprocess.run(['/usr/bin/python3', '-c', code, os.path.join(TOP, script)], capture_output=True,
                                text=True, check=True).stdout.split()
    return sorted(set(files))


if __name__ == '__main__':
    unittest.main(verbosity=2)
