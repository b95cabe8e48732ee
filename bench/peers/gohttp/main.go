// The Go peer of the helper's benchmark: net/http from the standard library, serving on a Unix
// socket the helper's own bodies and content types. GET /ping does inline, in its handler, the
// file work the helper's ping does on its blocking pool: two readlinks of /proc/self/exe and an
// open of the Core file, which is closed again. The benchmark starts it with the bodies it took
// from the helper and stops it with SIGTERM.
package main

import (
	"flag"
	"fmt"
	"net"
	"net/http"
	"os"
	"strconv"
	"syscall"
)

const textType = "text/plain; charset=utf-8"

func main() {
	socket := flag.String("socket", "", "the Unix socket to listen on")
	logsFile := flag.String("logs", "", "the file holding the body of GET /logs")
	pingFile := flag.String("ping", "", "the file holding the body of GET /ping")
	missingFile := flag.String("missing", "", "the file holding the body of the 404 reply")
	core := flag.String("core", "", "the Core file that GET /ping opens")
	digest := flag.String("sha256", "", "the Core digest that GET /ping expects")
	flag.Parse()
	if *socket == "" || *logsFile == "" || *pingFile == "" || *missingFile == "" || *core == "" || *digest == "" {
		fmt.Fprintln(os.Stderr, "usage: gohttp-peer -socket PATH -logs FILE -ping FILE -missing FILE -core FILE -sha256 HEX")
		os.Exit(2)
	}
	logs := mustRead(*logsFile)
	ping := mustRead(*pingFile)
	missing := mustRead(*missingFile)

	mux := http.NewServeMux()
	mux.HandleFunc("/logs", func(w http.ResponseWriter, r *http.Request) {
		if r.URL.Path != "/logs" || r.Method != http.MethodGet {
			notFound(w, missing)
			return
		}
		w.Header().Set("Content-Type", textType)
		w.Header().Set("Cache-Control", "no-store")
		reply(w, http.StatusOK, logs)
	})
	mux.HandleFunc("/ping", func(w http.ResponseWriter, r *http.Request) {
		if r.URL.Path != "/ping" || r.Method != http.MethodGet {
			notFound(w, missing)
			return
		}
		w.Header().Set("X-Quorvex-Helper-Protocol", "6")
		w.Header().Set("Content-Type", textType)
		if r.URL.Query().Get("coreSha256") != *digest {
			reply(w, http.StatusConflict, []byte("Core SHA256 mismatch"))
			return
		}
		if err := pingFileWork(*core); err != nil {
			reply(w, http.StatusConflict, []byte(err.Error()))
			return
		}
		reply(w, http.StatusOK, ping)
	})
	mux.HandleFunc("/", func(w http.ResponseWriter, r *http.Request) { notFound(w, missing) })

	os.Remove(*socket)
	listener, err := net.Listen("unix", *socket)
	if err != nil {
		fmt.Fprintln(os.Stderr, "gohttp-peer:", err)
		os.Exit(1)
	}
	// The benchmark connects as another user, like the helper's owner.
	if err := os.Chmod(*socket, 0666); err != nil {
		fmt.Fprintln(os.Stderr, "gohttp-peer:", err)
		os.Exit(1)
	}
	// As the helper and nginx in the benchmark: keep-alive connections are never ended by the
	// server, and no timeout runs per request.
	server := &http.Server{Handler: mux}
	if err := server.Serve(listener); err != nil {
		fmt.Fprintln(os.Stderr, "gohttp-peer:", err)
		os.Exit(1)
	}
}

// The helper resolves its own executable once to find the Core beside it and once more for the
// reply's text; the peer makes the same two calls and opens the Core the same way.
func pingFileWork(core string) error {
	for i := 0; i < 2; i++ {
		if _, err := os.Readlink("/proc/self/exe"); err != nil {
			return err
		}
	}
	fd, err := syscall.Open(core, syscall.O_RDONLY|syscall.O_CLOEXEC, 0)
	if err != nil {
		return &os.PathError{Op: "open", Path: core, Err: err}
	}
	return syscall.Close(fd)
}

func notFound(w http.ResponseWriter, body []byte) {
	w.Header().Set("Content-Type", "application/json")
	reply(w, http.StatusNotFound, body)
}

// Every reply states its length, as the helper's do: without it net/http would send a body over
// its buffer chunked.
func reply(w http.ResponseWriter, status int, body []byte) {
	w.Header().Set("Content-Length", strconv.Itoa(len(body)))
	w.WriteHeader(status)
	w.Write(body)
}

func mustRead(path string) []byte {
	data, err := os.ReadFile(path)
	if err != nil {
		fmt.Fprintln(os.Stderr, "gohttp-peer:", err)
		os.Exit(1)
	}
	return data
}
