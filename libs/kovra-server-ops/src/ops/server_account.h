// The account a server started as a process runs as: a process run as root never starts a server
// as root on a data folder that belongs to another user, but as that user, as the service runs it.
#pragma once

#include "os/process.h"

#include <filesystem>
#include <optional>
#include <string>

namespace kovra::ops {

struct DataDirOwner {
  unsigned uid = 0;
  unsigned gid = 0;
  std::optional<platform::os::UserAccount> account;  // none: no such user in the account database
};

// The data folder's owner when this process runs as root and the folder belongs to another user;
// none when a started server runs as this process does (not root, a folder of root's, or none yet).
std::optional<DataDirOwner> foreign_data_dir_owner(const std::filesystem::path& data_dir);

// The environment of a server started as `account`, as a start by hand gives it: a fresh one with
// the account's home, a plain PATH, the data folder and, when this process has one, HOST. No
// configuration: the managed start reads server.json itself.
platform::os::EnvOverrides account_environment(const platform::os::UserAccount& account,
                                               const std::filesystem::path& data_dir);

// The text of a start refused because the folder's owner has no account here.
std::string owner_without_account_message(const DataDirOwner& owner);

// How an operator starts the managed server on `data_dir` by hand as the service would: as the
// folder's owner when this process runs as root on a folder of another user (with the environment
// of account_environment, from the root folder, umask 077), else as it is.
std::string manual_start_command(const std::filesystem::path& server_exe, const std::filesystem::path& data_dir);

}  // namespace kovra::ops
