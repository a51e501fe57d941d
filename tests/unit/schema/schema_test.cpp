// A freshly migrated database against the schema written down in final_schema.txt.
//
// Column types, defaults, primary keys, check constraints and indexes are compared in the form
// PostgreSQL itself prints them: each fixture table is created once more as a temporary table
// from the fixture's text, and its catalog entries are compared with those of the migrated table.
// Foreign keys cannot point from a temporary table to a real one, so they are compared by their
// parts (columns, referenced table and columns, actions).

#include "test_db.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kovra::test {
namespace {

// One row of a column table. The type and default_sql are SQL text that goes into CREATE TABLE
// unchanged; an empty default_sql means the column has no default.
struct FixtureColumn {
  std::string name;
  std::string type;
  bool not_null = false;
  std::string default_sql;
};

// The actions are kept as the one-letter codes of pg_constraint, not as words, so they can be
// compared with the catalog directly. Column order matters: columns[i] refers to ref_columns[i].
struct FixtureForeignKey {
  std::string name;
  std::vector<std::string> columns;
  std::string ref_table;
  std::vector<std::string> ref_columns;
  std::string on_delete;
  std::string on_update;
};

struct FixtureIndex {
  std::string name;
  bool unique = false;
  std::string definition;  // "(<key>)[ WHERE <predicate>]"
};

// Everything the fixture says about one table. An empty pkey_name means it has no primary key.
// Columns stay in file order, which is compared with the physical order in the database.
struct FixtureTable {
  std::string name;
  std::vector<FixtureColumn> columns;
  std::string pkey_name;
  std::vector<std::string> pkey_columns;
  std::vector<FixtureForeignKey> foreign_keys;
  std::vector<FixtureIndex> indexes;
  std::vector<std::pair<std::string, std::string>> checks;  // name, "CHECK (...)"
};

// Enumerations are pairs in a vector and not a map, and their labels stay in file order, because
// the order of labels is part of the type.
struct Fixture {
  std::vector<std::pair<std::string, std::vector<std::string>>> enums;
  std::vector<FixtureTable> tables;
};

std::string trim(std::string s) {
  // Takes an unsigned char because std::isspace is undefined for negative values, which a plain
  // char can hold for non-ASCII bytes.
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
  // base() of the reverse iterator points just past the last non-space character, so only the
  // trailing blanks are erased. A string of blanks is already empty by now.
  s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
  return s;
}

std::string strip_prefix(const std::string& line, const std::string& prefix) {
  // rfind with position 0 can match only at the very start, so this is a starts-with test that
  // does not search the line.
  if (line.rfind(prefix, 0) != 0) throw std::runtime_error("expected '" + prefix + "' in: " + line);
  return line.substr(prefix.size());
}

std::string strip_final_period(std::string s) {
  // Each constraint and index line ends in a period that is not part of the SQL. Insisting on it
  // also catches a line that was cut short.
  if (s.empty() || s.back() != '.') throw std::runtime_error("expected a final '.' in: " + s);
  s.pop_back();
  return s;
}

// Reads "\"name\"" at `pos` and moves `pos` past it.
std::string quoted_name(const std::string& text, std::size_t& pos) {
  if (pos >= text.size() || text[pos] != '"') throw std::runtime_error("expected a quoted name in: " + text);
  // Ends at the next double quote, so a name cannot itself contain one. For the text "id" followed
  // by a space, read from position 0, the result is id and pos becomes 4, just after the closing
  // quote.
  std::size_t end = text.find('"', pos + 1);
  if (end == std::string::npos) throw std::runtime_error("unterminated name in: " + text);
  std::string name = text.substr(pos + 1, end - pos - 1);
  pos = end + 1;
  return name;
}

// Reads "(\"a\", \"b\")" at `pos`.
std::vector<std::string> name_list(const std::string& text, std::size_t& pos) {
  // Reading text[pos] at the very end of a std::string gives a null character, so a list that
  // breaks off raises the errors here instead of reading out of bounds.
  if (text[pos] != '(') throw std::runtime_error("expected '(' in: " + text);
  ++pos;
  std::vector<std::string> names;
  while (true) {
    // A name is required before a separator or the closing parenthesis is looked at, so an empty
    // list is an error, and so is a comma with no name after it.
    names.push_back(quoted_name(text, pos));
    if (text.compare(pos, 2, ", ") == 0) {
      pos += 2;
    } else if (text[pos] == ')') {
      ++pos;
      return names;
    } else {
      throw std::runtime_error("bad name list in: " + text);
    }
  }
}

void expect_text(const std::string& text, std::size_t& pos, const std::string& word) {
  // compare clips at the end of the text, so a line that is too short counts as a mismatch and
  // throws.
  if (text.compare(pos, word.size(), word) != 0) throw std::runtime_error("expected '" + word + "' in: " + text);
  pos += word.size();
}

// Translates the words of the fixture into the letters PostgreSQL stores in confdeltype and
// confupdtype. An unknown word throws, since a silent default would compare the wrong action.
std::string action_code(const std::string& action) {
  static const std::map<std::string, std::string> codes = {
      {"CASCADE", "c"}, {"SET NULL", "n"}, {"RESTRICT", "r"}, {"NO ACTION", "a"}, {"SET DEFAULT", "d"}};
  auto it = codes.find(action);
  if (it == codes.end()) throw std::runtime_error("unknown referential action: " + action);
  return it->second;
}

// Reads the fixture line by line; the start of a line decides its kind. Constraint and index lines
// belong to the last table line before them. Whatever doesn't fit throws, so a typing error cannot
// quietly remove an expectation.
Fixture load_fixture() {
  std::ifstream in(KOVRA_SCHEMA_FIXTURE);
  if (!in) throw std::runtime_error("cannot read " KOVRA_SCHEMA_FIXTURE);
  Fixture fixture;
  // Points into fixture.tables, whose elements may move when the vector grows. It is therefore set
  // again after each push_back and never kept across one.
  FixtureTable* table = nullptr;
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    // Starts at 0 for each line. The constraint branches rely on that, because they parse a
    // shortened copy of the line from its own beginning.
    std::size_t pos = 0;
    if (line.rfind("enum ", 0) == 0) {
      pos = 5;
      std::string name = quoted_name(line, pos);
      expect_text(line, pos, ": ");
      std::vector<std::string> labels;
      std::stringstream list(line.substr(pos));
      std::string label;
      while (std::getline(list, label, ',')) {
        label = trim(label);
        // Cuts the quote at each end of the label. The list was split at commas first, so a label
        // cannot contain one.
        labels.push_back(label.substr(1, label.size() - 2));
      }
      fixture.enums.emplace_back(name, labels);
    } else if (line.rfind("table ", 0) == 0) {
      pos = 6;
      fixture.tables.push_back(FixtureTable{quoted_name(line, pos), {}, {}, {}, {}, {}, {}});
      table = &fixture.tables.back();
    } else if (!table) {
      // Enum lines are handled before this check, so they may stand anywhere; every other kind
      // needs a table line first.
      throw std::runtime_error("line outside a table: " + line);
    } else if (line[0] == '|') {
      std::vector<std::string> cells;
      // The leading bar is cut off, and std::getline yields no extra cell after the closing one.
      // So | "id" | text | yes | | gives four cells, the last one empty, meaning no default. A bar
      // inside a cell would add a cell and be rejected.
      std::stringstream row(line.substr(1));
      std::string cell;
      while (std::getline(row, cell, '|')) cells.push_back(trim(cell));
      if (cells.size() != 4) throw std::runtime_error("a column row has four cells: " + line);
      std::size_t at = 0;
      FixtureColumn column{quoted_name(cells[0], at), cells[1], cells[2] == "yes", cells[3]};
      if (cells[2] != "yes" && cells[2] != "no") throw std::runtime_error("not-null mark: " + line);
      table->columns.push_back(column);
    } else if (line.rfind("- Primary key ", 0) == 0) {
      std::string rest = strip_final_period(strip_prefix(line, "- Primary key "));
      table->pkey_name = quoted_name(rest, pos);
      expect_text(rest, pos, " ");
      table->pkey_columns = name_list(rest, pos);
    } else if (line.rfind("- Foreign key ", 0) == 0) {
      std::string rest = strip_final_period(strip_prefix(line, "- Foreign key "));
      FixtureForeignKey fk;
      fk.name = quoted_name(rest, pos);
      expect_text(rest, pos, ": ");
      fk.columns = name_list(rest, pos);
      expect_text(rest, pos, " references ");
      fk.ref_table = quoted_name(rest, pos);
      expect_text(rest, pos, " ");
      fk.ref_columns = name_list(rest, pos);
      expect_text(rest, pos, ", ON DELETE ");
      std::size_t comma = rest.find(", ON UPDATE ", pos);
      if (comma == std::string::npos) throw std::runtime_error("ON UPDATE missing: " + line);
      fk.on_delete = action_code(rest.substr(pos, comma - pos));
      // 12 is the length of ", ON UPDATE ". With "CASCADE, ON UPDATE SET NULL" at pos, on_delete
      // becomes c and on_update n.
      fk.on_update = action_code(rest.substr(comma + 12));
      table->foreign_keys.push_back(fk);
    } else if (line.rfind("- Unique index ", 0) == 0 || line.rfind("- Index ", 0) == 0) {
      // The kind has to be settled before the prefix is removed, as the two prefixes differ in
      // length.
      bool unique = line.rfind("- Unique index ", 0) == 0;
      std::string rest = strip_final_period(strip_prefix(line, unique ? "- Unique index " : "- Index "));
      FixtureIndex index;
      index.unique = unique;
      index.name = quoted_name(rest, pos);
      expect_text(rest, pos, " on ");
      index.definition = rest.substr(pos);
      table->indexes.push_back(index);
    } else if (line.rfind("- Check constraint ", 0) == 0) {
      std::string rest = strip_final_period(strip_prefix(line, "- Check constraint "));
      std::string name = quoted_name(rest, pos);
      expect_text(rest, pos, ": ");
      // Keeps the word CHECK with its parentheses, so the text can follow a CONSTRAINT name as it
      // is.
      table->checks.emplace_back(name, rest.substr(pos));
    } else {
      throw std::runtime_error("unknown fixture line: " + line);
    }
  }
  return fixture;
}

