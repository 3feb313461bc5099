/*
 * Tests for the token stores: an in-memory keychain, the mapping of OSStatus values to errors, and
 * the system keychain's refusal to touch any store while VELKO_TEST is 1. The system keychain is
 * also run against a real Secret Service through libsecret. That fixture turns the test flag off
 * for each test, skips when no service or no unlocked default collection exists, and afterwards
 * clears every item under its per-test service name. A schema matching the stored items lets tests
 * read their attributes from outside. A D-Bus helper creates a separate collection with a known
 * password, so a locked item can be produced without locking the user's own store.
 */
#include "signin/keychain.h"

#include <gtest/gtest.h>
// Reaching a collection by its object path is outside libsecret's stable
// interface; only this test needs it.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>
#include <optional>
#include <string>

#include "build_settings.h"
#include "signin/secitem.h"

namespace velko::signin {
namespace {

TEST(MemoryKeychainTest, StoresReplacesAndDeletes) {
  auto kc = NewMemoryKeychain();
  auto missing = kc->Get("svc", "acct");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::Is(missing.error(), ErrNoToken));

  // Set and Delete return an error value that tests as false on success.
  ASSERT_FALSE(kc->Set("svc", "acct", "first"));
  // A second Set on the same service and account replaces the value.
  ASSERT_FALSE(kc->Set("svc", "acct", "second"));
  auto got = kc->Get("svc", "acct");
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == "second");

  // Users of one handle see each other's values.
  std::shared_ptr<Keychain> shared = kc;
  EXPECT_TRUE(shared->Get("svc", "acct").has_value());

  EXPECT_FALSE(kc->Delete("svc", "acct"));
  EXPECT_TRUE(core::Is(kc->Get("svc", "acct").error(), ErrNoToken));
  // Deleting a pair that was never stored is not an error.
  EXPECT_FALSE(kc->Delete("never", "stored"));
}

TEST(MemoryKeychainTest, KeepsServiceAndAccountApart) {
  auto kc = NewMemoryKeychain();
  // If service and account were joined by plain concatenation, both pairs would become abc and
  // collide.
  ASSERT_FALSE(kc->Set("a", "bc", "one"));
  ASSERT_FALSE(kc->Set("ab", "c", "two"));
  EXPECT_TRUE(kc->Get("a", "bc").value() == "one");
  EXPECT_TRUE(kc->Get("ab", "c").value() == "two");
}

TEST(KeychainStatusTest, MapsStatusesToErrors) {
  EXPECT_TRUE(core::Is(statusErrorCode("add", -25308), ErrLocked));
  // The message names the operation and the raw status number.
  EXPECT_EQ(statusErrorCode("add", -25299).message(), "signin: keychain add failed with OSStatus -25299");
  EXPECT_EQ(statusErrorCode("read", -25300).message(), "signin: keychain read failed with OSStatus -25300");
  // One status maps to ErrNoKeychain with the same fixed message whatever the operation.
  for (const char* op : {"read", "update", "add", "delete"}) {
    const core::Error err = statusErrorCode(op, -25291);
    EXPECT_TRUE(core::Is(err, ErrNoKeychain)) << op;
    EXPECT_EQ(err.message(), "the keychain is not available (Secret Service not running?)");
  }
}

TEST(SystemKeychainTest, TestRunNeverReachesTheKeychain) {
  // CTest runs every test with VELKO_TEST=1.
  ASSERT_STREQ(std::getenv("VELKO_TEST"), "1");
  // With VELKO_TEST at 1, Get, Set and Delete each fail with ErrTestRun, so an ordinary test run
  // never reads or writes a real store.
  SystemKeychain kc;
  auto got = kc.Get("com.velko.device-token", "example.com");
  ASSERT_FALSE(got);
  EXPECT_TRUE(core::Is(got.error(), ErrTestRun));
  EXPECT_TRUE(core::Is(kc.Set("com.velko.device-token", "example.com", "x"), ErrTestRun));
  EXPECT_TRUE(core::Is(kc.Delete("com.velko.device-token", "example.com"), ErrTestRun));
}

