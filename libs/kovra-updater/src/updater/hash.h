// Checking a downloaded file against the digest the feed gives for it.
#pragma once

#include "updater/error.h"

#include <filesystem>
#include <optional>
#include <string>

namespace kovra::updater {

// The file against `sha512` (Base64 or 128 hexadecimal digits) when given, else against `sha2`
// (SHA-256 in hexadecimal, either case). Reads the file in 1 MiB pieces and never changes it.
std::optional<UpdaterError> verify_checksum(const std::filesystem::path& file, const std::optional<std::string>& sha512,
                                            const std::optional<std::string>& sha2);

}  // namespace kovra::updater
