# The store backend benchmark runs its reference select directly on SQLite and libpq.
target_link_libraries(storeback_bench PRIVATE PkgConfig::SQLITE PkgConfig::PQ)
