/*
 * Wraps libsecret's synchronous password calls behind one static schema keyed by service and
 * username, turning any GError into an error text. Each call copies its string_views into
 * std::strings first, since libsecret needs NUL-terminated strings passed as a nullptr-ended
 * attribute list.
 */
#include "platform/secrets.h"

#include <libsecret/secret.h>

namespace tarvex::secrets {

namespace {

const SecretSchema* schema() {
  // Built once and shared by every call; DONT_MATCH_NAME lets lookups match on the attributes
  // alone.
  static const SecretSchema s = {
      "com.tarvex.uploader.Secret",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

std::string take_error(GError* error) {
  // Frees the GError it is given, so callers must not touch it afterwards; a null error or message
  // falls back to a generic text.
  std::string text = error && error->message ? error->message : "secret store error";
  if (error) g_error_free(error);
  return text;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> lookup(std::string_view service, std::string_view user) {
  std::string svc(service), usr(user);
  GError* error = nullptr;
  gchar* value = secret_password_lookup_sync(schema(), nullptr, &error, "service", svc.c_str(), "username",
                                             usr.c_str(), nullptr);
  if (error) return std::unexpected(take_error(error));
  // A null value with no error means no matching entry, which is an empty optional rather than a
  // failure.
  if (!value) return std::optional<std::string>{};
  std::string out(value);
  secret_password_free(value);
  return std::optional<std::string>(std::move(out));
}

std::expected<void, std::string> store(std::string_view service, std::string_view user, std::string_view label,
                                       std::string_view secret) {
  std::string svc(service), usr(user), lbl(label), sec(secret);
  GError* error = nullptr;
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, lbl.c_str(), sec.c_str(), nullptr,
                                           &error, "service", svc.c_str(), "username", usr.c_str(), nullptr);
  if (error) return std::unexpected(take_error(error));
  // A false result with no GError is still reported as a failure.
  if (!ok) return std::unexpected(std::string("the secret store refused the secret"));
  return {};
}

std::expected<void, std::string> remove(std::string_view service, std::string_view user) {
  std::string svc(service), usr(user);
  GError* error = nullptr;
  secret_password_clear_sync(schema(), nullptr, &error, "service", svc.c_str(), "username", usr.c_str(), nullptr);
  if (error) return std::unexpected(take_error(error));
  return {};
}

}  // namespace tarvex::secrets
