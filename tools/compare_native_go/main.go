// The Go client's native histograms under the rows of nuv_stats_compare's
// native section: N histograms of factor 1.1 (at most 160 buckets, no
// classic buckets) observing the values of the file given as the first
// argument (one per line), into each histogram in turn, "same" (one value
// into all N per round) or "spread" (a different one into each), and the
// heap each histogram holds after 1000 such observations.
//
// Usage: compare_native_go VALUES_FILE REPS SLICE_MS N...
// Prints one line per row and stream:
//
//	go: N=<n> <stream> min=<ns> median=<ns> bytes=<per histogram>
//
// Built in GOPATH mode over the distribution's sources (no network).
package main

import (
	"bufio"
	"fmt"
	"os"
	"runtime"
	"sort"
	"strconv"
	"time"

	"github.com/prometheus/client_golang/prometheus"
)

func newHistograms(n int) []prometheus.Histogram {
	hs := make([]prometheus.Histogram, n)
	for i := range hs {
		hs[i] = prometheus.NewHistogram(prometheus.HistogramOpts{
			Name:                            fmt.Sprintf("native_%d", i),
			Help:                            "h",
			NativeHistogramBucketFactor:     1.1,
			NativeHistogramMaxBucketNumber:  160,
			NativeHistogramMinResetDuration: time.Hour,
		})
	}
	return hs
}

// Rounds of one value into every histogram for at least slice; ns per observation.
func timed(hs []prometheus.Histogram, values []float64, spread bool, slice time.Duration) float64 {
	n := len(hs)
	step := 0
	if spread {
		step = 1
	}
	check := 1
	if n < 4096 {
		check = 4096 / n
	}
	mask := len(values) - 1
	rounds, k := 0, 0
	t0 := time.Now()
	var el time.Duration
	for {
		for r := 0; r < check; r++ {
			for i := 0; i < n; i++ {
				hs[i].Observe(values[(k+i*step)&mask])
			}
			k += 7
		}
		rounds += check
		if el = time.Since(t0); el >= slice {
			break
		}
	}
	return float64(el.Nanoseconds()) / (float64(rounds) * float64(n))
}

// The heap per histogram after 1000 observations of the stream into each.
func bytesPer(n int, values []float64, spread bool) float64 {
	var before, after runtime.MemStats
	runtime.GC()
	runtime.ReadMemStats(&before)
	hs := newHistograms(n)
	mask := len(values) - 1
	step := 0
	if spread {
		step = 1
	}
	for r, k := 0, 0; r < 1000; r, k = r+1, k+7 {
		for i := 0; i < n; i++ {
			hs[i].Observe(values[(k+i*step)&mask])
		}
	}
	runtime.GC()
	runtime.ReadMemStats(&after)
	runtime.KeepAlive(hs)
	return float64(int64(after.HeapAlloc)-int64(before.HeapAlloc)) / float64(n)
}

func main() {
	if len(os.Args) < 5 {
		fmt.Fprintln(os.Stderr, "usage: compare_native_go VALUES_FILE REPS SLICE_MS N...")
		os.Exit(2)
	}
	f, err := os.Open(os.Args[1])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	var values []float64
	sc := bufio.NewScanner(f)
	for sc.Scan() {
		v, err := strconv.ParseFloat(sc.Text(), 64)
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		values = append(values, v)
	}
	f.Close()
	if len(values) == 0 || len(values)&(len(values)-1) != 0 {
		fmt.Fprintln(os.Stderr, "the number of values must be a power of two")
		os.Exit(1)
	}
	reps, _ := strconv.Atoi(os.Args[2])
	sliceMs, _ := strconv.Atoi(os.Args[3])
	for _, a := range os.Args[4:] {
		n, _ := strconv.Atoi(a)
		for _, spread := range []bool{false, true} {
			name := "same"
			if spread {
				name = "spread"
			}
			hs := newHistograms(n)
			// Every histogram's buckets over the stream's range first, as the
			// other contenders' are.
			for _, h := range hs {
				h.Observe(0.001)
				h.Observe(10.0)
			}
			xs := make([]float64, 0, reps)
			for r := 0; r < reps; r++ {
				xs = append(xs, timed(hs, values, spread, time.Duration(sliceMs)*time.Millisecond))
			}
			hs = nil
			sort.Float64s(xs)
			med := xs[len(xs)/2]
			if len(xs)%2 == 0 {
				med = (xs[len(xs)/2-1] + xs[len(xs)/2]) / 2
			}
			fmt.Printf("go: N=%d %s min=%.2f median=%.2f bytes=%.0f\n", n, name, xs[0], med, bytesPer(n, values, spread))
		}
	}
}