std::string q(const std::string& name) { return platform::pg::quote_ident(name); }

std::string join(const std::vector<std::string>& items, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + items[i];
  return out;
}

// Both sides of a comparison are sorted here and not in SQL, because the database's collation may
// order names differently from std::string.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Columns of a table in physical order: name, type, not null, default.
std::vector<std::string> columns_of(platform::pg::Session& db, const std::string& table) {
  std::vector<std::string> out;
  // attnum > 0 leaves out system columns. Dropped columns leave gaps in attnum, so only the order
  // is compared, not the numbers. The table argument is cast to regclass and must come already
  // quoted and schema-qualified.
  for (const auto& row : db.fetch_all(R"(
      SELECT a.attname, format_type(a.atttypid, a.atttypmod), a.attnotnull,
             coalesce(pg_get_expr(d.adbin, d.adrelid), '')
      FROM pg_attribute a
      LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum
      WHERE a.attrelid = $1::regclass AND a.attnum > 0 AND NOT a.attisdropped
      ORDER BY a.attnum)",
                                      {table})) {
    out.push_back(row.str(0) + " | " + row.str(1) + " | " + (row.boolean(2) ? "not null" : "null") + " | " +
                  row.str(3));
  }
  return out;
}

// Constraints of a table: primary keys and foreign keys by their parts, checks as printed.
std::vector<std::string> constraints_of(platform::pg::Session& db, const std::string& table) {
  // WITH ORDINALITY keeps key columns in key order, where a plain join would lose it. A foreign
  // key becomes, for example, "x_fkey f aId -> A(id) delete c update c", the form the test builds
  // from the fixture. Kinds other than primary and foreign keys are printed by PostgreSQL.
  return rows(db, R"(
      WITH k AS (
          SELECT c.*,
                 (SELECT string_agg(a.attname, ',' ORDER BY u.ord)
                  FROM unnest(c.conkey) WITH ORDINALITY u(attnum, ord)
                  JOIN pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = u.attnum) AS cols,
                 (SELECT string_agg(a.attname, ',' ORDER BY u.ord)
                  FROM unnest(c.confkey) WITH ORDINALITY u(attnum, ord)
                  JOIN pg_attribute a ON a.attrelid = c.confrelid AND a.attnum = u.attnum) AS refcols,
                 (SELECT relname FROM pg_class WHERE oid = c.confrelid) AS reftable
          FROM pg_constraint c
          WHERE c.conrelid = $1::regclass
      )
      SELECT k.conname || ' ' || k.contype::text || ' ' ||
             CASE k.contype
               WHEN 'p' THEN k.cols
               WHEN 'f' THEN k.cols || ' -> ' || k.reftable || '(' || k.refcols || ') delete ' ||
                             k.confdeltype::text || ' update ' || k.confupdtype::text
               ELSE pg_get_constraintdef(k.oid)
             END
      FROM k ORDER BY 1)",
              {table});
}

