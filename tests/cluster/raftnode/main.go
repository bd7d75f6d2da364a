// A small Raft node server for the test cluster: one per namespace, on the
// Raft library (hashicorp/raft) over real TCP between the namespaces, with
// an HTTP API that answers what the tool's RQLite probes read, in the
// shapes of an RQLite v8 node (tests/sim/clusters/healthy/hosts/*):
//
//	/status            the node's status; store.raft is the library's own Stats()
//	/nodes[?nonvoters][&timeout=D]
//	                   the Raft configuration, each member's reachability
//	                   tested by a TCP connect to its Raft address within D
//	/readyz[?timeout=D] "[+]node ok", "[+]leader ok", "[+]store ok" (every line
//	                   begins "[+]", not-ready ones too), 200 or 503
//	/debug/vars        the Go runtime's variables (expvar: cmdline, memstats)
//
// and, for the tests:
//
//	POST /db/execute[?n=N]   N writes (default 1) through the Raft log
//	GET  /db/query?level=strong  a read through the Raft log
//	POST /join?id=ID&addr=A[&voter=false]  adds a member (on the leader)
//	POST /remove?id=ID       removes a member (on the leader)
//	POST /fault?raft=cut|heal  drops (or lets through again) all Raft traffic
//	                   of this node: the fault switch for kernels without nf_tables
//
// Built with Debian's packages in GOPATH mode (tests/cluster/raft build).
// With -load it is instead a load generator for those endpoints.
package main

import (
	"bytes"
	"encoding/binary"
	"encoding/json"
	"errors"
	"expvar"
	"flag"
	"fmt"
	"io"
	"io/ioutil"
	"log"
	"net"
	"net/http"
	"os"
	"os/signal"
	"path/filepath"
	"runtime"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"syscall"
	"time"

	"github.com/hashicorp/raft"
	raftboltdb "github.com/hashicorp/raft-boltdb"
)

// The version /status reports: the probes read RQLite v8's shapes.
const version = "v8.0.0-testnode"

// Log entries: a write changes the state machine's data, a read only
// passes through the log (a strong read).
const (
	cmdWrite byte = 'w'
	cmdRead  byte = 'r'
)

// fsm is the state machine: a count of writes, and the indexes it has
// applied. fsmIndex moves on every entry it applies, dbIndex on writes only.
type fsm struct {
	mu         sync.Mutex
	writes     uint64
	fsmIndex   uint64
	fsmTerm    uint64
	dbIndex    uint64
	updated    time.Time
	applyDelay time.Duration
}

func (f *fsm) Apply(l *raft.Log) interface{} {
	if f.applyDelay > 0 {
		time.Sleep(f.applyDelay)
	}
	f.mu.Lock()
	defer f.mu.Unlock()
	if len(l.Data) > 0 && l.Data[0] == cmdWrite {
		f.writes++
		f.dbIndex = l.Index
	}
	f.fsmIndex, f.fsmTerm, f.updated = l.Index, l.Term, time.Now()
	return f.writes
}

// A snapshot holds the data and the indexes, so that a node restored from
// one reports them as they were.
type fsmSnapshot struct{ writes, dbIndex, fsmIndex, fsmTerm uint64 }

func (f *fsm) Snapshot() (raft.FSMSnapshot, error) {
	f.mu.Lock()
	defer f.mu.Unlock()
	return &fsmSnapshot{f.writes, f.dbIndex, f.fsmIndex, f.fsmTerm}, nil
}

func (s *fsmSnapshot) Persist(sink raft.SnapshotSink) error {
	var b [32]byte
	binary.BigEndian.PutUint64(b[:8], s.writes)
	binary.BigEndian.PutUint64(b[8:16], s.dbIndex)
	binary.BigEndian.PutUint64(b[16:24], s.fsmIndex)
	binary.BigEndian.PutUint64(b[24:], s.fsmTerm)
	if _, err := sink.Write(b[:]); err != nil {
		sink.Cancel()
		return err
	}
	return sink.Close()
}

func (s *fsmSnapshot) Release() {}

func (f *fsm) Restore(r io.ReadCloser) error {
	defer r.Close()
	var b [32]byte
	if _, err := io.ReadFull(r, b[:]); err != nil {
		return err
	}
	f.mu.Lock()
	defer f.mu.Unlock()
	f.writes = binary.BigEndian.Uint64(b[:8])
	f.dbIndex = binary.BigEndian.Uint64(b[8:16])
	f.fsmIndex = binary.BigEndian.Uint64(b[16:24])
	f.fsmTerm = binary.BigEndian.Uint64(b[24:])
	f.updated = time.Now()
	return nil
}

