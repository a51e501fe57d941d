// Parameters, rows and results: text values with NULLs, kept alive by shared ownership of the
// libpq result so a row outlives the connection it came from.
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>
#include <vector>

#include <pqxx/result>

#include "pg/conn.h"

namespace platform::pg {

// The result and, read once when it arrives, where each field's text lies in it: every later
// access is an index into `fields` (row by row), not a walk through the client library's row and
// field objects.
struct Row::Data {
  struct Field {
    const char* text = nullptr;  // null for SQL NULL
    std::size_t size = 0;
  };
  pqxx::result result;
  std::size_t columns = 0;
  std::vector<Field> fields;
};

Result Result::Data::wrap(pqxx::result result) {
  Row::Data data;
  data.columns = static_cast<std::size_t>(result.columns());
  data.fields.reserve(result.size() * data.columns);
  for (const auto& row : result) {
    for (const auto& field : row) {
      if (field.is_null())
        data.fields.emplace_back();
      else
        data.fields.push_back({field.c_str(), field.size()});
    }
  }
  data.result = std::move(result);
  return Result(std::make_shared<const Row::Data>(std::move(data)));
}

Param::Param(double v) {
  if (std::isnan(v)) {
    value_ = "NaN";
  } else if (std::isinf(v)) {
    value_ = v > 0 ? "Infinity" : "-Infinity";
  } else {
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

std::string quoted_name(const pqxx::result& r, std::size_t column) {
  return "column \"" + std::string(r.column_name(static_cast<pqxx::row::size_type>(column))) + "\"";
}

// The text of one field; none for NULL. Throws Error for a column out of range.
template <class Data>
std::optional<std::string_view> field_text(const Data& d, std::size_t row, std::size_t column) {
  if (column >= d.columns) throw Error("column index " + std::to_string(column) + " out of range");
  const auto& f = d.fields[row * d.columns + column];
  if (!f.text) return std::nullopt;
  return std::string_view(f.text, f.size);
}

// The text of a field that must not be NULL.
template <class Data>
std::string_view required_text(const Data& d, std::size_t row, std::size_t column) {
  auto text = field_text(d, row, column);
  if (!text) throw Error(quoted_name(d.result, column) + " is NULL");
  return *text;
}

}  // namespace

std::size_t Row::size() const { return data_ ? data_->result.columns() : 0; }

std::size_t Row::index_of(std::string_view column) const {
  const auto& r = need(data_).result;
  const auto n = r.columns();
  for (pqxx::row::size_type i = 0; i < n; ++i) {
    if (column == r.column_name(i)) return i;
  }
  throw Error("no column named \"" + std::string(column) + "\" in the result");
}

bool Row::is_null(std::size_t column) const { return !field_text(need(data_), row_, column); }

bool Row::is_null(std::string_view column) const { return is_null(index_of(column)); }

std::string_view Row::text(std::size_t column) const {
  return field_text(need(data_), row_, column).value_or(std::string_view());
}

std::string_view Row::text(std::string_view column) const { return text(index_of(column)); }

std::optional<std::string> Row::opt(std::size_t column) const {
  auto text = field_text(need(data_), row_, column);
  if (!text) return std::nullopt;
  return std::string(*text);
}

std::optional<std::string> Row::opt(std::string_view column) const { return opt(index_of(column)); }

namespace {

template <class T, class Data>
T parse_number(const Data& d, std::size_t row, std::size_t column, const char* what) {
  const std::string_view s = required_text(d, row, column);
  T value{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) {
    throw Error(quoted_name(d.result, column) + " does not hold " + what);
  }
  return value;
}

}  // namespace

std::int64_t Row::i64(std::size_t column) const {
  return parse_number<std::int64_t>(need(data_), row_, column, "a 64-bit integer");
}

std::int64_t Row::i64(std::string_view column) const { return i64(index_of(column)); }

double Row::f64(std::size_t column) const {
  return parse_number<double>(need(data_), row_, column, "a number");
}

double Row::f64(std::string_view column) const { return f64(index_of(column)); }

bool Row::boolean(std::size_t column) const {
  const auto& d = need(data_);
  const std::string_view s = required_text(d, row_, column);
  if (s == "t" || s == "true") return true;
  if (s == "f" || s == "false") return false;
  throw Error(quoted_name(d.result, column) + " does not hold a boolean");
}

bool Row::boolean(std::string_view column) const { return boolean(index_of(column)); }

// ---------------------------------------------------------------------------------------------
// Result

Result::Result(std::shared_ptr<const Row::Data> data) : data_(std::move(data)) {}

std::size_t Result::size() const { return data_ ? data_->result.size() : 0; }

std::size_t Result::columns() const { return data_ ? data_->result.columns() : 0; }

std::string_view Result::column_name(std::size_t column) const {
  if (column >= columns()) throw Error("column index " + std::to_string(column) + " out of range");
  return data_->result.column_name(static_cast<pqxx::row::size_type>(column));
}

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

std::uint64_t Result::affected() const { return data_ ? data_->result.affected_rows() : 0; }

}  // namespace platform::pg
