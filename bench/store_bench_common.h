#pragma once
// What the store's benchmarks share: percentiles of samples, the time of one
// call, a bare sqlite3 connection with the store's pragmas (the floor), and
// a file's suggestions' index dropped (the cost before it).

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace tavelin::bench {

[[noreturn]] inline void fail(const char* program, const std::string& what)
{
    std::fprintf(stderr, "%s: %s\n", program, what.c_str());
    std::exit(1);
}

inline double percentile(std::vector<double> samples, double p)
{
    std::sort(samples.begin(), samples.end());
    return samples[static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1))];
}

inline double micros_of(const std::function<void()>& call)
{
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

// Opens `path` as the store does: WAL, synchronous NORMAL, mapped, a busy timeout, foreign keys.
inline sqlite3* open_bare(const char* program, const std::string& path)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK)
        fail(program, "bare open");
    for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL",
                               "PRAGMA mmap_size = 1073741824", "PRAGMA foreign_keys = ON"})
        if (sqlite3_exec(db, pragma, nullptr, nullptr, nullptr) != SQLITE_OK)
            fail(program, std::string("bare exec: ") + sqlite3_errmsg(db));
    sqlite3_busy_timeout(db, 5000);
    return db;
}

// Takes the suggestions' index out of a file (one the store may have open):
// its writes then cost what they did before the index.
inline void drop_suggest_index(const char* program, const std::string& path)
{
    sqlite3* db = open_bare(program, path);
    if (sqlite3_exec(
            db,
            "DROP TRIGGER suggest_urls_insert; DROP TRIGGER suggest_urls_delete; DROP TRIGGER suggest_urls_update; "
            "DROP TRIGGER suggest_urls_recency; DROP TABLE suggest_trigram_terms; DROP TABLE suggest_trigrams; "
            "DROP TRIGGER suggest_visits_delete; DROP TRIGGER suggest_visits_update; DROP TABLE suggest_fill; "
            "DROP TABLE suggest_moved; DROP TABLE suggest_marks; DROP TABLE suggest_recency",
            nullptr, nullptr, nullptr) != SQLITE_OK)
        fail(program, std::string("drop the suggestions' index: ") + sqlite3_errmsg(db));
    sqlite3_close(db);
}

}  // namespace tavelin::bench