// switchLayer is the Raft transport's TCP stream layer with a fault
// switch: while cut, the listener is closed (connects are refused), dials
// fail and every open connection is closed.
type switchLayer struct {
	addr   *net.TCPAddr
	mu     sync.Mutex
	ln     net.Listener
	cut    bool
	healed chan struct{}
	conns  map[net.Conn]struct{}
	closed bool
}

func newSwitchLayer(bind string) (*switchLayer, error) {
	ln, err := net.Listen("tcp", bind)
	if err != nil {
		return nil, err
	}
	return &switchLayer{addr: ln.Addr().(*net.TCPAddr), ln: ln, healed: make(chan struct{}),
		conns: map[net.Conn]struct{}{}}, nil
}

func (s *switchLayer) track(c net.Conn) net.Conn {
	s.mu.Lock()
	defer s.mu.Unlock()
	if s.cut {
		c.Close()
		return c
	}
	s.conns[c] = struct{}{}
	return c
}

func (s *switchLayer) Accept() (net.Conn, error) {
	for {
		s.mu.Lock()
		ln, healed, closed := s.ln, s.healed, s.closed
		s.mu.Unlock()
		if closed {
			return nil, errors.New("closed")
		}
		if ln == nil {
			<-healed
			continue
		}
		c, err := ln.Accept()
		if err != nil {
			s.mu.Lock()
			cut := s.cut
			s.mu.Unlock()
			if cut {
				continue
			}
			return nil, err
		}
		return s.track(c), nil
	}
}

func (s *switchLayer) Close() error {
	s.mu.Lock()
	defer s.mu.Unlock()
	s.closed = true
	if s.ln != nil {
		return s.ln.Close()
	}
	return nil
}

func (s *switchLayer) Addr() net.Addr { return s.addr }

func (s *switchLayer) Dial(address raft.ServerAddress, timeout time.Duration) (net.Conn, error) {
	s.mu.Lock()
	cut := s.cut
	s.mu.Unlock()
	if cut {
		return nil, errors.New("raft traffic cut by the fault switch")
	}
	c, err := net.DialTimeout("tcp", string(address), timeout)
	if err != nil {
		return nil, err
	}
	return s.track(c), nil
}

func (s *switchLayer) set(cut bool) error {
	s.mu.Lock()
	defer s.mu.Unlock()
	if cut == s.cut {
		return nil
	}
	s.cut = cut
	if cut {
		if s.ln != nil {
			s.ln.Close()
			s.ln = nil
		}
		for c := range s.conns {
			c.Close()
		}
		s.conns = map[net.Conn]struct{}{}
		return nil
	}
	ln, err := net.Listen("tcp", s.addr.String())
	if err != nil {
		s.cut = true
		return err
	}
	s.ln = ln
	close(s.healed)
	s.healed = make(chan struct{})
	return nil
}

func (s *switchLayer) isCut() bool {
	s.mu.Lock()
	defer s.mu.Unlock()
	return s.cut
}

type server struct {
	id        string
	raftAddr  string
	apiAddr   string
	bindAddr  string
	dir       string
	conf      *raft.Config
	raft      *raft.Raft
	fsm       *fsm
	layer     *switchLayer
	started   time.Time
	hostname  string
	applyWait time.Duration
}

// numbers converts the library's Stats(), all texts, into JSON values:
// integers as numbers, the rest as they are.
func numbers(stats map[string]string) map[string]interface{} {
	out := make(map[string]interface{}, len(stats))
	for k, v := range stats {
		if n, err := strconv.ParseUint(v, 10, 64); err == nil {
			out[k] = n
		} else {
			out[k] = v
		}
	}
	return out
}

func (s *server) configuration() []raft.Server {
	f := s.raft.GetConfiguration()
	if f.Error() != nil {
		return nil
	}
	return f.Configuration().Servers
}

func (s *server) leader() (addr, id string) {
	addr = string(s.raft.Leader())
	for _, m := range s.configuration() {
		if string(m.Address) == addr && addr != "" {
			id = string(m.ID)
		}
	}
	return addr, id
}

func writeJSON(w http.ResponseWriter, code int, v interface{}) {
	b, err := json.Marshal(v)
	if err != nil {
		http.Error(w, err.Error(), http.StatusInternalServerError)
		return
	}
	w.Header().Set("Content-Type", "application/json")
	w.WriteHeader(code)
	w.Write(b)
}

