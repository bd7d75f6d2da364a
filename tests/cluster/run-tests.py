#!/usr/bin/env python3
"""End-to-end tests of a built inspector over the real test cluster (real
sshd, sshpass, ssh and curl; see README.md beside this file):

    tests/cluster/run-tests.py INSPECTOR [--tool-flag=FLAG]... [--only NAME]...

Needs root. Without it the tests are skipped with one line, and under
CI=true that skip is a failure (exit 1). --tool-flag adds a flag to every
run of the tool over the cluster (the reference runs over the simulator
go without it), so the same scenarios can be run with an option that must
leave the reports as they are.

Each case puts the nodes into scenarios, runs the tool as the cluster's
unprivileged test user and compares the whole report, timings masked, with
the report the same tool gives over the node simulator serving the same
fixtures; then it checks the lines that make the case. Every case also
runs the tool with --all-checks over all four nodes and compares each
result's check, node and status with the simulator's (the real WireGuard's
keys and handshake ages differ from the reference's). Around every run:
the password appears in no process's argument list while it runs, and
afterwards no ssh, sshpass or sleep of the test user is left.

With each --all-checks run (one call per node), the same run as metrics
goes through a real node_exporter's textfile collector on loopback and must
say what the JSON report says; without promtool or node_exporter that is skipped with one
line, a failure under CI=true.
"""

import argparse
import collections
import json
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
SIM = os.path.join(REPO, "tests", "sim")
TEST_USER = "velmo-e2e"
WG_PORT = 51820
BUSY = 3  # exit status of `up` while another cluster is up


class Failure(Exception):
    pass


def check(cond, what, detail=""):
    if not cond:
        raise Failure(what + (("\n" + detail) if detail else ""))


def mask_timings(text):
    """The report with its measured times replaced by <T>."""
    text = re.sub(r"Collection complete in [0-9.]+[a-zµ]+", "Collection complete in <T>", text)
    text = re.sub(r" \([0-9.]+[a-zµ]+\)\n", " (<T>)\n", text)
    text = re.sub(r'"duration_seconds": [0-9.eE+-]+', '"duration_seconds": <T>', text)
    return text


def diff(want, got, want_name="simulator", got_name="real cluster"):
    import difflib
    return "".join(difflib.unified_diff(want.splitlines(True), got.splitlines(True), want_name, got_name))


class Run:
    def __init__(self, code, out, err, seconds, saw_sshpass):
        self.code, self.out, self.err, self.seconds, self.saw_sshpass = code, out, err, seconds, saw_sshpass


