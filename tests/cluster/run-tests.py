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
line, a failure under CI=true. In the healthy case and the fault cases the
tool's exporter (--listen) is then scraped by a real Prometheus on
loopback, whose stored series must say the same and whose copy of the
shipped alert rules (every `for` 0s) must fire for the faulty node alone;
without prometheus that is skipped alike. --shard 0/3, 1/3 and 2/3, saved
and judged with --from, must give the results of one run.
"""

import argparse
import collections
import json
import math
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
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
SIM = os.path.join(REPO, "tests", "sim")
TEST_USER = "velmo-e2e"
WG_PORT = 51820
BUSY = 3  # exit status of `up` while another cluster is up
# Standard error of a default run (RQLite judged alone) that reached every node.
NOT_JUDGED = ("Collected but not judged: olric, ipfs, dns, wireguard, system "
              "(to judge: --all-checks, or all_checks = true in the expectations file)\n")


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
        self.raft = None  # the live scenarios' Raft servers, from the first of them
        self.metrics_skipped = False
        self.last_doc = self.last_metrics = None  # the last --all-checks run: its JSON, its textfile's samples
        self.prometheus = None  # started by the first case the exporter is scraped in
        self.listener = None  # the tool's exporter (--listen) it scrapes
        self.scrape_skipped = False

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
        raft, self.raft = self.raft, None
        listener, self.listener = self.listener, None
        prom, self.prometheus = self.prometheus, None
        try:
            if raft is not None:  # the load generators; down stops the servers by their ids
                for proc in raft.loads:
                    stop_process(proc)
            try:
                if listener is not None:
                    listener.stop(check_exit=False)
            finally:
                try:
                    if prom is not None:
                        prom.stop()
                finally:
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

    def run(self, extra, all_nodes=False, textfile_dir=None, inventory=True):
        """Runs the tool as the test user with the extra flags, watching /proc.
        With textfile_dir its standard output goes to DIR/velmo.prom the way
        docs/report.md has it: a temporary file renamed when the run succeeds.
        Without inventory the flags name neither inventory nor environment."""
        tool = [self.binary] + self.tool_flags + (self.args(extra, all_nodes) if inventory else extra)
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
    c.last_metrics, c.last_doc = None, doc
    if not c.per_probe:  # the metrics do not depend on how the nodes were reached
        c.last_metrics = metrics_as_json(c, flags, doc)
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


class LoopbackServer:
    """A server the suite runs on loopback: its process (self.proc), its
    directory (self.dir) and its log (self.log), stopped by its process id
    and removed."""

    def stop_process(self):
        if self.proc is not None:
            stop_process(self.proc)
            self.proc = None

    def stop(self):
        try:
            self.stop_process()
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.log.close()


class TextfileExporter(LoopbackServer):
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

    says_as_json(c, found, doc, "metrics", ours)
    return found


def says_as_json(c, found, doc, what, shown):
    """The samples (name, labels, value) hold one velmo_inspect_check_status
    per check and node (the host): the worst of the JSON document's results
    there, a skip where it gave none; and its counts and nodes reached."""
    statuses = {(l["check"], l.get("node", "")): v for n, l, v in found if n == "velmo_inspect_check_status"}
    want = {}
    for r in doc["checks"]:
        k = (r["id"], r.get("node", "").rpartition("@")[2])
        want[k] = max(want.get(k, 0), METRIC_STATUS[r["status"]])
    got = {k: v for k, v in statuses.items() if k in want or v != METRIC_STATUS["skip"]}
    check(got == want, "%s: statuses differ from the JSON report's" % what,
          "only %s: %s\nonly JSON: %s" % (what, sorted(set(got.items()) - set(want.items())),
                                          sorted(set(want.items()) - set(got.items()))))
    summary = doc["summary"]
    counts = {s: value(found, "velmo_inspect_results", env="devnet", status=s) for s in METRIC_STATUS}
    check(counts == {"pass": summary["passed"], "warn": summary["warned"], "fail": summary["failed"],
                     "skip": summary["skipped"]}, "%s: counts %s, JSON %s" % (what, counts, summary))
    reached = sum(r["status"] == "pass" for r in results(doc, "ssh.reachable"))
    check((value(found, "velmo_inspect_nodes", env="devnet"), value(found, "velmo_inspect_nodes_reached", env="devnet"))
          == (c.nodes, reached), "%s: nodes and nodes reached" % what, shown)


# ---- the exporter (--listen) scraped by a real Prometheus ----
#
# Debian's prometheus, run as the test user on a free loopback port, its
# configuration, rules and storage in a temporary directory of STATE,
# scrapes the tool's exporter every SCRAPE_SECONDS (the scrape's timeout the
# same, so each inspection has SCRAPE_SECONDS less half a second) and
# evaluates a copy of the shipped rules, every `for` made 0s, every
# EVAL_SECONDS. The exporter runs only while a case looks at its series (a
# run's check that no ssh of the test user is left would see a scrape's);
# in between, Prometheus's scrapes fail and mark the series stale, so a
# query sees only the scenario at hand.

SCRAPE_SECONDS = 4
EVAL_SECONDS = 1
RULES = os.path.join(REPO, "share", "prometheus", "velmo-inspect-rules.yml")
# The families whose values are measured at the run, not read from the
# fixtures: the run's time and length, and the real handshakes' ages (only
# whether there is one is compared).
MEASURED = ("velmo_inspect_run_timestamp_seconds", "velmo_inspect_run_duration_seconds",
            "velmo_wireguard_handshake_oldest_age_seconds", "velmo_wireguard_peer_handshake_age_seconds")


def rules_without_for(text):
    """The rules with every `for:` made 0s: an alert fires at the first
    evaluation that finds its condition."""
    out, n = re.subn(r"(?m)^(\s+for:\s*)\S+$", r"\g<1>0s", text)
    check(n > 0, "no `for:` in the shipped rules", text)
    return out


class PrometheusServer(LoopbackServer):
    """Prometheus on a free loopback port, as the test user, scraping the
    exporter at 127.0.0.1:exporter_port; stopped by its process id, its
    directory removed."""

    def __init__(self, binary, user, state, exporter_port):
        self.binary, self.user = binary, user
        self.dir = tempfile.mkdtemp(prefix="prometheus-", dir=state)
        self.log = tempfile.TemporaryFile()
        self.proc = None
        self.url = None
        with open(RULES) as f:
            rules = rules_without_for(f.read())
        with open(os.path.join(self.dir, "rules.yml"), "w") as f:
            f.write(rules)
        with open(os.path.join(self.dir, "prometheus.yml"), "w") as f:
            f.write("global:\n  scrape_interval: %ds\n  scrape_timeout: %ds\n  evaluation_interval: %ds\n"
                    "rule_files: [rules.yml]\n"
                    "scrape_configs:\n  - job_name: velmo\n    static_configs:\n"
                    "      - targets: ['127.0.0.1:%d']\n" % (SCRAPE_SECONDS, SCRAPE_SECONDS, EVAL_SECONDS,
                                                            exporter_port))
        os.makedirs(os.path.join(self.dir, "data"))
        for root, dirs, files in os.walk(self.dir):
            for name in [root] + [os.path.join(root, n) for n in dirs + files]:
                os.chown(name, user.pw_uid, user.pw_gid)

    def start(self):
        for _ in range(3):  # another process may take the port in between
            port = free_loopback_port()
            self.proc = subprocess.Popen(
                ["setpriv", "--reuid", str(self.user.pw_uid), "--regid", str(self.user.pw_gid), "--init-groups",
                 self.binary, "--config.file=" + os.path.join(self.dir, "prometheus.yml"),
                 "--storage.tsdb.path=" + os.path.join(self.dir, "data"),
                 "--web.listen-address=127.0.0.1:%d" % port, "--log.level=warn"],
                stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log, cwd=self.dir)
            url = "http://127.0.0.1:%d" % port
            until = time.monotonic() + 30
            while self.proc.poll() is None and time.monotonic() < until:
                try:
                    LOOPBACK.open(url + "/-/ready", timeout=2).close()
                    if self.proc.poll() is None:
                        self.url = url
                        return
                except OSError:
                    time.sleep(0.1)
            self.stop_process()
        raise Failure("prometheus did not start", self.log_text())

    def log_text(self):
        self.log.seek(0)
        return self.log.read().decode(errors="replace")

    def api(self, path, **params):
        query = "?" + urllib.parse.urlencode(params) if params else ""
        with LOOPBACK.open(self.url + "/api/v1/" + path + query, timeout=10) as r:
            doc = json.loads(r.read())
        check(doc.get("status") == "success", "prometheus %s: %s" % (path, doc))
        return doc["data"]

    def query(self, expr):
        """The instant vector of expr now, as (labels, value) with the value a float."""
        data = self.api("query", query=expr)
        return [(s["metric"], float(s["value"][1])) for s in data["result"]]

    def last_evaluation(self):
        """When the rules were last evaluated (seconds since the epoch), 0 before the first time."""
        groups = self.api("rules")["groups"]
        check(len(groups) == 1 and groups[0]["rules"], "the rules loaded", json.dumps(groups)[:2000])
        return epoch_seconds(groups[0]["lastEvaluation"])


def epoch_seconds(rfc3339):
    """Seconds since the epoch of Prometheus's UTC times (2027-01-02T08:30:01.123456789Z)."""
    m = re.fullmatch(r"(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.(\d+))?Z", rfc3339)
    check(m, "a time Prometheus wrote: %r" % rfc3339)
    import calendar
    whole = calendar.timegm(tuple(int(g) for g in m.groups()[:6]))
    return whole + (float("0." + m.group(7)) if m.group(7) else 0.0)


