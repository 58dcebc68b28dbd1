/*
 * Exercises credential storage through three routes: the Secret Service store built directly, the
 * same service reached through Platform and cross-checked by raw libsecret searches, and the
 * recording store. The keyring tests skip without a session bus, while the failure test points the
 * process at a dead address and then puts the old one back. An entry is identified by application,
 * data folder and account together, so each keyring test works under a temporary folder of its
 * own.
 */
#include "shell/credential_store.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <unistd.h>

#include "base/vocabulary.hpp"
#include "shell/platform.hpp"
#include "support/test_support.hpp"

namespace lumenarch::shell {
namespace {

// The real Secret Service of the test session (scripts/run-tests starts one
// with an unlocked keyring). Each test uses its own data folder, so parallel
// runs never see each other's entries.
TEST(SecretServiceStore, StoresReplacesAndRemovesOneEntryPerDataFolder) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no D-Bus session";
  lumenarch::testing::TempDir a, b;
  auto store = make_secret_service_store("app.lumenarch.desktop", a.path().string());
  // Same application identifier, different folder: only the data folder can keep the two stores
  // apart.
  auto other = make_secret_service_store("app.lumenarch.desktop", b.path().string());

  // Two layers of answer: the outer result is false when the service failed, the inner optional is
  // empty when nothing is stored. A missing entry is therefore a success.
  auto none = store->get("vexo_api_key");
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(store->set("vexo_api_key", "sk-first"));
  // The second set must replace the first, and its non-ASCII text must come back byte for byte.
  ASSERT_TRUE(store->set("vexo_api_key", "sk-second 密钥"));
  EXPECT_EQ(store->get("vexo_api_key").value(), std::optional<std::string>("sk-second 密钥"));
  EXPECT_FALSE(other->get("vexo_api_key").value().has_value());
  EXPECT_FALSE(store->get("another_account").value().has_value());

  ASSERT_TRUE(store->remove("vexo_api_key"));
  EXPECT_FALSE(store->get("vexo_api_key").value().has_value());
  EXPECT_TRUE(store->remove("vexo_api_key"));  // missing counts as removed
}

// Entries stored by earlier versions are found again only under the same
// schema name and attributes, so these are pinned here as written.
TEST(SecretServiceStore, ThePlatformFilesEntriesUnderTheApplicationsSchema) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no D-Bus session";
  lumenarch::testing::TempDir dir;
  // Goes through Platform::system, so the identifier and folder it passes to the store are pinned
  // too.
  Platform platform = Platform::system(std::string(kAppIdentifier), dir.path());
  ASSERT_TRUE(platform.credentials().set("vexo_api_key", "sk-filed"));

  // SECRET_SCHEMA_NONE makes libsecret match the schema name as well as the attributes. The schema
  // keeps only the name pointer, so the name must outlive it, as the string literals below do. The
  // null name ends the attribute list.
  auto schema_named = [](const char* name) {
    return SecretSchema{name,
                        SECRET_SCHEMA_NONE,
                        {
                            {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
                            {"data_dir", SECRET_SCHEMA_ATTRIBUTE_STRING},
                            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                        },
                        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  };
  const std::string data_dir = dir.path().string();
  auto search = [&](const SecretSchema& schema) {
    GError* err = nullptr;
    // SECRET_SEARCH_ALL returns every match instead of the first, so a duplicate entry would show
    // up as extra strings in the result.
    GList* items = secret_password_search_sync(&schema, SECRET_SEARCH_ALL, nullptr, &err, "application",
                                               "app.lumenarch.desktop", "data_dir", data_dir.c_str(), "account",
                                               "vexo_api_key", nullptr);
    EXPECT_EQ(err, nullptr) << (err ? err->message : "");
    if (err) g_error_free(err);
    std::vector<std::string> found;  // label, then secret, per item
    for (GList* l = items; l; l = l->next) {
      auto* item = SECRET_RETRIEVABLE(l->data);
      gchar* label = secret_retrievable_get_label(item);
      // The label is a copy to be freed here; the secret's text belongs to its SecretValue, so it
      // is copied into the vector before the unref.
      found.emplace_back(label ? label : "");
      g_free(label);
      SecretValue* value = secret_retrievable_retrieve_secret_sync(item, nullptr, nullptr);
      found.emplace_back(value ? secret_value_get_text(value) : "<none>");
      if (value) secret_value_unref(value);
    }
    g_list_free_full(items, g_object_unref);
    return found;
  };

  const SecretSchema filed = schema_named("app.lumenarch.desktop.Credential");
  const SecretSchema other = schema_named("app.lumenarch.desktop.Other");
  EXPECT_EQ(search(filed), (std::vector<std::string>{"Lumenarch vexo_api_key", "sk-filed"}));
  EXPECT_TRUE(search(other).empty());  // the name is part of the match

  ASSERT_TRUE(platform.credentials().remove("vexo_api_key"));
  EXPECT_TRUE(search(filed).empty());
}

TEST(SecretServiceStore, WithoutASessionBusFailsWithAClearError) {
  lumenarch::testing::TempDir dir;
  // A bus address nobody listens on: the store cannot be reached.
  std::string saved = std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
  std::string bogus = "unix:path=" + (dir.path() / "no-bus").string();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bogus.c_str(), 1);
  auto store = make_secret_service_store("app.lumenarch.desktop", dir.path().string());
  auto r = store->set("vexo_api_key", "sk-never-shown");
  // Restored before the first assertion: a failing ASSERT returns from the test and would leave
  // the dead address to every later test in the process.
  if (saved.empty()) ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  else ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("系统凭据存储不可用"), std::string::npos) << r.error().display();
  // The error may be displayed, so it must not carry the secret.
  EXPECT_EQ(r.error().display().find("sk-never-shown"), std::string::npos);
}

TEST(RecordingCredentialStore, RecordsOperationsAndCanBeUnreachable) {
  RecordingCredentialStore store;
  ASSERT_TRUE(store.set("a", "1"));
  EXPECT_EQ(store.get("a").value(), std::optional<std::string>("1"));
  store.set_unreachable(true);
  EXPECT_FALSE(store.set("a", "2"));
  EXPECT_FALSE(store.get("a"));
  store.set_unreachable(false);
  EXPECT_EQ(store.entries().at("a"), "1");
  using Op = RecordingCredentialStore::Op;
  // The two refused calls are recorded as well, giving four operations, yet the refused set left
  // the entry at "1".
  EXPECT_EQ(store.ops(), (std::vector<Op>{{"set", "a"}, {"get", "a"}, {"set", "a"}, {"get", "a"}}));
}

}  // namespace
}  // namespace lumenarch::shell