class Cluster:
    """The cluster brought up by tests/cluster/up, and the tool run over it."""

    def __init__(self, inspector, tool_flags):
        self.inspector = inspector
        self.tool_flags = tool_flags
        # By default each node gets one call per run; with
        # --multiplex=false one call per probe.
        self.per_probe = "--multiplex=false" in tool_flags
        self.state = None
        self.scenarios = {}
        self.exporter = None  # started by the first metrics case
        self.metrics_skipped = False

    def up(self, nodes=3):
        waited = 0
        while True:
            r = subprocess.run([os.path.join(HERE, "up"), str(nodes)], capture_output=True, text=True)
            if r.returncode != BUSY or waited >= 240:
                break
            if waited == 0:
                print("waiting for the other test cluster to go down...", flush=True)
            time.sleep(2)
            waited += 2
        check(r.returncode == 0, "tests/cluster/up failed (exit %d)" % r.returncode, r.stderr)
        self.state = r.stdout.strip().splitlines()[-1]
        self.nodes = nodes
        self.scenarios = {i: "healthy" for i in range(1, nodes + 1)}
        self.user = pwd.getpwnam(TEST_USER)
        self.home = os.path.join(self.state, "home")
        # The three voters; the fourth node, a non-voter, only where a case names it.
        self.inventory_all = os.path.join(self.state, "inventory.conf")
        self.inventory = os.path.join(self.state, "inventory-voters.conf")
        with open(self.inventory_all) as f:
            voters = [l for l in f if any("@%s|" % self.addr(i) in l for i in (1, 2, 3))]
        with open(self.inventory, "w") as f:
            f.writelines(voters)
        os.chown(self.inventory, self.user.pw_uid, self.user.pw_gid)
        os.chmod(self.inventory, 0o600)
        with open(os.path.join(self.state, "password")) as f:
            self.password = f.read().strip()
        self.binary = os.path.join(self.state, "inspector")
        shutil.copy(self.inspector, self.binary)
        os.chmod(self.binary, 0o755)

    def down(self):
        problem = ""
        exporter, self.exporter = self.exporter, None
        try:
            if exporter is not None:
                exporter.stop()
        finally:
            if self.state is not None:
                r = subprocess.run([os.path.join(HERE, "down"), self.state], capture_output=True, text=True)
                self.state = None
                if r.returncode != 0:
                    problem = r.stderr
        return problem

    def set(self, **by_node):
        """set(n2="rqlite-stopped"): every node not named goes back to healthy."""
        want = {i: by_node.get("n%d" % i, "healthy") for i in range(1, self.nodes + 1)}
        for i, scenario in want.items():
            if self.scenarios.get(i) != scenario:
                r = subprocess.run([os.path.join(HERE, "set"), "-d", self.state, str(i), scenario],
                                   capture_output=True, text=True)
                check(r.returncode == 0, "set %d %s failed" % (i, scenario), r.stderr)
                self.scenarios[i] = scenario

    def addr(self, i):
        return "10.213.7.%d" % (10 + i)

    def name(self, i):
        return "%s@%s" % (TEST_USER, self.addr(i))

    def sshd_log(self, i):
        with open(os.path.join(self.state, "n%d" % i, "sshd.log"), errors="replace") as f:
            return f.read()

    def args(self, extra, all_nodes=False):
        return ["--config", self.inventory_all if all_nodes else self.inventory, "--env", "devnet"] + extra

    def run(self, extra, all_nodes=False, textfile_dir=None):
        """Runs the tool as the test user with the extra flags, watching /proc.
        With textfile_dir its standard output goes to DIR/velmo.prom the way
        docs/report.md has it: a temporary file renamed when the run succeeds."""
        tool = [self.binary] + self.tool_flags + self.args(extra, all_nodes)
        if textfile_dir is not None:
            tool = ["sh", "-c", 'd=$1; shift; "$@" > "$d/velmo.prom.$$" && mv "$d/velmo.prom.$$" "$d/velmo.prom"',
                    "sh", textfile_dir] + tool
        argv = ["setpriv", "--reuid", str(self.user.pw_uid), "--regid", str(self.user.pw_gid),
                "--init-groups"] + tool
        env = {"HOME": self.home, "XDG_CONFIG_HOME": os.path.join(self.home, ".config"), "PATH": "/usr/bin:/bin",
               "LANG": "C.UTF-8", "USER": TEST_USER}
        secret = self.password.encode()
        seen = {"sshpass": False, "leak": None}
        done = threading.Event()

        def watch():
            while not done.is_set():
                for pid in os.listdir("/proc"):
                    if not pid.isdigit():
                        continue
                    try:
                        with open("/proc/%s/cmdline" % pid, "rb") as f:
                            cmdline = f.read()
                    except OSError:
                        continue
                    if secret in cmdline:
                        seen["leak"] = cmdline.replace(b"\0", b" ").decode(errors="replace")
                    if cmdline.startswith(b"sshpass\0"):
                        seen["sshpass"] = True
                time.sleep(0.005)

        watcher = threading.Thread(target=watch)
        watcher.start()
        start = time.monotonic()
        try:
            p = subprocess.run(argv, env=env, cwd=self.home, stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=120)
        finally:
            done.set()
            watcher.join()
        seconds = time.monotonic() - start
        check(seen["leak"] is None, "the password was in a process's arguments: %s" % seen["leak"])
        self.check_nothing_left()
        return Run(p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace"),
                   seconds, seen["sshpass"])

    def check_nothing_left(self):
        left = []
        for _ in range(20):
            left = []
            for pid in os.listdir("/proc"):
                if not pid.isdigit():
                    continue
                try:
                    st = os.stat("/proc/" + pid)
                    with open("/proc/%s/comm" % pid) as f:
                        comm = f.read().strip()
                    with open("/proc/%s/stat" % pid) as f:
                        zombie = f.read().rsplit(")", 1)[1].split()[0] == "Z"
                except OSError:
                    continue
                if st.st_uid == self.user.pw_uid and comm in ("ssh", "sshpass", "sleep") and not zombie:
                    left.append("%s %s" % (pid, comm))
            if not left:
                return
            time.sleep(0.1)
        raise Failure("left after the run: " + ", ".join(left))

    def simulated(self, extra, all_nodes=False):
        """The same run over the node simulator, serving the nodes' current
        fixtures. A stopped sshd refuses connections, a link that is down
        never answers (the run's deadline ends the call), a changed host
        key fails as ssh fails it, and a node shows no handshake with a peer
        whose WireGuard is stopped or has no peer for it."""
        root = os.path.join(self.state, "sim")
        shutil.rmtree(root, ignore_errors=True)
        os.makedirs(os.path.join(root, "calls"))
        for i in range(1, self.nodes + 1):
            host = os.path.join(root, "hosts", self.addr(i))
            shutil.copytree(os.path.join(self.state, "n%d" % i, "fixture"), host)
            scenario = self.scenarios[i]
            if scenario == "rqlite-stopped":
                for name in ("status.json", "nodes.json", "readyz.txt", "debug.json"):
                    if os.path.exists(os.path.join(host, name)):
                        os.remove(os.path.join(host, name))
            if scenario == "sshd-stopped":
                open(os.path.join(host, "down"), "w").close()
            if scenario == "link-down":
                with open(os.path.join(host, "hang"), "w") as f:
                    f.write("60\n")
            if scenario == "newhostkey":
                with open(os.path.join(host, "ssh-error"), "w") as f:
                    f.write("Host key verification failed.\n")
        # No handshake with a node whose WireGuard is stopped, or that has
        # no peer for this one: tests/cluster/set makes the node forget the
        # one it had (a handshake goes stale only after 180 s).
        for i in range(1, self.nodes + 1):
            show = os.path.join(root, "hosts", self.addr(i), "wg-show.txt")
            if not os.path.exists(show):
                continue
            silent = ["%s:%d" % (self.addr(j), WG_PORT) for j in range(1, self.nodes + 1)
                      if j != i and not self.peers_with(j, i, root)]
            with open(show) as f:
                text = f.read()
            with open(show, "w") as f:
                f.write(forget_handshakes(text, silent))
        env = dict(os.environ, INSPECTOR_SIM_ROOT=root,
                   PATH=os.path.join(SIM, "bin") + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
        # In the same transport: the two differ where one call per node can
        # say more (curl's reason, the readiness body).
        p = subprocess.run([self.inspector] + self.tool_flags + self.args(extra, all_nodes), env=env,
                           capture_output=True, text=True, timeout=120)
        shutil.rmtree(root, ignore_errors=True)
        return p

    def peers_with(self, j, i, root):
        """Whether node j's wg0 (in the simulator's copy) runs and has node i as a peer."""
        show = os.path.join(root, "hosts", self.addr(j), "wg-show.txt")
        if not os.path.exists(show):
            return False
        with open(show) as f:
            return "endpoint: %s:%d\n" % (self.addr(i), WG_PORT) in f.read()

    def same_as_simulated(self, extra, run, all_nodes=False):
        """The whole report, exit status and standard error equal the simulator's."""
        want = self.simulated(extra, all_nodes)
        check(run.code == want.returncode, "exit status %d, simulator %d" % (run.code, want.returncode),
              run.out + run.err)
        check(mask_timings(run.out) == mask_timings(want.stdout), "report differs from the simulator's",
              diff(mask_timings(want.stdout), mask_timings(run.out)))
        check(run.err == want.stderr, "standard error differs", "real: %r\nsimulator: %r" % (run.err, want.stderr))


def forget_handshakes(wg_show, endpoints):
    """`wg show` text without the latest handshake of the peers at these endpoints."""
    blocks = []
    for block in wg_show.split("\n\n"):
        lines = block.split("\n")
        if any(l.strip() in ["endpoint: " + e for e in endpoints] for l in lines):
            lines = [l for l in lines if not l.strip().startswith("latest handshake:")]
        blocks.append("\n".join(lines))
    return "\n\n".join(blocks)


def without(flags, *names):
    """The flags without the named ones and their values."""
    out, skip = [], False
    for f in flags:
        if skip:
            skip = False
        elif f in names:
            skip = True
        else:
            out.append(f)
    return out


def all_checks_as_simulated(c, flags):
    """Runs --all-checks (JSON) over all four nodes with the flags (but
    --subsystem and --format): the exit status and every result's check,
    node and status equal the simulator's, and (one call per node) the same
    run as metrics says the same (metrics_as_json). Returns the real run's
    document."""
    extra = without(flags, "--subsystem", "--format") + ["--all-checks", "--format", "json"]
    # The reference runs meanwhile: it reads only its own copy of the fixtures.
    reference = []
    simulator = threading.Thread(target=lambda: reference.append(c.simulated(extra, all_nodes=True)))
    simulator.start()
    try:
        run = c.run(extra, all_nodes=True)
    finally:
        simulator.join()
    check(reference, "the simulator's run failed")
    want = reference[0]
    check(run.code == want.returncode, "--all-checks: exit status %d, simulator %d" % (run.code, want.returncode),
          run.out + run.err)
    doc = json_body(run.out)

    def outcomes(d):
        return collections.Counter((r["id"], r.get("node", ""), r["status"]) for r in d["checks"])
    got, ref = outcomes(doc), outcomes(json_body(want.stdout))
    check(got == ref, "--all-checks: results differ from the simulator's",
          "only real: %s\nonly simulator: %s" % (sorted((got - ref).elements()), sorted((ref - got).elements())))
    if not c.per_probe:  # the metrics do not depend on how the nodes were reached
        metrics_as_json(c, flags, doc)
    return doc


def judged(doc):
    """The results of the checks --all-checks adds (all but RQLite's)."""
    return [r for r in doc["checks"] if r["subsystem"] != "rqlite"]


def json_body(out):
    at = out.find("...\n\n{")
    check(at >= 0, "no JSON document in the output", out)
    return json.loads(out[at + 5:])


def results(doc, check_id, node=None):
    return [c for c in doc["checks"] if c["id"] == check_id and (node is None or c.get("node") == node)]


def sessions(log):
    return log.count("Starting session: command for %s " % TEST_USER)


def logins(log):
    return sum(log.count("Accepted %s for %s " % (how, TEST_USER)) for how in ("publickey", "password"))


# ---- the metrics through node_exporter's textfile collector ----

# The exporter's traffic stays on loopback: no proxy from the environment.
LOOPBACK = urllib.request.build_opener(urllib.request.ProxyHandler({}))
METRIC_STATUS = {"pass": 0, "skip": 1, "warn": 2, "fail": 3}
SAMPLE = re.compile(r"([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)")
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)",?')