TEST(SystemKeychainTest, NoSecretServiceIsReportedAsNotAvailable) {
  // The threadsafe style runs the body in a re-executed copy of the binary, and the child reports
  // only through its exit code, so all its checks are folded into one status.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process, so no connection made by another test is reused.
  EXPECT_EXIT(
      {
        setenv("VELKO_TEST", "0", 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velko-test-bus", 1);
        unsetenv("DISPLAY");
        SystemKeychain kc;
        auto got = kc.Get("com.velko.test", "example.com");
        bool ok = !got && core::Is(got.error(), ErrNoKeychain) &&
                  core::Is(kc.Delete("com.velko.test", "example.com"), ErrNoKeychain);
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The same schema the store writes, to look at stored items from outside.
const SecretSchema kItemSchema = {
    "com.velko.GenericPassword",
    SECRET_SCHEMA_NONE,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"access_group", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"accessible", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// Tests against a real Secret Service (scripts/with-secret-service.sh
// provides one). Each test uses service names of its own, so tests running
// side by side do not meet.
class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("VELKO_TEST");
    if (old) savedTestFlag_ = old;
    // Setting the flag to 0 lets SystemKeychain in these tests reach the service. TearDown
    // restores the saved value, or unsets the variable if it was unset before.
    setenv("VELKO_TEST", "0", 1);
    secitem::Dictionary probe{{secitem::kSecClass, std::string(secitem::kSecClassGenericPassword)},
                              {secitem::kSecAttrService, service_}};
    // A search for this test's own service, with no result requested, only tells whether the
    // service can be reached at all.
    if (secitem::SecItemCopyMatching(probe, nullptr) == secitem::errSecNotAvailable) {
      GTEST_SKIP() << "no Secret Service on the session bus; run the tests under "
                      "scripts/with-secret-service.sh to include the system keychain";
    }
    GError* err = nullptr;
    svc_ = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
    ASSERT_NE(svc_, nullptr) << (err ? err->message : "");
    // A Secret Service started on demand by the bus has no unlocked store
    // to write to; that is a set-up matter, not a fault of the keychain.
    SecretCollection* store =
        secret_collection_for_alias_sync(svc_, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr);
    // A missing or locked default collection makes the test skip, and the reference from the alias
    // lookup is released either way.
    bool usable = store != nullptr && !secret_collection_get_locked(store);
    if (store) g_object_unref(store);
    if (!usable) {
      GTEST_SKIP() << "the Secret Service has no unlocked default collection; run the tests under "
                      "scripts/with-secret-service.sh to include the system keychain";
    }
  }

  void TearDown() override {
    // TearDown also runs after a skip in SetUp, so svc_ may be null here, yet the test flag must
    // still be restored below.
    if (svc_) {
      // Leave nothing behind in the store.
      GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
      // The table has no free functions, so it only borrows the literal and service_'s buffer,
      // both of which outlive it.
      g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(service_.c_str()));
      // Clearing by the service attribute alone removes every item this test stored, whatever its
      // account.
      secret_service_clear_sync(svc_, &kItemSchema, attrs, nullptr, nullptr);
      g_hash_table_unref(attrs);
      g_object_unref(svc_);
    }
    if (savedTestFlag_) {
      setenv("VELKO_TEST", savedTestFlag_->c_str(), 1);
    } else {
      unsetenv("VELKO_TEST");
    }
  }

  // The attributes of every stored item of our service, one map per item.
  std::vector<std::map<std::string, std::string>> storedItems() {
    std::vector<std::map<std::string, std::string>> out;
    GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(service_.c_str()));
    // SECRET_SEARCH_ALL returns every matching item, not just the first.
    GList* items = secret_service_search_sync(svc_, &kItemSchema, attrs, SECRET_SEARCH_ALL, nullptr, nullptr);
    g_hash_table_unref(attrs);
    for (GList* l = items; l; l = l->next) {
      // The attribute table is a new reference, released once its entries are copied into the map.
      GHashTable* found = secret_item_get_attributes(SECRET_ITEM(l->data));
      std::map<std::string, std::string> item;
      GHashTableIter it;
      gpointer k, v;
      g_hash_table_iter_init(&it, found);
      while (g_hash_table_iter_next(&it, &k, &v)) item[static_cast<char*>(k)] = static_cast<char*>(v);
      g_hash_table_unref(found);
      out.push_back(item);
    }
    // Frees the list and drops the reference held for each item.
    g_list_free_full(items, g_object_unref);
    return out;
  }

  // The name is built per fixture instance from the process id and the current test name. Parallel
  // processes and different tests therefore use distinct services, and one test's cleanup cannot
  // remove another's items.
  std::string service_ = "com.velko.test." + std::to_string(getpid()) + "." +
                         ::testing::UnitTest::GetInstance()->current_test_info()->name();
  SecretService* svc_ = nullptr;
  std::optional<std::string> savedTestFlag_;
};

TEST_F(SecretServiceTest, StoresReplacesAndDeletes) {
  SystemKeychain kc;
  // The account may include a port, and it is stored and matched as given.
  EXPECT_TRUE(core::Is(kc.Get(service_, "example.com:8443").error(), ErrNoToken));

  ASSERT_FALSE(kc.Set(service_, "example.com:8443", "first-token"));
  ASSERT_FALSE(kc.Set(service_, "example.com:8443", "second-token"));
  auto got = kc.Get(service_, "example.com:8443");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(*got == "second-token");

  auto items = storedItems();
  ASSERT_EQ(items.size(), 1u) << "a second Set must replace the value, not add an item";
  EXPECT_EQ(items[0]["account"], "example.com:8443");
  // Set writes the access group from the build settings and the when-unlocked, this-device-only
  // accessibility.
  EXPECT_EQ(items[0]["access_group"], build::kKeychainAccessGroup);
  EXPECT_EQ(items[0]["accessible"], secitem::kSecAttrAccessibleWhenUnlockedThisDeviceOnly);

  // Another account of the same service is another item.
  EXPECT_TRUE(core::Is(kc.Get(service_, "example.com").error(), ErrNoToken));

  EXPECT_FALSE(kc.Delete(service_, "example.com:8443"));
  EXPECT_TRUE(core::Is(kc.Get(service_, "example.com:8443").error(), ErrNoToken));
  // Deleting an account that was never stored is not an error.
  EXPECT_FALSE(kc.Delete(service_, "never-stored"));
  EXPECT_TRUE(storedItems().empty());
}

TEST_F(SecretServiceTest, EmptyValueReadsAsNoToken) {
  SystemKeychain kc;
  // An empty value is stored, but reading it back gives ErrNoToken, so callers cannot tell it from
  // no value.
  ASSERT_FALSE(kc.Set(service_, "example.com", ""));
  EXPECT_TRUE(core::Is(kc.Get(service_, "example.com").error(), ErrNoToken));
}

TEST_F(SecretServiceTest, ItemWithOtherAccessibilityIsADuplicate) {
  using namespace secitem;
  // The same service, account and access group as Set uses, but a different accessibility, added
  // directly through secitem.
  Dictionary other{{kSecClass, std::string(kSecClassGenericPassword)},
                   {kSecAttrService, service_},
                   {kSecAttrAccount, std::string("example.com")},
                   {kSecAttrAccessGroup, std::string(build::kKeychainAccessGroup)},
                   {kSecAttrAccessible, std::string(kSecAttrAccessibleWhenUnlocked)},
                   {kSecValueData, std::string("old")}};
  ASSERT_EQ(SecItemAdd(other), errSecSuccess);

  SystemKeychain kc;
  // Set neither updates nor replaces the other item; its add fails, and the message reports the
  // status.
  EXPECT_EQ(kc.Set(service_, "example.com", "new").message(), "signin: keychain add failed with OSStatus -25299");
  // The failed Set left the item as it was.
  std::string data;
  // Removing the data and asking for it back turns the add dictionary into a query for the same
  // item.
  other.erase(kSecValueData);
  other[kSecReturnData] = true;
  ASSERT_EQ(SecItemCopyMatching(other, &data), errSecSuccess);
  EXPECT_TRUE(data == "old");
}

// gnome-keyring's own interface for making a collection with a known
// password, so a test can lock it without touching the login collection.
std::string createCollection(GDBusConnection* bus, const char* label, const char* password) {
  GError* err = nullptr;
  // OpenSession with the plain algorithm and empty input returns an output variant and the session
  // path that the secret below must name.
  GVariant* opened = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
      g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, &err);
  if (!opened) {
    ADD_FAILURE() << "OpenSession: " << err->message;
    g_error_free(err);
    return "";
  }
  GVariant* output = nullptr;
  const char* session = nullptr;
  // &o borrows the session path from opened, so opened is released only after the second call has
  // used it.
  g_variant_get(opened, "(v&o)", &output, &session);
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Collection.Label", g_variant_new_string(label));
  // The secret is the session path, empty parameters, the password bytes and a content type.
  GVariant* secret = g_variant_new(
      "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password, strlen(password), 1), "text/plain");
  // The floating variants built above are consumed by this call.
  GVariant* created = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
      "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "CreateWithMasterPassword",
      g_variant_new("(a{sv}@(oayays))", &props, secret), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      &err);
  g_variant_unref(output);
  g_variant_unref(opened);
  if (!created) {
    ADD_FAILURE() << "CreateWithMasterPassword: " << err->message;
    g_error_free(err);
    return "";
  }
  const char* path = nullptr;
  // The path is borrowed from created, so it is copied into a std::string before created is
  // released.
  g_variant_get(created, "(&o)", &path);
  std::string result = path;
  g_variant_unref(created);
  return result;
}

