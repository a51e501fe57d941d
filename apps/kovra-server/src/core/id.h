// Typed identifiers: the id of a user, an organization, a project or a channel as a type of its
// own, so that a call that passes two of them in the wrong order does not compile. An id holds its
// text as read from the request or the database; it is made only by naming its type
// (`ProjectId(text)`), and `.str()` hands the text back for a statement, a key or a payload.
#pragma once

#include <compare>
#include <cstddef>
#include <string>
#include <utility>

namespace kovra {

template <class Tag>
class Id {
 public:
  Id() = default;
  explicit Id(std::string text) : text_(std::move(text)) {}

  const std::string& str() const { return text_; }
  bool empty() const { return text_.empty(); }

  friend bool operator==(const Id&, const Id&) = default;
  friend std::strong_ordering operator<=>(const Id&, const Id&) = default;

 private:
  std::string text_;
};

using UserId = Id<struct UserIdTag>;
using OrganizationId = Id<struct OrganizationIdTag>;
using ProjectId = Id<struct ProjectIdTag>;
using ChannelId = Id<struct ChannelIdTag>;

}  // namespace kovra

template <class Tag>
struct std::hash<kovra::Id<Tag>> {
  std::size_t operator()(const kovra::Id<Tag>& id) const noexcept { return std::hash<std::string>{}(id.str()); }
};
