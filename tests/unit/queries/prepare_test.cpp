// Every named statement of the program prepares on a migrated database of each kind, on
// PostgreSQL under a bound clinic, and a statement declared with a record returns its members.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "all_queries.hpp"
#include "support/both_databases.hpp"
#include "support/query_check.hpp"

namespace sv::test {
namespace {

namespace q = service::q;

const QueryEntry kAll[] = {SV_ALL_QUERIES(SV_QUERY_ENTRY)};

class QueriesPrepare : public BothDatabases {};

TEST_P(QueriesPrepare, EveryNamedQuery) { EXPECT_THAT(checkQueries(bound, *db, kAll), ::testing::IsEmpty()); }

INSTANTIATE_TEST_SUITE_P(Databases, QueriesPrepare, ::testing::Values(Backend::SQLite, Backend::Postgres), backendName);

}  // namespace
}  // namespace sv::test