func (s *server) status(w http.ResponseWriter, r *http.Request) {
	stats := numbers(s.raft.Stats())
	voter := false
	nodes := []map[string]interface{}{}
	for _, m := range s.configuration() {
		if string(m.ID) == s.id {
			voter = m.Suffrage == raft.Voter
		}
		nodes = append(nodes, map[string]interface{}{"id": string(m.ID), "addr": string(m.Address),
			"suffrage": m.Suffrage.String()})
	}
	stats["voter"] = voter
	leaderAddr, leaderID := s.leader()
	s.fsm.mu.Lock()
	fsmIndex, fsmTerm, dbIndex, updated := s.fsm.fsmIndex, s.fsm.fsmTerm, s.fsm.dbIndex, s.fsm.updated
	s.fsm.mu.Unlock()
	now := time.Now()
	writeJSON(w, http.StatusOK, map[string]interface{}{
		"build":   map[string]interface{}{"version": version, "branch": "test", "compiler_toolchain": runtime.Compiler},
		"cluster": map[string]interface{}{"addr": s.raftAddr, "api_addr": s.apiAddr, "https": "false"},
		"http":    map[string]interface{}{"auth": "disabled", "bind_addr": s.bindAddr},
		"node": map[string]interface{}{
			"start_time":   s.started.UTC().Format(time.RFC3339Nano),
			"current_time": now.UTC().Format(time.RFC3339Nano),
			"uptime":       now.Sub(s.started).String(),
		},
		"os": map[string]interface{}{"executable": os.Args[0], "hostname": s.hostname, "pid": os.Getpid(),
			"ppid": os.Getppid(), "page_size": os.Getpagesize()},
		"runtime": map[string]interface{}{"GOARCH": runtime.GOARCH, "GOOS": runtime.GOOS,
			"GOMAXPROCS": runtime.GOMAXPROCS(0), "num_cpu": runtime.NumCPU(),
			"num_goroutine": runtime.NumGoroutine(), "version": runtime.Version()},
		"store": map[string]interface{}{
			"addr":               s.raftAddr,
			"node_id":            s.id,
			"dir":                s.dir,
			"leader":             map[string]interface{}{"addr": leaderAddr, "node_id": leaderID},
			"nodes":              nodes,
			"raft":               stats,
			"fsm_index":          fsmIndex,
			"fsm_term":           fsmTerm,
			"fsm_update_time":    updated.UTC().Format(time.RFC3339Nano),
			"db_applied_index":   dbIndex,
			"apply_timeout":      s.applyWait.String(),
			"election_timeout":   s.conf.ElectionTimeout.String(),
			"heartbeat_timeout":  s.conf.HeartbeatTimeout.String(),
			"snapshot_threshold": s.conf.SnapshotThreshold,
			"snapshot_interval":  s.conf.SnapshotInterval.String(),
			"trailing_logs":      s.conf.TrailingLogs,
			"ready":              true,
			"sqlite3":            map[string]interface{}{"db_size": 4096, "db_size_friendly": "4.1 kB"},
		},
	})
}

// timeoutParam is the request's timeout= (a Go duration), else dflt.
func timeoutParam(r *http.Request, dflt time.Duration) time.Duration {
	if t := r.URL.Query().Get("timeout"); t != "" {
		if d, err := time.ParseDuration(t); err == nil && d > 0 {
			return d
		}
	}
	return dflt
}

// reach tests a member's Raft address with a TCP connect within timeout;
// this node reaches none while its Raft traffic is cut.
func (s *server) reach(addr string, timeout time.Duration) (time.Duration, error) {
	start := time.Now()
	if s.layer.isCut() {
		return 0, errors.New("raft traffic cut by the fault switch")
	}
	c, err := net.DialTimeout("tcp", addr, timeout)
	if err != nil {
		return time.Since(start), err
	}
	c.Close()
	return time.Since(start), nil
}

// The default wait for a member, as RQLite's API has it.
const defaultMemberTimeout = 30 * time.Second

