#!/usr/bin/env python3
# Starts the program given on the command line several times and reports how long it takes
# from the start until all six of its loopback daemons listen (polled every millisecond),
# and the resident memory one second later. Each run is ended with SIGTERM.
#   python3 bench/startup.py RUNS PROGRAM
import os, signal, subprocess, sys, time

PORTS = {56435, 56535, 56635}

def listening():
    found = set()
    for table, family in (("/proc/net/tcp", 4), ("/proc/net/tcp6", 6)):
        with open(table) as f:
            next(f)
            for line in f:
                fields = line.split()
                port = int(fields[1].split(":")[1], 16)
                if fields[3] == "0A" and port in PORTS:
                    found.add((family, port))
    return len(found)

def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0

runs, program = int(sys.argv[1]), sys.argv[2]
times, memory = [], []
for _ in range(runs):
    started = time.monotonic()
    child = subprocess.Popen([program])
    while listening() < 6:
        if child.poll() is not None or time.monotonic() - started > 10:
            sys.exit("the service did not start")
        time.sleep(0.001)
    times.append((time.monotonic() - started) * 1000)
    time.sleep(1)
    memory.append(rss_kib(child.pid))
    child.send_signal(signal.SIGTERM)
    child.wait()
    while listening():
        time.sleep(0.01)
times.sort()
memory.sort()
print("start-up to six listening daemons: median %.0f ms (min %.0f, max %.0f, %d runs)"
      % (times[len(times) // 2], times[0], times[-1], runs))
print("resident memory, idle: median %d KiB (%.1f MiB)" % (memory[len(memory) // 2],
                                                          memory[len(memory) // 2] / 1024))
