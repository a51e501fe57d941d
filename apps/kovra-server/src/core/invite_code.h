// Invite codes of organizations and projects.
#pragma once

#include <string>

namespace kovra {

// "KOVRA-" and eight upper-case hexadecimal digits from a cryptographically secure generator.
std::string generate_invite_code();

}  // namespace kovra