func (s *server) nodes(w http.ResponseWriter, r *http.Request) {
	_, nonvoters := r.URL.Query()["nonvoters"]
	timeout := timeoutParam(r, defaultMemberTimeout)
	leaderAddr, _ := s.leader()
	type entry struct {
		ID        string  `json:"id"`
		APIAddr   string  `json:"api_addr"`
		Addr      string  `json:"addr"`
		Version   string  `json:"version"`
		Voter     bool    `json:"voter"`
		Reachable bool    `json:"reachable"`
		Leader    bool    `json:"leader"`
		Time      float64 `json:"time"`
		TimeS     string  `json:"time_s"`
		Error     string  `json:"error,omitempty"`
	}
	out := map[string]*entry{}
	var mu sync.Mutex
	var wg sync.WaitGroup
	for _, m := range s.configuration() {
		voter := m.Suffrage == raft.Voter
		if !voter && !nonvoters {
			continue
		}
		e := &entry{ID: string(m.ID), Addr: string(m.Address), Voter: voter, Version: version,
			Leader: string(m.Address) == leaderAddr}
		if host, _, err := net.SplitHostPort(e.Addr); err == nil {
			e.APIAddr = "http://" + net.JoinHostPort(host, "5001")
		}
		out[e.ID] = e
		if e.ID == s.id { // a node reaches itself, cut off or not
			e.Reachable, e.TimeS = true, "0s"
			continue
		}
		wg.Add(1)
		go func(e *entry) {
			defer wg.Done()
			took, err := s.reach(e.Addr, timeout)
			mu.Lock()
			defer mu.Unlock()
			e.Reachable, e.Time, e.TimeS = err == nil, took.Seconds(), took.String()
			if err != nil {
				e.Error = err.Error()
			}
		}(e)
	}
	wg.Wait()
	writeJSON(w, http.StatusOK, out)
}

func (s *server) readyz(w http.ResponseWriter, r *http.Request) {
	timeout := timeoutParam(r, defaultMemberTimeout)
	w.Header().Set("Content-Type", "text/plain; charset=utf-8")
	leaderAddr, _ := s.leader()
	if leaderAddr == "" {
		w.WriteHeader(http.StatusServiceUnavailable)
		io.WriteString(w, "[+]node ok\n[+]leader does not exist")
		return
	}
	if leaderAddr != s.raftAddr {
		if _, err := s.reach(leaderAddr, timeout); err != nil {
			w.WriteHeader(http.StatusServiceUnavailable)
			fmt.Fprintf(w, "[+]node ok\n[+]leader not contactable: %s", err)
			return
		}
	}
	io.WriteString(w, "[+]node ok\n[+]leader ok\n[+]store ok")
}

// apply puts n entries of kind cmd through the log at once and waits for
// them all.
func (s *server) apply(cmd byte, n int) error {
	futures := make([]raft.ApplyFuture, 0, n)
	for i := 0; i < n; i++ {
		futures = append(futures, s.raft.Apply([]byte{cmd}, s.applyWait))
	}
	var first error
	for _, f := range futures {
		if err := f.Error(); err != nil && first == nil {
			first = err
		}
	}
	return first
}

func (s *server) execute(w http.ResponseWriter, r *http.Request) {
	n := 1
	if v := r.URL.Query().Get("n"); v != "" {
		if parsed, err := strconv.Atoi(v); err == nil && parsed > 0 && parsed <= 100000 {
			n = parsed
		}
	}
	if err := s.apply(cmdWrite, n); err != nil {
		writeJSON(w, http.StatusServiceUnavailable, map[string]string{"error": err.Error()})
		return
	}
	writeJSON(w, http.StatusOK, map[string]int{"rows_affected": n})
}

func (s *server) query(w http.ResponseWriter, r *http.Request) {
	if err := s.apply(cmdRead, 1); err != nil {
		writeJSON(w, http.StatusServiceUnavailable, map[string]string{"error": err.Error()})
		return
	}
	s.fsm.mu.Lock()
	writes := s.fsm.writes
	s.fsm.mu.Unlock()
	writeJSON(w, http.StatusOK, map[string]uint64{"writes": writes})
}

func (s *server) join(w http.ResponseWriter, r *http.Request) {
	q := r.URL.Query()
	id, addr := raft.ServerID(q.Get("id")), raft.ServerAddress(q.Get("addr"))
	var f raft.IndexFuture
	if q.Get("voter") == "false" {
		f = s.raft.AddNonvoter(id, addr, 0, s.applyWait)
	} else {
		f = s.raft.AddVoter(id, addr, 0, s.applyWait)
	}
	if err := f.Error(); err != nil {
		writeJSON(w, http.StatusServiceUnavailable, map[string]string{"error": err.Error()})
		return
	}
	writeJSON(w, http.StatusOK, map[string]uint64{"index": f.Index()})
}