class ListeningExporter:
    """The tool's exporter (--listen) over all four nodes with --all-checks,
    as the test user, while a case looks at its series; stopped by its
    process id with SIGTERM, after which it exits 0 and leaves no ssh."""

    def __init__(self, c, port):
        self.c, self.port, self.proc = c, port, None

    def start(self):
        c = self.c
        argv = ["setpriv", "--reuid", str(c.user.pw_uid), "--regid", str(c.user.pw_gid), "--init-groups",
                c.binary] + c.tool_flags + ["--listen", "127.0.0.1:%d" % self.port] + \
            c.args(["--all-checks"], all_nodes=True)
        env = {"HOME": c.home, "XDG_CONFIG_HOME": os.path.join(c.home, ".config"), "PATH": "/usr/bin:/bin",
               "LANG": "C.UTF-8", "USER": TEST_USER}
        self.err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(argv, env=env, cwd=c.home, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self.err)
        said = "Listening on 127.0.0.1:%d\n" % self.port
        until = time.monotonic() + 10
        while self.proc.poll() is None and time.monotonic() < until and said not in self.text():
            time.sleep(0.02)
        check(said in self.text() and self.proc.poll() is None, "the exporter did not listen",
              "exit %s\n%s" % (self.proc.poll(), self.text()))

    def text(self):
        self.err.seek(0)
        return self.err.read().decode(errors="replace")

    def stop(self, check_exit=True):
        """SIGTERM; the exporter must end with status 0 within 10 s."""
        if self.proc is None:
            return
        proc, self.proc = self.proc, None
        code = None
        try:
            if proc.poll() is None:
                proc.terminate()
            code = proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        finally:
            text = self.text()
            self.err.close()
        if check_exit:
            check(code == 0, "the exporter: exit %s on SIGTERM" % code, text)


