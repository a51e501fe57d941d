// The account of a server started as a process, its environment, and the command that starts it
// by hand.
#include "ops/server_account.h"

#include "ops/restore.h"
#include "os/system.h"

#include <sys/stat.h>

namespace kovra::ops {

namespace fs = std::filesystem;

// Gives no owner alike when this process is not root, when stat fails (as for a folder not made
// yet) and when uid 0 owns the folder, so a caller needs only one test. stat follows symbolic
// links, so the owner of the target counts. A uid unknown to the account database still gives an
// owner, with account left empty.
std::optional<DataDirOwner> foreign_data_dir_owner(const fs::path& data_dir) {
  if (!platform::os::is_superuser()) return std::nullopt;
  struct stat folder {};
  if (::stat(data_dir.c_str(), &folder) != 0 || folder.st_uid == 0) return std::nullopt;
  DataDirOwner owner;
  owner.uid = folder.st_uid;
  owner.gid = folder.st_gid;
  owner.account = platform::os::user_account(folder.st_uid);
  return owner;
}

platform::os::EnvOverrides account_environment(const platform::os::UserAccount& account, const fs::path& data_dir) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(data_dir, ec);
  // A fresh list, not a copy of this process's environment: an account without a home gets "/",
  // and a path that cannot be made absolute is passed as given.
  platform::os::EnvOverrides env = {
      {"HOME", account.home.empty() ? std::string("/") : account.home},
      {"PATH", "/usr/bin:/bin"},
      {"KOVRA_SERVER_DATA_DIR", (ec ? data_dir : absolute).string()},
  };
  if (auto v = platform::os::env("HOST")) env.emplace_back("HOST", *v);
  return env;
}

std::string owner_without_account_message(const DataDirOwner& owner) {
  return "Sunucu root olarak başlatılmaz: veri klasörünün sahibi (kullanıcı numarası " + std::to_string(owner.uid) +
         ") bu makinede tanımlı bir kullanıcı değil.";
}

std::string manual_start_command(const fs::path& server_exe, const fs::path& data_dir) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(data_dir, ec);
  const std::string folder = shell_quoted((ec ? data_dir : absolute).string());
  const std::string program = shell_quoted(server_exe.string()) + " --kovra-server";
  const auto owner = foreign_data_dir_owner(data_dir);
  if (!owner) return "KOVRA_SERVER_DATA_DIR=" + folder + " " + program;
  const std::string user = owner->account ? owner->account->name : std::to_string(owner->uid);
  // The account's own primary group goes with the account; the folder's group is used only when no
  // account exists.
  const std::string group = owner->account ? std::to_string(owner->account->gid) : std::to_string(owner->gid);
  const std::string home = owner->account && !owner->account->home.empty() ? owner->account->home : "/";
  std::string host;
  if (auto v = platform::os::env("HOST")) host = " HOST=" + shell_quoted(*v);
  // The program is quoted once for the inner shell, and the whole -c text once more for the shell
  // the operator types into. The inner shell changes to the root folder first, so the data folder
  // was made absolute above.
  return "setpriv --reuid=" + user + " --regid=" + group + (owner->account ? " --init-groups" : " --clear-groups") +
         " env -i HOME=" + shell_quoted(home) + " PATH=/usr/bin:/bin KOVRA_SERVER_DATA_DIR=" + folder + host +
         " sh -c " + shell_quoted("cd / && umask 077 && exec " + program);
}

}  // namespace kovra::ops