func (s *server) remove(w http.ResponseWriter, r *http.Request) {
	f := s.raft.RemoveServer(raft.ServerID(r.URL.Query().Get("id")), 0, s.applyWait)
	if err := f.Error(); err != nil {
		writeJSON(w, http.StatusServiceUnavailable, map[string]string{"error": err.Error()})
		return
	}
	writeJSON(w, http.StatusOK, map[string]uint64{"index": f.Index()})
}

func (s *server) fault(w http.ResponseWriter, r *http.Request) {
	var err error
	switch r.URL.Query().Get("raft") {
	case "cut":
		err = s.layer.set(true)
	case "heal":
		err = s.layer.set(false)
	default:
		err = errors.New("raft=cut or raft=heal")
	}
	if err != nil {
		writeJSON(w, http.StatusBadRequest, map[string]string{"error": err.Error()})
		return
	}
	writeJSON(w, http.StatusOK, map[string]bool{"cut": s.layer.isCut()})
}

// parseMembers reads "id=addr,id=addr".
func parseMembers(text string) ([]raft.Server, error) {
	var out []raft.Server
	for _, part := range strings.Split(text, ",") {
		id, addr, ok := strings.Cut(part, "=")
		if !ok {
			return nil, fmt.Errorf("member %q is not ID=ADDR", part)
		}
		out = append(out, raft.Server{Suffrage: raft.Voter, ID: raft.ServerID(id), Address: raft.ServerAddress(addr)})
	}
	return out, nil
}

func serve() error {
	id := flag.String("id", "", "node id")
	raftAddr := flag.String("raft-addr", "", "Raft address HOST:PORT (advertised and bound)")
	httpAddr := flag.String("http-addr", "0.0.0.0:5001", "HTTP API address")
	dir := flag.String("dir", "", "store directory (the Raft log, stable store and snapshots)")
	bootstrap := flag.String("bootstrap", "", "ID=ADDR,... the voters of a new cluster (ignored when the store has state)")
	heartbeat := flag.Duration("heartbeat-timeout", 2*time.Second, "Raft heartbeat timeout")
	election := flag.Duration("election-timeout", 2*time.Second, "Raft election timeout")
	lease := flag.Duration("leader-lease-timeout", time.Second, "Raft leader lease timeout")
	snapThreshold := flag.Uint64("snapshot-threshold", raft.DefaultConfig().SnapshotThreshold, "entries between snapshots")
	snapInterval := flag.Duration("snapshot-interval", raft.DefaultConfig().SnapshotInterval, "how often the library looks for a snapshot to take")
	trailing := flag.Uint64("trailing-logs", raft.DefaultConfig().TrailingLogs, "log entries kept after a snapshot")
	applyDelay := flag.Duration("apply-delay", 0, "time the state machine takes per entry (a slow state machine)")
	cut := flag.Bool("cut", false, "start with the Raft traffic cut (the fault switch)")
	flag.Parse()
	if *id == "" || *raftAddr == "" || *dir == "" {
		return errors.New("-id, -raft-addr and -dir are needed")
	}
	if err := os.MkdirAll(*dir, 0o700); err != nil {
		return err
	}
	conf := raft.DefaultConfig()
	conf.LocalID = raft.ServerID(*id)
	conf.HeartbeatTimeout, conf.ElectionTimeout, conf.LeaderLeaseTimeout = *heartbeat, *election, *lease
	conf.SnapshotThreshold, conf.SnapshotInterval, conf.TrailingLogs = *snapThreshold, *snapInterval, *trailing
	conf.LogOutput = os.Stderr
	// A member removed and added again (the non-voter scenario) keeps running.
	conf.ShutdownOnRemove = false

	store, err := raftboltdb.NewBoltStore(filepath.Join(*dir, "raft.db"))
	if err != nil {
		return err
	}
	snaps, err := raft.NewFileSnapshotStore(*dir, 2, os.Stderr)
	if err != nil {
		return err
	}
	layer, err := newSwitchLayer(*raftAddr)
	if err != nil {
		return err
	}
	if *cut {
		layer.set(true)
	}
	trans := raft.NewNetworkTransport(layer, 3, 10*time.Second, os.Stderr)
	machine := &fsm{applyDelay: *applyDelay}
	if *bootstrap != "" {
		members, err := parseMembers(*bootstrap)
		if err != nil {
			return err
		}
		if has, err := raft.HasExistingState(store, store, snaps); err != nil {
			return err
		} else if !has {
			if err := raft.BootstrapCluster(conf, store, store, snaps, trans, raft.Configuration{Servers: members}); err != nil {
				return err
			}
		}
	}
	r, err := raft.NewRaft(conf, machine, store, store, snaps, trans)
	if err != nil {
		return err
	}
	hostname, _ := os.Hostname()
	host, _, _ := net.SplitHostPort(*raftAddr)
	s := &server{id: *id, raftAddr: *raftAddr, apiAddr: net.JoinHostPort(host, "5001"), bindAddr: *httpAddr,
		dir: *dir, conf: conf, raft: r, fsm: machine, layer: layer, started: time.Now(), hostname: hostname,
		applyWait: 10 * time.Second}

	mux := http.NewServeMux()
	mux.HandleFunc("/status", s.status)
	mux.HandleFunc("/nodes", s.nodes)
	mux.HandleFunc("/readyz", s.readyz)
	mux.Handle("/debug/vars", expvar.Handler())
	mux.HandleFunc("/db/execute", s.execute)
	mux.HandleFunc("/db/query", s.query)
	mux.HandleFunc("/join", s.join)
	mux.HandleFunc("/remove", s.remove)
	mux.HandleFunc("/fault", s.fault)
	ln, err := net.Listen("tcp", *httpAddr)
	if err != nil {
		return err
	}
	log.Printf("node %s: Raft on %s, API on %s", *id, *raftAddr, *httpAddr)
	go http.Serve(ln, mux)

	sig := make(chan os.Signal, 1)
	signal.Notify(sig, syscall.SIGTERM, syscall.SIGINT)
	<-sig
	ln.Close()
	if err := r.Shutdown().Error(); err != nil {
		return err
	}
	return store.Close()
}

