# SQLite compiled from the amalgamation that scripts/setup prepares, with the features the store needs.
if(NOT EXISTS "${ENVELARK_SQLITE_DIR}/sqlite3.c")
  message(FATAL_ERROR "No SQLite amalgamation in ${ENVELARK_SQLITE_DIR}: run scripts/setup first")
endif()
add_library(sqlite3 STATIC "${ENVELARK_SQLITE_DIR}/sqlite3.c")
target_include_directories(sqlite3 SYSTEM PUBLIC "${ENVELARK_SQLITE_DIR}")
target_compile_definitions(sqlite3
  PRIVATE
    SQLITE_ENABLE_FTS5
    SQLITE_ENABLE_DBSTAT_VTAB
    SQLITE_DQS=0
    SQLITE_DEFAULT_MEMSTATUS=0
    SQLITE_OMIT_DEPRECATED
    SQLITE_OMIT_LOAD_EXTENSION
    SQLITE_THREADSAFE=1)
# The amalgamation is large; optimise it even in debug builds so tests stay quick.
target_compile_options(sqlite3 PRIVATE -O2 -w)
set_target_properties(sqlite3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
find_package(Threads REQUIRED)
target_link_libraries(sqlite3 PUBLIC Threads::Threads m)
if(ENVELARK_SANITIZE)
  # SQLite is not ours to check, and instrumenting the amalgamation costs much build time and
  # every store test's speed (at -O2 GCC's object-size check even misreads its B-tree balancer's
  # page arrays); the store's own code keeps every check.
  target_compile_options(sqlite3 PRIVATE -fno-sanitize=all)
endif()
