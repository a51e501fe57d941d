// The console's forms: the inputs by field, the check of the PostgreSQL form, the reading of its
// ports, and the submission that configures the server.
#include "console.h"
#include "ops/text.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <system_error>

namespace kovra::console {

// Gives access to the console's text inputs by field, checks the PostgreSQL form and submits it.
// Submitting validates first: a refusal focuses the field, sets the balloon the page draws and
// ends there, while a pass packs the raw texts into a request for ops::configure_server. Ports go
// through a lenient number reader that yields NaN for malformed text, so validation here covers
// only empty fields and the database name.
std::string_view form_field_log_name(FormField field) {
  // Indexed by the field's numeric value, so the names must stay in the order of FormField.
  static constexpr std::string_view names[FORM_FIELD_COUNT] = {"Host",      "DbPort",  "Username", "Database",
                                                               "Password",  "ApiPort", "SrvName",  "SrvDescription",
                                                               "SrvIcon",   "SrvUrl",  "SrvCode",  "TurnUrls",
                                                               "TurnSecret"};
  return names[static_cast<std::size_t>(field)];
}

namespace {

gui::TextInput& input_of(const InputList& inputs, FormField field) {
  for (const auto& [f, input] : inputs) {
    if (f == field) return *input;
  }
  std::fprintf(stderr, "konsol: %s girdisi yok\n", std::string(form_field_log_name(field)).c_str());
  std::abort();  // all thirteen inputs always exist
}

}  // namespace

std::string get_input_value(const InputList& inputs, FormField field) { return input_of(inputs, field).text(); }

void set_input_value(const InputList& inputs, FormField field, std::string text) {
  input_of(inputs, field).set_text(std::move(text));
}

std::string input_text(const InputList& inputs, FormField field) {
  // Trimmed reading for the server browser settings; the PostgreSQL form uses get_input_value, so
  // spaces in a password survive.
  return std::string(platform::text::trim_unicode_ws(get_input_value(inputs, field)));
}

std::optional<std::pair<FormField, std::string>> validate_postgres_form(const InputList& inputs,
                                                                        bool password_optional) {
  static constexpr FormField order[] = {FormField::Host,     FormField::Port,     FormField::User,
                                        FormField::Database, FormField::Password, FormField::ApiPort};
  // Stops at the first failing field in this order, so one balloon shows at a time.
  for (FormField f : order) {
    const std::string text = get_input_value(inputs, f);
    // With a saved connection, an empty password means that the stored one is kept.
    if (text.empty() && f == FormField::Password && password_optional) continue;
    if (text.empty()) return std::make_pair(f, std::string("Lütfen bu alanı doldurun."));
    if (f == FormField::Database) {
      // ^(?:[a-z][a-z0-9_]*)$ over the untrimmed text
      bool ok = text[0] >= 'a' && text[0] <= 'z';
      for (char ch : text) {
        // Upper case, spaces and other signs fail: "kovra_1" passes, but "Kovra" and "1kovra" do
        // not.
        if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_')) ok = false;
      }
      if (!ok) return std::make_pair(f, std::string("Lütfen istenen biçimle eşleştirin."));
    }
  }
  return std::nullopt;
}

// Reads a port as a double without checking its range. Blank text gives 0, "1e3" gives 1000 and
// malformed text gives NaN, so callers must expect zero, fractions, infinities and NaN.
double parse_form_port(std::string_view raw) {
  const std::string text = std::string(platform::text::trim_unicode_ws(raw));
  if (text.empty()) return 0;
  std::string_view s = text;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  bool negative = false;
  // The sign is taken off here because std::from_chars accepts no leading plus; it is applied
  // again at the end.
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  const std::string lower = ops::ascii_lower(s);
  if (lower == "inf" || lower == "infinity") return negative ? -HUGE_VAL : HUGE_VAL;
  if (lower == "nan") return nan;
  // digits [. digits] | . digits, then an optional exponent
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return nan;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp_digits;
    // An exponent mark needs digits, so "5e" is malformed. std::from_chars alone would read the 5
    // and stop.
    if (exp_digits == 0) return nan;
  }
  // Leftover characters refuse the whole text, as in "5432x".
  if (i != s.size()) return nan;
  double value = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Too large gives infinity, too small zero.
    const std::size_t e = s.find_first_of("eE");
    // On a range error std::from_chars leaves value unchanged, so the exponent's sign decides:
    // "1e999" becomes infinity and "1e-999" becomes 0.
    const bool tiny = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
    value = tiny ? 0.0 : HUGE_VAL;
  } else if (r.ec != std::errc()) {
    return nan;
  }
  return negative ? -value : value;
}

void Console::submit_configure_form(gui::Window& window) {
  // Drops the balloon of an earlier attempt, so a corrected form does not keep showing it.
  validation.reset();
  const bool password_optional = ops::saved_connection(*ops).has_value();
  if (auto failure = validate_postgres_form(inputs, password_optional)) {
    const auto& [field, message] = *failure;
    input_of(inputs, field).request_focus();
    validation = ValidationBalloon{message, field, std::chrono::steady_clock::now()};
    console_log_line(validation_log_line(field, message));
    window.notify();
    return;
  }
  ops::ConfigureRequest request;
  // Set only when a saved connection exists and the field is empty; typed text replaces the stored
  // password.
  request.keep_saved_password = password_optional && get_input_value(inputs, FormField::Password).empty();
  request.host = get_input_value(inputs, FormField::Host);
  request.port = parse_form_port(get_input_value(inputs, FormField::Port));
  request.user = get_input_value(inputs, FormField::User);
  request.database = get_input_value(inputs, FormField::Database);
  request.password = get_input_value(inputs, FormField::Password);
  request.api_port = parse_form_port(get_input_value(inputs, FormField::ApiPort));
  request.ssl = use_ssl;
  error_text = "Yapılandırılıyor…";
  window.notify();
  // The request is captured by value, so edits made in the form while the work runs do not reach
  // it.
  spawn_ops_action<ActionResult>(
      *this, window, [request](ServerOps& o) { return ops::configure_server(o, request); },
      finisher("Sunucu hazır.", "Yapılandırma başarısız."));
}

}  // namespace kovra::console
