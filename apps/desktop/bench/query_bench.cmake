# The queries live in the core layer; the benchmark needs nothing above it.
set(bench_links lumenarch_core)
