// The direct routes of sign-in: health, first-run setup, registration, login, refresh, logout,
// two-factor setup and the profile under /auth.
#include "access/route_table.h"
#include "accounts/account_form.h"
#include "accounts/bearer.h"
#include "accounts/client_version.h"
#include "accounts/code_body.h"
#include "accounts/codec.h"
#include "accounts/passwords.h"
#include "accounts/tokens.h"
#include "accounts/totp.h"
#include "community/organizations.h"
#include "core/body.h"
#include "core/clock.h"
#include "core/response.h"
#include "core/trim.h"
#include "instance/instance.h"
#include "instance/instance_store.h"
#include "instance/server_permissions.h"
#include "log/log.h"
#include "ops/settings.h"
#include "os/system.h"
#include "signin/session_store.h"
#include "signin/signin.h"
#include "signin/signin_rules.h"
#include "signin/user_store.h"
#include "text/strings.h"
#include "uploads/uploads.h"

namespace kovra {

using namespace account_codec;

namespace {

// ---------------------------------------------------------------------------------------------
// Requests

// The body object of a route that takes its body's bytes; the bytes are released once parsed, so
// that a large body is not held twice while the handler works.
json::Value parse_request_body(Frame& f) {
  json::Value body = parse_json_body(f.bytes);
  std::string().swap(f.bytes);
  return body;
}

http::Response created(const json::Value& body) { return json_response(201, body); }

ApiError invalid_credentials() {
  return api_error(401, "INVALID_CREDENTIALS", "E-posta/kullanıcı adı veya parola hatalı.");
}

ApiError two_factor_invalid(unsigned status) {
  return mark_safe(with_field(api_error(status, "TWO_FACTOR_INVALID", "Doğrulama kodu geçersiz."), "code"));
}

// The first wait after a streak of wrong two-factor codes; KOVRA_TEST_TWO_FACTOR_WAIT_MS (whole
// milliseconds), read only when a test sets it, shortens it.
std::int64_t first_two_factor_wait_ms() {
  static const std::int64_t wait = [] {
    if (const auto text = platform::os::env("KOVRA_TEST_TWO_FACTOR_WAIT_MS")) {
      if (const auto ms = platform::text::parse_decimal(*text, 86400000)) return static_cast<std::int64_t>(*ms);
    }
    return TWO_FACTOR_FIRST_WAIT_MS;
  }();
  return wait;
}

// The check of a typed two-factor code, with a count of wrong codes per account: one for the login
// and switching codes on, one of its own for switching them off. After a streak of wrong codes the
// account's check of that count waits a while: meanwhile each of its routes answers 429 without
// looking at the code. A wrong code answers TWO_FACTOR_INVALID with `invalid_status`.
void check_two_factor_code(TwoFactorCount count, const std::string& user_id, const std::string& secret,
                           const std::string& code, unsigned invalid_status) {
  const std::int64_t now = now_millis();
  if (const std::int64_t wait = two_factor_wait_at(count, user_id, now); wait > 0) {
    const std::int64_t seconds = (wait + 999) / 1000;
    ApiError error = mark_safe(with_field(api_error(429, "TOO_MANY_REQUESTS",
                                                    "Çok fazla hatalı doğrulama kodu girildi; " +
                                                        std::to_string(seconds) + " saniye sonra yeniden dene."),
                                          "code"));
    error.retry_after = static_cast<unsigned>(seconds);
    throw error;
  }
  if (accept_totp_code(user_id, secret, code)) {
    note_two_factor_success(count, user_id);
    return;
  }
  if (const std::int64_t wait = note_two_factor_failure_at(count, user_id, now, first_two_factor_wait_ms()); wait > 0) {
    platform::log::warn("kovra_server::signin", "kullanıcı " + user_id +
                                                    ": art arda hatalı doğrulama kodları; kod denetimi " +
                                                    std::to_string((wait + 999) / 1000) + " saniye bekletiliyor");
  }
  throw two_factor_invalid(invalid_status);
}

// ---------------------------------------------------------------------------------------------
// Handlers

http::Response health(Frame&, AppState& state) {
  json::Value body = json::Value::object();
  json::append_member(body, "status", "ok");
  json::append_member(body, "version", state.config->version);
  return json_ok(body);
}

http::Response setup_status(Frame&, AppState& state) {
  json::Value body = json::Value::object();
  json::append_member(body, "installed", count_admins(state) > 0);
  return json_ok(body);
}

http::Response setup_admin(Frame& f, const AppState& state) {
  const std::int64_t admins = count_admins(state);
  const RegistrationForm in = RegistrationForm::read(parse_request_body(f));
  const ApiError installed = api_error(409, "ALREADY_INSTALLED", "Kovra kurulumu zaten tamamlanmış.");
  if (admins > 0) throw installed;
  // Two setups at once both pass the count above: the later one finds the first administrator
  // inside its own transaction and answers as it would a moment later, leaving no account.
  return register_user(
      state, f.request(), in, "ADMIN",
      [installed](pg::Session& tx, const std::string& user_id) {
        if (other_admin_exists(tx, user_id)) throw installed;
      },
      created);
}

http::Response get_me(Frame& f, const AppState& state) {
  const UserRow user = load_user(state.db, f.caller.sub);
  return json_ok(attach_server_permissions(user_json(user), state.db));
}

http::Response register_handler(Frame& f, const AppState& state) {
  const RegistrationForm in = RegistrationForm::read(parse_request_body(f));

  const ops::IniSettings settings = settings_snapshot(state);
  const std::string server_code(trim_unicode_ws(settings.access_code));
  const bool private_with_code = settings.access == ops::ServerAccess::private_access && !server_code.empty();

  const std::string& typed_invite = in.invite_code;
  if (private_with_code && typed_invite.empty()) {
    if (!access_code_matches(settings, in.access_code)) {
      throw mark_safe(
          with_field(api_error(403, "ACCESS_CODE_REQUIRED", "Bu sunucu özel: kayıt olmak için katılım kodunu gir."),
                     "accessCode"));
    }
  }

  std::optional<std::string> invite_code;
  if (!typed_invite.empty() && !(private_with_code && typed_invite == server_code)) invite_code = typed_invite;

  // A refusal of the invite names its field, whichever check finds it.
  const auto invite_step = [](const auto& step) {
    try {
      step();
    } catch (ApiError& e) {
      // The fixed internal-error body stays as it is.
      if (e.status == 500) throw;
      throw with_field(std::move(e), "inviteCode");
    }
  };
  std::optional<ResolvedInvite> invite;
  if (!invite_code) {
    if (get_instance_setting(state, "registrationPolicy", "open") == "invite") {
      throw mark_safe(with_field(api_error(403, "REGISTRATION_INVITE_ONLY",
                                           "Bu sunucuda kayıt yalnız davetle açık; bir projenin davet kodunu gir."),
                                 "inviteCode"));
    }
  } else {
    invite_step([&] { invite = resolve_invite_code(state, *invite_code); });
  }

  // The invite is locked, checked again and counted in the account's own transaction: a join it
  // refuses leaves no account behind.
  AccountWrites join;
  if (invite) {
    join = [invite = *invite, invite_step](pg::Session& tx, const std::string& id) {
      invite_step([&] { join_invite_in(tx, invite, id); });
    };
  }
  return register_user(state, f.request(), in, "USER", std::move(join), [state, invite](json::Value answer) {
    if (invite) {
      const json::Value& user = answer["user"];
      const auto id = user.find("id");
      announce_invite_join(state, *invite,
                           id != user.end() && id->is_string() ? id->get<std::string>() : std::string());
      json::Value joined = json::Value::object();
      json::append_member(joined, "projectId", invite->project_id);
      json::append_member(joined, "organizationId", invite->organization_id);
      json::append_member(answer, "joined", std::move(joined));
    }
    return created(answer);
  });
}

http::Response login(Frame& f, const AppState& state) {
  LoginForm in = LoginForm::read(parse_request_body(f));
  auto found = find_login_user(state.db, std::move(in.identifier));
  if (!found) {
    return verify_nobody_password_then(f.request().remote_ip, std::move(in.password),
                                       []() -> http::Response { throw invalid_credentials(); });
  }
  const UserRow& user = *found;

  // The check runs on the blocking pool; the rest of the login on a worker once it is done.
  return verify_password_then(
      f.request().remote_ip, user.password_hash, std::move(in.password),
      [state, user, typed_code = std::move(in.code), remember_me = in.remember_me,
       client_version = read_client_version(f.request().headers)](PasswordCheck check) {
        if (check != PasswordCheck::match) throw invalid_credentials();
        if (user.two_factor_secret && user.two_factor_enabled) {
          if (!typed_code || typed_code->empty()) {
            throw mark_safe(with_field(api_error(401, "TWO_FACTOR_REQUIRED", "Doğrulama kodunu gir."), "code"));
          }
          check_two_factor_code(TwoFactorCount::sign_in, user.id, *user.two_factor_secret, *typed_code, 401);
        }
        if (auto ban = find_server_ban(state, user.id)) {
          throw server_banned_error(ban->reason);
        }
        join_default_organization(state.db, user.id);
        return created(issue_tokens(state, user, client_version, remember_me));
      });
}

http::Response refresh(Frame& f, const AppState& state) { return refresh_session(state, f.request().headers, f.bytes); }

http::Response logout(Frame& f, const AppState& state) {
  const LogoutForm in = LogoutForm::read(parse_request_body(f));
  if (!in.refresh_token.empty()) {
    delete_session(state, refresh_token_hash(in.refresh_token));
  }
  json::Value answer = json::Value::object();
  json::append_member(answer, "success", true);
  return created(answer);
}

http::Response setup_two_factor(Frame& f, const AppState& state) {
  const UserRow user = load_user(state.db, f.caller.sub);
  if (user.two_factor_enabled) throw api_error(409, "TWO_FACTOR_ALREADY_ON", "İki adımlı doğrulama zaten açık.");
  const std::string secret = new_totp_secret();
  store_two_factor_secret(state, user.id, secret);
  json::Value answer = json::Value::object();
  json::append_member(answer, "secret", secret);
  json::append_member(answer, "otpauth", otpauth_link(user.email, secret));
  return created(answer);
}

http::Response enable_two_factor(Frame& f, const AppState& state) {
  const std::string code = read_code_body(f.bytes);
  const UserRow user = load_user(state.db, f.caller.sub);
  if (!user.two_factor_secret) throw api_error(400, "TWO_FACTOR_NOT_STARTED", "Önce kurulumu başlat.");
  check_two_factor_code(TwoFactorCount::sign_in, user.id, *user.two_factor_secret, code, 400);
  switch_two_factor_on(state, user.id);
  json::Value answer = json::Value::object();
  json::append_member(answer, "twoFactorEnabled", true);
  return created(answer);
}

http::Response disable_two_factor(Frame& f, const AppState& state) {
  const std::string code = read_code_body(f.bytes);
  const UserRow user = load_user(state.db, f.caller.sub);
  if (user.two_factor_secret && user.two_factor_enabled) {
    check_two_factor_code(TwoFactorCount::switch_off, user.id, *user.two_factor_secret, code, 400);
    switch_two_factor_off(state, user.id);
  }
  json::Value answer = json::Value::object();
  json::append_member(answer, "twoFactorEnabled", false);
  return created(answer);
}

http::Response update_profile(Frame& f, const AppState& state) {
  const ProfileForm in = ProfileForm::read(parse_request_body(f));
  if (in.avatar_url && !in.avatar_url->empty()) check_image_upload(state, *in.avatar_url, 8388608);
  std::optional<std::string> new_avatar;
  if (in.avatar_url && !in.avatar_url->empty()) new_avatar = in.avatar_url;

  auto updated =
      update_user_profile(state.db, f.caller.sub,
                          {in.display_name, in.title_given, in.title, in.avatar_url.has_value(), new_avatar});
  if (!updated) throw internal_error("kullanıcı yok: " + f.caller.sub);
  return json_ok(user_json(*updated));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Routes

void register_direct_routes(platform::http::Router& router, const AppState& state) {
  RouteTable routes(state);
  // The health answer touches neither the database nor any other shared state: it is made on
  // the connection's I/O thread, as the not-found answer is.
  routes.get("/health", "health", health).public_route().nonblocking();
  routes.get("/setup/status", "setup_status", setup_status).public_route();
  routes.post("/setup/admin", "setup_admin", setup_admin).public_route().raw_body().limit(SMALL_BODY_LIMIT);
  routes.get("/auth/me", "get_me", get_me).bearer();
  routes.post("/auth/register", "register", register_handler).public_route().raw_body().limit(SMALL_BODY_LIMIT);
  routes.post("/auth/login", "login", login).public_route().raw_body().limit(SMALL_BODY_LIMIT);
  routes.post("/auth/refresh", "refresh", refresh).public_route().raw_body().limit(SMALL_BODY_LIMIT);
  routes.post("/auth/logout", "logout", logout).public_route().raw_body().limit(SMALL_BODY_LIMIT);
  routes.post("/auth/2fa/setup", "setup_two_factor", setup_two_factor).bearer().no_body().limit(SMALL_BODY_LIMIT);
  // The two code routes look at their body's state before the token.
  routes.post("/auth/2fa/enable", "enable_two_factor", enable_two_factor).raw_body().bearer().limit(SMALL_BODY_LIMIT);
  routes.post("/auth/2fa/disable", "disable_two_factor", disable_two_factor)
      .raw_body()
      .bearer()
      .limit(SMALL_BODY_LIMIT);
  routes.patch("/auth/profile", "update_profile", update_profile).bearer().raw_body();
  router.merge(routes.build());
}

}  // namespace kovra