// Indexes of a table: name, unique, method and key with any predicate, as printed.
std::vector<std::string> indexes_of(platform::pg::Session& db, const std::string& table) {
  std::vector<std::string> out;
  // Only the part after ' USING ' is kept, since the part before it names the table and schema,
  // which differ between the temporary copy and the real table. "CREATE INDEX i ON public.t USING
  // btree (a)" leaves "btree (a)". Primary key indexes are included.
  for (const auto& row : db.fetch_all(R"(
      SELECT i.relname, ix.indisunique, split_part(pg_get_indexdef(ix.indexrelid), ' USING ', 2)
      FROM pg_index ix
      JOIN pg_class i ON i.oid = ix.indexrelid
      WHERE ix.indrelid = $1::regclass
      ORDER BY i.relname)",
                                      {table})) {
    out.push_back(row.str(0) + (row.boolean(1) ? " unique " : " ") + row.str(2));
  }
  return out;
}

// Migrates one database for the whole suite, as that is the slow part. The tests share it, so they
// may only read from it or clean up what they create.
class FinalSchema : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixture_ = new Fixture(load_fixture());
    // Held by a unique_ptr until the migrations have succeeded. If they throw, the database is
    // released and database_ stays null, which SetUp reports for each test.
    auto database = std::make_unique<TestDatabase>();
    ops::run_migrations(database->db());
    database_ = database.release();
  }
  static void TearDownTestSuite() {
    delete database_;
    delete fixture_;
    database_ = nullptr;
    fixture_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure here skips the test body, which would otherwise dereference a null pointer.
    if (!database_) FAIL() << "the migrated database could not be set up";
  }

  static Fixture* fixture_;
  static TestDatabase* database_;
};

