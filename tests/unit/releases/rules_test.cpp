// The readers of the release routes' bodies: what each reads from a body, and which member the
// validation error names when several fail.
#include "releases/release_rules.h"
#include "support/api_error.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kovra::release_routes {
namespace {

// The parse result is dereferenced without a check, so the text of each case has to be valid JSON,
// even where the reader is expected to refuse it.
json::Value body_of(const std::string& text) { return *json::parse(text); }

// The quotes keep a present value apart from an absent one: an empty text would show as '' and a
// text holding a dash as '-', while no value shows as a bare dash.
std::string opt(const std::optional<std::string>& v) { return v ? "'" + *v + "'" : "-"; }
// Three outcomes are possible, so an explicit false stays distinct from a member that was never
// given.
std::string opt(const std::optional<bool>& v) { return v ? (*v ? "true" : "false") : "-"; }

struct Case {
  std::string body;
  std::string outcome;  // what was read, or the error
};

// Runs `read` on each case's body and compares the text it makes of the value (or the error).
template <class T>
void check_cases(const std::vector<Case>& cases, const std::function<std::string(const T&)>& shown) {
  for (const auto& c : cases) {
    // The parsed body stays alive through both the read and the call to `shown`, so a read value
    // that refers into it can still be turned into text.
    const json::Value body = body_of(c.body);
    std::string got;
    // `error_text` hands back only the error's text, so the value's text leaves the lambda through
    // `got`, which is captured by reference.
    const std::string error = test_support::error_text([&] { got = shown(T::read(body)); });
    // The text "ok" means that the read went through, and only then is `got` compared. EXPECT_EQ
    // lets the later cases run after a mismatch, and the appended body tells which case failed.
    EXPECT_EQ(error == "ok" ? got : error, c.outcome) << c.body;
  }
}

// Bodies with several bad members pin the order of the checks: with launchArgs 1, overlay "no" and
// files {} the error names launchArgs; without launchArgs it names overlay, and without both it
// names files. Notes come out trimmed, and blank notes count as absent, whereas launchArgs keep
// their outer spaces and an explicit null. An absent or null overlay reads as true.
TEST(NewReleaseRead, ChecksTheMembersInOrderAndReadsThem) {
  // Every other member is well formed, so the length of the notes is the only ground for the
  // error.
  const std::string notes4001 =
      R"({"channel":"beta","version":"1.0","executable":"a.exe","files":[],"notes":")" + std::string(4001, 'n') + "\"}";
  const std::string args501 = R"({"channel":"beta","version":"1.0","executable":"a.exe","files":[],"launchArgs":")" +
                              std::string(501, 'a') + "\"}";
  const std::vector<Case> cases = {
      {R"({"channel":"Beta   kanal","version":"1.0.0+b","executable":"a.exe","files":[]})",
       "Beta kanal '1.0.0+b' - a.exe - true"},
      {R"({"channel":"beta","version":"1","executable":"a.exe","files":[],"notes":"  hi  ","launchArgs":" -x ","overlay":false})",
       "beta '1' 'hi' a.exe \" -x \" false"},
      {R"({"channel":"beta","version":"1","executable":"a.exe","files":[],"notes":"   ","launchArgs":null,"overlay":null})",
       "beta '1' - a.exe null true"},
      {R"({"channel":"beta","version":"1","executable":"a.exe","files":[],"overlay":true})", "beta '1' - a.exe - true"},
      {"{}", test_support::field_error_text("channel")},
      {R"({"channel":"-beta","version":"1","executable":"a.exe","files":[]})",
       test_support::field_error_text("channel")},
      {R"({"channel":"beta","version":"1 0","executable":"a.exe","files":[]})",
       test_support::field_error_text("version")},
      {R"({"channel":"beta","executable":"a.exe","files":[]})", test_support::field_error_text("version")},
      {notes4001, test_support::field_error_text("notes")},
      {R"({"channel":"beta","version":"1","notes":5,"files":[]})", test_support::field_error_text("notes")},
      {R"({"channel":"beta","version":"1","executable":7,"files":[]})", test_support::field_error_text("executable")},
      {args501, test_support::field_error_text("launchArgs")},
      {R"({"channel":"beta","version":"1","executable":"a","launchArgs":1,"overlay":"no","files":{}})",
       test_support::field_error_text("launchArgs")},
      {R"({"channel":"beta","version":"1","executable":"a","overlay":"no","files":{}})",
       test_support::field_error_text("overlay")},
      {R"({"channel":"beta","version":"1","executable":"a","files":{}})", test_support::field_error_text("files")},
      {R"({"channel":"beta","version":"1","executable":"a"})", test_support::field_error_text("files")},
  };
  // T has to be spelled out, because it can't be deduced from a lambda passed as a std::function.
  check_cases<NewRelease>(cases, [](const NewRelease& in) {
    // The executable is taken as a string without a check, so each body that reads successfully
    // must carry one. Launch arguments are written back as JSON, which shows a string in quotes
    // and an explicit null as null, both distinct from the dash for absent.
    return in.channel + " " + opt(in.version) + " " + opt(in.notes) + " " +
           in.executable->get_ref<const std::string&>() + " " +
           (in.launch_args ? json::write(*in.launch_args) : std::string("-")) + " " + (in.overlay ? "true" : "false");
  });
}

