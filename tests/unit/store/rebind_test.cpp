/*
 * These tests pin how SQL text is adapted to each database and how a broken unique constraint is
 * told from other errors. The text tests run tables of input and expected output through the
 * rewriting functions. The dialect tests then call Rebind on the SQLite dialect, with and without
 * a caller's buffer. The last test provokes real errors in a temporary SQLite database and adds
 * PostgreSQL messages written out by hand, so it needs no server. No state passes from one test to
 * another.
 */
#include <gtest/gtest.h>

#include "store/db.hpp"
#include "store/dialect.hpp"
#include "store/sqlite/sqlite.hpp"
#include "support.hpp"

namespace sv::store {
namespace {

// One row of a rewriting table. The name is used only in the failure message, so it should say
// which rule the row is about.
struct RebindCase {
  const char* name;
  // Both views point at string literals, which live as long as the program. A view of a temporary
  // std::string would dangle once the table is built.
  std::string_view in;
  std::string_view out;
};

TEST(PostgresRebind, NumbersPlaceholdersOutsideLiteralsAndComments) {
  // Only replaced question marks are counted. In "SELECT ? || 'why?' || ?" the first becomes $1,
  // the literal is copied as it stands and the last becomes $2, not $3. Two rows pin the limits: a
  // question mark inside a double-quoted name or a block comment is numbered like any other, which
  // also shifts the numbers after it.
  const RebindCase cases[] = {
      {"plain", "SELECT a FROM t WHERE b = ? AND c = ?", "SELECT a FROM t WHERE b = $1 AND c = $2"},
      {"literal with a question mark between two placeholders", "SELECT ? || 'why?' || ?", "SELECT $1 || 'why?' || $2"},
      {"doubled quote keeps the literal open", "SELECT 'it''s ?', ?", "SELECT 'it''s ?', $1"},
      {"comment to the end of the line", "SELECT ? -- is it?\n, ?", "SELECT $1 -- is it?\n, $2"},
      {"placeholder after a comment line", "-- note: ? here\nSELECT ?", "-- note: ? here\nSELECT $1"},
      {"comment at the very end", "SELECT ? -- last?", "SELECT $1 -- last?"},
      {"a quote inside a comment does not open a literal", "SELECT ? -- don't\nWHERE x = ?", "SELECT $1 -- don't\nWHERE x = $2"},
      {"single hyphens are no comment", "SELECT ? - ? -", "SELECT $1 - $2 -"},
      {"double-quoted names are not special", "SELECT \"a?\" FROM t", "SELECT \"a$1\" FROM t"},
      {"block comments are not special", "SELECT /* ? */ ?", "SELECT /* $1 */ $2"},
      {"ten and more", "?,?,?,?,?,?,?,?,?,?,?", "$1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11"},
      {"nothing to do", "SELECT 1", "SELECT 1"},
      {"empty", "", ""},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every failing row by its
  // name.
  for (auto& c : cases) EXPECT_EQ(PostgresRebind(c.in), c.out) << c.name;
}

TEST(PostgresRebind, RewritingItsOwnOutputChangesNothing) {
  // The first pass gives "SELECT $1 || 'a?' -- b?\n, $2". The question marks still there sit in a
  // literal and a comment, so a second pass has nothing to number.
  auto once = PostgresRebind("SELECT ? || 'a?' -- b?\n, ?");
  EXPECT_EQ(PostgresRebind(once), once);
}

TEST(RewriteGroupConcat, RenamesTheFunctionAtAWordStartOnly) {
  // A match needs three things: no letter, digit or underscore just before the name, the whole
  // name in any letter case, and an opening parenthesis after optional blanks. Those blanks are
  // dropped and the new name is written in lower case, so "GROUP_CONCAT \t\n (x, ',')" becomes
  // "string_agg(x, ',')". The arguments are kept as they are.
  const RebindCase cases[] = {
      {"upper case", "SELECT GROUP_CONCAT(it.description, ', ') FROM t", "SELECT string_agg(it.description, ', ') FROM t"},
      {"lower case", "select group_concat(x, ',')", "select string_agg(x, ',')"},
      {"blanks before the parenthesis", "GROUP_CONCAT \t\n (x, ',')", "string_agg(x, ',')"},
      {"after punctuation", "(GROUP_CONCAT(a, ','))", "(string_agg(a, ','))"},
      {"twice", "GROUP_CONCAT(a, ','), Group_Concat(b, ';')", "string_agg(a, ','), string_agg(b, ';')"},
      {"after a letter", "xGROUP_CONCAT(a, ',')", "xGROUP_CONCAT(a, ',')"},
      {"after a digit", "1GROUP_CONCAT(a, ',')", "1GROUP_CONCAT(a, ',')"},
      {"after an underscore", "my_group_concat(a, ',')", "my_group_concat(a, ',')"},
      {"no parenthesis", "SELECT group_concat FROM t", "SELECT group_concat FROM t"},
      {"longer name", "GROUP_CONCATS(a)", "GROUP_CONCATS(a)"},
  };
  for (auto& c : cases) EXPECT_EQ(RewriteGroupConcat(c.in), c.out) << c.name;
}

TEST(DropForUpdate, RemovesTheClauseOutsideLiteralsAndCommentsOnly) {
  // The blanks before the clause go with it, so "id = ? FOR UPDATE" ends right after the question
  // mark. The newline that ends a line comment is the exception: it stays, as without it any text
  // after the clause would become part of the comment. Both words must stand whole, which is why
  // "xfor update" and "FOR UPDATES" are left alone.
  const RebindCase cases[] = {
      {"at the end", "SELECT id FROM staff WHERE id = ? FOR UPDATE", "SELECT id FROM staff WHERE id = ?"},
      {"any letter case and blanks", "SELECT 1 for \t\n Update", "SELECT 1"},
      {"before more text", "SELECT n FROM t FOR UPDATE;", "SELECT n FROM t;"},
      {"twice", "SELECT (SELECT 1 FOR UPDATE) FOR UPDATE", "SELECT (SELECT 1)"},
      {"in a literal", "SELECT 'FOR UPDATE'", "SELECT 'FOR UPDATE'"},
      {"in a comment", "SELECT 1 -- FOR UPDATE", "SELECT 1 -- FOR UPDATE"},
      {"after a comment line", "SELECT 1 -- lock it\nFOR UPDATE", "SELECT 1 -- lock it\n"},
      {"inside longer words", "SELECT before_update, xfor update FROM t FOR UPDATES", "SELECT before_update, xfor update FROM t FOR UPDATES"},
      {"one word alone", "SELECT 1 FOR", "SELECT 1 FOR"},
      {"after other words with f", "SELECT fee, ifnull(f, 0) FROM t fOr UPDATE", "SELECT fee, ifnull(f, 0) FROM t"},
      {"capital after small", "SELECT fee FROM t For\tUPDATE", "SELECT fee FROM t"},
      {"nothing to do", "UPDATE t SET n = 1", "UPDATE t SET n = 1"},
      {"empty", "", ""},
  };
  for (auto& c : cases) {
    // A new buffer for each row, so that text left by one case cannot affect the next.
    std::string buf;
    EXPECT_EQ(DropForUpdate(c.in, buf), c.out) << c.name;
  }
}

TEST(SQLiteDialect, DropsForUpdateAndOtherwiseKeepsTheText) {
  sqlite::Dialect d;
  auto once = d.Rebind("SELECT id FROM staff WHERE id = ? FOR UPDATE");
  EXPECT_EQ(once, "SELECT id FROM staff WHERE id = ?");
  // Rebinding text that was already rebound must be harmless, as PostgresRebind promises for its
  // own output.
  EXPECT_EQ(d.Rebind(once), once);
}

TEST(SQLiteDialect, KeepsTheTextAndReadsTheLastInsertId) {
  sqlite::Dialect d;
  EXPECT_EQ(d.Name(), "sqlite");
  EXPECT_FALSE(d.ReturnsInsertID());
  std::string buf;
  // The question marks stay on SQLite, which reads them as placeholders itself.
  std::string_view sql = "SELECT ? -- ?";
  // The pointers are compared, not the text: with no clause to remove, the result is a view of the
  // caller's own SQL. Such a result is valid only while that SQL lives, even though a buffer was
  // passed.
  EXPECT_EQ(d.Rebind(sql, buf).data(), sql.data());  // no copy
  EXPECT_EQ(d.Rebind(sql), sql);
}

TEST(IsUniqueViolation, KnowsBothDatabasesTextsThroughWrappingAndNothingElse) {
  testing::TempDir dir;
  auto db = sqlite::Open(Ctx(), dir.file("u.db"));
  Ctx ctx;
  // The table has two kinds of constraint, so that a failure of the second kind can show that not
  // every constraint error counts as a duplicate.
  db->Exec(ctx, "CREATE TABLE t (code TEXT UNIQUE, n INTEGER CHECK (n > 0))");
  db->Exec(ctx, "INSERT INTO t (code, n) VALUES (?, ?)", "a", 1);
  try {
    // The code repeats the first row's while n = 2 satisfies the CHECK, so the UNIQUE constraint
    // is the only one that can fail.
    db->Exec(ctx, "INSERT INTO t (code, n) VALUES (?, ?)", "a", 2);
    // Reached only when the insert was accepted. ADD_FAILURE records the failure without throwing,
    // so the handler below is not entered by it.
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_TRUE(IsUniqueViolation(e)) << e.what();
    // Callers add context to errors on the way up, and the test must still recognise the cause
    // beneath the added words.
    EXPECT_TRUE(IsUniqueViolation(wrap(e, "adding a rate item")));
    // A raw database error is not yet a refusal, even when it is a unique violation.
    EXPECT_FALSE(isRefusal(e));
  }
  try {
    // The code "b" is new and n = 0 breaks n > 0, so here only the CHECK can fail.
    db->Exec(ctx, "INSERT INTO t (code, n) VALUES (?, ?)", "b", 0);
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_FALSE(IsUniqueViolation(e)) << e.what();
  }
  try {
    std::string s;
    // No row has this code. The missing row is reported by an exception, and s is never used.
    db->QueryRow(ctx, "SELECT code FROM t WHERE code = 'zzz'").scan(s);
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_TRUE(is(e, ErrNoRows));
    EXPECT_STREQ(e.what(), "sql: no rows in result set");
    EXPECT_FALSE(IsUniqueViolation(e));
  }
  // In PostgreSQL's error codes 23505 is a unique violation and 23502 a null in a NOT NULL column.
  // The two differ only in the last digits, so matching the class 23 alone would confuse them.
  EXPECT_TRUE(IsUniqueViolation(Error("ERROR: duplicate key value violates unique constraint \"x\" (SQLSTATE 23505)")));
  EXPECT_FALSE(IsUniqueViolation(Error("ERROR: null value in column (SQLSTATE 23502)")));
}

}  // namespace
}  // namespace sv::store