def prometheus(c):
    """The pass's Prometheus, started at the first call; None when there is
    no prometheus (said once), which under CI=true fails."""
    binary = shutil.which("prometheus")
    if binary is None:
        check(os.environ.get("CI") != "true", "no prometheus, which CI=true needs (see scripts/install-deps.sh)")
        if not c.scrape_skipped:
            print("     the exporter scraped by Prometheus: SKIPPED (no prometheus; see scripts/install-deps.sh)",
                  flush=True)
            c.scrape_skipped = True
        return None
    if c.prometheus is None:
        c.listener = ListeningExporter(c, free_loopback_port())
        c.prometheus = PrometheusServer(binary, c.user, c.state, c.listener.port)
        c.prometheus.start()
    check(c.prometheus.url is not None, "prometheus did not start (at an earlier case)")
    return c.prometheus


def wait_for(what, until, probe, detail=lambda: ""):
    """probe() until it returns something true, at most until (monotonic)."""
    while True:
        got = probe()
        if got:
            return got
        check(time.monotonic() < until, what, detail())
        time.sleep(0.2)


def scraped_as_json(c, doc, alerts):
    """The exporter started over the scenario the case set, scraped by
    Prometheus: the series stored, read back through its HTTP API, hold a
    status per check and node of the case's JSON run (doc) and say what it
    says (says_as_json), every family of the case's textfile run with the
    same labels and (but the measured ones) values; then, once the rules
    have been evaluated over them, ALERTS fire exactly as `alerts` says:
    (alertname, node, check or peer) with the nodes 1..4, `check` the label
    of the status alerts and `peer` of the WireGuard peer's."""
    prom = prometheus(c)
    if prom is None or c.last_metrics is None:
        return
    started = time.time()
    try:
        c.listener.start()
        until = time.monotonic() + 3 * SCRAPE_SECONDS + 15
        wait_for("no scrape of the exporter since it started", until,
                 lambda: [v for _, v in prom.query('velmo_inspect_run_timestamp_seconds{job="velmo"}')
                          if v >= started],
                 lambda: json.dumps(prom.api("targets")["activeTargets"]))
        seen = time.time()
        stored = prom.query('{__name__=~"velmo_.+", job="velmo"}')
        check(prom.query('up{job="velmo"}') == [({"__name__": "up", "instance": "127.0.0.1:%d" % c.listener.port,
                                                  "job": "velmo"}, 1.0)], "the scrape succeeded")
        # The evaluation after the series were seen has them.
        wait_for("the rules were not evaluated", time.monotonic() + 10 * EVAL_SECONDS + 10,
                 lambda: prom.last_evaluation() > seen)
        fired = prom.query("ALERTS")
    except BaseException:
        c.listener.stop(check_exit=False)
        raise
    c.listener.stop()
    c.check_nothing_left()

    found = [(l.pop("__name__"), l, v) for l, v in stored]
    for _, labels, _ in found:
        check((labels.pop("job", None), labels.pop("instance", None)) == ("velmo", "127.0.0.1:%d" % c.listener.port),
              "the target's labels", json.dumps(labels))
    shown = "".join("%s%s %s\n" % (n, json.dumps(l, sort_keys=True), v) for n, l, v in sorted(found, key=str))
    says_as_json(c, found, doc, "Prometheus", shown)
    check(value(found, "velmo_inspect_result_age_seconds", env="devnet") == 0, "a fresh result served", shown)

    def series(samples):
        return {(n, tuple(sorted(l.items()))): (math.isinf(v) if n in MEASURED else v)
                for n, l, v in samples if n != "velmo_inspect_result_age_seconds"}
    got, want = series(found), series(c.last_metrics)
    check(got == want, "Prometheus's series differ from the textfile run's",
          "only Prometheus: %s\nonly the file: %s" % (sorted(set(got.items()) - set(want.items())),
                                                      sorted(set(want.items()) - set(got.items()))))

    host = {c.addr(i): i for i in range(1, c.nodes + 1)}
    got = sorted(((l["alertname"], host.get(l.get("node"), l.get("node")), l.get("check") or host.get(l.get("peer")),
                   l["alertstate"]) for l, v in fired), key=repr)
    expected = sorted(((name, node, what, "firing") for name, node, what in alerts), key=repr)
    check(got == expected, "ALERTS %s, want %s" % (got, expected), json.dumps([l for l, _ in fired], indent=1))