// For channel, version and overlay, null means the same as absent. For notes and launchArgs, null
// sets the member to no value, and so do blank notes. The error cases drop the first bad member
// each time, which walks the order channel, version, notes, launchArgs, overlay.
TEST(ReleasePatchRead, KeepsAbsentAndNullMembersAndClearsNullNotes) {
  const std::vector<Case> cases = {
      {"{}", "- - keep - keep - -"},
      {R"({"channel":null,"version":null,"overlay":null})", "- - keep - keep - -"},
      {R"({"notes":null,"launchArgs":null})", "- - set - set - -"},
      {R"({"notes":"  ","launchArgs":" -a  "})", "- - set - set '-a' -"},
      {R"({"channel":"alpha  one","version":"2.0","notes":"x","overlay":false})",
       "'alpha one' '2.0' set 'x' keep - false"},
      {R"({"channel":"","version":"","notes":5,"launchArgs":5,"overlay":1})",
       test_support::field_error_text("channel")},
      {R"({"version":"","notes":5,"launchArgs":5,"overlay":1})", test_support::field_error_text("version")},
      {R"({"version":7})", test_support::field_error_text("version")},
      {R"({"notes":5,"launchArgs":5,"overlay":1})", test_support::field_error_text("notes")},
      {R"({"launchArgs":5,"overlay":1})", test_support::field_error_text("launchArgs")},
      {R"({"overlay":1})", test_support::field_error_text("overlay")},
  };
  check_cases<ReleasePatch>(cases, [](const ReleasePatch& in) {
    // The set flags are printed beside the values because an empty optional alone can't tell
    // "leave as it is" from "clear": {"notes":null} gives "set -", an absent member "keep -".
    return opt(in.channel) + " " + opt(in.version) + " " + (in.set_notes ? "set " : "keep ") + opt(in.notes) + " " +
           (in.set_launch_args ? "set " : "keep ") + opt(in.launch_args) + " " + opt(in.overlay);
  });
}

// An absent, null or empty list asks about everything. Elements that aren't strings are skipped
// without an error, so [1] gives a list that is present but empty, which is not the same as asking
// about all.
TEST(MissingChunksQueryRead, AsksAboutTheListedTextsOrAll) {
  const std::vector<Case> cases = {
      {"{}", "all"},
      {R"({"hashes":null})", "all"},
      {R"({"hashes":[]})", "all"},
      {R"({"hashes":["a",1,null,"b"]})", "a,b,"},
      {R"({"hashes":[1]})", ""},
      {R"({"hashes":"a"})", test_support::field_error_text("hashes")},
      {R"({"hashes":{}})", test_support::field_error_text("hashes")},
  };
  check_cases<MissingChunksQuery>(cases, [](const MissingChunksQuery& in) {
    // The explicit std::string gives both returns one type, which the lambda's deduced return type
    // requires.
    if (!in.hashes) return std::string("all");
    std::string out;
    // Each text is followed by a comma, so ["a",1,null,"b"] shows as "a,b," and a list left with
    // no texts as an empty string.
    for (const auto& h : *in.hashes) out += h + ",";
    return out;
  });
}

// An absent or null pinned stays without a value, while launched falls back to false and an absent
// playSeconds to 0. Status is case-sensitive. For playSeconds, 12.0 passes as the whole number 12
// and 604800 is accepted, but 1.5, -1, 604801 and the string "5" are refused.
TEST(ReportedInstallRead, ChecksTheMembersInOrderAndReadsThem) {
  // This length is still accepted; a later case appends one more d to make 65 characters and
  // expects the deviceId error.
  const std::string device64(64, 'd');
  const std::vector<Case> cases = {
      {R"({"deviceId":"pc-1_A","status":"INSTALLED"})", "pc-1_A INSTALLED - - false 0"},
      {R"({"deviceId":")" + device64 +
           R"(","status":"REMOVED","pinned":false,"clientVersion":"","launched":true,"playSeconds":604800})",
       device64 + " REMOVED false - true 604800"},
      {R"({"deviceId":"d","status":"FAILED","pinned":null,"clientVersion":"1.2","launched":null,"playSeconds":12.0})",
       "d FAILED - '1.2' false 12"},
      {R"({"status":"INSTALLED"})", test_support::field_error_text("deviceId")},
      {R"({"deviceId":"","status":"INSTALLED"})", test_support::field_error_text("deviceId")},
      {R"({"deviceId":")" + device64 + R"(d","status":"INSTALLED"})", test_support::field_error_text("deviceId")},
      {R"({"deviceId":"a b","status":"x","pinned":1})", test_support::field_error_text("deviceId")},
      {R"({"deviceId":"d","status":"installed","pinned":1})", test_support::field_error_text("status")},
      {R"({"deviceId":"d","status":"UPDATING","pinned":1,"clientVersion":5})",
       test_support::field_error_text("pinned")},
      {R"({"deviceId":"d","status":"UPDATING","clientVersion":")" + std::string(41, 'v') + R"(","launched":0})",
       test_support::field_error_text("clientVersion")},
      {R"({"deviceId":"d","status":"UPDATING","launched":0,"playSeconds":-1})",
       test_support::field_error_text("launched")},
      {R"({"deviceId":"d","status":"UPDATING","playSeconds":-1})", test_support::field_error_text("playSeconds")},
      {R"({"deviceId":"d","status":"UPDATING","playSeconds":1.5})", test_support::field_error_text("playSeconds")},
      {R"({"deviceId":"d","status":"UPDATING","playSeconds":604801})", test_support::field_error_text("playSeconds")},
      {R"({"deviceId":"d","status":"UPDATING","playSeconds":"5"})", test_support::field_error_text("playSeconds")},
  };
  check_cases<ReportedInstall>(cases, [](const ReportedInstall& in) {
    return in.device_id + " " + in.status + " " + opt(in.pinned) + " " + opt(in.client_version) + " " +
           (in.launched ? "true" : "false") + " " + std::to_string(in.play_seconds);
  });
}

}  // namespace
}  // namespace kovra::release_routes
