/*
 * Judges a request by its head alone, before a handler sees it. guards() picks the targets that
 * need checking, and admits() then wants every condition met at once. An absent Host reads as
 * empty text and is refused, while an absent Origin is accepted. Hosts and origins are compared as
 * exact text.
 */
#include "access.hpp"

#include <array>

namespace quillfen::bridge {
namespace {

constexpr std::array<std::string_view, 3> kLoopbackNames = {"127.0.0.1", "localhost", "[::1]"};

// Compares in time independent of where the texts differ.
bool same_secret(std::string_view given, std::string_view expected) {
  // Unequal lengths start this at 1, and the loop only adds bits, so a matching prefix cannot
  // bring it back to 0.
  unsigned char difference = given.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < given.size(); ++i) {
    difference |= static_cast<unsigned char>(given[i] ^ expected[i % expected.size()]);
  }
  return difference == 0;
}

}  // namespace

bool Access::guards(std::string_view target) {
  std::string_view path = path_of(target);
  return path.starts_with("/api/") || path.find('%') != std::string_view::npos;
}

bool Access::admits(const RequestHead& head) const {
  return is_loopback_host(head.host.value_or("")) && same_secret(head.token.value_or(""), token_) &&
         (!head.origin || is_own_origin(*head.origin));
}

bool Access::is_loopback_host(std::string_view host) const {
  std::string suffix = ":" + std::to_string(port_);
  for (std::string_view name : kLoopbackNames) {
    if (host == name || host == std::string(name) + suffix) return true;
  }
  return false;
}

bool Access::is_own_origin(std::string_view origin) const {
  for (int port : {port_, kDevServerPort}) {
    for (std::string_view name : kLoopbackNames) {
      if (origin == "http://" + std::string(name) + ":" + std::to_string(port)) return true;
    }
  }
  return false;
}

}  // namespace quillfen::bridge