Fixture* FinalSchema::fixture_ = nullptr;
TestDatabase* FinalSchema::database_ = nullptr;

TEST_F(FinalSchema, HasExactlyTheFixtureTablesAndNothingElse) {
  // The runner's own bookkeeping table is not in the fixture, so it is added by hand; the r is the
  // catalog's letter for an ordinary table.
  std::vector<std::string> expected = {"_kovra_migrations r"};
  for (const auto& table : fixture_->tables) expected.push_back(table.name + " r");
  // Only indexes are left out, so a stray view or sequence in the public schema also shows up as a
  // difference.
  auto actual = rows(database_->db(), R"(
      SELECT relname || ' ' || relkind::text FROM pg_class
      WHERE relnamespace = 'public'::regnamespace AND relkind NOT IN ('i', 'I')
      ORDER BY 1)");
  EXPECT_EQ(sorted(expected), sorted(actual));
}

TEST_F(FinalSchema, EnumTypesHaveTheirLabelsInOrder) {
  std::vector<std::string> expected;
  // Only the list of types is sorted afterwards; the labels within each line keep their order, so
  // a label in the wrong place fails the test.
  for (const auto& [name, labels] : fixture_->enums) expected.push_back(name + ": " + join(labels, ", "));
  auto actual = rows(database_->db(), R"(
      SELECT t.typname || ': ' || string_agg(e.enumlabel, ', ' ORDER BY e.enumsortorder)
      FROM pg_type t JOIN pg_enum e ON e.enumtypid = t.oid
      WHERE t.typnamespace = 'public'::regnamespace
      GROUP BY t.typname)");
  EXPECT_EQ(sorted(expected), sorted(actual));
}

