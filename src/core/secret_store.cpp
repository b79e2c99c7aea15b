#include "core/secret_store.hpp"

#include <libsecret/secret.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <utility>

namespace quillfen {

namespace {

const SecretSchema kSchema = {"app.quillfen.Quillfen.WebDAV",
                              SECRET_SCHEMA_NONE,
                              {{"endpoint", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                              0,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};

// What has been kept or found, by address and user: every process reads its configuration
// often, and each look-up is a round trip to the service.
std::mutex lock;
std::map<std::pair<std::string, std::string>, std::optional<std::string>> known;

void forget_error(GError*& error, const char* what) {
  if (error == nullptr) return;
  // The message names the service's objects, never a secret.
  std::cerr << "Secret Service: cannot " << what << ": " << error->message << std::endl;
  g_clear_error(&error);
}

// Whether the session names a bus: without one, reaching for it would start a bus of its own.
bool session_bus_named() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return address != nullptr && *address != '\0';
}

// How long the answer holds that no service is there: long enough to spare every read of the
// configuration a round trip, short enough to follow a keyring that starts later.
constexpr std::chrono::seconds kAbsentFor{60};
std::optional<std::chrono::steady_clock::time_point> absent_since;

// Whether the service is there and its default collection unlocked, asked each time: an
// operation on a locked collection would wait on an unlock prompt, for good where none can be
// shown. The caller holds `lock`.
bool usable_locked() {
  auto now = std::chrono::steady_clock::now();
  if (absent_since && now - *absent_since < kAbsentFor) return false;
  absent_since.reset();
  if (!session_bus_named()) return false;
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (service == nullptr) {
    forget_error(error, "reach it");
    absent_since = now;
    return false;
  }
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  g_object_unref(service);
  if (collection == nullptr) {
    forget_error(error, "find its default collection");
    absent_since = now;
    return false;
  }
  bool unlocked = !secret_collection_get_locked(collection);
  g_object_unref(collection);
  return unlocked;
}

}  // namespace

bool secret_service_usable() {
  std::lock_guard guard(lock);
  return usable_locked();
}

std::optional<std::string> kept_password(const std::string& endpoint, const std::string& username) {
  std::lock_guard guard(lock);
  auto key = std::pair(endpoint, username);
  if (auto found = known.find(key); found != known.end()) return found->second;
  if (!usable_locked()) return std::nullopt;
  GError* error = nullptr;
  gchar* password =
      secret_password_lookup_sync(&kSchema, nullptr, &error, "endpoint", endpoint.c_str(),
                                  "username", username.c_str(), nullptr);
  if (error != nullptr) {
    forget_error(error, "look the password up");
    return std::nullopt;
  }
  std::optional<std::string> result;
  if (password != nullptr) {
    result = password;
    secret_password_free(password);
  }
  known[key] = result;
  return result;
}

bool keep_password(const std::string& endpoint, const std::string& username,
                   const std::string& password) {
  std::lock_guard guard(lock);
  auto key = std::pair(endpoint, username);
  if (auto found = known.find(key);
      found != known.end() && found->second.value_or("") == password) {
    return true;
  }
  if (!usable_locked()) return false;
  GError* error = nullptr;
  if (password.empty()) {
    secret_password_clear_sync(&kSchema, nullptr, &error, "endpoint", endpoint.c_str(), "username",
                               username.c_str(), nullptr);
  } else {
    std::string label = "Quillfen: WebDAV password of " + username + " at " + endpoint;
    secret_password_store_sync(&kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(), password.c_str(),
                               nullptr, &error, "endpoint", endpoint.c_str(), "username",
                               username.c_str(), nullptr);
  }
  if (error != nullptr) {
    forget_error(error, password.empty() ? "forget the password" : "keep the password");
    known.erase(key);
    return false;
  }
  known[key] = password.empty() ? std::nullopt : std::optional<std::string>(password);
  return true;
}

}  // namespace quillfen
