// Parameters, rows and results: text values with NULLs, kept alive by shared ownership of the
// libpq result so a row outlives the connection it came from.
#include "pg/conn.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace platform::pg {

// Turns doubles into parameter text and a PGresult into typed values. wrap() takes over the raw
// result, Result checks row numbers and hands out Rows sharing its payload, and the Row getters
// read through field_text(), which checks the column. Getters that take a name first resolve it
// with index_of(). The number and boolean getters throw Error on NULL or on text that does not
// parse, while text() and opt() let NULL through. The last owner of the payload clears the
// PGresult, so a view from text() is valid only while some Row or Result still shares it.
struct Row::Data {
  explicit Data(PGresult* r) : result(r) {}
  ~Data() { PQclear(result); }
  Data(const Data&) = delete;
  Data& operator=(const Data&) = delete;

  PGresult* const result;
};

Result Result::Data::wrap(PGresult* result) {
  try {
    return Result(std::make_shared<const Row::Data>(result));
  } catch (...) {
    // make_shared can fail before a Data owns the result, which would then leak. Once a Data
    // exists nothing here throws, so the result is not cleared twice.
    PQclear(result);
    throw;
  }
}

Param::Param(double v) {
  // to_chars would write "nan" and "inf"; these are the spellings PostgreSQL itself prints.
  if (std::isnan(v)) {
    value_ = "NaN";
  } else if (std::isinf(v)) {
    value_ = v > 0 ? "Infinity" : "-Infinity";
  } else {
    // Without a precision to_chars gives the shortest text that reads back as the same double, so
    // 0.1 becomes "0.1". That always fits in 64 characters, so the error code is not looked at.
    char buffer[64];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, v).ptr;
    value_ = std::string(buffer, end);
  }
}

// ---------------------------------------------------------------------------------------------
// Row

namespace {

// Deduced, so that the private payload type is never named outside Row.
template <class Payload>
const Payload& need(const std::shared_ptr<const Payload>& data) {
  if (!data) throw Error("empty row");
  return *data;
}

std::size_t column_count(const PGresult* r) { return static_cast<std::size_t>(PQnfields(r)); }

std::string quoted_name(const PGresult* r, std::size_t column) {
  return "column \"" + std::string(PQfname(r, static_cast<int>(column))) + "\"";
}

// The text of one field; none for NULL. Throws Error for a column out of range.
std::optional<std::string_view> field_text(const PGresult* r, std::size_t row, std::size_t column) {
  // This comes before the casts to int: a negative index passed as size_t turns into a huge number
  // and is refused here. The row is not checked, as Result::operator[] has done that.
  if (column >= column_count(r)) throw Error("column index " + std::to_string(column) + " out of range");
  const int i = static_cast<int>(row), j = static_cast<int>(column);
  // libpq reports length 0 for a NULL as well as for an empty text, so only this test tells them
  // apart.
  if (PQgetisnull(r, i, j)) return std::nullopt;
  return std::string_view(PQgetvalue(r, i, j), static_cast<std::size_t>(PQgetlength(r, i, j)));
}

// The text of a field that must not be NULL.
std::string_view required_text(const PGresult* r, std::size_t row, std::size_t column) {
  auto text = field_text(r, row, column);
  if (!text) throw Error(quoted_name(r, column) + " is NULL");
  return *text;
}

}  // namespace

std::size_t Row::size() const { return data_ ? column_count(data_->result) : 0; }

// Compares names exactly, including case, and the first of several equal names wins. PostgreSQL
// folds unquoted names to lower case, so a column selected AS Total is found as "total".
std::size_t Row::index_of(std::string_view column) const {
  const PGresult* r = need(data_).result;
  const auto n = column_count(r);
  for (std::size_t i = 0; i < n; ++i) {
    if (column == PQfname(r, static_cast<int>(i))) return i;
  }
  throw Error("no column named \"" + std::string(column) + "\" in the result");
}

bool Row::is_null(std::size_t column) const { return !field_text(need(data_).result, row_, column); }

bool Row::is_null(std::string_view column) const { return is_null(index_of(column)); }

// NULL reads as an empty view here; is_null() or opt() tells it from an empty text.
std::string_view Row::text(std::size_t column) const {
  return field_text(need(data_).result, row_, column).value_or(std::string_view());
}

std::string_view Row::text(std::string_view column) const { return text(index_of(column)); }

// Copies the text, so unlike the view from text() the value does not depend on the row.
std::optional<std::string> Row::opt(std::size_t column) const {
  auto text = field_text(need(data_).result, row_, column);
  if (!text) return std::nullopt;
  return std::string(*text);
}

std::optional<std::string> Row::opt(std::string_view column) const { return opt(index_of(column)); }

namespace {

template <class T>
T parse_number(const PGresult* r, std::size_t row, std::size_t column, const char* what) {
  const std::string_view s = required_text(r, row, column);
  T value{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The whole field must be consumed: "42" gives 42, but as an integer "1.5" stops at the point
  // and throws. A number too large for the type sets ec and throws too.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) {
    throw Error(quoted_name(r, column) + " does not hold " + what);
  }
  return value;
}

}  // namespace

std::int64_t Row::i64(std::size_t column) const {
  return parse_number<std::int64_t>(need(data_).result, row_, column, "a 64-bit integer");
}

std::int64_t Row::i64(std::string_view column) const { return i64(index_of(column)); }

double Row::f64(std::size_t column) const { return parse_number<double>(need(data_).result, row_, column, "a number"); }

double Row::f64(std::string_view column) const { return f64(index_of(column)); }

bool Row::boolean(std::size_t column) const {
  const PGresult* r = need(data_).result;
  const std::string_view s = required_text(r, row_, column);
  if (s == "t" || s == "true") return true;
  if (s == "f" || s == "false") return false;
  throw Error(quoted_name(r, column) + " does not hold a boolean");
}

bool Row::boolean(std::string_view column) const { return boolean(index_of(column)); }

// ---------------------------------------------------------------------------------------------
// Result

Result::Result(std::shared_ptr<const Row::Data> data) : data_(std::move(data)) {}

std::size_t Result::size() const { return data_ ? static_cast<std::size_t>(PQntuples(data_->result)) : 0; }

std::size_t Result::columns() const { return data_ ? column_count(data_->result) : 0; }

std::string_view Result::column_name(std::size_t column) const {
  // columns() is 0 for a Result without a payload, so this check also guards the dereference of
  // data_ below.
  if (column >= columns()) throw Error("column index " + std::to_string(column) + " out of range");
  return PQfname(data_->result, static_cast<int>(column));
}

// The only place where a row number is checked; the field readers rely on it.
Row Result::operator[](std::size_t row) const {
  if (row >= size()) throw Error("row index " + std::to_string(row) + " out of range");
  Row out;
  out.data_ = data_;
  out.row_ = row;
  return out;
}

std::optional<Row> Result::first() const {
  if (empty()) return std::nullopt;
  return (*this)[0];
}

std::uint64_t Result::affected() const {
  if (!data_) return 0;
  // The count of the command tag ("UPDATE 3"); empty for commands that have none.
  const char* count = PQcmdTuples(data_->result);
  return *count ? std::strtoull(count, nullptr, 10) : 0;
}

}  // namespace platform::pg
