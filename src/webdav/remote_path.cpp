#include "webdav/remote_path.hpp"

#include <algorithm>
#include <cctype>
#include <set>

#include "util/path_rules.hpp"

namespace quillfen::webdav {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string join(const std::vector<std::string_view>& segments, bool folder) {
  std::string out;
  for (std::string_view segment : segments) {
    if (!out.empty()) out += '/';
    out += segment;
  }
  if (folder && !out.empty()) out += '/';
  return out;
}

// Applies "." and ".." segments. With `clamp`, ".." at the top stays at the top (as RFC 3986
// resolves URLs); without it, climbing above the top fails.
std::optional<std::string> apply_dots(std::string_view path, bool clamp) {
  auto kept = resolve_dot_segments(path, clamp ? AboveTop::Stay : AboveTop::Refuse);
  if (!kept) return std::nullopt;
  // A path ending in "/", "." or ".." names a folder.
  std::vector<std::string_view> all = split_segments(path);
  bool folder = (!path.empty() && path.back() == '/') ||
                (!all.empty() && (all.back() == "." || all.back() == ".."));
  return join(*kept, folder);
}

}  // namespace

std::string normalise_path(std::string_view path) {
  while (!path.empty() && is_space(path.front())) path.remove_prefix(1);
  while (!path.empty() && is_space(path.back())) path.remove_suffix(1);
  bool folder = !path.empty() && path.back() == '/';
  std::vector<std::string_view> segments = split_segments(path);
  std::erase(segments, std::string_view("."));
  return join(segments, folder);
}

std::string request_url(std::string_view endpoint, std::string_view root, std::string_view path) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  std::string url(endpoint);
  url += '/';
  std::string folder = normalise_path(root);
  if (!folder.empty() && folder.back() != '/') folder += '/';
  url += folder;
  url += percent_encode_path(normalise_path(path));
  return url;
}

std::optional<std::string> resolve_dot_segments(std::string_view path) {
  return apply_dots(path, false);
}

std::string percent_encode_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : path) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out += c;
    } else {
      auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

std::vector<std::string> ancestor_folders(std::string_view path) {
  std::string current = normalise_path(path);
  if (!current.empty() && current.back() == '/') current.pop_back();
  std::vector<std::string> folders;
  std::set<std::string> seen;
  while (!current.empty()) {
    std::size_t slash = current.rfind('/');
    current = slash == std::string::npos ? std::string() : current.substr(0, slash + 1);
    auto resolved = apply_dots(current, true);
    if (seen.insert(*resolved).second) folders.push_back(current);
    if (!current.empty()) current.pop_back();
  }
  return folders;
}

std::optional<std::string> comparable_path(std::string_view url) {
  std::size_t scheme = url.find("://");
  if (scheme != std::string_view::npos && url.find('/') > scheme) {
    std::size_t path_start = url.find('/', scheme + 3);
    url = path_start == std::string_view::npos ? std::string_view() : url.substr(path_start);
  }
  url = url.substr(0, url.find_first_of("?#"));
  auto decoded = percent_decode(url);
  if (!decoded) return std::nullopt;
  std::string resolved = *apply_dots(*decoded, true);
  while (!resolved.empty() && resolved.back() == '/') resolved.pop_back();
  return resolved;
}

std::string redact_url(std::string_view url) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  std::size_t authority_start = scheme + 3;
  std::size_t authority_end = url.find_first_of("/?#", authority_start);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  std::size_t at = url.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < authority_start) return std::string(url);
  return std::string(url.substr(0, authority_start)) + std::string(url.substr(at + 1));
}

namespace {

constexpr std::string_view kMask = "[redacted]";
// A form of the password shorter than this is too likely to be part of ordinary text to be masked
// in it: a text that holds such a form is left out instead.
constexpr std::size_t kShortestMaskedForm = 4;

bool is_base64_byte(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '/' || c == '=';
}

std::string base64(std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += {kDigits[v >> 18], kDigits[(v >> 12) & 63], kDigits[(v >> 6) & 63], kDigits[v & 63]};
  }
  if (i + 1 == bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {kDigits[v >> 18], kDigits[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {kDigits[v >> 18], kDigits[(v >> 12) & 63], kDigits[(v >> 6) & 63], '='};
  }
  return out;
}

// Replaces every occurrence of `secret`, wherever it stands.
void mask_occurrences(std::string& text, std::string_view secret) {
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), kMask);
    at += kMask.size();
  }
}

