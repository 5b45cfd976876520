"""The benchmarks behind scripts/bench, one module per measurement.

Each measurement module has a record (a dataclass holding what it measured), a runner and its
rendering:

  run(ctx, results) -> Record          measures; ctx is the Context, results what ran before
  figures(record, results) -> [str]    its part of the Figures block, a paragraph per item
  verdicts(record, results) -> [Verdict]   optional: its rows of the Targets table
  warnings(record, results) -> [str]   optional: what makes its figures doubtful
  compared(record, results) -> [str]   optional: its bullets under "What is compared"
  commands(record, results) -> [str]   optional: its lines in the first Reproduce block
  server_commands(record, results) -> [str]   optional: its lines in the block that needs the
                                       script's CA and port

`results` holds every record by its type (results[Decoding]), so a rendering can use another
measurement's figures; results.get(Decoding) is None when it did not run. A module whose run or
figures need another's record names it in NEEDS, so that `scripts/bench --only` runs that one too.
Adding a measurement is a new module here and its name in MEASUREMENTS (scripts/bench), in the
order it runs and appears.

  context.py     Context: the build, the work folder, the local HTTPS server and its documents
  processes.py   starting programs and timing them: wall, user and system time, faults, peak
                 RSS, callgrind and its call graph (each instruction given to a part of the run),
                 the time to a line on a pipe, the memory map
  report.py      targets, Markdown tables, Results, the figures text and BENCHMARKS.md
  machine.py     RunInfo: the machine, the package versions, the load
  decoding.py    decoding rates against the peer decoders (Google Benchmark)
  decode_costs.py   instructions (callgrind), hottest functions and page faults of decoding
  whole_runs.py  --servers against curl at 1,000, 10,000, 100,000 and 290,000 servers, ten rounds
  phases.py      where the time of a 100,000-server run goes against curl's (callgrind by part)
  memory.py      peak resident memory and memory touched on the 100,000-server and the 60 MiB
                 documents, the heap at its peak (massif)
  startup.py     --status, -h, --connect and the querying line against C floor programs; the
                 network libraries mapped at the querying line's write
"""