# ---- cases ----

def test_healthy_table_and_json(c):
    """Healthy: key and password logins, the nameserver's DNS probe, table and JSON."""
    c.set()
    logs_before = [sessions(c.sshd_log(i)) for i in (1, 2, 3)]
    logins_before = [logins(c.sshd_log(i)) for i in (1, 2, 3)]
    run = c.run(["--verbose", "--timeout", "20s"])
    c.same_as_simulated(["--verbose", "--timeout", "20s"], run)
    check(run.code == 0 and run.err == NOT_JUDGED, "healthy run: exit %d" % run.code, run.err)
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


# Handshake ages, which differ between any two runs over real WireGuard.
HANDSHAKE_AGE = re.compile(r"(: latest handshake )\d+( s ago)")


def shard_results(out):
    """A JSON report without what differs between two runs of the same
    answers: the durations, and the real handshakes' ages."""
    doc = json_body(out)
    doc["summary"].pop("duration_seconds", None)
    for r in doc["checks"]:
        r["message"] = HANDSHAKE_AGE.sub(r"\1<T>\2", r.get("message", ""))
    return doc


def test_shards_are_one_run(c):
    """--shard 0/3, 1/3 and 2/3 of all four nodes with --all-checks, each
    --save'd, then --from over the three records: the headline, the
    results (IDs, nodes, statuses, messages), the counts, standard error
    and exit status of one run over the whole environment, every node in
    exactly one record, and no session on any node. Over the fixture
    stand-in, whose answers are the same from run to run: healthy, then
    node 2 not ready, node 3's sshd stopped and node 4's disk full."""
    records = os.path.join(c.state, "records")
    os.makedirs(records, exist_ok=True)
    os.chown(records, c.user.pw_uid, c.user.pw_gid)
    for scenario in ({}, {"n2": "notready", "n3": "sshd-stopped", "n4": "disk-full"}):
        c.set(**scenario)
        what = json.dumps(scenario)
        whole = c.run(["--all-checks", "--format", "json"], all_nodes=True)
        paths, held = [], []
        for k in range(3):
            paths.append(os.path.join(records, "shard-%d.json" % k))
            shard = c.run(["--all-checks", "--shard", "%d/3" % k, "--save", paths[-1], "-q"],
                          all_nodes=True)
            check(shard.code in (0, 1) and os.path.exists(paths[-1]), "%s: shard %d/3: exit %d" % (what, k, shard.code),
                  shard.err)
            with open(paths[-1]) as f:
                text = f.read()
            check(c.password not in text, "%s: a record holds the password" % what)
            held += ["%s@%s" % (n["user"], n["host"]) for n in json.loads(text)["answers"]]
        check(sorted(held) == sorted(c.name(i) for i in range(1, c.nodes + 1)),
              "%s: the records' nodes %s" % (what, sorted(held)))
        before = [sessions(c.sshd_log(i)) for i in range(1, c.nodes + 1)]
        merged = c.run(["--from"] + paths + ["--format", "json"], inventory=False)
        check([sessions(c.sshd_log(i)) for i in range(1, c.nodes + 1)] == before, "%s: --from called a node" % what)
        check((merged.code, merged.err) == (whole.code, whole.err),
              "%s: --from exit %d, one run %d" % (what, merged.code, whole.code),
              "--from: %r\none run: %r" % (merged.err, whole.err))
        check(merged.out[:merged.out.find("{")] == whole.out[:whole.out.find("{")], "%s: headline" % what,
              merged.out[:200] + "\n" + whole.out[:200])
        want, got = json.dumps(shard_results(whole.out), indent=1), json.dumps(shard_results(merged.out), indent=1)
        check(got == want, "%s: --from over the shards differs from one run" % what,
              diff(want, got, "one run", "--from"))
        print("     %s: %d results, shards of %s" % (what, len(json_body(whole.out)["checks"]),
                                                  [len(json.load(open(p))["answers"]) for p in paths]), flush=True)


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