// `bytes` percent-encoded: every byte but the unreserved ones, or every byte at all, with hex
// digits of either case; a space may be written "+" as in form data.
std::string percent_encoded(std::string_view bytes, bool every_byte, bool lower_hex,
                            bool plus_for_space) {
  const char* digits = lower_hex ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string out;
  for (char c : bytes) {
    unsigned char byte = static_cast<unsigned char>(c);
    bool unreserved = std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_' || c == '~';
    if (plus_for_space && c == ' ') {
      out += '+';
    } else if (unreserved && !every_byte) {
      out += c;
    } else {
      out += {'%', digits[byte >> 4], digits[byte & 15]};
    }
  }
  return out;
}

std::string without_padding(std::string text) {
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

// Every form in which a server may quote the credentials back: the password as typed and
// percent-encoded, and the Basic credentials (and the password alone) in base64, whose padding
// a quote may leave out.
std::vector<std::string> secret_forms(std::string_view username, std::string_view password) {
  std::vector<std::string> forms;
  auto add = [&forms](std::string form) {
    if (!form.empty() && std::find(forms.begin(), forms.end(), form) == forms.end()) {
      forms.push_back(std::move(form));
    }
  };
  if (!username.empty() || !password.empty()) {
    add(basic_credentials(username, password));
    add(without_padding(basic_credentials(username, password)));
  }
  if (password.empty()) return forms;
  add(std::string(password));
  for (bool every_byte : {false, true}) {
    for (bool lower_hex : {false, true}) {
      for (bool plus_for_space : {false, true}) {
        add(percent_encoded(password, every_byte, lower_hex, plus_for_space));
      }
    }
  }
  add(base64(password));
  add(without_padding(base64(password)));
  return forms;
}

// Masks the user information of every address ("scheme://user:secret@host").
void mask_user_information(std::string& text) {
  for (std::size_t scheme = text.find("://"); scheme != std::string::npos;
       scheme = text.find("://", scheme + 3)) {
    std::size_t start = scheme + 3;
    std::size_t end = text.find_first_of("/?# \t\r\n\"'<>", start);
    if (end == std::string::npos) end = text.size();
    std::size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string::npos || at < start) continue;
    text.replace(start, at - start, kMask);
  }
}

// Masks the token after every "Basic " of an authorisation header quoted back.
void mask_basic_tokens(std::string& text) {
  constexpr std::string_view kBasic = "Basic ";
  for (std::size_t at = text.find(kBasic); at != std::string::npos;
       at = text.find(kBasic, at + kBasic.size())) {
    std::size_t start = at + kBasic.size();
    std::size_t end = start;
    while (end < text.size() && is_base64_byte(text[end])) ++end;
    if (end > start) text.replace(start, end - start, kMask);
  }
}

}  // namespace

std::string basic_credentials(std::string_view username, std::string_view password) {
  return base64(std::string(username) + ":" + std::string(password));
}

std::string mask_secrets(std::string_view text, std::string_view username,
                         std::string_view password) {
  std::string masked(text);
  mask_user_information(masked);
  mask_basic_tokens(masked);
  for (const std::string& form : secret_forms(username, password)) {
    if (form.size() >= kShortestMaskedForm) mask_occurrences(masked, form);
  }
  return masked;
}

std::optional<std::string> quotable_server_text(std::string_view text, std::string_view username,
                                                std::string_view password) {
  for (const std::string& form : secret_forms(username, password)) {
    if (form.size() < kShortestMaskedForm && text.find(form) != std::string_view::npos) {
      return std::nullopt;
    }
  }
  return mask_secrets(text, username, password);
}

}  // namespace quillfen::webdav
