/*
 * Implements SecretStore with libsecret's blocking password calls. Every key sits under one schema
 * whose single attribute "settings_file" carries the file's path. lookup, store and clear each
 * pass that attribute and turn a GError into error text through take_error, which also frees it.
 * system_secret_store hands out one shared instance for the whole process.
 */
#include <libsecret/secret.h>

#include "startup/secret_store.hpp"

namespace kestrin_gui {
namespace {

// The attribute names the settings file the key belongs to, so that two homes (or two test
// folders) never share a key.
const SecretSchema* schema() {
    // Built once on first use; the attribute list ends with a null-named entry, the terminator
    // libsecret looks for.
    static const SecretSchema s = {
        "org.brantle.KestrinGui.ApiKey",
        SECRET_SCHEMA_NONE,
        {
            {"settings_file", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &s;
}

std::string take_error(GError* error) {
    // The message is copied before the GError is freed; a failure reported without a GError gives
    // "unknown error".
    std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return text;
}

class LibsecretStore final : public SecretStore {
public:
    kestrin::Result<std::optional<std::string>> lookup(const std::string& settings_file) override {
        GError* error = nullptr;
        gchar* secret =
            secret_password_lookup_sync(schema(), nullptr, &error, "settings_file", settings_file.c_str(), nullptr);
        if (error != nullptr) {
            secret_password_free(secret);
            return kestrin::make_error(take_error(error));
        }
        // Null with no error means no key is stored for this file: an empty optional, not an
        // error.
        if (secret == nullptr) return std::optional<std::string>{};
        std::optional<std::string> key{std::string(secret)};
        secret_password_free(secret);  // wipes the copy libsecret made
        return key;
    }

    kestrin::Status store(const std::string& settings_file, const std::string& api_key) override {
        GError* error = nullptr;
        const gboolean ok =
            secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Kestrin GUI API key", api_key.c_str(),
                                       nullptr, &error, "settings_file", settings_file.c_str(), nullptr);
        // Either a FALSE result or a set error counts as failure; FALSE alone yields "unknown
        // error" from take_error.
        if (ok == FALSE || error != nullptr) {
            return kestrin::make_error(take_error(error));
        }
        return kestrin::Ok{};
    }

    kestrin::Status clear(const std::string& settings_file) override {
        GError* error = nullptr;
        // FALSE without an error means that nothing was stored.
        secret_password_clear_sync(schema(), nullptr, &error, "settings_file", settings_file.c_str(), nullptr);
        // Only a GError is a failure here; the return value is not checked.
        if (error != nullptr) {
            return kestrin::make_error(take_error(error));
        }
        return kestrin::Ok{};
    }
};

}  // namespace

std::shared_ptr<SecretStore> system_secret_store() {
    // A function-local static, so every call returns the same store, created on the first call.
    static const auto store = std::make_shared<LibsecretStore>();
    return store;
}

}  // namespace kestrin_gui