TEST_F(SecretServiceTest, LockedItemGivesErrLocked) {
  // Reuses the connection of the service proxy opened in SetUp.
  GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(svc_));
  std::string path = createCollection(bus, "velko locked test", "velko-test-password");
  ASSERT_FALSE(path.empty());
  GError* err = nullptr;
  SecretCollection* coll =
      secret_collection_new_for_dbus_path_sync(svc_, path.c_str(), SECRET_COLLECTION_NONE, nullptr, &err);
  ASSERT_NE(coll, nullptr) << err->message;

  // The item a Set would have stored, in a collection of its own.
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(service_.c_str()));
  g_hash_table_insert(attrs, const_cast<char*>("account"), const_cast<char*>("example.com"));
  g_hash_table_insert(attrs, const_cast<char*>("access_group"), const_cast<char*>(build::kKeychainAccessGroup));
  g_hash_table_insert(attrs, const_cast<char*>("accessible"),
                      const_cast<char*>(secitem::kSecAttrAccessibleWhenUnlockedThisDeviceOnly));
  SecretValue* value = secret_value_new("stored-token", -1, "text/plain");
  // The item carries exactly the attributes Set writes, so Get, Set and Delete on this service and
  // account all find it.
  SecretItem* item =
      secret_item_create_sync(coll, &kItemSchema, attrs, "velko", value, SECRET_ITEM_CREATE_NONE, nullptr, &err);
  secret_value_unref(value);
  g_hash_table_unref(attrs);
  ASSERT_NE(item, nullptr) << err->message;
  g_object_unref(item);

  GList* objects = g_list_append(nullptr, coll);
  // The call returns how many objects were locked, so at least one means the collection is now
  // locked.
  ASSERT_GT(secret_service_lock_sync(svc_, objects, nullptr, nullptr, &err), 0) << (err ? err->message : "");
  g_list_free(objects);

  SystemKeychain kc;
  auto got = kc.Get(service_, "example.com");
  ASSERT_FALSE(got);
  // Get, Set and Delete on the locked item each report ErrLocked rather than ErrNoToken or a
  // generic failure.
  EXPECT_TRUE(core::Is(got.error(), ErrLocked)) << got.error().message();
  EXPECT_TRUE(core::Is(kc.Set(service_, "example.com", "new-token"), ErrLocked));
  EXPECT_TRUE(core::Is(kc.Delete(service_, "example.com"), ErrLocked));

  // Deleting the collection removes the item with it.
  EXPECT_TRUE(secret_collection_delete_sync(coll, nullptr, &err)) << (err ? err->message : "");
  g_object_unref(coll);
}

}  // namespace
}  // namespace velko::signin