# Faults only --all-checks judges: the scenario, its node, and every result
# that does not pass outside RQLite's checks it must give, as (check, node,
# message), a failure unless a fourth field names the status. A stopped
# WireGuard fails on the node (no wg0); each peer's handshake with it skips,
# naming that cause; node 2 without a peer for node 3 fails the count and
# the mesh there, and node 3 gets no handshake from it.
FAULTS = [
    ("wg-stopped", 3, [("wireguard.interface", 3, "wg0 has no IPv4 address, or sudo wg show wg0 failed")] +
     [("wireguard.handshake", i, "no handshake with %s@10.213.7.13: its wg0 is down" % TEST_USER, "skip")
      for i in (1, 2, 4)]),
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
        got = sorted((r["id"], r.get("node", ""), r["message"], r["status"])
                     for r in judged(doc) if r["status"] != "pass")
        expected = sorted((w[0], c.name(w[1]), w[2], w[3] if len(w) > 3 else "fail") for w in want)
        check(got == expected, "%s on node %d: results %s, want %s" % (scenario, node, got, expected),
              json.dumps(judged(doc), indent=1))
    case.__name__ = "test_" + scenario.replace("-", "_")
    case.__doc__ = "%s on node %d: --all-checks names it, on that node, with its cause." % (scenario, node)
    return case


CASES = [test_healthy_table_and_json, test_rqlite_stopped, test_sshd_stopped, test_link_down,
         test_host_key_changed, test_leader_not_reached, test_lagging_follower_warns, test_not_ready_node,
         test_quorum_loss, test_shards_are_one_run] + \
    [fault_case(*f) for f in FAULTS]

# The cases whose scenario the exporter is then scraped in (scraped_as_json,
# over the case's last --all-checks run), and every alert the rules must
# fire there, as (alertname, node, the check or the peer): each names the
# faulty node, as its node or as the peer another node does not hear from.
# A failing check that is not critical pages nobody (olric.active).
ALERTED = {
    "healthy_table_and_json": [],
    "rqlite_stopped": [("VelmoCriticalCheckFailing", 2, "rqlite.responsive")],
    "sshd_stopped": [("VelmoNodeNotUp", 3, None), ("VelmoCriticalCheckFailing", 3, "ssh.reachable")],
    # The peers' handshakes with it skip (its wg0 is down): no silent peer.
    "wg_stopped": [("VelmoCriticalCheckFailing", 3, "wireguard.interface")],
    "wg_peer_missing": [("VelmoWireGuardPeerSilent", 3, 2)],
    "disk_full": [("VelmoDiskFull", 1, None)],
    "memory_full": [("VelmoMemoryHigh", 4, None)],
    "olric_stopped": [],
}


def then_scraped(case, alerts):
    def scraped(c):
        case(c)
        scraped_as_json(c, c.last_doc, alerts)
    scraped.__name__, scraped.__doc__ = case.__name__, case.__doc__
    return scraped


CASES = [then_scraped(case, ALERTED[case.__name__[len("test_"):]]) if case.__name__[len("test_"):] in ALERTED
         else case for case in CASES]
# Only with one call per node.
ONE_CALL_CASES = [test_hung_node_costs_one_connect_timeout, test_login_shells]


# ---- live scenarios: a real Raft cluster (tests/cluster/raft) ----
#
# Every node runs the Raft node server (tests/cluster/raftnode) in place of
# the fixture stand-in: nodes 1 to 3 the voters of one cluster, node 4 a
# non-voter, Raft over TCP between the namespaces (port 5002). Each
# scenario states its truth and asserts it on a --all-checks run over all
# four nodes (WireGuard's mesh holds the four): where the cluster is healthy no result fails (the
# warnings it gives are recorded with their figures); a fault fails on the
# right node with its cause; every run ends by its deadline (--timeout plus
# 10 s, plus 2 s of slack). Every result is kept for the check × scenario
# table of docs/report.md (--live-table FILE writes them as JSON).

RAFT_PORT = 5002
DEFAULT_TIMEOUT = 30  # the tool's --timeout when none is given
LIVE_RESULTS = []  # (scenario, transport, check, node, status, message)


class Raft:
    """The Raft servers of nodes 1..4, started and stopped by process id
    through tests/cluster/raft."""

    def __init__(self, c):
        self.c = c
        self.helper = os.path.join(HERE, "raft")
        self.running, self.paused, self.cut = set(), set(), set()
        self.loads = []
        self.flags = {}
        self.sh("build", timeout=300)
        self.mode = self.sh("cut-mode").strip()
        print("     Raft partitions by: %s" % self.mode, flush=True)

    def sh(self, *args, timeout=60):
        r = subprocess.run([self.helper, "-d", self.c.state] + [str(a) for a in args], capture_output=True,
                           text=True, timeout=timeout)
        check(r.returncode == 0, "tests/cluster/raft %s failed (exit %d)" % (" ".join(map(str, args)), r.returncode),
              r.stderr)
        return r.stdout

    def pid(self, i):
        with open(os.path.join(self.c.state, "n%d" % i, "raft.pid")) as f:
            return int(f.read())

    def start(self, i, *flags, keep=True):
        """Node i's server with the flags; ensure() starts it again with
        them if keep."""
        self.sh("start", i, *flags)
        self.running.add(i)
        if keep:
            self.flags[i] = flags
        self.c.scenarios[i] = "raft"  # set() brings the stand-in back

    def stop(self, i, kill=False):
        self.resume(i)
        self.sh("kill" if kill else "stop", i)
        self.running.discard(i)

    def pause(self, i):
        os.kill(self.pid(i), signal.SIGSTOP)
        self.paused.add(i)

    def resume(self, i):
        if i in self.paused:
            os.kill(self.pid(i), signal.SIGCONT)
            self.paused.discard(i)

    def partition(self, i, cut=True):
        self.sh("cut" if cut else "heal", i)
        (self.cut.add if cut else self.cut.discard)(i)

    def api(self, i, path, post=False, timeout=10):
        req = urllib.request.Request("http://%s:5001%s" % (self.c.addr(i), path), data=b"" if post else None,
                                     method="POST" if post else "GET")
        with LOOPBACK.open(req, timeout=timeout) as r:
            return json.loads(r.read())

    def status(self, i):
        return self.api(i, "/status", timeout=5)["store"]

    def leader(self):
        """The node whose server says it leads, of those running and answering."""
        for i in sorted(self.running - self.paused - self.cut):
            try:
                if self.status(i)["raft"]["state"] == "Leader":
                    return i
            except OSError:
                pass
        return None

    def wait_steady(self, nodes=None, timeout=40):
        """Until one leader leads the running nodes and each has applied
        what it knows to be committed; returns the leader."""
        nodes = sorted(self.running if nodes is None else nodes)
        until = time.monotonic() + timeout
        last = None
        while time.monotonic() < until:
            try:
                stores = {i: self.status(i) for i in nodes}
                leaders = {s["leader"]["node_id"] for s in stores.values()}
                lead = [i for i, s in stores.items() if s["raft"]["state"] == "Leader"]
                caught_up = all(s["raft"]["commit_index"] - s["raft"]["applied_index"] <= 2 and
                                s["raft"]["commit_index"] - s["fsm_index"] <= 8 for s in stores.values())
                if len(lead) == 1 and leaders == {"node%d" % lead[0]} and caught_up:
                    return lead[0]
                last = {i: (s["raft"]["state"], s["leader"]["node_id"], s["raft"]["commit_index"], s["fsm_index"])
                        for i, s in stores.items()}
            except OSError as e:
                last = str(e)
            time.sleep(0.2)
        raise Failure("Raft servers not steady within %ds: %s" % (timeout, last))

    def ensure(self):
        """Back to a healthy cluster of three voters and the non-voter,
        whatever the last scenario left: paused servers resumed, cuts
        healed, stopped servers started (with the flags they had)."""
        for proc in self.loads:
            stop_process(proc)
        self.loads = []
        for i in sorted(self.paused):
            self.resume(i)
        for i in sorted(self.cut):
            self.partition(i, False)
        for i in (1, 2, 3, 4):
            if i not in self.running:
                self.start(i, *self.flags.get(i, ()))
        return self.wait_steady()

    def add_nonvoter(self, leader):
        """Node 4's server started empty and added as a non-voter."""
        self.sh("wipe", 4)
        self.start(4)
        self.api(leader, "/join?id=node4&addr=%s:%d&voter=false" % (self.c.addr(4), RAFT_PORT), post=True)

    def fresh(self, *flags):
        """A new cluster: every server stopped, the stores removed, the three
        voters started anew with the flags."""
        self.teardown_servers()
        self.sh("wipe")
        for i in (1, 2, 3):
            self.start(i, *flags)
        leader = self.wait_steady()
        self.add_nonvoter(leader)
        return self.wait_steady()

    def load(self, rate, reads, seconds):
        """A load generator on the workstation, over the bridge: writes and
        strong reads at these rates, the leader first."""
        leader = self.leader()
        order = [leader] + [i for i in sorted(self.running) if i != leader]
        proc = subprocess.Popen([os.path.join(self.c.state, "raftnode"), "-load",
                                 ",".join("http://%s:5001" % self.c.addr(i) for i in order), "-rate", str(rate),
                                 "-reads", str(reads), "-for", "%ds" % seconds],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.loads.append(proc)
        return proc

    def load_result(self, proc, seconds):
        out, err = proc.communicate(timeout=seconds + 30)
        self.loads.remove(proc)
        check(proc.returncode == 0, "load generator: exit %d" % proc.returncode, err.decode())
        return json.loads(out)

    def teardown_servers(self):
        for proc in self.loads:
            stop_process(proc)
        self.loads = []
        for i in sorted(self.running):
            self.stop(i)
        self.cut = set()  # the rules go with the scenario's end (heal) or the namespace

    def teardown(self):
        try:
            for i in sorted(self.cut):
                self.partition(i, False)
        finally:
            self.teardown_servers()
            self.sh("wipe")


def stop_process(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def raft_of(c):
    if getattr(c, "raft", None) is None:
        c.raft = Raft(c)
    return c.raft


def live_run(c, scenario, flags=(), timeout=DEFAULT_TIMEOUT):
    """--all-checks as JSON over all four nodes, ended by its deadline; its
    results are kept for the table."""
    extra = list(flags) + (["--timeout", "%ds" % timeout] if timeout != DEFAULT_TIMEOUT else []) + \
        ["--all-checks", "--format", "json"]
    run = c.run(extra, all_nodes=True)
    check(run.seconds <= timeout + 10 + 2, "%s: run took %.1fs, deadline %ds" % (scenario, run.seconds, timeout + 10))
    doc = json_body(run.out)
    check(run.code == (1 if doc["summary"]["failed"] else 0), "%s: exit %d" % (scenario, run.code), run.out)
    transport = "per-probe" if c.per_probe else "one-call"
    for r in doc["checks"]:
        LIVE_RESULTS.append((scenario, transport, r["id"], r.get("node", ""), r["status"], r.get("message", "")))
    return doc, run


def not_passed(doc, statuses=("fail",)):
    return sorted((r["id"], r.get("node", ""), r.get("message", "")) for r in doc["checks"] if r["status"] in statuses)


def show(doc):
    return json.dumps(not_passed(doc, ("fail", "warn")), indent=1)


def no_failure(doc, scenario):
    check(doc["summary"]["failed"] == 0, "%s: no result may fail" % scenario, show(doc))


def fails(doc, check_id, node, words):
    """check_id fails on node (a name, or "" for a cluster-wide result) with the words in its message."""
    got = [r.get("message", "") for r in results(doc, check_id) if r.get("node", "") == node and r["status"] == "fail"]
    check(any(words in m for m in got), "%s must fail on %s with %r" % (check_id, node or "the cluster", words),
          show(doc))


def failing_nodes(doc):
    return {r.get("node", "") for r in doc["checks"] if r["status"] == "fail"}


def test_live_new_cluster(c):
    """A new Raft cluster, before its first snapshot: no snapshot is due
    before the threshold, so nothing fails and the snapshot checks pass."""
    c.set()
    raft = raft_of(c)
    leader = raft.fresh()
    raft.api(leader, "/db/execute?n=100", post=True)
    raft.wait_steady()
    doc, _ = live_run(c, "new cluster")
    no_failure(doc, "new cluster")
    check(not_passed(doc, ("warn",)) == [("rqlite.voter", c.name(4), "voter=false (non-voter)")],
          "new cluster: the non-voter's own warning only", show(doc))
    got = [r["message"] for r in results(doc, "rqlite.has_snapshot")]
    check(len(got) == 4 and all(m.startswith("no snapshot yet; none due before 8192 entries") for m in got),
          "no snapshot due", json.dumps(got))
    check([r["message"] for r in results(doc, "rqlite.single_leader")] == ["leader=%s" % c.name(leader)],
          "the leader named", show(doc))


def load_case(rate):
    def case(c):
        raft = raft_of(c)
        raft.ensure()
        seconds = 8
        proc = raft.load(rate, rate // 10, seconds)
        time.sleep(2)
        scenario = "writes %d/s" % rate
        doc, _ = live_run(c, scenario)
        done = raft.load_result(proc, seconds)
        check(done["writes"] >= rate * seconds * 0.9 and done["writes_failed"] <= rate * seconds * 0.01,
              "%s: the load went through" % scenario, json.dumps(done))
        no_failure(doc, scenario)
        print("     %s: %s; warnings %s" % (scenario, json.dumps(done), not_passed(doc, ("warn",))), flush=True)
    case.__name__ = "test_live_writes_%d" % rate
    case.__doc__ = "Healthy under %d writes/s with strong reads: no result fails." % rate
    return case


def test_live_nonvoter(c):
    """A read-only node added as a non-voter: it replicates, votes in no
    quorum, and nothing fails (its voter check warns, as it should)."""
    raft = raft_of(c)
    leader = raft.ensure()
    raft.api(leader, "/remove?id=node4", post=True)
    raft.stop(4)
    raft.add_nonvoter(leader)
    doc, _ = live_run(c, "non-voter added")
    no_failure(doc, "non-voter added")
    check(("rqlite.voter", c.name(4), "warn") in [(r["id"], r.get("node", ""), r["status"]) for r in doc["checks"]],
          "node 4 is no voter", show(doc))


def test_live_dead_member(c):
    """A dead member, a follower's server stopped but still in the
    configuration, with --timeout 5s: it fails on its node, and as
    unreachable on the others, and nothing else fails; quorum holds (2 of
    3); the run ends by its deadline."""
    raft = raft_of(c)
    leader = raft.ensure()
    dead = max(i for i in (1, 2, 3) if i != leader)
    raft.stop(dead)
    doc, _ = live_run(c, "dead member", timeout=5)
    fails(doc, "rqlite.responsive", c.name(dead), "Couldn't connect to server" if not c.per_probe else "failed")
    for i in (1, 2, 3, 4):
        if i != dead:
            fails(doc, "rqlite.node_reachable", c.name(i), "node%d is unreachable" % dead)
    check(all(node == c.name(dead) or "node%d" % dead in m for _, node, m in not_passed(doc)),
          "only the dead member fails", show(doc))
    quorum = results(doc, "rqlite.quorum")
    check(len(quorum) == 1 and quorum[0]["status"] != "fail", "quorum holds with 2 of 3", show(doc))


def test_live_follower_replay(c):
    """A follower restarted with a long log to replay (4,000 entries written
    while it was down, its state machine slowed to 1 ms an entry): while it
    replays it is no Critical failure, it says it is replaying; once caught
    up everything passes."""
    raft = raft_of(c)
    leader = raft.ensure()
    follower = max(i for i in (1, 2, 3) if i != leader)
    raft.stop(follower)
    for _ in range(2):
        raft.api(leader, "/db/execute?n=2000", post=True, timeout=60)
    raft.start(follower, "-apply-delay", "1ms", keep=False)
    time.sleep(1)
    doc, _ = live_run(c, "follower replaying")
    name = c.name(follower)
    bad = [r for r in doc["checks"] if r["status"] == "fail"]
    check(not bad, "replaying follower: no failure", show(doc))
    said = [r["message"] for r in doc["checks"] if r.get("node") == name and r["status"] == "warn"]
    check(any("replaying (started" in m for m in said), "the follower says it is replaying", show(doc))
    raft.wait_steady(timeout=60)
    raft.stop(follower)
    raft.start(follower)  # its state machine at full speed again
    raft.wait_steady()
    doc, _ = live_run(c, "follower caught up")
    no_failure(doc, "follower caught up")


def test_live_leader_killed(c):
    """The leader killed (SIGKILL): during the election and after it, the
    dead leader fails on its own node, and after it a new leader is named."""
    raft = raft_of(c)
    old = raft.ensure()
    raft.stop(old, kill=True)
    doc, _ = live_run(c, "leader killed (during)", timeout=10)
    fails(doc, "rqlite.responsive", c.name(old), "")
    new = raft.wait_steady(timeout=30)
    check(new != old, "a new leader")
    doc, _ = live_run(c, "leader killed (after)", timeout=10)
    fails(doc, "rqlite.responsive", c.name(old), "")
    check([r["message"] for r in results(doc, "rqlite.single_leader")] == ["leader=%s" % c.name(new)],
          "the new leader named", show(doc))
    quorum = results(doc, "rqlite.quorum")
    check(len(quorum) == 1 and quorum[0]["status"] != "fail", "quorum holds with 2 of 3", show(doc))


def test_live_partition_one(c):
    """One voter's Raft traffic cut, SSH up: quorum is not said to be
    maintained with it, the cut voter is named, and it fails on its node."""
    raft = raft_of(c)
    leader = raft.ensure()
    cut = max(i for i in (1, 2, 3) if i != leader)
    raft.partition(cut)
    time.sleep(6)  # its election timeout passes: it campaigns alone
    doc, _ = live_run(c, "one voter cut off")
    check(c.name(cut) in failing_nodes(doc) or any(c.name(cut) in m for _, _, m in not_passed(doc)),
          "the cut voter named", show(doc))
    quorum = results(doc, "rqlite.quorum")
    check(len(quorum) == 1 and quorum[0]["message"].endswith("voter cut off from the leader: node%d" % cut),
          "quorum names it", show(doc))


def test_live_partition_all(c):
    """All three voters cut from each other, SSH up: no quorum, no leader."""
    raft = raft_of(c)
    raft.ensure()
    for i in (1, 2, 3):
        raft.partition(i)
    time.sleep(6)
    doc, _ = live_run(c, "all voters cut")
    fails(doc, "rqlite.quorum", "", "")


def test_live_api_paused(c):
    """One node's server paused (SIGSTOP), --all-checks --timeout 5s: its
    RQLite checks fail with the probe's limit, and no other subsystem fails
    on it; the run ends by its deadline."""
    raft = raft_of(c)
    leader = raft.ensure()
    paused = max(i for i in (1, 2, 3) if i != leader)
    raft.pause(paused)
    doc, _ = live_run(c, "API paused", timeout=5)
    name = c.name(paused)
    fails(doc, "rqlite.responsive", name, "")
    other = [r for r in doc["checks"] if r["status"] == "fail" and r["subsystem"] != "rqlite"]
    check(not other, "only RQLite fails on the paused node", json.dumps(other, indent=1))


def test_live_snapshot_crossing(c):
    """Snapshots taken while the tool runs (threshold 256 entries, looked
    for every second, 128 trailing logs, for this scenario only) under
    1,000 writes/s: the snapshot checks pass on both sides of a snapshot."""
    raft = raft_of(c)
    raft.ensure()
    flags = ("-snapshot-threshold", "256", "-snapshot-interval", "1s", "-trailing-logs", "128")
    for i in (1, 2, 3, 4):
        raft.stop(i)
        raft.start(i, *flags)
    raft.wait_steady()
    seconds = 8
    proc = raft.load(1000, 100, seconds)
    time.sleep(2)
    first, _ = live_run(c, "snapshot crossing (1st run)")
    time.sleep(2)
    second, _ = live_run(c, "snapshot crossing (2nd run)")
    raft.load_result(proc, seconds)
    for doc in (first, second):
        no_failure(doc, "snapshot crossing")
    snaps = lambda d: sorted((r.get("node"), r["message"]) for r in results(d, "rqlite.has_snapshot"))
    check(snaps(first) != snaps(second), "a snapshot between the runs", "%s\n%s" % (snaps(first), snaps(second)))
    for i in (1, 2, 3, 4):  # the settings of the other scenarios
        raft.stop(i)
        raft.flags[i] = ()


def test_live_teardown(c):
    """The Raft servers stopped by process id, their stores removed, and
    the stand-ins back."""
    raft = raft_of(c)
    c.raft = None
    raft.teardown()
    c.set()


LIVE_CASES = [test_live_new_cluster, load_case(200), load_case(1000), test_live_nonvoter, test_live_dead_member,
              test_live_follower_replay, test_live_leader_killed, test_live_partition_one, test_live_partition_all,
              test_live_api_paused, test_live_snapshot_crossing, test_live_teardown]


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
    ap.add_argument("--live-table", help="write the live scenarios' results to this file (JSON)")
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
        for case in CASES + ([] if cluster.per_probe else ONE_CALL_CASES) + LIVE_CASES:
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
    if opts.live_table:
        with open(opts.live_table, "w") as f:
            json.dump(LIVE_RESULTS, f, indent=0)
    left = leftovers()
    if left:
        failures += 1
        print("FAIL left behind: " + ", ".join(left))
    print("real-cluster tests: %s (%.0fs)" % ("FAILED" if failures else "all passed", time.monotonic() - started))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