def samples(text, prefix=""):
    """The samples of an exposition text whose names start with prefix, as
    (name, labels, value); a label with an empty value is no label, as
    Prometheus has it."""
    out = []
    for line in text.splitlines():
        if not line or not line.startswith(prefix) or line.startswith("#"):
            continue
        m = SAMPLE.fullmatch(line)
        check(m, "not a sample line: %r" % line)
        labels, at, body = {}, 0, m.group(2) or ""
        while at < len(body):
            lm = LABEL.match(body, at)
            check(lm, "malformed labels: %r" % line)
            text_value = re.sub(r"\\(.)", lambda e: "\n" if e.group(1) == "n" else e.group(1), lm.group(2))
            if text_value:
                labels[lm.group(1)] = text_value
            at = lm.end()
        out.append((m.group(1), labels, float(m.group(3))))
    return out


def value(found, name, **labels):
    vals = [v for n, l, v in found if n == name and l == labels]
    check(len(vals) == 1, "%d samples %s%s" % (len(vals), name, labels))
    return vals[0]


def free_loopback_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class TextfileExporter:
    """A node_exporter with the textfile collector alone, on a free loopback
    port, run as the test user over a directory of its own in STATE (which
    the tool's runs write); stopped by its process id, the directory removed."""

    def __init__(self, binary, promtool, user, state):
        self.binary, self.promtool, self.user = binary, promtool, user
        self.dir = tempfile.mkdtemp(prefix="textfile-", dir=state)
        self.log = tempfile.TemporaryFile()
        self.proc = None
        self.url = None
        os.chown(self.dir, user.pw_uid, user.pw_gid)

    def start(self):
        for _ in range(3):  # another process may take the port in between
            port = free_loopback_port()
            self.proc = subprocess.Popen(
                ["setpriv", "--reuid", str(self.user.pw_uid), "--regid", str(self.user.pw_gid), "--init-groups",
                 self.binary, "--web.listen-address=127.0.0.1:%d" % port, "--collector.disable-defaults",
                 "--collector.textfile", "--collector.textfile.directory=" + self.dir],
                stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log, cwd="/")
            url = "http://127.0.0.1:%d/metrics" % port
            until = time.monotonic() + 10
            while self.proc.poll() is None and time.monotonic() < until:
                try:
                    LOOPBACK.open(url, timeout=2).close()
                    if self.proc.poll() is None:
                        self.url = url
                        return
                except OSError:
                    time.sleep(0.05)
            self.stop_process()
        self.log.seek(0)
        raise Failure("node_exporter did not start", self.log.read().decode(errors="replace"))

    def scrape(self):
        with LOOPBACK.open(self.url, timeout=10) as r:
            return r.read().decode()

    def stop_process(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def stop(self):
        try:
            self.stop_process()
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.log.close()


def exporter(c):
    """The run's exporter, started at the first call; None when promtool or
    node_exporter is missing (said once), which under CI=true fails."""
    promtool = shutil.which("promtool")
    binary = shutil.which("prometheus-node-exporter") or shutil.which("node_exporter")
    if not (promtool and binary):
        missing = " and ".join(n for n, found in (("promtool", promtool), ("node_exporter", binary)) if not found)
        check(os.environ.get("CI") != "true", "no %s, which CI=true needs (see scripts/install-deps.sh)" % missing)
        if not c.metrics_skipped:
            print("     metrics through node_exporter: SKIPPED (no %s; see scripts/install-deps.sh)"
                  % missing, flush=True)
            c.metrics_skipped = True
        return None
    if c.exporter is None:
        c.exporter = TextfileExporter(binary, promtool, c.user, c.state)
        c.exporter.start()
    return c.exporter


def metrics_as_json(c, flags, doc):
    """Runs --all-checks over all four nodes with the flags (but --subsystem
    and --format) as metrics into the exporter's directory: promtool finds
    nothing to say of the file, and a scrape of the exporter holds its
    series, fresh, with a result for each of the JSON document's (check,
    node, status), its counts and nodes, and no textfile error."""
    ex = exporter(c)
    if ex is None:
        return
    extra = without(flags, "--subsystem", "--format") + ["--all-checks", "--format", "prometheus"]
    started = time.time()
    run = c.run(extra, all_nodes=True, textfile_dir=ex.dir)
    check(run.code == 0, "metrics run: exit %d" % run.code, run.err)
    check(sorted(os.listdir(ex.dir)) == ["velmo.prom"], "textfile directory: %s" % sorted(os.listdir(ex.dir)))
    path = os.path.join(ex.dir, "velmo.prom")
    with open(path) as f:
        text = f.read()
    with open(path) as f:
        p = subprocess.run([ex.promtool, "check", "metrics"], stdin=f, capture_output=True, text=True, timeout=60)
    check(p.returncode == 0 and p.stdout + p.stderr == "", "promtool check metrics: exit %d" % p.returncode,
          p.stdout + p.stderr)

    scraped = ex.scrape()
    check(value(samples(scraped, "node_textfile_"), "node_textfile_scrape_error") == 0, "textfile scrape error",
          "".join(l + "\n" for l in scraped.splitlines() if l.startswith("node_textfile_")))
    found = samples(scraped, "velmo_")
    ours = "".join(l + "\n" for l in scraped.splitlines() if l.startswith("velmo_"))
    key = lambda t: (t[0], sorted(t[1].items()), t[2])
    check(sorted(map(key, found)) == sorted(map(key, samples(text))), "the scrape's series differ from the file's",
          diff(text, ours, "velmo.prom", "scrape"))
    check(all(l.get("env") == "devnet" for _, l, _ in found), "env label", ours)
    check(value(found, "velmo_inspect_run_timestamp_seconds", env="devnet") >= started - 0.001,
          "the scrape holds an earlier run's metrics", ours)

    # One series per check and node (the host): the worst of its results
    # there, a skip where it gave none.
    statuses = {(l["check"], l.get("node", "")): v for n, l, v in found if n == "velmo_inspect_check_status"}
    want = {}
    for r in doc["checks"]:
        k = (r["id"], r.get("node", "").rpartition("@")[2])
        want[k] = max(want.get(k, 0), METRIC_STATUS[r["status"]])
    got = {k: v for k, v in statuses.items() if k in want or v != METRIC_STATUS["skip"]}
    check(got == want, "metrics: statuses differ from the JSON report's",
          "only metrics: %s\nonly JSON: %s" % (sorted(set(got.items()) - set(want.items())),
                                                sorted(set(want.items()) - set(got.items()))))
    summary = doc["summary"]
    counts = {s: value(found, "velmo_inspect_results", env="devnet", status=s) for s in METRIC_STATUS}
    check(counts == {"pass": summary["passed"], "warn": summary["warned"], "fail": summary["failed"],
                     "skip": summary["skipped"]}, "metrics: counts %s, JSON %s" % (counts, summary))
    reached = sum(r["status"] == "pass" for r in results(doc, "ssh.reachable"))
    check((value(found, "velmo_inspect_nodes", env="devnet"), value(found, "velmo_inspect_nodes_reached", env="devnet"))
          == (c.nodes, reached), "metrics: nodes and nodes reached", ours)


# ---- cases ----

def test_healthy_table_and_json(c):
    """Healthy: key and password logins, the nameserver's DNS probe, table and JSON."""
    c.set()
    logs_before = [sessions(c.sshd_log(i)) for i in (1, 2, 3)]
    logins_before = [logins(c.sshd_log(i)) for i in (1, 2, 3)]
    run = c.run(["--verbose", "--timeout", "20s"])
    c.same_as_simulated(["--verbose", "--timeout", "20s"], run)
    check(run.code == 0 and run.err == "", "healthy run: exit %d" % run.code, run.err)
    check("\nSummary: 60 passed, 0 failed, 0 warnings, 0 skipped (" in run.out, "healthy summary", run.out)
    # The heap comes from /debug/vars: the memory check runs on real answers.
    check("  OK [MEDIUM] Memory usage healthy (%s)\n    heap=22MB\n" % c.name(1) in run.out,
          "memory check from /debug/vars", run.out)
    check(run.saw_sshpass, "no sshpass process was seen during a run with a password login")

    # One session and one login per node; with --multiplex=false one per
    # probe, and node 1 (nameserver, key) also got the DNS probe: six, the
    # others five.
    want = [6, 5, 5] if c.per_probe else [1, 1, 1]
    got = [sessions(c.sshd_log(i)) - logs_before[i - 1] for i in (1, 2, 3)]
    check(got == want, "sessions per node %s, want %s" % (got, want))
    got = [logins(c.sshd_log(i)) - logins_before[i - 1] for i in (1, 2, 3)]
    check(got == want, "logins per node %s, want %s" % (got, want))
    check("Accepted publickey for %s" % TEST_USER in c.sshd_log(1), "node 1 logged in by key")
    check("Accepted publickey for %s" % TEST_USER in c.sshd_log(3), "node 3 logged in by key")
    log2 = c.sshd_log(2)
    check("Accepted password for %s" % TEST_USER in log2 and "Accepted publickey" not in log2,
          "node 2 logged in by password only", log2)

    run = c.run(["--format", "json"])
    c.same_as_simulated(["--format", "json"], run)
    doc = json_body(run.out)
    check(doc["summary"]["failed"] == 0 and doc["summary"]["warned"] == 0, "healthy JSON", run.out)
    check(results(doc, "rqlite.single_leader")[0]["message"] == "leader=%s" % c.name(1), "leader", run.out)

    # Every check --all-checks adds passes; with four nodes of three peers
    # each, twelve real handshakes (keepalive every 5 s) and a whole mesh.
    doc = all_checks_as_simulated(c, [])
    bad = [r for r in judged(doc) if r["status"] != "pass"]
    check(not bad, "healthy --all-checks: not all passed", json.dumps(bad, indent=1))
    hs = results(doc, "wireguard.handshake")
    check(len(hs) == 12 and all(re.search(r": latest handshake \d+ s ago$", r["message"]) for r in hs),
          "twelve recent handshakes", json.dumps(hs, indent=1))
    check([r["message"] for r in results(doc, "wireguard.mesh")] == ["each of 4 nodes has a peer for every other"],
          "whole mesh", json.dumps(results(doc, "wireguard.mesh")))
    check(len(results(doc, "ssh.reachable")) == 4 and len(results(doc, "system.disk")) == 4,
          "every node judged", run.out)
    # The RQLite checks too: the read-only node 4 raises only its own low
    # warning, no failure and nothing critical.
    rq = [(r["id"], r.get("node", ""), r["status"]) for r in doc["checks"]
          if r["subsystem"] == "rqlite" and r["status"] != "pass"]
    check(rq == [("rqlite.voter", c.name(4), "warn")], "healthy four-node RQLite", json.dumps(rq))
    check(doc["summary"]["failed"] == 0, "healthy --all-checks: no failure", json.dumps(doc["summary"]))


def fault_run(c, extra, deadline):
    """A run that must end by the run deadline plus 2 s."""
    run = c.run(extra)
    check(run.seconds <= deadline + 2, "run took %.1fs, deadline %ds" % (run.seconds, deadline))
    return run


def test_rqlite_stopped(c):
    c.set(n2="rqlite-stopped")
    run = fault_run(c, ["--timeout", "2s"], 12)
    c.same_as_simulated(["--timeout", "2s"], run)
    check(run.code == 1, "exit %d" % run.code)
    # One call per node says curl's own reason; a call per probe cannot.
    said = ("failed or returned error" if c.per_probe else
            "failed: curl: (7) Failed to connect to localhost port 5001: Couldn't connect to server")
    check("  FAIL [CRITICAL] RQLite HTTP endpoint responsive (%s)\n"
          "    curl localhost:5001/status %s\n" % (c.name(2), said) in run.out,
          "node 2 not responsive", run.out)
    all_checks_as_simulated(c, ["--timeout", "2s"])


def test_sshd_stopped(c):
    c.set(n3="sshd-stopped")
    run = fault_run(c, ["--timeout", "2s", "--format", "json"], 12)
    c.same_as_simulated(["--timeout", "2s", "--format", "json"], run)
    check(run.code == 1, "exit %d" % run.code)
    doc = json_body(run.out)
    check([r["status"] for r in results(doc, "rqlite.responsive")] == ["pass", "pass", "fail"],
          "only node 3 unresponsive", run.out)
    doc = all_checks_as_simulated(c, ["--timeout", "2s"])
    check([r["message"] for r in results(doc, "ssh.reachable", c.name(3)) if r["status"] == "fail"] ==
          ["ssh: connect to host %s port 22: Connection refused" % c.addr(3)], "node 3 refused", json.dumps(doc))


def test_link_down(c):
    """The password node's link is down: its ssh and sshpass are ended by the run deadline."""
    c.set(n2="link-down")
    # The deadline is the timeout plus 10 s: here 2 s, before ssh's own 10 s connect timeout.
    flags = ["--timeout", "-8s", "--subsystem", "rqlite"]
    run = fault_run(c, flags, 2)
    c.same_as_simulated(flags, run)
    check(run.code == 1, "exit %d" % run.code)
    check("  FAIL [CRITICAL] RQLite HTTP endpoint responsive (%s)\n" % c.name(2) in run.out,
          "node 2 not responsive", run.out)
    # Every probe of every node, one call each with --multiplex=false: a 5 s
    # deadline (still before ssh's connect timeout) leaves the healthy nodes
    # time on a busy machine.
    all_checks_as_simulated(c, ["--timeout", "-5s"])


def test_host_key_changed(c):
    """Both a key node and a password node change their host key after a first run."""
    c.set()
    check(c.run(["--subsystem", "rqlite"]).code == 0, "first run")
    known_hosts = os.path.join(c.home, ".ssh", "known_hosts")
    with open(known_hosts) as f:
        before = f.read()
    for i in (1, 2, 3):
        found = subprocess.run(["ssh-keygen", "-F", c.addr(i), "-f", known_hosts], capture_output=True)
        check(found.returncode == 0, "node %d's host key recorded" % i, before)
    c.set(n2="newhostkey", n3="newhostkey")
    run = fault_run(c, ["--timeout", "2s"], 12)
    c.same_as_simulated(["--timeout", "2s"], run)
    check(run.code == 1, "exit %d" % run.code)
    for i in (2, 3):
        check("  FAIL [CRITICAL] RQLite HTTP endpoint responsive (%s)\n" % c.name(i) in run.out,
              "node %d refused" % i, run.out)
    check("yes/no" not in run.out + run.err and "assword" not in run.out + run.err, "no prompt", run.err)
    all_checks_as_simulated(c, ["--timeout", "2s"])
    with open(known_hosts) as f:
        check(f.read() == before, "known hosts left as they were")
    c.set()  # the first keys again


def test_leader_not_reached(c):
    """The leader alone is not reached (its sshd stopped, or its host key
    changed): the followers still agree on it, so there is no false "no
    leader" alarm, only the leader's own failure."""
    for scenario in ("sshd-stopped", "newhostkey"):
        c.set()
        check(c.run(["--subsystem", "rqlite"]).code == 0, "first run")  # records the host keys
        c.set(n1=scenario)
        flags = ["--timeout", "2s", "--subsystem", "rqlite", "--format", "json"]
        run = c.run(flags)
        c.same_as_simulated(flags, run)
        check(run.code == 1, "%s: exit %d" % (scenario, run.code), run.out)
        doc = json_body(run.out)
        leader = results(doc, "rqlite.single_leader")
        check(len(leader) == 1 and leader[0]["status"] == "skip" and "not reached" in leader[0]["message"],
              "%s: single_leader is a skip naming the leader not reached" % scenario, json.dumps(leader))
        check("no leader found" not in run.out, "%s: no false no-leader alarm" % scenario, run.out)
    c.set()


def test_not_ready_node(c):
    c.set(n2="notready")
    run = c.run(["--subsystem", "rqlite"])
    c.same_as_simulated(["--subsystem", "rqlite"], run)
    check(run.code == 1, "exit %d" % run.code, run.out)
    check("  FAIL [CRITICAL] Full readiness check (%s)\n" % c.name(2) in run.out, "node 2 not ready", run.out)
    all_checks_as_simulated(c, [])


def test_quorum_loss(c):
    """Two of three voters down; the fourth node, a non-voter, still answers."""
    c.set(n2="rqlite-stopped", n3="rqlite-stopped")
    run = c.run(["--timeout", "2s", "--subsystem", "rqlite"], all_nodes=True)
    check(run.seconds <= 14, "run took %.1fs, deadline 12s" % run.seconds)
    c.same_as_simulated(["--timeout", "2s", "--subsystem", "rqlite"], run, all_nodes=True)
    check(run.code == 1, "exit %d" % run.code)
    check("  FAIL [CRITICAL] Quorum maintained\n    reachable_voters=1/3 quorum_needed=2 (QUORUM LOST)\n"
          in run.out, "quorum lost", run.out)
    all_checks_as_simulated(c, ["--timeout", "2s"])


def test_lagging_follower_warns(c):
    c.set(n3="lagging")
    run = c.run([])
    c.same_as_simulated([], run)
    check(run.code == 0, "exit %d" % run.code, run.out)
    check("  WARN [CRITICAL] Commit/applied index close (%s)\n    commit=48262 applied=48212 gap=50 (lagging)\n"
          % c.name(3) in run.out, "lagging warning", run.out)
    all_checks_as_simulated(c, [])


def test_hung_node_costs_one_connect_timeout(c):
    """With one call per node, a node that never answers costs ssh's 10 s
    connect timeout once, not once per probe: the run ends within that plus
    2 s of a healthy run. (With --multiplex=false the same run lasts until
    the deadline, 40 s.)"""
    c.set()
    healthy = c.run([])
    check(healthy.code == 0, "healthy run: exit %d" % healthy.code, healthy.out)
    c.set(n2="link-down")
    run = c.run([])
    # (The simulator plays a downed link as a hang until the deadline, so
    # this run has no reference; link_down compares its report.)
    check(run.code == 1, "exit %d" % run.code)
    check("  FAIL [CRITICAL] RQLite HTTP endpoint responsive (%s)\n" % c.name(2) in run.out,
          "node 2 not responsive", run.out)
    check("Connection timed out" in run.err, "node 2's reason in ssh's words", run.err)
    check(run.seconds <= healthy.seconds + 10 + 2,
          "hung node: %.1fs, healthy run %.1fs" % (run.seconds, healthy.seconds))
    print("     healthy run %.2fs, one node hung %.2fs" % (healthy.seconds, run.seconds), flush=True)


def test_login_shells(c):
    """With one call per node the login shell only passes the probes on: the
    test user logging in to fish or tcsh gives the report, exit status and
    standard error it gives logging in to bash (and the simulator's), node 2
    degraded so that failures come through too, and --all-checks the
    simulator's results. A shell that is not installed is skipped with one
    line (a failure under CI=true)."""
    c.set(n2="notready")
    flags = ["--verbose", "--timeout", "20s"]
    reference = None
    try:
        for shell in ("bash", "fish", "tcsh"):
            path = shutil.which(shell, path="/usr/bin:/bin")
            if path is None:
                check(os.environ.get("CI") != "true", "login shell %s is not installed" % shell)
                print("     skipped: the login shell %s is not installed" % shell, flush=True)
                continue
            r = subprocess.run(["usermod", "-s", path, TEST_USER], capture_output=True, text=True)
            check(r.returncode == 0, "usermod -s %s failed" % path, r.stderr)
            run = c.run(flags)
            if reference is None:
                c.same_as_simulated(flags, run)
                check(run.code == 1, "degraded run under bash: exit %d" % run.code, run.out + run.err)
                reference = run
                continue
            check((run.code, run.err) == (reference.code, reference.err),
                  "%s: exit %d, bash's %d" % (shell, run.code, reference.code), run.err)
            check(mask_timings(run.out) == mask_timings(reference.out), "%s: report differs from bash's" % shell,
                  diff(mask_timings(reference.out), mask_timings(run.out), "bash", shell))
            all_checks_as_simulated(c, [])
    finally:
        subprocess.run(["usermod", "-s", "/bin/sh", TEST_USER], capture_output=True)


# Faults only --all-checks judges: the scenario, its node, and every failing
# or warning result outside RQLite's checks it must give, as (check, node,
# message). A stopped WireGuard fails on the node (no wg0) and on each peer,
# which has no handshake with it; node 2 without a peer for node 3 fails
# the count and the mesh there, and node 3 gets no handshake from it.
FAULTS = [
    ("wg-stopped", 3, [("wireguard.interface", 3, "wg0 has no IPv4 address, or sudo wg show wg0 failed")] +
     [("wireguard.handshake", i, "peer 10.0.0.3/32: no handshake yet") for i in (1, 2, 4)]),
    ("wg-peer-missing", 2, [("wireguard.peer_count", 2, "2 peers, 3 other nodes in the environment"),
                            ("wireguard.mesh", 2, "no peer for %s@10.213.7.13 (10.0.0.3)" % TEST_USER),
                            ("wireguard.handshake", 3, "peer 10.0.0.2 (%s@10.213.7.12): no handshake yet" % TEST_USER)]),
    ("disk-full", 1, [("system.disk", 1, "95% used (75G of 79G, 4.0G free)")]),
    ("memory-full", 4, [("system.memory", 4, "used 7699 of 7937 MiB (97%)")]),
    # Judged by olric.active only: system.services leaves it out.
    ("olric-stopped", 2, [("olric.active", 2, "zelnar-olric failed")]),
]


def fault_case(scenario, node, want):
    def case(c):
        c.set(**{"n%d" % node: scenario})
        doc = all_checks_as_simulated(c, [])
        got = sorted((r["id"], r.get("node", ""), r["message"]) for r in judged(doc) if r["status"] != "pass")
        expected = sorted((check_id, c.name(i), message) for check_id, i, message in want)
        check(got == expected, "%s on node %d: failures %s, want %s" % (scenario, node, got, expected))
        check(all(r["status"] == "fail" for r in judged(doc) if r["status"] != "pass"), "failures, not warnings",
              json.dumps(judged(doc), indent=1))
    case.__name__ = "test_" + scenario.replace("-", "_")
    case.__doc__ = "%s on node %d: --all-checks names it, on that node, with its cause." % (scenario, node)
    return case


CASES = [test_healthy_table_and_json, test_rqlite_stopped, test_sshd_stopped, test_link_down,
         test_host_key_changed, test_leader_not_reached, test_lagging_follower_warns, test_not_ready_node,
         test_quorum_loss] + \
    [fault_case(*f) for f in FAULTS]
# Only with one call per node.
ONE_CALL_CASES = [test_hung_node_costs_one_connect_timeout, test_login_shells]


def leftovers():
    found = []
    r = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True)
    found += ["namespace " + l.split()[0] for l in r.stdout.splitlines() if re.match(r"velmo-n\d+ ", l + " ")]
    r = subprocess.run(["ip", "-o", "link", "show"], capture_output=True, text=True)
    found += ["link " + m for m in re.findall(r"^\d+: (velmo-(?:br0|n\d+-h))[@:]", r.stdout, re.M)]
    try:
        pwd.getpwnam(TEST_USER)
        found.append("user " + TEST_USER)
    except KeyError:
        pass
    return found


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("inspector")
    ap.add_argument("--tool-flag", action="append", default=[])
    ap.add_argument("--only", action="append", default=[])
    opts = ap.parse_args()

    if os.geteuid() != 0:
        if os.environ.get("CI") == "true":
            print("real-cluster tests: SKIPPED, which fails under CI=true (they need root)")
            return 1
        print("real-cluster tests: SKIPPED (they need root: network namespaces, sshd, a test user)")
        return 0

    inspector = os.path.abspath(opts.inspector)
    cluster = Cluster(inspector, opts.tool_flag)

    def interrupted(signum, _frame):
        raise KeyboardInterrupt("signal %d" % signum)
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, interrupted)

    failures = 0
    started = time.monotonic()
    try:
        cluster.up(4)
        for case in CASES + ([] if cluster.per_probe else ONE_CALL_CASES):
            name = case.__name__[len("test_"):]
            if opts.only and name not in opts.only:
                continue
            t = time.monotonic()
            try:
                case(cluster)
                print("ok   %-28s %5.1fs" % (name, time.monotonic() - t), flush=True)
            except Failure as e:
                failures += 1
                print("FAIL %-28s %5.1fs\n%s" % (name, time.monotonic() - t, e), flush=True)
    except Failure as e:
        failures += 1
        print("FAIL cluster: %s" % e, flush=True)
    except KeyboardInterrupt as e:
        failures += 1
        print("interrupted (%s): taking the cluster down" % e, flush=True)
    finally:
        problem = cluster.down()
        if problem:
            failures += 1
            print("FAIL down: " + problem.strip(), flush=True)
    left = leftovers()
    if left:
        failures += 1
        print("FAIL left behind: " + ", ".join(left))
    print("real-cluster tests: %s (%.0fs)" % ("FAILED" if failures else "all passed", time.monotonic() - started))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