TEST_F(FinalSchema, EveryTableMatchesTheFixture) {
  auto& db = database_->db();
  for (const FixtureTable& table : fixture_->tables) {
    SCOPED_TRACE("table " + table.name);
    const std::string real = "public." + q(table.name);
    // The same name serves for every table in turn, so each round has to drop it before the next
    // begins.
    const std::string scratch = "pg_temp.\"fixture\"";

    // The fixture table rebuilt as a temporary table: columns, primary key, checks, indexes.
    std::vector<std::string> parts;
    for (const auto& c : table.columns) {
      std::string def = q(c.name) + " " + c.type;
      if (c.not_null) def += " NOT NULL";
      if (!c.default_sql.empty()) def += " DEFAULT " + c.default_sql;
      parts.push_back(def);
    }
    if (!table.pkey_name.empty()) {
      std::vector<std::string> cols;
      for (const auto& c : table.pkey_columns) cols.push_back(q(c));
      parts.push_back("CONSTRAINT " + q(table.pkey_name) + " PRIMARY KEY (" + join(cols, ", ") + ")");
    }
    // Check constraints are declared again under their real names, because the comparison includes
    // the name.
    for (const auto& [name, check] : table.checks) parts.push_back("CONSTRAINT " + q(name) + " " + check);
    db.exec_script("CREATE TEMP TABLE \"fixture\" (" + join(parts, ", ") + ")");
    // An index is created in the schema of its table, here the temporary one, so it can carry the
    // real index's name without a clash.
    for (const auto& index : table.indexes) {
      db.exec_script(std::string(index.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") + q(index.name) + " ON " +
                     scratch + " " + index.definition);
    }

    // Both sides have gone through the same PostgreSQL printing, so differences in spelling
    // between the fixture and the migrations, such as a type alias, do not matter.
    EXPECT_EQ(columns_of(db, scratch), columns_of(db, real));
    EXPECT_EQ(indexes_of(db, scratch), indexes_of(db, real));

    // The temporary table supplies the primary key and the checks; the foreign keys are added
    // below in the format of constraints_of, which has to change together with this one.
    std::vector<std::string> expected_constraints = constraints_of(db, scratch);
    for (const auto& fk : table.foreign_keys) {
      expected_constraints.push_back(fk.name + " f " + join(fk.columns, ",") + " -> " + fk.ref_table + "(" +
                                     join(fk.ref_columns, ",") + ") delete " + fk.on_delete + " update " +
                                     fk.on_update);
    }
    EXPECT_EQ(sorted(expected_constraints), sorted(constraints_of(db, real)));

    // Reached even when the comparisons above fail, because EXPECT does not leave the function;
    // one wrong table therefore does not hide the results of the others.
    db.exec_script("DROP TABLE " + scratch);
  }
}

}  // namespace
}  // namespace kovra::test
