# The view queries live in the core layer.
set(bench_links lumenarch_core)
