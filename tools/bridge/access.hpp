// Who may drive the back end through the bridge: requests to the API carry the run's token and a
// loopback Host, and when a browser names the page it comes from (Origin), that page is the
// bridge's own or the page's dev server. The token is what keeps web sites out; Host and Origin
// stand beside it.
#pragma once

#include <string>
#include <string_view>

#include "request_head.hpp"

namespace quillfen::bridge {

// The port of the page's dev server (ui/vite.config.ts), which forwards /api with the browser's
// Origin unchanged.
inline constexpr int kDevServerPort = 1420;

class Access {
 public:
  Access(int port, std::string token) : port_(port), token_(std::move(token)) {}

  // Whether a request to `target` needs the checks: the API, and any path that httplib's percent
  // decoding could turn into one.
  static bool guards(std::string_view target);

  // Whether the request may reach the API.
  bool admits(const RequestHead& head) const;

 private:
  bool is_loopback_host(std::string_view host) const;
  bool is_own_origin(std::string_view origin) const;

  int port_;
  std::string token_;
};

}  // namespace quillfen::bridge
