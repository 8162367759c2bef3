#pragma once
// Test fixtures of the store's tests: a store on a real file in a fresh
// folder, a second plain connection to the same file for the test's own SQL,
// and the check every call must leave behind (no open transaction, no
// statement mid-step).

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "core/base/sqlite.h"
#include "core/store/store.h"
#include "tests/support/temp_dir.h"

namespace tavelin::store::test {

class StoreTest : public ::testing::Test {
protected:
    StoreTest() : path_((dir_.path() / "profile.db").string()), store_(open_store(path_)), raw_(open_raw(path_)) {}

    // After every test step: the store's connection is at rest.
    void TearDown() override { expect_at_rest(); }

    void expect_at_rest()
    {
        auto held = store_.lock();
        EXPECT_FALSE(held.connection().in_transaction());
        EXPECT_EQ(held.connection().busy_statements(), 0u);
    }

    // Runs the test's own SQL on its own connection.
    void sql(const std::string& text)
    {
        auto done = raw_.exec(text);
        ASSERT_TRUE(done) << done.error().message << "\n" << text;
    }
    std::int64_t number(const std::string& query) { return first_row(query).column_int64(0); }
    std::string text(const std::string& query) { return first_row(query).column_text(0); }

    tavelin::test::TempDir dir_;
    std::string path_;
    Store store_;
    sqlite::Connection raw_;

private:
    sqlite::Statement first_row(const std::string& query)
    {
        auto s = raw_.prepare(query);
        if (!s) {
            ADD_FAILURE() << s.error().message << "\n" << query;
            std::abort();
        }
        auto row = s->step();
        EXPECT_TRUE(row && *row) << query;
        return std::move(*s);
    }
    static Store open_store(const std::string& path)
    {
        auto store = Store::open(path);
        if (!store) {
            ADD_FAILURE() << store.error().text();
            std::abort();
        }
        return std::move(*store);
    }
    static sqlite::Connection open_raw(const std::string& path)
    {
        auto db = sqlite::Connection::open(path);
        if (!db || !db->set_busy_timeout(5000)) {
            ADD_FAILURE() << "cannot open " << path;
            std::abort();
        }
        return std::move(*db);
    }
};

}  // namespace tavelin::store::test
