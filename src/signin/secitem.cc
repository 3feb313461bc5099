#include "signin/secitem.h"

#include <libsecret/secret.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velko::signin::secitem {
namespace {

// Every keychain item is a secret item of this schema; the schema name is
// part of every search, so other programs' secrets never match.
const SecretSchema kSchema = {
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

constexpr char kContentType[] = "application/octet-stream";

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct GObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
struct HashUnref {
  void operator()(GHashTable* h) const { g_hash_table_unref(h); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct ItemListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};

using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using CollectionPtr = std::unique_ptr<SecretCollection, GObjectUnref>;
using ItemPtr = std::unique_ptr<SecretItem, GObjectUnref>;
using HashPtr = std::unique_ptr<GHashTable, HashUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;
using ItemList = std::unique_ptr<GList, ItemListFree>;

// What one dictionary asks for, in the Secret Service's terms.
struct Request {
  std::map<std::string, std::string> attributes;  // schema attribute -> value
  std::optional<std::string> data;
  bool returnData = false;
};

const std::string* textOf(const Value& v) { return std::get_if<std::string>(&v); }
const bool* boolOf(const Value& v) { return std::get_if<bool>(&v); }

// Reads a query or attribute dictionary; errSecParam for anything this
// store does not understand, so a caller's mistake never widens a search.
OSStatus parse(const Dictionary& dict, Request& out) {
  auto cls = dict.find(kSecClass);
  if (cls == dict.end() || textOf(cls->second) == nullptr || *textOf(cls->second) != kSecClassGenericPassword) {
    return errSecParam;
  }
  static const std::map<std::string_view, const char*> kAttributeNames = {
      {kSecAttrService, "service"},
      {kSecAttrAccount, "account"},
      {kSecAttrAccessGroup, "access_group"},
      {kSecAttrAccessible, "accessible"},
  };
  for (const auto& [key, value] : dict) {
    if (key == kSecClass) continue;
    if (auto name = kAttributeNames.find(key); name != kAttributeNames.end()) {
      const std::string* text = textOf(value);
      if (text == nullptr) return errSecParam;
      out.attributes[name->second] = *text;
    } else if (key == kSecValueData) {
      const std::string* text = textOf(value);
      if (text == nullptr) return errSecParam;
      out.data = *text;
    } else if (key == kSecReturnData) {
      const bool* b = boolOf(value);
      if (b == nullptr) return errSecParam;
      out.returnData = *b;
    } else if (key == kSecMatchLimit) {
      // Only single matches are ever asked for.
      const std::string* text = textOf(value);
      if (text == nullptr || *text != kSecMatchLimitOne) return errSecParam;
    } else if (key == kSecAttrSynchronizable) {
      // Items never leave this machine; asking for synchronised ones is a
      // request this store cannot honour.
      const bool* b = boolOf(value);
      if (b == nullptr || *b) return errSecParam;
    } else if (key == kSecUseDataProtectionKeychain) {
      // There is a single store here; the choice of store has no effect.
      if (boolOf(value) == nullptr) return errSecParam;
    } else {
      return errSecParam;
    }
  }
  return errSecSuccess;
}

// The attribute table libsecret wants; it points into attrs, which must
// outlive it.
HashPtr attributeTable(const std::map<std::string, std::string>& attrs) {
  HashPtr table(g_hash_table_new(g_str_hash, g_str_equal));
  for (const auto& [name, value] : attrs) {
    g_hash_table_insert(table.get(), const_cast<char*>(name.c_str()), const_cast<char*>(value.c_str()));
  }
  return table;
}

OSStatus statusOf(const GError* e) {
  if (e == nullptr) return errSecInternalComponent;
  if (g_error_matches(e, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) return errSecInteractionNotAllowed;
  if (g_error_matches(e, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT)) return errSecItemNotFound;
  if (e->domain == G_DBUS_ERROR) {
    if (g_dbus_error_is_remote_error(e)) {
      std::unique_ptr<gchar, decltype(&g_free)> remote(g_dbus_error_get_remote_error(e), g_free);
      std::string_view name = remote ? remote.get() : "";
      if (name == "org.freedesktop.Secret.Error.IsLocked") return errSecInteractionNotAllowed;
      if (name == "org.freedesktop.Secret.Error.NoSuchObject") return errSecItemNotFound;
    }
    return errSecNotAvailable;
  }
  if (e->domain == G_IO_ERROR) return errSecNotAvailable;
  return errSecInternalComponent;
}

// The shared connection to the Secret Service with a session for moving
// secrets; errSecNotAvailable when no Secret Service answers on the bus.
OSStatus connect(ServicePtr& out) {
  GError* raw = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
  ErrorPtr err(raw);
  if (svc == nullptr) return errSecNotAvailable;
  out.reset(svc);
  return errSecSuccess;
}

// Every item of the schema whose attributes include attrs, locked or not.
// Searching never unlocks anything.
OSStatus search(SecretService* svc, const std::map<std::string, std::string>& attrs, ItemList& out) {
  HashPtr table = attributeTable(attrs);
  GError* raw = nullptr;
  GList* found = secret_service_search_sync(svc, &kSchema, table.get(), SECRET_SEARCH_ALL, nullptr, &raw);
  ErrorPtr err(raw);
  out.reset(found);
  if (err) return statusOf(err.get());
  return errSecSuccess;
}

bool anyLocked(GList* items) {
  for (GList* l = items; l != nullptr; l = l->next) {
    if (secret_item_get_locked(SECRET_ITEM(l->data))) return true;
  }
  return false;
}

ValuePtr secretValue(const std::string& bytes) {
  return ValuePtr(secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), kContentType));
}

}  // namespace

OSStatus SecItemAdd(const Dictionary& attributes) {
  Request req;
  if (OSStatus st = parse(attributes, req); st != errSecSuccess) return st;
  if (!req.data || req.returnData) return errSecParam;
  ServicePtr svc;
  if (OSStatus st = connect(svc); st != errSecSuccess) return st;

  // An item is identified by its service, account and access group;
  // accessibility is a property of the item, not part of its identity.
  std::map<std::string, std::string> identity = req.attributes;
  identity.erase("accessible");
  ItemList existing;
  if (OSStatus st = search(svc.get(), identity, existing); st != errSecSuccess) return st;
  if (existing) return errSecDuplicateItem;

  GError* raw = nullptr;
  CollectionPtr coll(secret_collection_for_alias_sync(svc.get(), SECRET_COLLECTION_DEFAULT,
                                                      SECRET_COLLECTION_NONE, nullptr, &raw));
  ErrorPtr err(raw);
  if (err) return statusOf(err.get());
  // No default collection: making one would ask the user for a password.
  if (!coll || secret_collection_get_locked(coll.get())) return errSecInteractionNotAllowed;

  HashPtr table = attributeTable(req.attributes);
  ValuePtr value = secretValue(*req.data);
  auto serviceName = req.attributes.find("service");
  const char* label = serviceName != req.attributes.end() ? serviceName->second.c_str() : "velko";
  ItemPtr item(secret_item_create_sync(coll.get(), &kSchema, table.get(), label, value.get(),
                                       SECRET_ITEM_CREATE_NONE, nullptr, &raw));
  err.reset(raw);
  if (!item) return statusOf(err.get());
  return errSecSuccess;
}

OSStatus SecItemCopyMatching(const Dictionary& query, std::string* data) {
  Request req;
  if (OSStatus st = parse(query, req); st != errSecSuccess) return st;
  if (req.data || (req.returnData && data == nullptr)) return errSecParam;
  ServicePtr svc;
  if (OSStatus st = connect(svc); st != errSecSuccess) return st;
  ItemList items;
  if (OSStatus st = search(svc.get(), req.attributes, items); st != errSecSuccess) return st;
  if (!items) return errSecItemNotFound;

  SecretItem* item = nullptr;
  for (GList* l = items.get(); l != nullptr; l = l->next) {
    if (!secret_item_get_locked(SECRET_ITEM(l->data))) {
      item = SECRET_ITEM(l->data);
      break;
    }
  }
  if (item == nullptr) return errSecInteractionNotAllowed;
  if (!req.returnData) return errSecSuccess;

  GError* raw = nullptr;
  if (!secret_item_load_secret_sync(item, nullptr, &raw)) {
    ErrorPtr err(raw);
    return statusOf(err.get());
  }
  ValuePtr value(secret_item_get_secret(item));
  if (!value) return errSecInteractionNotAllowed;
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  data->assign(bytes, length);
  return errSecSuccess;
}

OSStatus SecItemUpdate(const Dictionary& query, const Dictionary& update) {
  Request req;
  if (OSStatus st = parse(query, req); st != errSecSuccess) return st;
  if (req.data || req.returnData) return errSecParam;
  if (update.size() != 1 || !update.contains(kSecValueData)) return errSecParam;
  const std::string* newData = textOf(update.find(kSecValueData)->second);
  if (newData == nullptr) return errSecParam;

  ServicePtr svc;
  if (OSStatus st = connect(svc); st != errSecSuccess) return st;
  ItemList items;
  if (OSStatus st = search(svc.get(), req.attributes, items); st != errSecSuccess) return st;
  if (!items) return errSecItemNotFound;
  // Check every item first, so a locked one leaves all of them unchanged.
  if (anyLocked(items.get())) return errSecInteractionNotAllowed;

  ValuePtr value = secretValue(*newData);
  for (GList* l = items.get(); l != nullptr; l = l->next) {
    GError* raw = nullptr;
    if (!secret_item_set_secret_sync(SECRET_ITEM(l->data), value.get(), nullptr, &raw)) {
      ErrorPtr err(raw);
      return statusOf(err.get());
    }
  }
  return errSecSuccess;
}

OSStatus SecItemDelete(const Dictionary& query) {
  Request req;
  if (OSStatus st = parse(query, req); st != errSecSuccess) return st;
  if (req.data || req.returnData) return errSecParam;
  ServicePtr svc;
  if (OSStatus st = connect(svc); st != errSecSuccess) return st;
  ItemList items;
  if (OSStatus st = search(svc.get(), req.attributes, items); st != errSecSuccess) return st;
  if (!items) return errSecItemNotFound;
  if (anyLocked(items.get())) return errSecInteractionNotAllowed;
  for (GList* l = items.get(); l != nullptr; l = l->next) {
    GError* raw = nullptr;
    if (!secret_item_delete_sync(SECRET_ITEM(l->data), nullptr, &raw)) {
      ErrorPtr err(raw);
      return statusOf(err.get());
    }
  }
  return errSecSuccess;
}

}  // namespace velko::signin::secitem