// load sends writes (and strong reads) at fixed rates to the first of the
// URLs that takes them, until the time is up, and prints what it did as one
// JSON line. A failed request moves on to the next URL.
func load() error {
	urls := strings.Split(flag.Lookup("load").Value.String(), ",")
	rate := *loadRate
	reads := *loadReads
	until := time.Now().Add(*loadFor)
	client := &http.Client{Timeout: 5 * time.Second, Transport: &http.Transport{MaxIdleConnsPerHost: 256}}
	var current int32
	var wrote, writeFailed, read, readFailed int64
	send := func(path string, ok, failed *int64) {
		i := atomic.LoadInt32(&current)
		url := urls[int(i)%len(urls)] + path
		resp, err := client.Post(url, "application/json", bytes.NewReader(nil))
		if err == nil {
			io.Copy(ioutil.Discard, resp.Body)
			resp.Body.Close()
		}
		if err != nil || resp.StatusCode != http.StatusOK {
			atomic.AddInt64(failed, 1)
			atomic.CompareAndSwapInt32(&current, i, i+1)
			return
		}
		atomic.AddInt64(ok, 1)
	}
	var wg sync.WaitGroup
	limit := make(chan struct{}, 256) // requests in flight
	tick := func(perSecond int, path string, ok, failed *int64) {
		defer wg.Done()
		if perSecond <= 0 {
			return
		}
		start := time.Now()
		for n := 0; ; n++ {
			at := start.Add(time.Duration(n) * time.Second / time.Duration(perSecond))
			if at.After(until) {
				return
			}
			time.Sleep(time.Until(at))
			select {
			case limit <- struct{}{}:
				wg.Add(1)
				go func() {
					defer wg.Done()
					send(path, ok, failed)
					<-limit
				}()
			default:
				atomic.AddInt64(failed, 1) // too many in flight: counted as failed, not queued
			}
		}
	}
	wg.Add(2)
	go tick(rate, "/db/execute", &wrote, &writeFailed)
	go tick(reads, "/db/query?level=strong", &read, &readFailed)
	wg.Wait()
	return json.NewEncoder(os.Stdout).Encode(map[string]interface{}{"writes": wrote, "writes_failed": writeFailed,
		"reads": read, "reads_failed": readFailed, "seconds": loadFor.Seconds()})
}

var (
	loadURLs  = flag.String("load", "", "URL,... : generate load against these nodes' APIs instead of serving")
	loadRate  = flag.Int("rate", 200, "with -load: writes per second")
	loadReads = flag.Int("reads", 20, "with -load: strong reads per second")
	loadFor   = flag.Duration("for", 10*time.Second, "with -load: for how long")
)

func main() {
	log.SetFlags(log.LstdFlags | log.Lmicroseconds)
	var err error
	if len(os.Args) > 1 && (os.Args[1] == "-load" || os.Args[1] == "--load") {
		flag.Parse()
		err = load()
	} else {
		err = serve()
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, "raftnode:", err)
		os.Exit(1)
	}
}
